/*
 * Turns the exit of a render process into a recorded outcome. complete_render is the entry point:
 * it sorts out failures, superseded inputs and missing or invalid artifacts, and passes what
 * remains to finish_render. run_finishing then marks the row as finalizing, runs the work for the
 * render's scope and announces "done" last. The shared status is read as snapshots and changed
 * through the runtime, while the saved row lets resume_unfinished_completions pick up a completion
 * that an engine stop cut short. Thumbnail, history and quality-check steps fail softly, so they
 * cannot turn a good render into a failed one.
 */
#include "jobs/render_completion.h"
#include "jobs/render_completion_testing.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/disk_full.h"
#include "base/files.h"
#include "base/hashing.h"
#include "base/text.h"
#include "server/store_errors.h"
#include "base/json_text.h"
#include "base/media_tools.h"
#include "base/process.h"
#include "base/record.h"
#include "marketing/captions/caption_burn.h"
#include "marketing/narration.h"
#include "marketing/pipeline.h"
#include "marketing/output_checks.h"
#include "marketing/project_loader.h"
#include "marketing/duration_promotion.h"
#include "domain/rendering/artifact_checks.h"
#include "domain/rendering/artifact_refs.h"
#include "domain/rendering/cache_keys.h"
#include "domain/rendering/media_probe.h"
#include "domain/rendering/render_context.h"
#include "domain/rendering/publication.h"
#include "domain/rendering/render_fingerprint.h"
#include "server/music_mastering/music_mastering.h"
#include "server/projects.h"
#include "server/render_history.h"
#include "server/render_state.h"
#include "server/models/render_profiles.h"
#include "jobs/audio_pass_ahead.h"
#include "jobs/render_snapshots.h"

namespace jobs::render_completion {
namespace {

namespace rendering = domain::rendering;
namespace rr = server::render_runtime;
namespace snap = render_snapshots;

// The error_code overload makes an unreadable or missing path count as "not a regular file"
// instead of throwing.
bool regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Runs one best-effort step; its failure is logged and the next step runs.
template <typename Step>
void best_effort(const std::string& tag, const std::string& what, const std::string& project_id, Step&& step) {
  // Only exceptions derived from std::exception are swallowed here; anything else still leaves the
  // caller.
  try {
    step();
  } catch (const std::exception& e) {
    std::cout << "[" << tag << "] " << what << " failed for " << project_id << ": " << e.what() << std::endl;
  }
}

// The change runs inside with_status, so several fields set in one call become visible together.
// Keep slow work out of it.
template <typename Change>
void update(rr::Runtime& rt, const StatusPtr& status, Change&& change) {
  rt.with_status([&] { change(*status); });
}

// Returns a snapshot by value, so callers can do slow work without staying inside with_status. The
// snapshot does not follow later updates; take a new one after a change.
rr::RenderStatus copy_of(rr::Runtime& rt, const StatusPtr& status) {
  return rt.with_status([&] { return *status; });
}

// Ends the render with `change`: first its row, then the status that every
// stream follows, so a stream that sees the end finds all the end wrote.
template <typename Change>
void conclude(rr::Runtime& rt, const fs::path& project_dir, const StatusPtr& status, Change&& change) {
  // A concluded render has no child any more: a row or status that kept its
  // id would name a dead process, or one that reuses the id.
  auto ended_change = [&](rr::RenderStatus& s) {
    // This runs twice, once on the snapshot that is saved and once on the shared status, so a
    // change must give the same result both times and not depend on what it did before.
    change(s);
    s.pid.reset();
  };
  // The end is built on a copy so that it can be saved before the shared status shows it. If
  // save_state throws, the shared status is untouched and still reads "rendering", which
  // completion_failed relies on.
  auto ended = copy_of(rt, status);
  ended_change(ended);
  rr::save_state(project_dir, ended);
  update(rt, status, ended_change);
}

// The state is a parameter because a render can end without success in two ways: "error" and
// "superseded".
void end_with_error(rr::Runtime& rt, const fs::path& project_dir, const StatusPtr& status, const std::string& state,
                    const std::string& error) {
  conclude(rt, project_dir, status, [&](rr::RenderStatus& s) {
    s.status = state;
    s.error = error;
  });
}

// The project status and the failure history are written before the render's own end, so a stream
// that sees the error already finds both in place.
void fail(rr::Runtime& rt, const std::string& project_id, const fs::path& project_dir, const StatusPtr& status,
          const std::string& error) {
  server::projects::set_render_status(project_id, "error");
  server::render_history::record_render_failure(project_id, error);
  end_with_error(rt, project_dir, status, "error", error);
}

// Strings are written bare and other values as JSON: ["late", {"at": 3}] becomes late; {"at":3}.
// An empty list gives an empty string.
std::string join(const nlohmann::json& entries) {
  std::ostringstream out;
  bool first = true;
  for (const auto& entry : entries) {
    if (!first) out << "; ";
    out << (entry.is_string() ? entry.get<std::string>() : entry.dump());
    first = false;
  }
  return out.str();
}

// The absolute path a disk-full line names just before its cause
// ("Error writing trailer of /w/x.mp4: No space left on device").
std::optional<fs::path> path_before(const std::string& line, std::size_t cause_at) {
  // For "Error writing trailer of /w/x.mp4: No space left on device" the last colon before the
  // cause is at 33 and the last " /" before it at 24, so the path starts at 25 and "/w/x.mp4" is
  // returned. Searching for a blank followed by a slash keeps blanks inside a file name from
  // cutting the path.
  const std::size_t colon = line.rfind(':', cause_at);
  if (colon == std::string::npos) return std::nullopt;
  const std::size_t start = line.rfind(" /", colon);
  // Without a " /" the path can still open the line, as in "/w/x.mp4: No space left on device". A
  // line with neither form names no absolute path.
  const std::size_t from = start == std::string::npos ? (line.front() == '/' ? 0 : std::string::npos) : start + 1;
  if (from == std::string::npos || from >= colon) return std::nullopt;
  return fs::path(line.substr(from, colon - from));
}

// "The disk is full: ..." when a line reports a full disk, else nullopt.
std::optional<std::string> disk_full_text(const std::vector<std::string>& lines, const fs::path& written_under) {
  // Lines are searched from the newest back, so the last report of a full disk decides which
  // folder is named.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::size_t at = base::find_disk_full_words(*it);
    if (at == std::string::npos) continue;
    fs::path folder = written_under;
    // The folder of the file that could not be written is preferred, since it may lie on another
    // disk than the work folder. For "/w/x.mp4" that is "/w"; a line without a path falls back to
    // written_under.
    if (auto named = path_before(*it, at)) folder = named->parent_path();
    return base::disk_full_text(folder, "render again");
  }
  return std::nullopt;
}

// The output checks and their rule versions; a new version invalidates the
// cached reports.
const marketing::QcRules& output_check_rules() {
  // The names match the checks that _run_cached_qc adds. start_checks_ahead builds its report key
  // from the same table, so both must keep using this one or a cached report would not be
  // recognized ahead of time.
  static const marketing::QcRules rules = {
      {"silence", "v1"}, {"loudness", "v1"}, {"black_frames", "v1"}, {"caption_sync", "v1"}};
  return rules;
}

fs::path qc_report_path(const fs::path& work) { return work / "qc-report.json"; }

// The copy takes over the source's write time, so a thumbnail copied out of the work folder keeps
// the time at which it was made.
void copy_keeping_times(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::last_write_time(to, fs::last_write_time(from));
}

}  // namespace

