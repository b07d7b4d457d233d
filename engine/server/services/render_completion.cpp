/*
 * Finishes a render once its process has exited: it settles the outcome in the shared status, the
 * project and the render history, then saves the state. complete_render is the entry. On exit code
 * 0 it checks for changed inputs and branches by scope: measuring and preparing restore the prior
 * status, audio, effect and scene renders are snapshotted, and a full render is validated and goes
 * to _finalize_done. Other codes yield an error text from the progress lines. The shared status is
 * read and changed only under the runtime lock, through copy_of and update.
 */
#include "server/services/render_completion.h"

#include <algorithm>
#include <iostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/hashing.h"
#include "base/text.h"
#include "server/store_errors.h"
#include "base/json_text.h"
#include "base/process.h"
#include "base/record.h"
#include "marketing/captions/caption_burn.h"
#include "marketing/narration.h"
#include "marketing/output_checks.h"
#include "marketing/project_loader.h"
#include "marketing/duration_promotion.h"
#include "marketing/rendering/artifact_checks.h"
#include "marketing/rendering/artifact_refs.h"
#include "marketing/rendering/cache_keys.h"
#include "marketing/rendering/render_context.h"
#include "marketing/rendering/render_fingerprint.h"
#include "server/music_mastering/music_mastering.h"
#include "server/projects.h"
#include "server/render_history.h"
#include "server/services/render_snapshots.h"

