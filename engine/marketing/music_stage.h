#pragma once
// The music of a render: the music file, a generated bed, and a fresh take of
// every audio track whose source is "generated" (or that `--only-audio`
// names). Every take a render needs is made in one batch, so the generation
// model loads once, under a render-node lease, so that two renders of one
// project never make the same takes twice. Long takes go first through
// long-form continuation; what it cannot make falls back to the ordinary
// generator and is marked drifted (made, but never claimed, so the next
// render tries again).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "marketing/pipeline.h"
#include "marketing/script.h"
#include "pellowin_core/settings.h"

namespace marketing {

inline constexpr const char* GENERATED_AUDIO = "generated";
inline constexpr const char* MUSIC_CACHE_KEY_FILE = ".music_cache_key";

// One take asked of the batch. The bed's request has three items (output,
// prompt, seconds); a track's has a fourth, its seed, which may be absent.
struct MusicBatchRequest {
  fs::path output;
  std::string prompt;
  double seconds = 0.0;
  bool has_seed_item = false;
  std::optional<int64_t> seed;

  // The items as texts, as the batch's node id hashes them.
  std::vector<std::string> texts() const;
};

// A taking-part track: where its take goes and under which claim.
struct TrackRequest {
  std::string track_id;
  fs::path output;
  std::string key;
  fs::path sidecar;
  bool cached = false;
};

// What the stage hands to the roads after it.
struct MusicStageResult {
  std::optional<fs::path> music;
  std::vector<TrackRequest> tracks;
  // Per track made in this render: "seed", "prompt", "model", "duration".
  std::map<std::string, nlohmann::json> take_records;
  // Outputs (as text) made by the ordinary generator in place of continuation.
  std::set<std::string> drifted;
  // Outputs (as text) this render's batch made or found complete.
  std::set<std::string> generated;

  const TrackRequest* request_for(const std::string& track_id) const;
  // Whether the take may be used: its decision was cached, or this render's
  // batch produced it. An older file left from another key never counts.
  bool usable(const TrackRequest& request) const;
};

using MusicLog = std::function<void(std::string_view)>;

// Long takes by continuation, before the ordinary batch. Every collaborator
// may be replaced; the defaults read the music settings' continuation
// threshold, look for the continuation environment and run the continuation
// runner (asked to raise), whose MusicContinuationError is the one caught.
class GeneratedAudioBatchExecutor {
 public:
  // Asked to raise: an error the `continuation_error` test accepts is
  // reported per take; nullopt leaves the take to the ordinary generator.
  using Continuation = std::function<std::optional<fs::path>(const fs::path& output, const std::string& prompt,
                                                             double seconds, std::optional<int64_t> seed)>;
  using ErrorTest = std::function<bool(const std::exception&)>;

  GeneratedAudioBatchExecutor(std::optional<double> continuation_threshold = std::nullopt,
                              std::function<bool()> continuation_available = {},
                              Continuation generate_continuation = {}, ErrorTest continuation_error = {});

  // The outputs continuation made (as text); each such request leaves
  // `requests`, every other stays for the ordinary generator. Without
  // continuation the "unavailable" line goes to `log` (its longer form when
  // `console`).
  std::set<std::string> prepare_long_takes(std::vector<MusicBatchRequest>& requests, const MusicLog& log,
                                           bool console) const;

  double threshold() const;

 private:
  std::optional<double> threshold_;
  std::function<bool()> available_;
  Continuation generate_;
  ErrorTest is_continuation_error_;
};

// "  music generating N track(s), Ts of audio (MusicGen, ~M min)…" for
// `requests`, long and short parts split at `threshold`.
std::string music_estimate_line(const std::vector<MusicBatchRequest>& requests, double threshold,
                                const pellowin_core::MusicSettings& settings);

// The stage: the bed (when the model asks for one), the track requests and
// the one leased batch. `music` is the music file already resolved. Throws
// base::ValueError when a take that must be made has no prompt (before any
// runner starts); a busy lease, a missing environment or a failing runner
// only print "  music skipped…" and leave the missing takes out.
MusicStageResult run_music_stage(const MarketingScript& model, const PipelineOptions& options,
                                 const std::vector<std::string>& only_audio, const std::string& project_id,
                                 const fs::path& work, std::optional<fs::path> music);

// The end of an `--only-audio` render: each selected track's take claimed and
// its provenance recorded. A provenance failure fails the render.
void audio_only_ending(const MusicStageResult& stage, std::vector<std::string> ids, const std::string& project_id);

// A track as the assembly takes it: its take when usable (claimed and
// recorded here), else its fallback audio when still "generated".
AudioTrack settle_track_take(AudioTrack track, const MusicStageResult& stage, const std::string& project_id);

}  // namespace marketing