// A full disk wins over any "Error: " line, because errors printed afterwards are often only its
// consequence. Otherwise the last line that begins with "Error: " is used without those 7
// characters: "Error: bad scene" gives "bad scene". With neither, the caller supplies its own
// text.
std::optional<std::string> _extract_pipeline_error(const std::vector<std::string>& lines,
                                                   const fs::path& written_under) {
  if (auto full = disk_full_text(lines, written_under)) return full;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (it->rfind("Error: ", 0) == 0) return it->substr(7);
  return std::nullopt;
}

// Fingerprints the inputs of a final render of the whole project under this profile. Only a
// project that is not found gives nullopt; other load failures pass through to the caller.
std::optional<std::string> fence_fingerprint(const std::string& project_id,
                                             const std::optional<std::string>& profile) {
  std::optional<server::models::ProjectData> project;
  try {
    project = server::projects::load_project(project_id);
  } catch (const server::NotFoundError&) {
    return std::nullopt;
  }
  return rendering::render_input_fingerprint(
      *project, rendering::RenderRequest(project_id, rendering::RenderPass::final, {}, false, profile));
}

bool _render_inputs_changed(rr::Runtime& rt, const std::string& project_id, const StatusPtr& status) {
  const auto before = copy_of(rt, status);
  // A render that recorded no fingerprint has nothing to compare with and counts as unchanged.
  if (!before.input_fingerprint) return false;
  auto now = fence_fingerprint(project_id, before.profile);
  // A project that has disappeared since the start counts as changed.
  return !now || *now != *before.input_fingerprint;
}

// Ends the render as superseded when its inputs moved on, and returns true so that the caller
// stops there. The project goes to "idle" rather than "error", since the render itself did not
// break.
bool _mark_render_superseded(rr::Runtime& rt, const std::string& project_id, const fs::path& project_dir, const StatusPtr& status) {
  if (!_render_inputs_changed(rt, project_id, status)) return false;
  server::projects::set_render_status(project_id, "idle");
  server::render_history::record_render_failure(project_id, SUPERSEDED_TEXT, "superseded");
  end_with_error(rt, project_dir, status, "superseded", SUPERSEDED_TEXT);
  return true;
}