namespace server::render_completion {
namespace {

namespace rendering = marketing::rendering;
namespace rr = render_runtime;
namespace snap = render_snapshots;

// The error_code overload makes an unreadable or missing path answer false instead of throwing.
bool regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Runs one best-effort step; its failure is logged and the next step runs.
template <typename Step>
void best_effort(const std::string& tag, const std::string& what, const std::string& project_id, Step&& step) {
  try {
    step();
  } catch (const std::exception& e) {
    std::cout << "[" << tag << "] " << what << " failed for " << project_id << ": " << e.what() << std::endl;
  }
}

// The runtime lock is held for as long as the change runs, so callers pass short field assignments
// and do their file and database work outside.
template <typename Change>
void update(const StatusPtr& status, Change&& change) {
  auto lock = rr::runtime().lock();
  change(*status);
}

// Gives a consistent set of fields that can be read during slow work without holding the lock.
rr::RenderStatus copy_of(const StatusPtr& status) {
  auto lock = rr::runtime().lock();
  return *status;
}

// Reports one failure in three places: the live status, the project and the history. It does not
// save the state; complete_render does that at its end.
void fail(const std::string& project_id, const StatusPtr& status, const std::string& error) {
  update(status, [&](rr::RenderStatus& s) {
    s.status = "error";
    s.error = error;
  });
  projects::set_render_status(project_id, "error");
  render_history::record_render_failure(project_id, error);
}

std::string join(const nlohmann::json& entries) {
  std::ostringstream out;
  bool first = true;
  for (const auto& entry : entries) {
    if (!first) out << "; ";
    // Texts are joined bare and other values as JSON, so an entry "a" and an entry {"b":1} give a;
    // {"b":1}.
    out << (entry.is_string() ? entry.get<std::string>() : entry.dump());
    first = false;
  }
  return out.str();
}

// Why the frame extraction should stop: a tool that failed or gave no number.
std::optional<double> probe_seconds(const fs::path& output) {
  base::ProcessSpec spec;
  spec.argv = {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
               "default=noprint_wrappers=1:nokey=1", output.string()};
  // Error output is kept apart, since a warning ahead of the number would make stod fail.
  spec.merge_stderr = false;
  auto result = base::run_process(spec, std::chrono::seconds(60));
  if (result.exit_code != 0) return std::nullopt;
  try {
    size_t used = 0;
    const std::string text = result.output;
    // stod ignores the newline after the number and throws on a text such as "N/A", which then
    // becomes nullopt.
    double seconds = std::stod(text, &used);
    return seconds;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// How ffmpeg, the C library (our own "cannot write" errors) and SQLite say
// that a write found no room.
constexpr std::string_view kDiskFullWords[] = {"No space left on device", "database or disk is full"};

// The absolute path a disk-full line names just before its cause
// ("Error writing trailer of /w/x.mp4: No space left on device").
std::optional<fs::path> path_before(const std::string& line, std::size_t cause_at) {
  // In the example above this finds the colon after "x.mp4". The search for a blank followed by a
  // slash then runs backward from there and yields "/w/x.mp4".
  const std::size_t colon = line.rfind(':', cause_at);
  if (colon == std::string::npos) return std::nullopt;
  const std::size_t start = line.rfind(" /", colon);
  // A path at the very start of the line has no blank before it, so a leading slash is accepted at
  // position 0. A line without an absolute path gives nullopt.
  const std::size_t from = start == std::string::npos ? (line.front() == '/' ? 0 : std::string::npos) : start + 1;
  if (from == std::string::npos || from >= colon) return std::nullopt;
  return fs::path(line.substr(from, colon - from));
}

// "The disk is full: ..." when a line reports a full disk, else nullopt.
std::optional<std::string> disk_full_text(const std::vector<std::string>& lines, const fs::path& written_under) {
  // The newest line is searched first, so the latest report of a full disk decides the folder.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    for (std::string_view words : kDiskFullWords) {
      const std::size_t at = it->find(words);
      if (at == std::string::npos) continue;
      // The caller's folder is only the fallback; a path named in the line wins, so "/w/x.mp4"
      // reports "/w".
      fs::path folder = written_under;
      if (auto named = path_before(*it, at)) folder = named->parent_path();
      std::string text = "The disk is full: no space was left to write";
      if (folder.empty()) return text + ". Free some disk space and render again.";
      text += " in " + folder.string();
      std::error_code ec;
      // The folder may be gone with the render's partial files; its nearest
      // existing parent is on the same disk.
      fs::path probe = folder;
      while (!probe.empty() && !fs::exists(probe, ec) && probe != probe.root_path()) probe = probe.parent_path();
      // This call sets ec afresh, so an error left over from the walk does not count. If even this
      // query fails, only the free amount is left out of the message.
      const auto space = fs::space(probe.empty() ? folder : probe, ec);
      if (!ec) text += " (" + std::to_string(space.available / (1024 * 1024)) + " MB free now)";
      return text + ". Free some disk space there and render again.";
    }
  }
  return std::nullopt;
}

// Keeps the source's modification time, so a copied thumbnail shows when it was made and not when
// it was copied. An existing target is overwritten.
void copy_keeping_times(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::last_write_time(to, fs::last_write_time(from));
}

}  // namespace

std::optional<std::string> _extract_pipeline_error(const std::vector<std::string>& lines,
                                                   const fs::path& written_under) {
  // All lines are searched for a full disk first, so that cause wins even over a later "Error: "
  // line.
  if (auto full = disk_full_text(lines, written_under)) return full;
  // The last line that begins with "Error: " wins, and the seven characters of that prefix are cut
  // off.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (it->rfind("Error: ", 0) == 0) return it->substr(7);
  return std::nullopt;
}

std::optional<std::string> fence_fingerprint(const std::string& project_id,
                                             const std::optional<std::string>& profile) {
  // Only a project that is not found becomes nullopt; other loading errors reach the caller. Apart
  // from the profile the request is the same each time, so two fingerprints differ by the
  // project's inputs alone when the profile is equal.
  std::optional<models::ProjectData> project;
  try {
    project = projects::load_project(project_id);
  } catch (const NotFoundError&) {
    return std::nullopt;
  }
  return rendering::render_input_fingerprint(
      *project, rendering::RenderRequest(project_id, rendering::RenderPass::final, {}, false, profile));
}

bool _render_inputs_changed(const std::string& project_id, const StatusPtr& status) {
  const auto before = copy_of(status);
  // Without a fingerprint on the status there is nothing to compare, and the render counts as
  // unchanged.
  if (!before.input_fingerprint) return false;
  auto now = fence_fingerprint(project_id, before.profile);
  // A project that no longer exists counts as changed.
  return !now || *now != *before.input_fingerprint;
}

bool _mark_render_superseded(const std::string& project_id, const fs::path& project_dir, const StatusPtr& status) {
  if (!_render_inputs_changed(project_id, status)) return false;
  update(status, [](rr::RenderStatus& s) {
    s.status = "superseded";
    s.error = SUPERSEDED_TEXT;
  });
  // The project goes back to "idle" and not to "error", because the render itself did not fail;
  // the history entry is marked "superseded".
  projects::set_render_status(project_id, "idle");
  render_history::record_render_failure(project_id, SUPERSEDED_TEXT, "superseded");
  // Must be saved here: complete_render returns at once on true and never reaches its own save.
  rr::save_state(project_dir, copy_of(status));
  return true;
}

// Makes the project as stored now the new baseline. Edits saved before this call no longer
// supersede the render, later ones still do. If the project is gone, the old baseline stays.
void _rebaseline_fingerprint_after_measure(const std::string& project_id, const StatusPtr& status,
                                           const std::optional<std::string>& profile) {
  auto fingerprint = fence_fingerprint(project_id, profile);
  if (!fingerprint) return;
  update(status, [&](rr::RenderStatus& s) { s.input_fingerprint = *fingerprint; });
}

std::string _thumbnail_cache_key(const fs::path& output, const std::optional<std::string>& profile) {
  // The key follows the video's content, so a new render at the same path gets a new thumbnail and
  // identical bytes reuse the old one. Without a file, the path stands in for the content.
  const std::string terminal =
      regular_file(output) ? base::sha256_file(output) : base::sha256_hex("missing:" + output.string());
  // These values describe the ffmpeg call in _extract_thumbnail. A change to its size, format or
  // seek point must change them too, or old thumbnails keep matching.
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
    // The key lies beside the image as a hidden file: "thumbnail.jpg" gets
    // ".thumbnail.jpg.cache_key".
    const fs::path claim = target.parent_path() / ("." + target.filename().string() + ".cache_key");
    const std::string answer = "/projects/" + project_dir.filename().string() + "/thumbnail";
    const std::string key = _thumbnail_cache_key(output, profile);
    // A hit needs both the image and a matching key, and skips ffprobe and ffmpeg. The image is
    // still copied to the project folder, which may hold an older one.
    if (regular_file(target) && regular_file(claim) && base::trim(base::read_text(claim).value_or("")) == key) {
      if (target != published) copy_keeping_times(target, published);
      return answer;
    }
    auto seconds = probe_seconds(output);
    if (!seconds) return std::nullopt;
    std::ostringstream seek;
    // The frame is taken a tenth of the way in: 95 seconds give 9.5. A negative duration is held
    // at 0.
    seek << std::max(0.0, *seconds / 10.0);
    fs::create_directories(target.parent_path());
    base::ProcessSpec spec;
    // With "-ss" ahead of "-i", ffmpeg seeks in the input before decoding. The -1 derives the
    // height from the width of 640 and the aspect ratio.
    spec.argv = {"ffmpeg", "-y", "-loglevel", "error", "-ss", seek.str(), "-i", output.string(),
                 "-frames:v", "1", "-vf", "scale=640:-1", target.string()};
    if (base::run_process(spec, std::chrono::seconds(120)).exit_code != 0) return std::nullopt;
    if (regular_file(target)) {
      // The key is written after the image and only if the image exists, so a failed extraction
      // never claims the new key.
      base::atomic_write(claim, key);
      if (target != published) copy_keeping_times(target, published);
    }
    return answer;
  } catch (const std::exception&) {
    return std::nullopt;  // a render without a thumbnail is still a render
  }
}

