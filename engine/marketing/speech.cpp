/*
 * Turns narration into audio.wav and a presenter into segment.mp4 through the engine client,
 * skipping work whose stored key still matches. A talking head passes two independent gates: the
 * segment's key first, then the key of its speech, which lip-sync afterwards reads from disk. A
 * voice-over clip has speech only, made under a lease when a project is given and directly
 * otherwise. New output goes to a temporary name in its own folder and reaches the final name
 * together with its key, so a failed run does not replace the earlier artifact with a partial one.
 */
#include "marketing/speech.h"

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/hashing.h"
#include "base/record.h"
#include "base/text.h"
#include "marketing/cadence.h"
#include "domain/rendering/cache_keys.h"
#include "domain/rendering/publication.h"
#include "domain/rendering/render_context.h"
#include "marketing/scene_keys.h"
#include "marketing/voiceover_executor.h"
#include "server/render_leases.h"

namespace marketing {

namespace pc = server::connections::pellowin_client;
namespace r = domain::rendering;
using nlohmann::json;

namespace {

// `root` / `id`, refused unless the id is one plain folder name.
fs::path node_folder(const fs::path& root, const std::string& id) {
  // An empty id names no folder of its own, so it is refused whatever the join returns; otherwise
  // several nodes could share the root and overwrite each other's audio and keys.
  auto joined = base::safe_join(root, id);
  if (!joined || id.empty()) throw base::ValueError("not a usable file name: " + id);
  return *joined;
}

// The random part keeps two runs that speak the same node from writing into one file.
fs::path temporary_speech(const fs::path& dir) { return dir / (".audio.wav.tmp-" + base::random_hex(32)); }

// Gives nothing for a missing name, a null or another type, so callers can chain value_or through
// several sources. A fraction read as int64_t is cut: 8.5 becomes 8.
template <class T>
std::optional<T> number_in(const json& object, const char* name) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(name);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return it->get<T>();
}

// An empty string is still a string, so it counts as set and hides the fallback.
std::optional<std::string> text_in(const json& object, const char* name) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Speech of the scene into its "audio.wav" unless that is current.
void speak_scene(const TalkingHeadScene& scene, const EffectiveAvatarInputs& in, const fs::path& dir,
                 const fs::path& project_dir, const std::string& audio_key) {
  const fs::path audio = dir / "audio.wav";
  if (r::is_reusable_artifact(audio, dir, audio_key, ".audio_cache_key")) {
    _print("  skip audio (cached) " + scene.id);
    return;
  }
  _print("  speak " + scene.id + " (synthesizing…)");
  const auto start = std::chrono::steady_clock::now();
  // Pronunciation is applied to the whole text before splitting, so the sentence breaks are found
  // in the words that are really sent to the engine.
  const auto sentences = _split_sentences(_pronounce_for_voice(scene.text, in.voice.name));
  // Asked only after the cache test, so a scene with current speech does not wait for the engine
  // here.
  require_pellowin("talking_head speech synthesis");
  const fs::path tmp = temporary_speech(dir);
  const pc::SpeechModel model{in.voice.checkpoint.string(),
                              in.voice.ref_audio ? std::optional<std::string>(in.voice.ref_audio->string())
                                                 : std::nullopt,
                              in.tts_device};
  // The wrapper encloses the whole sentence loop, so a failure in one sentence surfaces as the
  // render's error before anything is published.
  _pellowin_call("talking_head speech synthesis", [&] {
    synthesize_sentences(sentences, tmp, [&](const std::string& sentence, const fs::path& part) {
      pc::SpeechJob job;
      job.text = sentence;
      job.output_path = part.string();
      job.speed = in.tts_speed;
      job.nfe_steps = in.tts_nfe;
      job.voice_id = in.voice.name;
      pc::synthesize_single(job, model, project_dir);
    }, _SENTENCE_PAUSE_MS);
  });
  r::publish_claimed(tmp, audio, dir / ".audio_cache_key", audio_key);
  _print("  speak done " + scene.id + " (" + elapsed_seconds(start) + "s)");
}

}  // namespace

void require_pellowin(const std::string& operation) {
  if (!pc::wait_until_available()) throw PellowinPluginRequiredError(operation);
}