// Replaces the baseline that _render_inputs_changed compares against with the project as it is
// now, so changes made up to this point no longer count as an edit during the render. If the
// project is gone the old baseline stays.
void _rebaseline_fingerprint_after_measure(rr::Runtime& rt, const std::string& project_id, const StatusPtr& status,
                                           const std::optional<std::string>& profile) {
  auto fingerprint = fence_fingerprint(project_id, profile);
  if (!fingerprint) return;
  update(rt, status, [&](rr::RenderStatus& s) { s.input_fingerprint = *fingerprint; });
}

std::string _thumbnail_cache_key(const fs::path& output, const std::optional<std::string>& profile) {
  // The key rests on the content of the output, not its path or time, so an identical render
  // reuses its thumbnail. A missing output hashes a "missing:" text with its path instead, which
  // keeps the key well defined.
  const std::string terminal =
      regular_file(output) ? base::sha256_file(output) : base::sha256_hex("missing:" + output.string());
  // Everything that shapes the picture belongs in this key. When the ffmpeg arguments in
  // _extract_thumbnail change, change the matching entry too, or old thumbnails will keep being
  // served.
  nlohmann::json key = {{"dimensions", "640xauto"},   {"format", "jpeg"},
                        {"kind", "thumbnail"},          {"profile", profile.value_or("default")},
                        {"renderer", "ffmpeg-thumbnail-v1"}, {"seek_policy", "10-percent"},
                        {"terminal_output", terminal}};
  return base::canonical_json(key);
}

std::optional<std::string> _extract_thumbnail(const fs::path& output, const fs::path& project_dir,
                                              const std::optional<fs::path>& cache_path,
                                              const std::optional<std::string>& profile) {
  try {
    const fs::path published = project_dir / "thumbnail.jpg";
    const fs::path target = cache_path.value_or(published);
    // The claim is a hidden file beside the image that holds the key it was made for:
    // thumbnail.jpg is paired with .thumbnail.jpg.cache_key.
    const fs::path claim = target.parent_path() / ("." + target.filename().string() + ".cache_key");
    const std::string answer = "/projects/" + project_dir.filename().string() + "/thumbnail";
    const std::string key = _thumbnail_cache_key(output, profile);
    // The image is reused only when both files exist and the claim equals the current key. An
    // unreadable claim reads as empty text and so does not match.
    if (regular_file(target) && regular_file(claim) && base::trim(base::read_text(claim).value_or("")) == key) {
      // With a cache path the work folder holds the cached image and the project folder a copy.
      // The copy is renewed on a hit too, since the project's image may come from a render with
      // another work folder.
      if (target != published) copy_keeping_times(target, published);
      return answer;
    }
    auto seconds = rendering::probe_seconds(output, std::chrono::seconds(60));
    if (!seconds) return std::nullopt;
    std::ostringstream seek;
    // The frame is taken a tenth of the way in, so a 50 second video is sought to 5 seconds. This
    // skips an opening fade or black start in longer videos, and the max keeps the seek from going
    // negative.
    seek << std::max(0.0, *seconds / 10.0);
    fs::create_directories(target.parent_path());
    // Into a temporary sibling: a kill meanwhile leaves no half frame under
    // the old claim.
    const fs::path temporary = rendering::temporary_sibling(target);
    base::ProcessSpec spec;
    spec.argv = base::media_tool_argv({"ffmpeg", "-y", "-loglevel", "error", "-ss", seek.str(), "-i",
                                       output.string(), "-frames:v", "1", "-vf", "scale=640:-1", temporary.string()});
    const int code = base::run_process(spec, std::chrono::seconds(120)).exit_code;
    // A zero exit code is not enough: the image must also pass the completeness check before it
    // replaces the target and its claim.
    if (code == 0 && rendering::is_complete_artifact(temporary)) {
      rendering::publish_claimed(temporary, target, claim, key);
      if (target != published) copy_keeping_times(target, published);
    }
    rendering::remove_quietly(temporary);
    if (code != 0) return std::nullopt;
    return answer;
  } catch (const std::exception&) {
    return std::nullopt;  // a render without a thumbnail is still a render
  }
}

