#pragma once
// Several talking-head misses produced together, so the avatar engine loads
// each model once: speech in one job per voice model, video lip-sync in
// chunks of a few scenes, and one face-enhancement job for all masters. The
// batch leaves every segment with its claim, so the scene loop only reports
// hits afterwards.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "marketing/script.h"

namespace marketing {

namespace fs = std::filesystem;

// A talking-head scene whose segment must be rebuilt, with its key.
struct TalkingHeadMiss {
  TalkingHeadScene scene;
  std::string key;
};

// One scene's speech in a batch.
struct BatchSpeechJob {
  std::string text;  // respelled for the voice
  fs::path output;   // the scene's "audio.wav"
  std::string model;
  std::optional<std::string> ref_audio;
  double speed = 1.1;
  int nfe_steps = 32;
  std::string device;
  std::string voice_id;
};

// Synthesises `jobs`: a job of several sentences becomes one part per
// sentence ("_sent_000.wav", ... beside its output), stitched with 120 ms
// pauses afterwards and removed; one synthesis call per (model, reference
// audio, device), listed in `project_dir`'s ".active_tts_jobs" while it
// runs. Throws PellowinPluginRequiredError "batched talking_head speech
// synthesis" when the engine is absent, the render's Pellowin errors, and a
// file error for a part the engine did not write.
void _run_batched_tts(const std::vector<BatchSpeechJob>& jobs, const fs::path& project_dir);

// Produces every miss in the shared work folder of `work`; with a project id
// under the "talking_head_batch" lease of exactly these misses (reused when
// every segment is already current, whatever the reuse switch says). Misses
// with different faces or visual sources run as consecutive batches. Throws
// the catalogue's errors before any engine call, server::LeaseBusyError, and
// the render's Pellowin errors.
void _batch_render_talking_heads(const std::vector<TalkingHeadMiss>& misses, const fs::path& work,
                                 const std::optional<std::string>& voice_name,
                                 const std::optional<std::string>& source_name,
                                 const std::optional<std::string>& project_id = std::nullopt);

// The driver's pass before the scene loop: collects the talking-head misses
// (every talking-head scene, or none when `pip_ids` are selected, then the
// source scenes of the talking-head PIP clips, selected ones only when
// given), warms the engine for each voice and face pair, and runs the batch
// for two misses or more (one, when preparing PIP clips). Returns the scene
// ids that the scene loop may reuse even under a forced render.
std::set<std::string> talking_head_prepass(const MarketingScript& model, const fs::path& work, bool reuse,
                                           const std::vector<std::string>& pip_ids,
                                           const std::optional<std::string>& project_id);

}  // namespace marketing