// Each setting falls back on its own, not the group as a whole. With a face of {"batch_size": 4}
// and a group of {"batch_size": 16, "max_scenes_per_batch": 3} the result is "jaw", 4 and 3.
LipsyncSettings lipsync_settings(const EffectiveAvatarInputs& inputs) {
  LipsyncSettings out;
  const auto group = inputs.settings.find("musetalk");
  const json musetalk = group != inputs.settings.end() ? json(*group) : json::object();
  const json face = inputs.face ? json(inputs.face->settings.get()) : json::object();
  out.parsing_mode = text_in(face, "parsing_mode").value_or(text_in(musetalk, "parsing_mode").value_or("jaw"));
  out.batch_size = number_in<int64_t>(face, "batch_size").value_or(number_in<int64_t>(musetalk, "batch_size").value_or(8));
  out.max_scenes_per_batch = number_in<int64_t>(musetalk, "max_scenes_per_batch").value_or(2);
  return out;
}

// The cast drops the fraction, so 2.9 seconds shows as "2".
std::string elapsed_seconds(std::chrono::steady_clock::time_point start) {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count());
}

fs::path render_talking_head(const TalkingHeadScene& scene, const fs::path& work,
                             const std::optional<std::string>& voice_name,
                             const std::optional<std::string>& source_name, bool skip_existing) {
  const fs::path dir = node_folder(r::_shared_talking_head_dir(work), scene.id);
  fs::create_directories(dir);
  // The final flag is passed where the face and source are read as well; callers that need only
  // the voice and speech settings leave it out.
  const auto in = _resolve_effective_avatar_inputs(scene, voice_name, source_name, true);
  const fs::path segment = dir / "segment.mp4";
  // Taken before the engine runs and stored when the segment is published, so the claim describes
  // the inputs as they stood at the start.
  const std::string key = _talking_head_cache_key(scene, voice_name, source_name);
  if (skip_existing && r::is_reusable_artifact(segment, dir, key)) {
    _skip_cached(scene.id, "talking_head", "[tts+lipsync]");
    return segment;
  }
  // The speech key takes no source name, so choosing another presenter source alone leaves the
  // speech reusable and only lip-sync is repeated.
  speak_scene(scene, in, dir, work.parent_path(), _audio_cache_key(scene, voice_name));

  _print("  lipsync " + scene.id + " (processing…)");
  const auto start = std::chrono::steady_clock::now();
  require_pellowin("talking_head lipsync");
  const fs::path tmp = r::temporary_sibling(segment);
  pc::LipsyncRequest request;
  request.mode = in.source->media_type;
  request.audio_path = (dir / "audio.wav").string();
  request.output_path = tmp.string();
  // Only a video source uses the face model and its settings; any other media type is sent as a
  // still image.
  if (in.source->media_type == "video") {
    const auto settings = lipsync_settings(in);
    request.video_path = in.source->path.string();
    request.unet_model = in.face->unet.string();
    request.parsing_mode = settings.parsing_mode;
    request.batch_size = settings.batch_size;
    request.enhance_face = true;
  } else {
    request.image_path = in.source->path.string();
  }
  const auto result = _pellowin_call("talking_head lipsync", [&] { return pc::lipsync(request); });
  // A companion master belongs to an earlier batch render of another segment.
  if (r::is_complete_artifact(tmp)) r::remove_quietly(dir / "segment.master.mkv");
  r::publish_claimed(tmp, segment, dir / ".cache_key", key);
  if (result && result->is_object() && result->contains("words")) {
    const json& words = (*result)["words"];
    if (!words.is_null() && !words.empty()) {
      try {
        base::atomic_write(dir / "words.json", words.dump());
      } catch (const std::exception&) {
        // Word timings only sharpen captions; the segment stands without them.
      }
    }
  }
  _print("  lipsync done " + scene.id + " (" + elapsed_seconds(start) + "s)");
  return segment;
}