// key_path is the name under which an audio pass may have been started ahead; bytes, when given,
// is the path that is really read. They differ when the output is read through an opened file, and
// an empty bytes means both are the same.
nlohmann::json _run_cached_qc(const std::string& project_id, const fs::path& key_path, const fs::path& work,
                              const fs::path& bytes) {
  const fs::path& output = bytes.empty() ? key_path : bytes;
  // This loudness target stands when the project or its mastering settings cannot be loaded, so
  // the audio checks can still run.
  double target_lufs = -16.0;
  std::optional<server::models::ProjectData> project;
  std::optional<std::string> project_error;
  try {
    project = server::projects::load_project(project_id);
    const std::string target = project->mastering_target.empty() ? "standalone" : project->mastering_target;
    target_lufs = server::music_mastering::_resolve_mastering_settings({{"target", target}}).loudness_i;
  } catch (const std::exception& e) {
    // The error is kept instead of thrown, because only the black frame check needs the project's
    // scenes.
    project_error = e.what();
  }
  // Both audio checks read one audio-only pass; a pass that failed fails
  // both without running again. The checks run side by side: the second
  // waits for the first one's pass.
  std::optional<std::string> audio_log;
  std::exception_ptr audio_error;
  std::mutex audio_lock;
  auto audio_measures = [&]() -> const std::string& {
    std::lock_guard<std::mutex> hold(audio_lock);
    if (!audio_log && !audio_error) {
      try {
        // The pass the render's published output started, when it measured
        // these very bytes.
        audio_log = audio_pass_ahead::take(key_path, output);
        // A pass of its own is run only when none was started ahead for these bytes.
        if (!audio_log) audio_log = marketing::run_audio_measures(output);
      } catch (...) {
        // The failure is stored, so the second audio check gets the same exception instead of
        // repeating a long pass.
        audio_error = std::current_exception();
      }
    }
    if (audio_error) std::rethrow_exception(audio_error);
    return *audio_log;
  };
  marketing::QcChecks checks;
  checks.emplace_back("silence", [&] { return marketing::parse_silencedetect_stderr(audio_measures()); });
  checks.emplace_back("loudness", [&] { return marketing::loudness_findings(audio_measures(), target_lufs); });
  checks.emplace_back("black_frames", [&]() -> nlohmann::json {
    if (!project) throw std::runtime_error(*project_error);
    double allowance = 0.0;
    // Cards and blank scenes may be black on purpose, so the longest of them sets how long a black
    // stretch may last. With a title card of 3 seconds and an outro of 5 the allowance is 5;
    // without such scenes it is 0.
    for (const auto& scene : project->scenes) {
      const std::string& type = server::models::scene_type(scene);
      if (type != "title_card" && type != "outro" && type != "blank") continue;
      const auto doc = server::models::dump_scene(scene);
      if (doc.contains("duration") && doc["duration"].is_number())
        allowance = std::max(allowance, doc["duration"].get<double>());
    }
    // The render may have measured the picture beside its preview's sound
    // encode; the record holds only for these very bytes.
    if (auto known = marketing::recorded_black_stretches(output, work))
      return marketing::black_stretches_beyond(*known, allowance);
    return marketing::check_output_black_frames(output, allowance);
  });
  std::optional<std::string> caption_error;
  std::vector<marketing::captions::NarrationSegment> segments;
  bool captions = false;
  try {
    const auto script = marketing::load_project_script(project_id);
    if (script.captions) {
      segments = marketing::authored_narration_segments(script, work);
      captions = !segments.empty();
    }
  } catch (const std::exception& e) {
    // A script that fails to load still adds the caption check, which then throws this error.
    // Otherwise the report would look as if the project had no captions to check.
    captions = true;
    caption_error = e.what();
  }
  if (captions) {
    checks.emplace_back("caption_sync", [&]() -> nlohmann::json {
      if (caption_error) throw std::runtime_error(*caption_error);
      // An empty transcription is raised as an error, so that a missing tool is not mistaken for
      // captions that are out of step.
      if (marketing::captions::transcribe_words(output).empty())
        throw std::runtime_error("Whisper unavailable or transcription failed");
      return marketing::check_caption_sync(output, segments);
    });
  }
  // The report is looked up by the output's content and the rule versions. The checks are handed
  // over as callables that borrow this function's locals, so they must not be kept beyond this
  // call.
  auto report = marketing::cached_qc_report(output, qc_report_path(work), output_check_rules(), checks);
  const std::string status = report.value("status", "");
  if (status == "findings")
    std::cout << "[render-qc] " << project_id << ": findings -- " << join(report["findings"]) << std::endl;
  else if (status == "not_checked")
    std::cout << "[render-qc] " << project_id << ": not checked -- " << join(report["not_checked"]) << std::endl;
  return report;
}

void start_checks_ahead(const fs::path& output, const fs::path& work) {
  const fs::path cache = qc_report_path(work);
  // The callback lets the audio pass ask, once the output's hash is known, whether a report for
  // these bytes and rules already exists. The cache path is captured by value because the callback
  // can outlive this call.
  audio_pass_ahead::start(output, [cache](const std::string& terminal) {
    return marketing::holds_qc_report(cache, marketing::qc_report_key_of(terminal, output_check_rules()));
  });
}

void drop_checks_ahead(const fs::path& output) { audio_pass_ahead::drop(output); }