nlohmann::json _run_cached_qc(const std::string& project_id, const fs::path& output, const fs::path& work) {
  // Stands as the loudness target when the project or its mastering settings cannot be read.
  double target_lufs = -16.0;
  std::optional<models::ProjectData> project;
  std::optional<std::string> project_error;
  try {
    project = projects::load_project(project_id);
    const std::string target = project->mastering_target.empty() ? "standalone" : project->mastering_target;
    target_lufs = music_mastering::_resolve_mastering_settings({{"target", target}}).loudness_i;
  } catch (const std::exception& e) {
    // The error is kept instead of ending the report: silence and loudness can be checked without
    // the project.
    project_error = e.what();
  }
  marketing::QcChecks checks;
  checks.emplace_back("silence", [&] { return marketing::check_output_silence(output); });
  checks.emplace_back("loudness", [&] { return marketing::check_output_loudness(output, target_lufs); });
  checks.emplace_back("black_frames", [&]() -> nlohmann::json {
    // Whenever project is empty, loading has thrown and project_error is set, so this dereference
    // holds.
    if (!project) throw std::runtime_error(*project_error);
    // The longest black stretch to accept, taken from title cards, outros and blank scenes.
    // Durations of 3 and 5 give 5; with no such scene it stays 0.
    double allowance = 0.0;
    for (const auto& scene : project->scenes) {
      const std::string& type = models::scene_type(scene);
      if (type != "title_card" && type != "outro" && type != "blank") continue;
      const auto doc = models::dump_scene(scene);
      if (doc.contains("duration") && doc["duration"].is_number())
        allowance = std::max(allowance, doc["duration"].get<double>());
    }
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
    // A script that cannot be read still adds the caption check, which then throws this error.
    // Otherwise the check would vanish from the report without a trace.
    captions = true;
    caption_error = e.what();
  }
  // Captions that are switched off, or a script without narration segments, add no caption check
  // at all.
  if (captions) {
    checks.emplace_back("caption_sync", [&]() -> nlohmann::json {
      if (caption_error) throw std::runtime_error(*caption_error);
      if (marketing::captions::transcribe_words(output).empty())
        throw std::runtime_error("Whisper unavailable or transcription failed");
      return marketing::check_caption_sync(output, segments);
    });
  }
  const marketing::QcRules rules = {
      {"silence", "v1"}, {"loudness", "v1"}, {"black_frames", "v1"}, {"caption_sync", "v1"}};
  auto report = marketing::cached_qc_report(output, work / "qc-report.json", rules, checks);
  const std::string status = report.value("status", "");
  if (status == "findings")
    std::cout << "[render-qc] " << project_id << ": findings -- " << join(report["findings"]) << std::endl;
  else if (status == "not_checked")
    std::cout << "[render-qc] " << project_id << ": not checked -- " << join(report["not_checked"]) << std::endl;
  return report;
}

// Needs an output that complete_render has already validated. Returns the history record, or
// nullopt when archiving failed; the render counts as done in both cases.
std::optional<models::RenderRecord> _finalize_done(const std::string& project_id, const fs::path& project_dir,
                                                   const fs::path& output, const std::optional<std::string>& scene_id,
                                                   const std::optional<std::string>& effect_id,
                                                   const std::optional<std::string>& profile) {
  const auto context = rendering::RenderContext::for_project(project_dir, profile);
  const fs::path work = context.work_dir();
  // The cached copy stays in the work folder and is also published to the project folder, where
  // the archive step below picks it up.
  auto thumbnail = _extract_thumbnail(output, project_dir, work / "thumbnail.jpg", profile ? profile : context.profile());
  try {
    marketing::_promote_rendered_durations(project_id, project_dir, scene_id, effect_id, std::nullopt, false, work);
  } catch (const std::exception& e) {
    std::cout << "[render-duration-sync] promotion failed for " << project_id << ": " << e.what() << std::endl;
  }
  // Set before the archive, the checks and the snapshots, so a slow or failing one cannot keep the
  // project from reaching "done".
  projects::set_render_status(project_id, "done", output.string(), thumbnail);

  std::optional<models::RenderRecord> record;
  best_effort("render-history", "archive", project_id, [&] {
    render_history::ArchiveInputs inputs;
    inputs.thumbnail = project_dir / "thumbnail.jpg";
    fs::path captions = output;
    // Captions are looked for beside the video under the same name: "out.mp4" leads to "out.srt".
    captions.replace_extension(".srt");
    if (regular_file(captions)) inputs.captions = captions;
    inputs.render_profile = profile;
    record = render_history::archive_render(project_id, output, inputs);
  });
  best_effort("render-qc", "report", project_id, [&] { _run_cached_qc(project_id, output, work); });
  // A render limited to one scene or effect does not snapshot the project's audio.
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

void complete_render(int exit_code, const StatusPtr& status, const CompletionRequest& request,
                     const std::string& prior_status, const fs::path& work_dir) {
  // Taken once, before any change below; later updates of the shared status do not show in start.
  const auto start = copy_of(status);
  const std::string& project_id = start.project_id;
  const fs::path project_dir = projects::_project_dir(project_id);
  const auto context = rendering::RenderContext::for_work(work_dir);
  const std::string scope = start.scope_kind;
  const std::string scope_id = start.scope_id.value_or("");

  if (exit_code == 0) {
    // Measuring and preparing skip the check for changed inputs; every other kind is dropped if
    // its project changed while it ran.
    const bool fenced_kind = !request.measure_only && scope != "prepare";
    if (fenced_kind && _mark_render_superseded(project_id, project_dir, status)) return;
    // A missing or invalid artifact found further down replaces this with "error" through fail.
    update(status, [](rr::RenderStatus& s) { s.status = "done"; });
    if (request.measure_only || scope == "prepare") {
      // These runs deliver no finished video, so the project gets back the status it had before.
      projects::set_render_status(project_id, prior_status);
    } else if (scope == "audio") {
      projects::set_render_status(project_id, "idle");
      best_effort("audio-history", "snapshot", project_id, [&] {
        std::vector<std::string> ids;
        std::stringstream list(scope_id);
        // The scope id is a comma list here: "a,,b" gives "a" and "b", and an empty one gives an
        // empty list.
        for (std::string id; std::getline(list, id, ',');)
          if (!id.empty()) ids.push_back(id);
        snap::_snapshot_audio_renders(project_id, project_dir, ids, request.audio_publish, work_dir, context);
      });
    } else if (scope == "effect" || scope == "scene") {
      std::optional<fs::path> artifact;
      if (scope == "effect") {
        // The picture-in-picture names are tried first, and the effect names only when none of
        // those is complete.
        artifact = rendering::first_complete_artifact(work_dir, snap::_PIP_ARTIFACT_NAMES(), scope_id);
        if (!artifact) artifact = rendering::first_complete_artifact(work_dir, snap::_EFFECT_ARTIFACT_NAMES(), scope_id);
      } else if (rendering::is_complete_artifact(work_dir / scope_id / "segment.mp4")) {
        artifact = work_dir / scope_id / "segment.mp4";
      }
      if (!artifact) {
        fail(project_id, status, "Render finished but produced no artifact for " + scope + " '" + scope_id + "'.");
      } else {
        projects::set_render_status(project_id, "idle");
        if (scope == "effect") {
          best_effort("effect-history", "snapshot", project_id, [&] {
            // Both calls share one best-effort step, so an exception in the first skips the
            // second.
            snap::_snapshot_pip_renders(project_id, project_dir, scope_id, work_dir, context);
            snap::_snapshot_effect_renders(project_id, project_dir, scope_id, work_dir, context);
          });
        } else {
          best_effort("scene-history", "snapshot", project_id,
                      [&] { snap::_snapshot_scene_renders(project_id, project_dir, scope_id, work_dir, context); });
        }
      }
    } else {
      const fs::path output = start.output_path.value_or("");
      // An exit code of 0 is not enough: the file must exist and also pass as a video before the
      // project is marked done.
      if (output.empty() || !regular_file(output)) {
        fail(project_id, status, NO_OUTPUT_TEXT);
      } else if (auto [ok, reason] = rendering::validate_media_artifact(output, /*require_video=*/true); !ok) {
        fail(project_id, status, "Render produced invalid output video: " + reason);
      } else {
        _finalize_done(project_id, project_dir, output, request.scene, request.effect, request.profile);
      }
    }
  } else {
    // Without a recognised line the text falls back to the code, such as "Process exited with code
    // 1".
    const std::string error = _extract_pipeline_error(start.progress_lines, work_dir)
                                  .value_or("Process exited with code " + std::to_string(exit_code));
    update(status, [&](rr::RenderStatus& s) {
      s.status = "error";
      s.error = error;
    });
    // A failed measurement leaves the project as it was, though the live status and the history
    // still record the error.
    projects::set_render_status(project_id, request.measure_only ? prior_status : "error");
    render_history::record_render_failure(project_id, error);
    const fs::path output = start.output_path.value_or("");
    std::error_code ec;
    // Removes a partial video so it cannot be taken for a finished one. A failed removal is
    // ignored through ec.
    if (!output.empty() && regular_file(output)) fs::remove(output, ec);
  }
  // Comes last so that the saved state holds the final status of whichever branch ran.
  rr::save_state(project_dir, copy_of(status));
}

}  // namespace server::render_completion
