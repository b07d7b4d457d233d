/*
 * Plans, makes and settles the music takes of one render. run_music_stage turns the bed and the
 * tracks taking part into requests, compares each with its claim on disk and gathers the misses
 * into one batch. run_batch takes that batch through the lease, and produce_batch writes
 * temporaries that promote_written moves over the final outputs. What happened is collected in
 * MusicStageResult, whose sets are keyed by the final output path as text. The bed is claimed
 * inside run_batch, while a track's take is claimed later, when audio_only_ending or
 * settle_track_take finds it usable, so one of those two has to follow the stage.
 */
#include "marketing/music_stage.h"

#include <algorithm>
#include <cstdio>
#include <random>
#include <variant>

#include "base/json_text.h"
#include "base/numbers.h"
#include "base/text.h"
#include "marketing/console.h"
#include "marketing/pipeline_internal.h"
#include "domain/rendering/artifact_checks.h"
#include "domain/rendering/cache_keys.h"
#include "domain/rendering/cache_kinds.h"
#include "domain/rendering/publication.h"
#include "marketing/scene_keys.h"
#include "server/db.h"
#include "server/music/music_gen.h"
#include "server/render_leases.h"
#include "server/take_histories.h"

namespace marketing {

namespace r = domain::rendering;
namespace mg = server::music::music_gen;
namespace mc = server::music::music_continuation;
using nlohmann::json;

namespace {

// The bed's key names this model whatever the runner uses: changing it would
// re-key every bed already made.
constexpr const char* kBedKeyModel = "facebook/musicgen-small";
// The largest signed 32-bit value, so the cast of a seed to int where a track's key is made loses
// nothing.
constexpr int64_t kMaxSeed = 2147483647;

// The engine is seeded once per process and then runs on, so tracks selected in one render draw
// successive numbers. Both bounds are inclusive.
int64_t fresh_seed() {
  static std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_int_distribution<int64_t>(0, kMaxSeed)(engine);
}

// Any decision state other than cached counts as a miss and leads to a new take.
bool cached(const fs::path& artifact, const fs::path& sidecar, const std::string& key) {
  return r::resolve_cache_decision(artifact, sidecar, key).state() == r::CacheDecisionState::cached;
}

// Walks the scenes in order and takes the first title card or outro that names a product. An empty
// name is passed over: a title card with "" followed by an outro with "Lamp" gives "Lamp". With no
// name at all, the bed's prompt and key are made without a product.
std::optional<std::string> bed_product(const MarketingScript& model) {
  for (const auto& record : model.scenes) {
    const std::string* product = nullptr;
    if (const auto* title = std::get_if<TitleCardScene>(&record)) product = &title->product;
    if (const auto* outro = std::get_if<OutroScene>(&record)) product = &outro->product;
    if (product && !product->empty()) return *product;
  }
  return std::nullopt;
}

// Asks for the settings anew on each call. The database is handed over as a callable, not as an
// open handle.
pellowin_core::MusicSettings current_music_settings() {
  return pellowin_core::music_settings([] { return server::get_db(); });
}

// Claims of the takes, looked up by output path.
struct Claim {
  // The file beside the take that holds the key it was made for; removing it turns the take into a
  // miss.
  fs::path sidecar;
  std::string key;
};
using Claims = std::map<std::string, Claim>;

// Removes every temporary it was given when it goes, whatever happened.
struct Temporaries {
  std::map<std::string, fs::path> final_of;  // temporary (text) → final output
  ~Temporaries() {
    for (const auto& [temporary, _] : final_of) r::remove_quietly(temporary);
  }
};

// Promotes a written temporary over its final output; one that is not whole
// audio is not a take. The old take's claim goes first: the new take is
// claimed once it is kept (never when it drifted), so until then it is a miss
// even for the key the old take had.
std::optional<fs::path> promote_written(const Temporaries& temps, const Claims& claims, const fs::path& temporary) {
  // The lookup is by exact text, so a runner has to report the very path it was given. An unknown
  // path, or audio that fails validation, returns before the old take or its claim has been
  // touched.
  auto found = temps.final_of.find(temporary.string());
  if (found == temps.final_of.end() || !r::validate_audio_artifact(temporary).first) return std::nullopt;
  if (auto claim = claims.find(found->second.string()); claim != claims.end()) r::remove_quietly(claim->second.sidecar);
  r::promote_artifact(temporary, found->second);
  return found->second;
}

// The producer of the batch: long takes by continuation, the rest in one
// runner process. Runners write temporary siblings; a take replaces the old
// one only once it is whole.
void produce_batch(const std::vector<MusicBatchRequest>& batch, const Claims& claims, double threshold,
                   MusicStageResult& out) {
  // A local, so its destructor clears the temporaries on a normal return and equally when a runner
  // throws.
  Temporaries temps;
  // A copy, because run_batch still needs the final paths in `batch` after the temporaries have
  // been put in here.
  std::vector<MusicBatchRequest> work_list = batch;
  for (auto& request : work_list) {
    const fs::path temporary = r::temporary_sibling(request.output);
    // Registered before any runner starts, so a half-written file is cleaned up too.
    temps.final_of[temporary.string()] = request.output;
    request.output = temporary;
  }
  const GeneratedAudioBatchExecutor executor;
  // Requests that continuation fulfils are taken out of work_list, so the loops below see just
  // what is left for the ordinary generator.
  for (const auto& made : executor.prepare_long_takes(work_list, [](std::string_view line) { _print(line); }, true))
    if (auto output = promote_written(temps, claims, made)) out.generated.insert(output->string());
  // A request still over the threshold here was refused or failed by continuation. With a
  // threshold of 30, a 45 s take left in the list is marked and a 20 s one is not. The mark is set
  // before generation, so it may name a take that is then never made; readers look at `generated`
  // first.
  for (const auto& request : work_list)
    if (request.seconds > threshold) out.drifted.insert(temps.final_of.at(request.output.string()).string());
  std::vector<server::music::MusicTakeRequest> takes;
  for (const auto& request : work_list)
    takes.push_back({request.output, request.prompt, request.seconds, request.seed});
  // The generator gets the whole list in one call, and each path it reports is a temporary to be
  // mapped back to its final output.
  for (const auto& written : mg::generate_music_batch(takes))
    if (auto output = promote_written(temps, claims, written)) out.generated.insert(output->string());
}

// Runs the batch through produce_once and then settles the bed. An exception inside the try ends
// as a printed line: takes already entered in out.generated stay usable for their tracks, while
// out.music is left unset.
void run_batch(const std::vector<MusicBatchRequest>& batch, const Claims& claims,
               const std::optional<MusicBatchRequest>& bed, const std::optional<Claim>& bed_claim,
               const std::string& project_id, MusicStageResult& out) {
  const double threshold = _continuation_threshold();
  _print(music_estimate_line(batch, threshold, current_music_settings()));
  try {
    json requests = json::array();
    for (const auto& request : batch) requests.push_back(request.texts());
    // The lease's node id hashes the request texts in batch order, so two renders asking for the
    // same takes in the same order meet on one id. A selected track carries a fresh seed in its
    // texts, which gives its batch an id of its own.
    const std::string node_id = r::_scene_cache_key(json{{"kind", "music_batch"}, {"requests", requests}});
    // True when every output is cached under its own key. One missing claim or one stale take
    // makes the whole batch count as not current.
    auto all_current = [&] {
      return std::all_of(batch.begin(), batch.end(), [&](const MusicBatchRequest& request) {
        auto claim = claims.find(request.output.string());
        return claim != claims.end() && cached(request.output, claim->second.sidecar, claim->second.key);
      });
    };
    const auto lease = server::fresh_lease_request(project_id, "music_batch", node_id, server::kRenderLeaseTtlSeconds);
    const auto outcome = server::produce_once(lease, all_current, [&] { produce_batch(batch, claims, threshold, out); });
    // produce_batch is the one other place that fills `generated`, so for a reused outcome the set
    // is taken from the outputs that are complete on disk.
    if (outcome == server::ProduceOutcome::reused)
      for (const auto& request : batch)
        if (r::is_complete_artifact(request.output)) out.generated.insert(request.output.string());
    if (bed) {
      // A drifted bed still plays in this render, but its key is not written, so the next render
      // finds a miss and makes it again.
      if (out.generated.count(bed->output.string())) {
        out.music = bed->output;
        // bed_claim can be read without a test because run_music_stage sets it before it sets
        // `bed`.
        if (!out.drifted.count(bed->output.string())) r::write_sidecar_key(bed_claim->sidecar, bed_claim->key);
      } else {
        _print("  [yellow]music skipped[/yellow] (videopost env unavailable)");
      }
    }
  } catch (const std::exception& e) {
    _print(std::string("  [yellow]music skipped[/yellow]: ") + e.what());
  }
}

}  // namespace

std::vector<std::string> MusicBatchRequest::texts() const {
  std::vector<std::string> items{output.string(), prompt, base::float_repr(seconds)};
  // Keeps the bed and an unseeded track apart: the bed's list ends after the seconds, while the
  // track's goes on with "None".
  if (has_seed_item) items.push_back(seed ? std::to_string(*seed) : "None");
  return items;
}

// The pointer leads into `tracks` and holds while that vector is left unchanged. Null means the
// track did not take part in the stage.
const TrackRequest* MusicStageResult::request_for(const std::string& track_id) const {
  for (const auto& request : tracks)
    if (request.track_id == track_id) return &request;
  return nullptr;
}

bool MusicStageResult::usable(const TrackRequest& request) const {
  return request.cached || generated.count(request.output.string()) > 0;
}

// ---- Long takes -----------------------------------------------------------------

GeneratedAudioBatchExecutor::GeneratedAudioBatchExecutor(std::optional<double> continuation_threshold,
                                                         std::function<bool()> continuation_available,
                                                         Continuation generate_continuation,
                                                         ErrorTest continuation_error)
    : threshold_(continuation_threshold),
      available_(continuation_available ? std::move(continuation_available) : std::function<bool()>(mc::available)),
      generate_(generate_continuation
                    ? std::move(generate_continuation)
                    : Continuation([](const fs::path& output, const std::string& prompt, double seconds,
                                      std::optional<int64_t> seed) {
                        return mc::generate_music_continuation(output, prompt, seconds, server::music::DEFAULT_MUSICGEN_MODEL,
                                                               seed, true);
                      })),
      is_continuation_error_(continuation_error ? std::move(continuation_error) : ErrorTest([](const std::exception& e) {
        // Classes derived from MusicContinuationError are accepted as well; whatever this test
        // refuses is thrown on by prepare_long_takes.
        return dynamic_cast<const mc::MusicContinuationError*>(&e) != nullptr;
      })) {}

double GeneratedAudioBatchExecutor::threshold() const {
  // Without a threshold from the constructor, the setting is read again on each call.
  return threshold_ ? *threshold_ : _continuation_threshold();
}

// Splits `requests` by length and tries continuation on the long ones, one at a time. A length
// equal to the limit is still short. The list is replaced at the very end, so an exception leaves
// it as it came.
std::set<std::string> GeneratedAudioBatchExecutor::prepare_long_takes(std::vector<MusicBatchRequest>& requests,
                                                                      const MusicLog& log, bool console) const {
  const double limit = threshold();
  std::set<std::string> made;
  // Tested before availability, so a batch of short takes neither looks for the environment nor
  // logs that it is missing.
  if (std::none_of(requests.begin(), requests.end(), [&](const auto& r) { return r.seconds > limit; })) return made;
  if (!available_()) {
    std::string line = "  long-form continuation unavailable (musiccont env) — falling back to chunked generation";
    if (console) line += ", which may drift between sections";
    if (log) log(line);
    // `requests` is untouched here, so the long takes go to the ordinary generator with the rest.
    return made;
  }
  std::vector<MusicBatchRequest> left;
  for (const auto& request : requests) {
    if (request.seconds <= limit) {
      left.push_back(request);
      continue;
    }
    std::optional<fs::path> result;
    try {
      result = generate_(request.output, request.prompt, request.seconds,
                         request.has_seed_item ? request.seed : std::nullopt);
    } catch (const std::exception& e) {
      // An error the test does not accept ends the whole call, and the takes already made in this
      // loop are not reported to the caller.
      if (!is_continuation_error_(e)) throw;
      if (log) log("  continuation failed for " + request.output.filename().string() + ": " + e.what());
    }
    // An empty result without an error is treated like a failed take: the request stays in the
    // list, in its old order.
    if (result) {
      made.insert(result->string());
    } else {
      left.push_back(request);
    }
  }
  requests = std::move(left);
  return made;
}

// Prices long and short audio separately, because the estimator is told which way each part is
// made. With a threshold of 30, takes of 20, 45 and 60 s give a total of 125, a long part of 105
// and a short part of 20.
std::string music_estimate_line(const std::vector<MusicBatchRequest>& requests, double threshold,
                                const pellowin_core::MusicSettings& settings) {
  double total = 0.0, long_part = 0.0;
  for (const auto& request : requests) {
    total += request.seconds;
    if (request.seconds > threshold) long_part += request.seconds;
  }
  const double short_part = total - long_part;
  double estimate = short_part > 0 ? pellowin_core::estimate_music_seconds(settings, short_part, false) : 0.0;
  if (long_part > 0) estimate += pellowin_core::estimate_music_seconds(settings, long_part, true);
  // When both parts come to zero, the total is priced at the ordinary rate instead.
  if (estimate == 0) estimate = pellowin_core::estimate_music_seconds(settings, total, false);
  // Shows at least one minute. An estimate of 150 s is 2.5 minutes and rounds half to even, to 2;
  // 30 s would round to 0 and is raised to 1.
  const double minutes = std::max(1.0, base::round_half_even(estimate / 60.0, 0));
  char text[160];
  std::snprintf(text, sizeof text, "  [cyan]music[/cyan] generating %zu track(s), %.0fs of audio (MusicGen, ~%.0f min)…",
                requests.size(), total, minutes);
  return text;
}

// ---- The stage --------------------------------------------------------------------

MusicStageResult run_music_stage(const MarketingScript& model, const PipelineOptions& options,
                                 const std::vector<std::string>& only_audio, const std::string& project_id,
                                 const fs::path& work, std::optional<fs::path> music) {
  MusicStageResult out;
  out.music = std::move(music);
  // Music is needed just for assembly; without that stage the caller gets back the music file it
  // passed in and no track requests.
  if (!detail::has_stage(options.stages, "assemble")) return out;
  const bool reuse = options.skip_existing;
  std::vector<MusicBatchRequest> batch;
  Claims claims;

  std::optional<MusicBatchRequest> bed;
  std::optional<Claim> bed_claim;
  if (!out.music && model.generate_music) {
    const auto product = bed_product(model);
    const fs::path output = work / "generated_music.wav";
    const std::string prompt = mg::prompt_for(product, model.music_mood);
    // The exact shape of this object is the bed's identity. The product is left out when there is
    // none, while a missing mood is written as null; changing either habit would give existing
    // beds a new key.
    json inputs{{"kind", "music"}};
    if (product) inputs["product"] = *product;
    inputs["mood"] = model.music_mood ? json(*model.music_mood) : json(nullptr);
    inputs["prompt"] = prompt;
    inputs["model"] = kBedKeyModel;
    bed_claim = Claim{r::BY_NAME["music"].claim_path(work), r::_scene_cache_key(inputs)};
    if (reuse && cached(output, bed_claim->sidecar, bed_claim->key)) {
      _print("  [dim]skip music (cached)[/dim]");
      out.music = output;
    } else {
      bed = MusicBatchRequest{output, prompt, current_music_settings().default_take_seconds, false, std::nullopt};
      // Lets promote_written find the old sidecar and all_current find the key to compare.
      claims[output.string()] = *bed_claim;
      batch.push_back(*bed);
    }
  }

  for (const auto& track : model.audio_tracks) {
    const bool selected = std::find(only_audio.begin(), only_audio.end(), track.id) != only_audio.end();
    if (!only_audio.empty() && !selected) continue;
    const bool has_mood = track.mood && !base::trim(*track.mood).empty();
    // A track with its own audio file takes part when it is selected and its mood is not blank.
    // With mood "calm" it gets a new take; with "  " it is left out, and audio_only_ending then
    // reports that it has no prompt. A "generated" track takes part whatever its mood.
    if (track.source != GENERATED_AUDIO && !(selected && has_mood)) continue;
    TrackRequest request;
    request.track_id = track.id;
    request.output = detail::usable_join(work, "music_" + track.id + ".wav");
    request.sidecar = r::BY_NAME["music_track"].claim_path(work, track.id);
    // Naming a track asks for a different take, so it gets a new seed, which also enters its key.
    // Other tracks have no seed, and their key stays the same from render to render.
    const std::optional<int64_t> seed = selected ? std::optional<int64_t>(fresh_seed()) : std::nullopt;
    const double seconds = _music_track_duration(track, model.scenes, model.effects_tracks);
    request.key = _music_track_cache_key(track, model.scenes, model.effects_tracks,
                                         seed ? std::optional<int>(static_cast<int>(*seed)) : std::nullopt);
    // A selected track is never taken from the cache, even when reuse is on.
    request.cached = !selected && reuse && cached(request.output, request.sidecar, request.key);
    claims[request.output.string()] = {request.sidecar, request.key};
    // Recorded before the cached test, so that settle_track_take finds cached tracks as well.
    out.tracks.push_back(request);
    if (request.cached) continue;
    // Runs while the batch is still being gathered, so an exception from here leaves the stage
    // before any take has been started.
    const std::string prompt = mg::prompt_for(std::nullopt, track.mood);
    // The record rounds the length to two decimals, 12.3456 becoming 12.35, while the batch below
    // gets the full value.
    out.take_records[track.id] = json{{"seed", seed ? json(*seed) : json(nullptr)},
                                      {"prompt", prompt},
                                      {"model", server::music::DEFAULT_MUSICGEN_MODEL},
                                      {"duration", base::round_half_even(seconds, 2)}};
    batch.push_back({request.output, prompt, seconds, true, seed});
  }

  // With everything cached there is no estimate line and no lease.
  if (!batch.empty()) run_batch(batch, claims, bed, bed_claim, project_id, out);
  return out;
}

// ---- After the stage ----------------------------------------------------------------

namespace {

// Claims a usable take this render made and hands its provenance on.
void keep_take(const TrackRequest& request, const MusicStageResult& stage, const std::string& project_id) {
  // A drifted take is used and its provenance recorded, but without the key the next render will
  // try it again.
  if (!stage.drifted.count(request.output.string())) r::write_sidecar_key(request.sidecar, request.key);
  if (auto record = stage.take_records.find(request.track_id); record != stage.take_records.end())
    server::projects::record_generated_audio_provenance(project_id, request.track_id, request.output.string(),
                                                        record->second);
}

}  // namespace

// `ids` is a copy, sorted so that the lines and records come in the same order however the tracks
// were named.
void audio_only_ending(const MusicStageResult& stage, std::vector<std::string> ids, const std::string& project_id) {
  std::sort(ids.begin(), ids.end());
  for (const auto& id : ids) {
    _print("start " + id);
    const TrackRequest* request = stage.request_for(id);
    if (!request) {
      _print("  [yellow]no prompt[/yellow] " + id + " — set a mood/prompt on the track to render new takes of it");
    } else if (stage.usable(*request)) {
      keep_take(*request, stage, project_id);
      _print("  [green]done[/green] " + id);
    } else {
      _print("  [yellow]audio skipped[/yellow] " + id);
    }
  }
}

// Tries the cached take, then a take from this render, then the fallback audio. If none applies,
// the source stays as it was: a track with its own file keeps it, and a "generated" one without a
// fallback stays "generated".
AudioTrack settle_track_take(AudioTrack track, const MusicStageResult& stage, const std::string& project_id) {
  if (const TrackRequest* request = stage.request_for(track.id)) {
    // Tested before usable(), which is true for cached takes too: a cached take already has its
    // claim and needs no new record.
    if (request->cached) {
      _print("  [dim]skip track music (cached)[/dim] " + track.id);
      track.source = request->output.string();
    } else if (stage.usable(*request)) {
      keep_take(*request, stage, project_id);
      track.source = request->output.string();
    }
  }
  if (track.source == GENERATED_AUDIO && track.fallback_source) {
    _print("  [yellow]using existing audio[/yellow] " + track.id + " (not regenerated)");
    track.source = track.fallback_source;
  }
  return track;
}

}  // namespace marketing