// Publishes a finished whole-project output. The thumbnail comes first because both the project
// status and the archive use it; the checks and snapshots follow once the project reads "done".
// The result is nullopt when archiving failed, which does not fail the render.
std::optional<server::models::RenderRecord> _finalize_done(const std::string& project_id, const fs::path& project_dir,
                                                           const fs::path& output,
                                                           const std::optional<std::string>& scene_id,
                                                           const std::optional<std::string>& effect_id,
                                                           const std::optional<std::string>& profile,
                                                           const OpenedOutput* opened) {
  const auto context = rendering::RenderContext::for_project(project_dir, profile);
  const fs::path work = context.work_dir();
  // Reading goes through the opened file when there is one, while output remains the name that is
  // recorded and shown to the user.
  const fs::path video = opened ? opened->video.path() : output;
  auto thumbnail = _extract_thumbnail(video, project_dir, work / "thumbnail.jpg", profile ? profile : context.profile());
  try {
    marketing::_promote_rendered_durations(project_id, project_dir, scene_id, effect_id, std::nullopt, false, work);
  } catch (const std::exception& e) {
    // A failed promotion is only logged: the video is already complete.
    std::cout << "[render-duration-sync] promotion failed for " << project_id << ": " << e.what() << std::endl;
  }
  server::projects::set_render_status(project_id, "done", output.string(), thumbnail);

  std::optional<server::models::RenderRecord> record;
  best_effort("render-history", "archive", project_id, [&] {
    server::render_history::ArchiveInputs inputs;
    inputs.thumbnail = project_dir / "thumbnail.jpg";
    // With opened files the archive takes just what was opened, so a master or captions left out
    // by open_delivered are not looked up again by name.
    if (opened) {
      if (opened->master) inputs.master = opened->master->path();
      if (opened->captions) inputs.captions = opened->captions->path();
    } else {
      fs::path captions = output;
      captions.replace_extension(".srt");
      if (regular_file(captions)) inputs.captions = captions;
    }
    inputs.render_profile = profile;
    record = server::render_history::archive_render(project_id, video, inputs);
  });
  best_effort("render-qc", "report", project_id, [&] { _run_cached_qc(project_id, output, work, video); });
  // The project-wide audio snapshot is taken only for a render that was not narrowed to one scene
  // or effect.
  if (!scene_id && !effect_id)
    best_effort("audio-history", "snapshot", project_id, [&] {
      snap::_snapshot_audio_renders(project_id, project_dir, std::nullopt, "project", work, context);
    });
  best_effort("pip-history", "snapshot", project_id,
              [&] { snap::_snapshot_pip_renders(project_id, project_dir, effect_id, work, context); });
  best_effort("effect-history", "snapshot", project_id,
              [&] { snap::_snapshot_effect_renders(project_id, project_dir, effect_id, work, context); });
  best_effort("scene-history", "snapshot", project_id,
              [&] { snap::_snapshot_scene_renders(project_id, project_dir, scene_id, work, context); });
  return record;
}

namespace {

// The scope's own ids: a comma-separated list of audio tracks.
std::vector<std::string> scope_ids(const std::string& scope_id) {
  // "a,,b" gives a and b: empty entries are dropped, and an empty scope gives an empty list.
  std::vector<std::string> ids;
  std::stringstream list(scope_id);
  for (std::string id; std::getline(list, id, ',');)
    if (!id.empty()) ids.push_back(id);
  return ids;
}

// The artifact an effect or scene render was to make, or nullopt.
std::optional<fs::path> scoped_artifact(const std::string& scope, const std::string& scope_id,
                                        const fs::path& work_dir) {
  if (scope == "effect") {
    // An effect id may stand for a picture-in-picture clip or a plain effect; the first is tried
    // before the second. For scenes the artifact is segment.mp4 in the folder named after the
    // scene.
    if (auto pip = rendering::first_complete_artifact(work_dir, snap::_PIP_ARTIFACT_NAMES(), scope_id)) return pip;
    return rendering::first_complete_artifact(work_dir, snap::_EFFECT_ARTIFACT_NAMES(), scope_id);
  }
  if (rendering::is_complete_artifact(work_dir / scope_id / "segment.mp4")) return work_dir / scope_id / "segment.mp4";
  return std::nullopt;
}

// The folder `output` was delivered into: `held` when the router held it,
// else the output's folder opened now into `own`; null when there is none.
const base::HeldFolder* output_folder(const fs::path& output, const base::HeldFolder* held,
                                      std::optional<base::HeldFolder>& own) {
  // The returned pointer may point into own, so the caller must keep own alive for as long as it
  // uses the folder.
  if (held) return held;
  std::error_code ec;
  if (output.empty() || !fs::is_directory(output.parent_path(), ec)) return nullptr;
  try {
    own = base::HeldFolder::open(output.parent_path());
    return &*own;
  } catch (const std::system_error&) {
    return nullptr;
  }
}

// Removes the files a failed render delivered (`delivered`, as the child
// named them) among the files of `output`: through `held`, the folder it
// was to deliver into, when there is one, so that a path leading elsewhere
// by now never costs another file, and never a file another render
// delivered under the same name.
void remove_output(const fs::path& output, const base::HeldFolder* held, const std::vector<base::FileId>& delivered) {
  // Without ids there is no proof of which files this render wrote, so nothing is removed.
  // delivered_by_the_render reads an empty list the other way and accepts the file.
  if (delivered.empty()) return;
  std::optional<base::HeldFolder> own;
  const base::HeldFolder* folder = output_folder(output, held, own);
  if (!folder) return;
  const auto files = marketing::delivered_files(output);
  for (const fs::path& file : {files.preview, files.master, files.transcript})
    for (const auto& id : delivered)
      if (folder->remove_if(file.filename().string(), id)) break;
}

bool delivered_by_the_render(const base::HeldFile& file, const std::vector<base::FileId>& delivered) {
  return delivered.empty() || std::find(delivered.begin(), delivered.end(), file.id()) != delivered.end();
}

std::string replaced_text(const fs::path& file, const char* by) {
  return "The delivered file " + file.filename().string() + " in " + file.parent_path().string() +
         " was replaced by " + by + " after the render wrote it: nothing was read from what lies there now.";
}

// Opens `file` of `folder` as delivered by the render; nullopt when it is
// missing. Throws base::Error when it is a link, or another file than the
// render delivered.
std::optional<base::HeldFile> open_delivered_file(const base::HeldFolder& folder, const fs::path& file,
                                                  const std::vector<base::FileId>& delivered) {
  try {
    auto opened = folder.open_file(file.filename().string());
    if (!delivered_by_the_render(opened, delivered)) throw base::Error(replaced_text(file, "another file"));
    return opened;
  } catch (const std::system_error& e) {
    // The error codes are told apart because they mean different things: a link or a non-file in
    // the output's place is refused with a text for the user, a missing file is an ordinary
    // nullopt, and anything else is passed on.
    if (e.code().value() == ELOOP) throw base::Error(replaced_text(file, "a link"));
    if (e.code().value() == EINVAL) throw base::Error(replaced_text(file, "something that is not a file"));
    if (e.code().value() == ENOENT) return std::nullopt;
    throw;
  }
}

std::string moved_folder_text(const fs::path& output) {
  return "The output folder " + output.parent_path().string() +
         " was moved, removed or replaced while the render ran: nothing was delivered to what it names now.";
}

// A function-local static holds the hook, so it exists on first use whatever the order of static
// initialization. It is empty unless set through the testing namespace.
std::function<void()>& before_finishing() {
  static std::function<void()> hook;
  return hook;
}

}  // namespace

