#pragma once
// Cache keys of scene segments, synthesised speech and generated music. Each
// builder is shared by the renderer that makes the artifact and by the
// read-only status check and cache plan, so "would a render reuse this?" has
// one answer. Hashed keys go through rendering::_scene_cache_key; the media
// card and clip keys are readable JSON texts.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "marketing/script.h"

namespace marketing {

namespace fs = std::filesystem;

// Caption accent and demo resolution at which the screen and demo keys stay
// as they were before those entries existed.
inline constexpr const char* DEFAULT_KEY_ACCENT = "#22d3ee";
inline constexpr const char* DEFAULT_DEMO_RESOLUTION = "1920x1080";

// The identity of a talking head's speech: "text" (respelled for the
// resolved voice), "voice_name", "voice_ckpt", "ref_audio", "tts_speed",
// "tts_nfe", "tts_device". `voice` is the project's voice. Throws the
// catalogue's errors when no voice resolves.
nlohmann::json _audio_cache_inputs(const TalkingHeadScene& scene, const std::optional<std::string>& voice);

std::string _title_card_cache_key(const TitleCardScene& scene);
std::string _outro_cache_key(const OutroScene& scene);
// The picture a screen scene shows, exactly the file its renderer reads: the
// media-library image of its asset id with the library's content hash, else
// its stored screenshot name in `assets_dir` (a subfolder or an absolute
// path as stored) without hash; an empty path when it has neither. Throws
// FileNotFoundError / base::ValueError for a bad library asset.
std::pair<fs::path, nlohmann::json> _screen_source(const ScreenScene& scene, const fs::path& assets_dir);

// `assets_dir` holds the project's screenshots. `accent` is the project's
// caption accent, which the screen renderer passes on. Throws
// FileNotFoundError / base::ValueError for a bad library asset.
std::string _screen_cache_key(const ScreenScene& scene, const fs::path& assets_dir,
                              const std::string& accent = DEFAULT_KEY_ACCENT);
// Throws base::ValueError "Demo scene '{id}' must store choreography inline in
// SQL; file-backed choreography is migration-only" for a choreography that is
// not an object or list, and the capture document's errors.
std::string _demo_cache_key(const DemoScene& scene, const std::string& accent = DEFAULT_KEY_ACCENT,
                            const std::string& resolution = DEFAULT_DEMO_RESOLUTION);
// `voice` and `source_name` are the project's selections.
std::string _talking_head_cache_key(const TalkingHeadScene& scene, const std::optional<std::string>& voice,
                                    const std::optional<std::string>& source_name);
std::string _audio_cache_key(const TalkingHeadScene& scene, const std::optional<std::string>& voice);

// A voice-over clip as the talking-head scene its speech is made from.
TalkingHeadScene _voiceover_as_scene(const EffectClip& clip, const std::optional<std::string>& project_voice);
std::string _voiceover_audio_cache_key(const EffectClip& clip, const std::optional<std::string>& voice);
// (voice-over key, older "audio" key of the same speech): a claim holding
// either is a match.
std::pair<std::string, std::string> _voiceover_audio_cache_keys(const EffectClip& clip,
                                                                const std::optional<std::string>& voice);
std::string _voiceover_carrier_cache_key(const EffectClip& clip, const fs::path& speech_file,
                                         const std::string& resolution);

// The media card's source: the library file of its asset id with the file's
// content hash, else its stored path resolved against the project's assets
// (hash null). Throws FileNotFoundError "media_card scene '{id}' has no media
// selected (neither asset_id nor path is set)" and the library's errors.
std::pair<fs::path, nlohmann::json> _media_card_source(const MediaCardScene& scene, const fs::path& work);
// Throws like _media_card_source.
std::string _media_card_cache_key(const MediaCardScene& scene, const fs::path& work);
std::string _clip_cache_key(const ClipScene& scene, const fs::path& work);
std::string _blank_scene_cache_key(const BlankScene& scene, const std::string& resolution);

// The timeline's end: the longer of the assembled timeline and the latest
// effect end; absent when neither gives a value.
std::optional<double> _timeline_end(const std::vector<SceneRecord>& scenes, const std::vector<EffectClip>& effects);
// Seconds of audio a generated track's window needs.
double _music_track_duration(const AudioTrack& track, const std::vector<SceneRecord>& scenes,
                             const std::vector<EffectClip>& effects);
std::string _music_track_cache_key(const AudioTrack& track, const std::vector<SceneRecord>& scenes,
                                   const std::vector<EffectClip>& effects, std::optional<int> seed = std::nullopt);
// "cached" when "music_{id}.wav" in `work` is reusable under the current key,
// else "stale".
std::string _music_track_status(const AudioTrack& track, const fs::path& work, const std::vector<SceneRecord>& scenes,
                                const std::vector<EffectClip>& effects);
// The take length above which generation continues a take.
double _continuation_threshold();

// Provenance a custom scene's render records: its key needs props only the
// render materialises. `composition_row` is absent when the composition is
// gone.
nlohmann::json _custom_scene_provenance(const CustomScene& scene, const std::string& resolution,
                                        const std::optional<nlohmann::json>& composition_row);

// The key of any scene: absent for a custom scene ("cannot tell"). Throws
// base::ValueError "Unknown scene type: {record type}" for another record and
// whatever the builder throws.
std::optional<std::string> _compute_cache_key_for_scene(const SceneRecord& scene, const MarketingScript& script,
                                                        const fs::path& assets_dir, const fs::path& work);

}  // namespace marketing
