/*
 * Finds the talking-head scenes whose segment is not current and renders them together instead of
 * one by one. The prepass collects the misses, the batch runs under a project lease when there is
 * one, and misses are split into groups that share a face and a source. Within a group the stages
 * are strictly ordered: speech is published, lip-sync reads it, all outputs are checked, masters
 * are replaced and enhanced, and the segments are claimed last. Stages hand over through files in
 * each scene's folder, the same folders the single-scene path uses, so either path can reuse the
 * other's work.
 */
#include "marketing/speech_batch.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <tuple>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/hashing.h"
#include "base/json_text.h"
#include "base/record.h"
#include "marketing/avatar_inputs.h"
#include "marketing/cadence.h"
#include "domain/rendering/artifact_checks.h"
#include "domain/rendering/cache_keys.h"
#include "domain/rendering/gpu_scheduler.h"
#include "domain/rendering/input_signatures.h"
#include "domain/rendering/publication.h"
#include "domain/rendering/render_context.h"
#include "marketing/scene_keys.h"
#include "marketing/speech.h"
#include "server/render_leases.h"

namespace marketing {

namespace pc = server::connections::pellowin_client;
namespace r = domain::rendering;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Must give the same folder as the single-scene renderer does, or neither would find the other's
// segments and speech.
fs::path speech_batch_scene_folder(const fs::path& work, const std::string& id) {
  auto joined = base::safe_join(r::_shared_talking_head_dir(work), id);
  if (!joined || id.empty()) throw base::ValueError("not a usable file name: " + id);
  return *joined;
}

// Positions of `items` grouped by `key_of`, groups in first-seen order.
template <class T, class KeyOf>
std::vector<std::vector<size_t>> first_seen_groups(const std::vector<T>& items, KeyOf key_of) {
  std::vector<std::vector<size_t>> groups;
  // The key type is taken without evaluating the expression, so an empty list is fine.
  std::map<decltype(key_of(items[0])), size_t> index;
  for (size_t i = 0; i < items.size(); ++i) {
    // The offered value is the position a new group would get; a known key keeps its earlier one.
    // Keys A, B, A give the groups {0, 2} and {1}.
    auto [it, fresh] = index.try_emplace(key_of(items[i]), groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(i);
  }
  return groups;
}

// The key of the enhanced master now at `target`: its file signature, so a
// master that lip-sync has since rewritten no longer matches.
std::optional<std::string> enhance_key(const fs::path& target) {
  // With an error code, a path that cannot be examined counts as having no master instead of
  // throwing.
  std::error_code ec;
  if (!fs::exists(target, ec)) return std::nullopt;
  // The "v" text is hashed along with the signature, so changing it makes every stored enhancement
  // key stale.
  json doc = {{"sig", r::_file_sig(target)}, {"v", "gfpgan1"}};
  return base::sha256_hex(base::dumps(doc));
}

// The job's master path changes meaning during a batch: it names the temporary file for lip-sync
// and is pointed at the published master before enhancement.
struct VideoTask {
  std::string id;
  pc::LipsyncJob job;
};

// Replaces each master with its enhanced version, in place. It expects master_output_path to name
// published masters, since the key sidecar is looked up and written in the folder beside them.
void enhance_masters(const std::vector<VideoTask>& tasks) {
  std::vector<std::pair<std::string, pc::EnhanceJob>> queued;
  for (const auto& task : tasks) {
    const fs::path target = task.job.master_output_path;
    const auto key = enhance_key(target);
    if (!key) continue;  // the engine wrote no master: nothing to enhance
    // The stored key was taken from an already enhanced file, so a match means this very file has
    // been through enhancement and must not go through it again.
    if (r::sidecar_key_matches(target.parent_path() / ".enhance_cache_key", *key)) {
      _print("  enhance cached " + task.id);
      continue;
    }
    _print("  enhance " + task.id + " (queued)");
    // The engine gets a separate output name so that the input stays whole while it is read:
    // segment.master.mkv becomes segment.master.enhanced.mkv.
    const fs::path enhanced = target.parent_path() / (target.stem().string() + ".enhanced" + target.extension().string());
    queued.push_back({task.id, {target.string(), enhanced.string()}});
  }
  // With nothing queued there is no reason to wait for the engine or load its model.
  if (queued.empty()) return;
  if (!pc::wait_until_available()) throw PellowinPluginRequiredError("batched talking_head enhance");
  _print("  enhance " + std::to_string(queued.size()) + " scene(s) — loading GFPGAN model…");
  const auto start = Clock::now();
  std::vector<pc::EnhanceJob> jobs;
  for (const auto& [id, job] : queued) jobs.push_back(job);
  _pellowin_call("batched talking_head enhance", [&] { pc::enhance_batch(jobs); });
  for (const auto& [id, job] : queued) {
    std::error_code ec;
    // A scene without an enhanced file keeps its plain master and gets no key, so a later pass
    // will queue it again.
    if (!fs::exists(job.output_path, ec)) continue;
    fs::rename(job.output_path, job.input_path);
    // The key has to be computed after the rename, because it must describe the enhanced file now
    // at the master's path. A key taken earlier would never match.
    if (auto key = enhance_key(job.input_path))
      r::write_cache_key(fs::path(job.input_path).parent_path(), *key, ".enhance_cache_key");
  }
  _print("  enhance done (" + elapsed_seconds(start) + "s)");
}

void lipsync_videos(const std::vector<VideoTask>& tasks, const EffectiveAvatarInputs& visual) {
  // Image sources produce no video tasks, so for them this returns before asking for the engine.
  if (tasks.empty()) return;
  if (!pc::wait_until_available()) throw PellowinPluginRequiredError("batched talking_head lipsync");
  // One set of settings serves all tasks, which holds because the caller passes scenes that share
  // a face.
  const auto settings = lipsync_settings(visual);
  pc::LipsyncBatchOptions options;
  options.bbox_shift = 0;
  options.batch_size = settings.batch_size;
  options.parsing_mode = settings.parsing_mode;
  // Without a face model the option stays as the client initialises it.
  if (visual.face && !visual.face->unet.empty()) options.unet_model = visual.face->unet.string();
  // A setting of zero or less becomes 1. The clamp comes before the cast, since a negative number
  // would turn into a huge unsigned one and zero would divide by zero below.
  const size_t chunk = static_cast<size_t>(std::max<int64_t>(1, settings.max_scenes_per_batch));
  // Rounds up so that a short last batch is counted: 5 tasks in chunks of 2 give (5 + 2 - 1) / 2 =
  // 3 batches, holding 2, 2 and 1 scenes.
  const size_t total = (tasks.size() + chunk - 1) / chunk;
  const auto start = Clock::now();
  for (size_t i = 0; i < total; ++i) {
    std::vector<pc::LipsyncJob> jobs;
    for (size_t k = i * chunk; k < std::min(tasks.size(), (i + 1) * chunk); ++k) jobs.push_back(tasks[k].job);
    _print("  lipsync batch " + std::to_string(jobs.size()) + " scene(s) (" + std::to_string(i + 1) + "/" +
           std::to_string(total) + ")…");
    _pellowin_call("batched talking_head lipsync", [&] { pc::lipsync_batch(jobs, options); });
  }
  _print("  lipsync done (" + elapsed_seconds(start) + "s)");
}

// The engine writes every output of a batch into a temporary sibling of its
// final path; what was not published when the batch ends goes.
struct Temporaries {
  std::vector<fs::path> paths;
  fs::path add(const fs::path& final_path) {
    paths.push_back(r::temporary_sibling(final_path));
    return paths.back();
  }
  // Runs on normal return and while an exception unwinds, so a batch that fails halfway also
  // clears its unpublished files.
  ~Temporaries() {
    for (const auto& path : paths) r::remove_quietly(path);
  }
};

// What the engine wrote for `id` must be whole before anything of the scene
// is replaced: a job that ended "done" without a usable file fails the batch.
void require_output(const std::string& operation, const std::string& id, const fs::path& written,
                    const std::string& file, bool video) {
  const auto [ok, reason] = video ? r::validate_media_artifact(written, true) : r::validate_audio_artifact(written);
  if (!ok) throw PellowinJobFailedError(operation, "no usable " + file + " for scene '" + id + "' (" + reason + ")");
}

// One scene's lip-synced outputs, published: the old claim goes first, then
// the companion master (or a stale one from another segment), then the
// segment under its new key.
struct SegmentOutput {
  std::string id;
  fs::path dir;
  // The key the miss was found under, not one worked out again after the engine has run.
  std::string key;
  fs::path segment;                // temporary
  std::optional<fs::path> master;  // temporary, video sources only
};

void publish_masters(const std::vector<SegmentOutput>& outputs) {
  // Once the old claim is gone, a stop at any later step leaves the segment unclaimed, so a new
  // master is never paired with a segment that still passes as current.
  for (const auto& out : outputs) {
    r::remove_quietly(out.dir / ".cache_key");
    if (out.master && r::is_complete_artifact(*out.master))
      r::promote_artifact(*out.master, out.dir / "segment.master.mkv");
    else
      r::remove_quietly(out.dir / "segment.master.mkv");
  }
}

// One batch of misses that share a face and a visual source.
void batch_one_visual(const std::vector<TalkingHeadMiss>& misses, const fs::path& work,
                      const std::optional<std::string>& voice_name, const std::optional<std::string>& source_name,
                      const EffectiveAvatarInputs& visual) {
  // Owns every temporary path of the group, so an exception from any stage below still cleans up.
  Temporaries temps;
  std::vector<BatchSpeechJob> speech;
  // Runs parallel to `speech`: entry i of both belongs to the same scene. Scenes with cached
  // speech are in neither, so these positions do not match those of `misses` or `outputs`.
  std::vector<std::tuple<std::string, fs::path, std::string>> audio_claims;  // scene id, folder, audio key
  std::vector<SegmentOutput> outputs;
  std::vector<VideoTask> videos;
  const bool video = visual.source->media_type == "video";
  for (const auto& miss : misses) {
    const auto& scene = miss.scene;
    const fs::path dir = speech_batch_scene_folder(work, scene.id);
    fs::create_directories(dir);
    // Resolved per scene for its voice and speech settings only; the face and source come from
    // `visual`, which the whole group shares.
    const auto in = _resolve_effective_avatar_inputs(scene, voice_name, source_name);
    const std::string audio_key = _audio_cache_key(scene, voice_name);
    const fs::path audio = dir / "audio.wav";
    if (r::is_reusable_artifact(audio, dir, audio_key, ".audio_cache_key")) {
      _print("  skip audio (cached) " + scene.id);
    } else {
      std::error_code ec;
      _print("  speak " + scene.id + (fs::exists(audio, ec) ? " (key mismatch)" : " (no audio file)"));
      speech.push_back({_pronounce_for_voice(scene.text, in.voice.name), temps.add(audio),
                        in.voice.checkpoint.string(),
                        in.voice.ref_audio ? std::optional<std::string>(in.voice.ref_audio->string()) : std::nullopt,
                        in.tts_speed, in.tts_nfe, in.tts_device, in.voice.name});
      audio_claims.emplace_back(scene.id, dir, audio_key);
    }
    SegmentOutput out{scene.id, dir, miss.key, temps.add(dir / "segment.mp4"), std::nullopt};
    if (video) {
      out.master = temps.add(dir / "segment.master.mkv");
      // Lip-sync is given the final audio path, not the temporary one, because new speech is
      // published before lip-sync starts and cached speech is already there.
      videos.push_back({scene.id, {visual.source->path.string(), audio.string(), out.segment.string(),
                                   out.master->string()}});
    }
    outputs.push_back(out);
  }
  if (!speech.empty()) {
    _print("  tts batch " + std::to_string(speech.size()) + " scene(s)…");
    const auto start = Clock::now();
    _run_batched_tts(speech, work.parent_path());
    _print("  tts done (" + elapsed_seconds(start) + "s)");
    // Speech is claimed before any lip-sync, so if a later stage fails the next run can reuse it
    // and repeat only the lip-sync.
    for (size_t i = 0; i < speech.size(); ++i) {
      const auto& [id, dir, key] = audio_claims[i];
      require_output("batched talking_head speech synthesis", id, speech[i].output, "audio.wav", false);
      r::publish_claimed(speech[i].output, dir / "audio.wav", dir / ".audio_cache_key", key);
    }
  }
  // Still images have no batch call here: each scene is a single request, checked as soon as it
  // returns, and produces no master.
  if (!video) {
    if (!pc::is_available()) throw PellowinPluginRequiredError("image-source lipsync");
    for (const auto& out : outputs) {
      _print("  lipsync " + out.id);
      pc::LipsyncRequest request;
      request.mode = visual.source->media_type;
      request.audio_path = (out.dir / "audio.wav").string();
      request.output_path = out.segment.string();
      request.image_path = visual.source->path.string();
      _pellowin_call("image-source lipsync", [&] { pc::lipsync(request); });
      require_output("image-source lipsync", out.id, out.segment, "segment.mp4", true);
    }
  }
  lipsync_videos(videos, visual);
  // All segments are checked before the first old claim is removed, so one unusable output fails
  // the group while the earlier segments and masters are still in place.
  for (const auto& out : outputs)
    if (video) require_output("batched talking_head lipsync", out.id, out.segment, "segment.mp4", true);
  publish_masters(outputs);
  // The masters now sit at their final paths, so the tasks must point there. A scene whose master
  // was not complete has no file at that path, and enhancement skips it.
  for (auto& task : videos) task.job.master_output_path = (speech_batch_scene_folder(work, task.id) / "segment.master.mkv").string();
  enhance_masters(videos);
  // The segment claim comes last because it stands for the whole scene. If enhancement throws, no
  // segment of the group is claimed and a later run makes them again.
  for (const auto& out : outputs) r::publish_claimed(out.segment, out.dir / "segment.mp4", out.dir / ".cache_key", out.key);
}

void batch_without_lease(const std::vector<TalkingHeadMiss>& misses, const fs::path& work,
                         const std::optional<std::string>& voice_name, const std::optional<std::string>& source_name) {
  // Every input resolves before the first engine call, so a catalogue error
  // costs no engine work.
  std::vector<EffectiveAvatarInputs> visuals;
  for (const auto& miss : misses)
    visuals.push_back(_resolve_effective_avatar_inputs(miss.scene, voice_name, source_name, true));
  // Grouped by face and by visual source: a scene is lip-synced only against
  // its own source, never against another scene's.
  const auto groups = first_seen_groups(visuals, [](const EffectiveAvatarInputs& in) {
    // The path and media type are part of the key, so two sources that share a name but not a file
    // stay in separate groups.
    return std::make_tuple(in.face->name, in.source->name, in.source->path.string(), in.source->media_type);
  });
  for (const auto& group : groups) {
    std::vector<TalkingHeadMiss> members;
    // Positions in a group index both `misses` and `visuals`, which were filled in the same order.
    for (size_t i : group) members.push_back(misses[i]);
    // The first member's inputs can stand for all, since the grouping key covers the face and
    // source that the batch reads from them.
    batch_one_visual(members, work, voice_name, source_name, visuals[group.front()]);
  }
}

}  // namespace

// Flattens all jobs into sentence-sized pieces, sends the pieces in as few engine calls as there
// are distinct models, then joins the pieces of each job. Two scenes of one voice with 3 sentences
// and 1 sentence make 4 pieces in one call. The pieces keep pointers into `jobs`, so that list
// must stay unchanged throughout.
void _run_batched_tts(const std::vector<BatchSpeechJob>& jobs, const fs::path& project_dir) {
  struct SubJob {
    const BatchSpeechJob* job;
    std::string text;
    fs::path output;
  };
  std::vector<SubJob> subs;
  std::vector<std::pair<const BatchSpeechJob*, std::vector<fs::path>>> split;
  for (const auto& job : jobs) {
    const auto sentences = _split_sentences(job.text);
    // Text with one sentence or none goes out whole and straight to the job's output, with no
    // parts to join.
    if (sentences.size() <= 1) {
      subs.push_back({&job, job.text, job.output});
      continue;
    }
    std::vector<fs::path> parts;
    for (size_t i = 0; i < sentences.size(); ++i) {
      // The part name is asked for by prefix and position alone, so jobs are kept apart by their
      // folders: two split jobs must not write their outputs into the same one.
      parts.push_back(job.output.parent_path() / sentence_part_name("_sent_", i));
      subs.push_back({&job, sentences[i], parts.back()});
    }
    split.push_back({&job, parts});
  }
  // One engine call takes a single model, reference audio and device, so these form the group.
  // Speed, steps and voice travel with each piece and may differ within a call.
  const auto groups = first_seen_groups(
      subs, [](const SubJob& s) { return std::make_tuple(s.job->model, s.job->ref_audio, s.job->device); });
  if (!pc::wait_until_available()) throw PellowinPluginRequiredError("batched talking_head speech synthesis");
  for (const auto& group : groups) {
    const auto& first = *subs[group.front()].job;
    std::vector<pc::SpeechJob> batch;
    for (size_t i : group) {
      pc::SpeechJob job;
      job.text = subs[i].text;
      job.output_path = subs[i].output.string();
      job.speed = subs[i].job->speed;
      job.nfe_steps = subs[i].job->nfe_steps;
      job.voice_id = subs[i].job->voice_id;
      batch.push_back(job);
    }
    _pellowin_call("batched talking_head speech synthesis", [&] {
      pc::synthesize_batch(batch, {first.model, first.ref_audio, first.device}, project_dir);
    });
  }
  // Joining waits until every group is done; `parts` is in sentence order, which fixes the order
  // of the speech.
  for (const auto& [job, parts] : split) {
    concatenate_with_pauses(parts, job->output, _SENTENCE_PAUSE_MS);
    for (const auto& part : parts) r::remove_quietly(part);
  }
}

void _batch_render_talking_heads(const std::vector<TalkingHeadMiss>& misses, const fs::path& work,
                                 const std::optional<std::string>& voice_name,
                                 const std::optional<std::string>& source_name,
                                 const std::optional<std::string>& project_id) {
  if (misses.empty()) return;
  if (!project_id) return batch_without_lease(misses, work, voice_name, source_name);
  json nodes = json::array();
  // Each entry becomes a two-element array of id and key.
  for (const auto& miss : misses) nodes.push_back({miss.scene.id, miss.key});
  // The lease is named after the ids and keys of all misses in order. Two renders with the same
  // work therefore meet on one lease, while a single changed key gives a different one.
  const std::string node_id = r::_scene_cache_key({{"kind", "talking_head_batch"}, {"nodes", nodes}});
  // The batch counts as done only when every segment is current. One stale segment sends all the
  // misses through lip-sync again, though their speech is still tested scene by scene.
  auto all_current = [&] {
    return std::all_of(misses.begin(), misses.end(), [&](const TalkingHeadMiss& miss) {
      const fs::path dir = speech_batch_scene_folder(work, miss.scene.id);
      return r::is_reusable_artifact(dir / "segment.mp4", dir, miss.key);
    });
  };
  server::produce_once(server::fresh_lease_request(*project_id, "talking_head_batch", node_id), all_current,
                       [&] { batch_without_lease(misses, work, voice_name, source_name); });
}

namespace {

// Asks the engine to preload each voice and face pair once per two misses.
// Best effort: an absent engine or an unresolvable scene only skips it.
void warm_up(const std::vector<TalkingHeadMiss>& misses, const MarketingScript& model) {
  try {
    // A plain test, not a wait: preloading is not worth holding up the render for.
    if (!pc::is_available()) return;
    std::vector<r::GpuTask> tasks;
    for (const auto& miss : misses) {
      const auto in = _resolve_effective_avatar_inputs(miss.scene, model.voice, model.source, true);
      // The task itself does nothing. What matters is its "voice:face" key, which the callback
      // below splits again: "anna:front" preloads voice "anna" with face "front".
      tasks.push_back({miss.scene.id, in.voice.name + ":" + in.face->name, [] { return std::any(); }});
    }
    r::GpuWorkScheduler(2).run(tasks, {}, [](const std::string& key) {
      const auto colon = key.find(':');
      pc::warm_avatar(key.substr(0, colon), key.substr(colon + 1));
    });
  } catch (const std::exception&) {
    // The first job pays the models' load time instead.
  }
}

}  // namespace

// Returns the ids of the scenes that need no further rendering, either because their segment was
// current or because the batch has just made it. A scene left for separate rendering is not in the
// result.
std::set<std::string> talking_head_prepass(const MarketingScript& model, const fs::path& work, bool reuse,
                                           const std::vector<std::string>& pip_ids,
                                           const std::optional<std::string>& project_id) {
  std::set<std::string> met;
  std::vector<TalkingHeadMiss> misses;
  auto test = [&](const TalkingHeadScene& scene) {
    // `met` also serves as the visited set, so a scene used both on its own and by an overlay clip
    // is tested once and cannot enter the batch twice with the same folder.
    if (!met.insert(scene.id).second) return;
    const std::string key = _talking_head_cache_key(scene, model.voice, model.source);
    const fs::path dir = speech_batch_scene_folder(work, scene.id);
    // Without `reuse` every scene is a miss, however current its segment is.
    if (!reuse || !r::is_reusable_artifact(dir / "segment.mp4", dir, key)) misses.push_back({scene, key});
  };
  // Naming clips narrows the run to those clips' source scenes, so the script's own scenes are
  // passed over.
  if (pip_ids.empty())
    for (const auto& record : model.scenes)
      if (const auto* th = std::get_if<TalkingHeadScene>(&record)) test(*th);
  for (const auto& clip : model.effects_tracks) {
    if (clip.kind != "talking_head_pip" || !clip.source_scene) continue;
    if (!pip_ids.empty() && std::find(pip_ids.begin(), pip_ids.end(), clip.id) == pip_ids.end()) continue;
    test(*clip.source_scene);
  }
  if (!misses.empty()) warm_up(misses, model);
  // A lone miss is batched only when clips were named; otherwise a batch needs at least two. With
  // three scenes and one stale, nothing is batched and the two current ids are returned.
  if (misses.size() >= 2 || (!pip_ids.empty() && !misses.empty())) {
    _batch_render_talking_heads(misses, work, model.voice, model.source, project_id);
    return met;
  }
  // These were added when tested but have not been rendered, so they must leave the set before it
  // is returned.
  for (const auto& miss : misses) met.erase(miss.scene.id);
  return met;
}

}  // namespace marketing