// The three files are held to different rules. The video must exist and be the render's own; a
// master may be missing but not foreign; captions that are missing or foreign are left out.
// Callers must expect both std::system_error and base::Error.
OpenedOutput open_delivered(const base::HeldFolder& folder, const fs::path& output,
                            const std::vector<base::FileId>& delivered, const fs::path& work) {
  auto video = open_delivered_file(folder, output, delivered);
  if (!video) throw std::system_error(ENOENT, std::generic_category(), "cannot open " + output.string());
  OpenedOutput opened{std::move(*video), std::nullopt, std::nullopt, {}};
  const auto files = marketing::delivered_files(output);
  opened.master = open_delivered_file(folder, files.master, delivered);
  try {
    opened.captions = open_delivered_file(folder, files.transcript, delivered);
  } catch (const base::Error&) {
    // Captions the render did not deliver are not its own: left out.
  }
  // Ties probe results for the opened path to a file in the work folder named after the output.
  // These objects live in OpenedOutput, so they last as long as the opened files do.
  opened.kept.push_back(std::make_unique<rendering::KeptProbesAt>(
      opened.video.path(), rendering::delivered_probes_path(work, output.filename().string())));
  if (opened.master)
    opened.kept.push_back(std::make_unique<rendering::KeptProbesAt>(
        opened.master->path(), rendering::delivered_probes_path(work, files.master.filename().string())));
  return opened;
}

namespace testing {
void set_before_finishing(std::function<void()> hook) { before_finishing() = std::move(hook); }
}  // namespace testing

void run_finishing(rr::Runtime& rt, const StatusPtr& status, const std::function<void()>& completion) {
  // Taken before the stage is overwritten, so that the end can restore the stage the render had.
  const auto start = copy_of(rt, status);
  const fs::path project_dir = server::projects::_project_dir(start.project_id);
  // The row says the completion runs: an engine stopped now completes the
  // render at its next start instead of calling it stale.
  update(rt, status, [](rr::RenderStatus& s) {
    s.stage = rr::FINALIZING_STAGE;
    s.pid.reset();
  });
  // The row must be saved before the completion starts, otherwise a stop in the middle would leave
  // nothing for resume_unfinished_completions to find.
  rr::save_state(project_dir, copy_of(rt, status));
  if (const auto hook = before_finishing()) hook();
  // If this throws, the conclusion below is skipped and the status stays "rendering"; the caller
  // then reports it through completion_failed.
  completion();
  // Only now: every stream that follows the render closes with "done".
  conclude(rt, project_dir, status, [&](rr::RenderStatus& s) {
    s.status = "done";
    // A resumed completion starts with the finalizing stage already in its row. That stage is
    // cleared, since a finished render must not look like one that still has to be completed.
    s.stage = start.stage == rr::FINALIZING_STAGE ? std::nullopt : start.stage;
  });
}