namespace {

TalkingHeadScene voiceover_scene_or_raise(const EffectClip& clip, const std::optional<std::string>& voice_name) {
  auto scene = _voiceover_as_scene(clip, voice_name);
  if (scene.text.empty()) throw base::ValueError("voiceover effect " + clip.id + " needs narration text");
  return scene;
}

// The first key is the current one and the second an accepted older one; either may match the
// sidecar.
bool voiceover_cached(const fs::path& dir, const std::pair<std::string, std::string>& keys) {
  return r::resolve_cache_decision(dir / "audio.wav", dir / ".audio_cache_key", keys.first, {keys.second}).state() ==
         r::CacheDecisionState::cached;
}

// Brings an accepted older claim up to date without touching the audio, and writes nothing when
// the sidecar is already current.
void claim_current_key(const fs::path& dir, const std::string& key) {
  if (!r::sidecar_key_matches(dir / ".audio_cache_key", key)) r::write_cache_key(dir, key, ".audio_cache_key");
}

}  // namespace

fs::path render_voiceover_audio(const EffectClip& clip, const fs::path& work,
                                const std::optional<std::string>& voice_name,
                                const std::optional<std::string>& project_id, bool force) {
  // The scene is discarded; the call is here so that a clip without text fails before a folder is
  // made or a lease is taken.
  voiceover_scene_or_raise(clip, voice_name);
  if (!project_id) return _render_voiceover_audio_uncached(clip, work, voice_name, force);
  const fs::path dir = node_folder(work / "voiceovers", clip.id);
  fs::create_directories(dir);
  const auto keys = _voiceover_audio_cache_keys(clip, voice_name);
  // With `force` this is false however current the file is, so the lease cannot settle for
  // existing speech.
  auto reuse = [&] { return !force && voiceover_cached(dir, keys); };
  const auto outcome =
      server::produce_once(server::fresh_lease_request(*project_id, "voiceover_audio", clip.id), reuse,
                           [&] { _render_voiceover_audio_uncached(clip, work, voice_name, force); });
  // Reused audio may still carry the older key. When the producer ran, it stored the current key
  // itself.
  if (outcome == server::ProduceOutcome::reused) claim_current_key(dir, keys.first);
  return dir / "audio.wav";
}

fs::path _render_voiceover_audio_uncached(const EffectClip& clip, const fs::path& work,
                                          const std::optional<std::string>& voice_name, bool force) {
  const auto scene = voiceover_scene_or_raise(clip, voice_name);
  const fs::path dir = node_folder(work / "voiceovers", clip.id);
  fs::create_directories(dir);
  const fs::path audio = dir / "audio.wav";
  const auto keys = _voiceover_audio_cache_keys(clip, voice_name);
  // Tested here too because this function is also called directly, without the lease's own reuse
  // test.
  if (!force && voiceover_cached(dir, keys)) {
    claim_current_key(dir, keys.first);
    return audio;
  }
  // The same voice, speed and step rules as a talking head of this text.
  const auto in = _resolve_effective_avatar_inputs(scene, voice_name, std::nullopt);
  // Named outside the try block so that both handlers can remove it.
  const fs::path tmp = temporary_speech(dir);
  try {
    _pellowin_call("voiceover speech synthesis", [&] {
      PellowinVoiceoverExecutor().synthesize(_pronounce_for_voice(scene.text, in.voice.name), tmp,
                                             in.voice.checkpoint, in.voice.ref_audio, in.tts_speed, in.tts_nfe,
                                             in.tts_device, _SENTENCE_PAUSE_MS, in.voice.name);
    });
    // Promotion refuses an empty file too, but this message says who left it.
    if (!r::is_complete_artifact(tmp))
      throw std::runtime_error("voiceover effect " + clip.id + " produced no complete audio at " + audio.string() +
                               "; the TTS service returned without writing a usable WAV");
    r::publish_claimed(tmp, audio, dir / ".audio_cache_key", keys.first);
  } catch (const PellowinVoiceoverUnavailableError&) {
    // The executor has its own error for an absent engine, which _pellowin_call does not
    // translate, so it is turned here into the one other speech paths throw.
    r::remove_quietly(tmp);
    throw PellowinPluginRequiredError("voiceover speech synthesis");
  } catch (...) {
    r::remove_quietly(tmp);
    throw;
  }
  return audio;
}

}  // namespace marketing