namespace {

// Audio, effect and scene renders leave the project "idle" and only add to its history, because no
// new whole output exists. Every other scope goes through _finalize_done, which sets "done".
void complete_by_scope(rr::Runtime& rt, const StatusPtr& status, const CompletionRequest& request, const fs::path& work_dir,
                       const OpenedOutput* opened) {
  const auto start = copy_of(rt, status);
  const std::string& project_id = start.project_id;
  const fs::path project_dir = server::projects::_project_dir(project_id);
  const auto context = rendering::RenderContext::for_work(work_dir);
  const std::string& scope = start.scope_kind;
  const std::string scope_id = start.scope_id.value_or("");
  if (scope == "audio") {
    server::projects::set_render_status(project_id, "idle");
    best_effort("audio-history", "snapshot", project_id, [&] {
      // The scope id may list several tracks, so "a,b" snapshots both a and b.
      snap::_snapshot_audio_renders(project_id, project_dir, scope_ids(scope_id), request.audio_publish, work_dir,
                                    context);
    });
  } else if (scope == "effect") {
    server::projects::set_render_status(project_id, "idle");
    best_effort("effect-history", "snapshot", project_id, [&] {
      snap::_snapshot_pip_renders(project_id, project_dir, scope_id, work_dir, context);
      snap::_snapshot_effect_renders(project_id, project_dir, scope_id, work_dir, context);
    });
  } else if (scope == "scene") {
    server::projects::set_render_status(project_id, "idle");
    best_effort("scene-history", "snapshot", project_id,
                [&] { snap::_snapshot_scene_renders(project_id, project_dir, scope_id, work_dir, context); });
  } else {
    const fs::path output = start.output_path.value_or("");
    // A completion resumed after a restart opens the output now.
    std::optional<OpenedOutput> own;
    if (!opened) {
      std::optional<base::HeldFolder> folder;
      const base::HeldFolder* held = output_folder(output, request.output_folder.get(), folder);
      if (!held) throw base::Error(NO_OUTPUT_TEXT);
      own = open_delivered(*held, output, request.delivered, work_dir);
      // opened now points into own, which is declared outside this block so that the files stay
      // open until _finalize_done returns.
      opened = &*own;
    }
    _finalize_done(project_id, project_dir, output, request.scene, request.effect, request.profile, opened);
  }
}

}  // namespace

void finish_render(rr::Runtime& rt, const StatusPtr& status, const CompletionRequest& request, const fs::path& work_dir,
                   const OpenedOutput* opened) {
  run_finishing(rt, status, [&] { complete_by_scope(rt, status, request, work_dir, opened); });
}

// Decides the outcome in a fixed order: exit code, changed inputs, measuring or preparing runs,
// then the artifact of the scope. Each failed step records its end and returns, so finish_render
// is reached only with a result worth publishing.
void complete_render(rr::Runtime& rt, int exit_code, const StatusPtr& status, const CompletionRequest& request,
                     const std::string& prior_status, const fs::path& work_dir) {
  const auto start = copy_of(rt, status);
  const std::string& project_id = start.project_id;
  const fs::path project_dir = server::projects::_project_dir(project_id);
  const std::string scope = start.scope_kind;
  const std::string scope_id = start.scope_id.value_or("");

  if (exit_code != 0) {
    const std::string error = _extract_pipeline_error(start.progress_lines, work_dir)
                                  .value_or("Process exited with code " + std::to_string(exit_code));
    // A failed measuring run gives the project back its earlier status, since it did not touch the
    // project's last output. The render itself still ends as an error.
    server::projects::set_render_status(project_id, request.measure_only ? prior_status : "error");
    server::render_history::record_render_failure(project_id, error);
    remove_output(start.output_path.value_or(""), request.output_folder.get(), request.delivered);
    return end_with_error(rt, project_dir, status, "error", error);
  }
  // Measuring and preparing runs publish no output, so a change of inputs meanwhile does not make
  // them superseded.
  const bool fenced_kind = !request.measure_only && scope != "prepare";
  if (fenced_kind && _mark_render_superseded(rt, project_id, project_dir, status)) return;
  if (request.measure_only || scope == "prepare") {
    // These runs end here with the project's earlier status restored, without the finalizing
    // stage, thumbnail or history.
    server::projects::set_render_status(project_id, prior_status);
    return conclude(rt, project_dir, status, [](rr::RenderStatus& s) { s.status = "done"; });
  }
  if (scope == "effect" || scope == "scene") {
    // A zero exit code does not prove that the artifact exists, so the work folder is checked
    // before anything is recorded as done.
    if (!scoped_artifact(scope, scope_id, work_dir))
      return fail(rt, project_id, project_dir, status,
                  "Render finished but produced no artifact for " + scope + " '" + scope_id + "'.");
    return finish_render(rt, status, request, work_dir);
  }
  if (scope == "audio") return finish_render(rt, status, request, work_dir);
  const fs::path output = start.output_path.value_or("");
  // The child delivered into the held folder; a path that leads elsewhere
  // now would have the take made of another file.
  if (!output.empty() && request.output_folder && !request.output_folder->reached_by(output.parent_path()))
    return fail(rt, project_id, project_dir, status, moved_folder_text(output));
  if (output.empty()) return fail(rt, project_id, project_dir, status, NO_OUTPUT_TEXT);
  // Every read from here on is of the files the child delivered, opened
  // once: a name swapped for a link or another file meanwhile is refused.
  std::optional<base::HeldFolder> own_folder;
  // own_folder is declared outside so that a folder opened here outlives the pointer to it.
  const base::HeldFolder* folder = output_folder(output, request.output_folder.get(), own_folder);
  if (!folder) return fail(rt, project_id, project_dir, status, NO_OUTPUT_TEXT);
  std::optional<OpenedOutput> opened;
  try {
    opened = open_delivered(*folder, output, request.delivered, work_dir);
  } catch (const base::Error& e) {
    return fail(rt, project_id, project_dir, status, e.what());
  } catch (const std::system_error&) {
    return fail(rt, project_id, project_dir, status, NO_OUTPUT_TEXT);
  }
  // The check reads the opened file itself, so what is validated is the same file that is archived
  // later.
  if (auto [ok, reason] = rendering::validate_media_artifact(opened->video.path(), /*require_video=*/true); !ok) {
    // Said of the output the user named, not of the descriptor read.
    for (auto at = reason.find(opened->video.path().string()); at != std::string::npos;
         at = reason.find(opened->video.path().string(), at))
      reason.replace(at, opened->video.path().string().size(), output.string());
    return fail(rt, project_id, project_dir, status, "Render produced invalid output video: " + reason);
  }
  // The opened files are passed on, and stay open in this frame until the completion has ended.
  finish_render(rt, status, request, work_dir, &*opened);
}

void completion_failed(rr::Runtime& rt, const StatusPtr& status, const std::exception& failure) {
  const auto before = copy_of(rt, status);
  std::cout << "[render] completion failed for " << before.project_id << ": " << failure.what() << std::endl;
  if (before.status != "rendering") return;  // the outcome was recorded before the failure
  // The child's id is cleared here as well as in conclude, because the fallback below applies this
  // change directly to the status.
  auto change = [&](rr::RenderStatus& s) {
    s.status = "error";
    s.error = failure.what();
    s.pid.reset();
  };
  try {
    conclude(rt, {}, status, change);
  } catch (const std::exception&) {
    update(rt, status, change);  // the row keeps what it said; the staleness rule retires it
  }
}

// Meant for engine start: finds the renders whose row stopped at the finalizing stage and runs
// only their completion again. complete_render's checks are not repeated, since it reaches that
// stage only after they passed. The returned ids are those taken up, not those that succeeded.
std::vector<std::string> resume_unfinished_completions(rr::Runtime& rt) {
  std::vector<std::string> resumed;
  const std::vector<std::string> ids = server::projects_rendering_at_stage(rr::FINALIZING_STAGE);
  for (const auto& project_id : ids) {
    auto row = server::load_state(project_id);
    // The row can be gone between listing the ids and loading it; such a project is skipped.
    if (!row) continue;
    auto status = std::make_shared<rr::RenderStatus>(std::move(*row));
    // The request is rebuilt from the row. The held folder and the delivered ids stay empty, so
    // complete_by_scope opens the output by its path.
    CompletionRequest request;
    if (status->scope_kind == "scene") request.scene = status->scope_id;
    if (status->scope_kind == "effect") request.effect = status->scope_id;
    // A profile id that is no longer known leaves the request without a profile, and the default
    // work folder is then used.
    if (status->profile)
      if (const auto* profile = server::models::find_render_profile(*status->profile)) request.profile = profile->id;
    fs::path work_dir;
    try {
      work_dir =
          rendering::RenderContext::for_project(server::projects::_project_dir(project_id), request.profile).work_dir();
    } catch (const std::exception&) {
      // Without a work folder there is nothing to complete from, so this project is left out and
      // the others go on.
      continue;
    }
    // The completion is registered before its thread starts, so the task handle exists for
    // drain_finished to hand back.
    auto task = rt.adopt_completion(project_id, status);
    try {
      server::projects::set_render_status(project_id, "rendering");
    } catch (const std::exception&) {
    }
    // Everything but the runtime is captured by value, because the loop's variables are gone by
    // the time this runs. The runtime must outlive the task.
    rt.spawn_drain([&rt, status, request, work_dir, task, project_id] {
      try {
        finish_render(rt, status, request, work_dir);
      } catch (const std::exception& e) {
        completion_failed(rt, status, e);
      }
      // Reached after success and after a reported failure alike, so the adopted task is released
      // in both cases.
      rt.drain_finished(project_id, task);
    });
    resumed.push_back(project_id);
  }
  return resumed;
}

}  // namespace jobs::render_completion
