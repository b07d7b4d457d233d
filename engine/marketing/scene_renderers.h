#pragma once
// The renderers of the non-speaking scenes: each makes "<work>/<scene id>/
// segment.mp4" (30 fps), or reuses it when its claim ".cache_key" holds the
// scene's key. Segments are published through a temporary sibling and the
// claim is written last, so a failed run leaves the previous segment and
// claim as they were. Progress goes to the render console.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "marketing/script.h"

namespace marketing {

namespace fs = std::filesystem;

// The key builders and resolved inputs the renderers need from the scene
// keys. The render driver passes the real ones; every call returns the key
// text or throws the builder's error, which ends the render.
struct SceneKeyBuilders {
  std::function<std::string(const ScreenScene&, const fs::path& assets_dir, const std::string& caption_accent)>
      screen;
  std::function<std::string(const TitleCardScene&)> title_card;
  std::function<std::string(const OutroScene&)> outro;
  std::function<std::string(const ClipScene&, const fs::path& work)> clip;
  // The media card's source file (library video, else its resolved path).
  std::function<fs::path(const MediaCardScene&, const fs::path& work)> media_card_source;
  std::function<std::string(const MediaCardScene&, const fs::path& work)> media_card;
  std::function<std::string(const BlankScene&, const std::string& resolution)> blank;
  std::function<std::string(const DemoScene&, const std::string& caption_accent, const std::string& resolution)>
      demo;
  // (rewritten document, [{"id", "hash"}...]) with library images copied
  // under `public_dir`.
  std::function<std::pair<nlohmann::ordered_json, nlohmann::json>(const nlohmann::ordered_json& composition,
                                                                   const fs::path& public_dir)>
      materialize_composition_media;
  std::function<nlohmann::json(const CustomScene&, const std::string& resolution,
                               const std::optional<nlohmann::ordered_json>& composition)>
      custom_scene_provenance;
};

// The builders the render uses: the scene keys, the media card's source and
// the composition media of the cache-key layer.
SceneKeyBuilders scene_key_builders();

// Screen scene: the screenshot (media-library image of its asset id, else
// `assets_dir`/screenshot) copied into the scene folder, rendered as
// "StatCard" (with a stat) or "ScreenSlide". Throws base::Error
// "Screenshot not found: {path}"; with MARKETING_SCREEN_RENDERER
// "hyperframes" fails after writing the props.
fs::path render_screen(const ScreenScene& scene, const fs::path& work, const fs::path& assets_dir,
                       bool skip_existing, const SceneKeyBuilders& keys,
                       const std::string& caption_accent = "#22d3ee");
fs::path render_title_card(const TitleCardScene& scene, const fs::path& work, bool skip_existing,
                           const SceneKeyBuilders& keys);
fs::path render_outro(const OutroScene& scene, const fs::path& work, bool skip_existing,
                      const SceneKeyBuilders& keys);
// A finished video dropped in unchanged. Throws "Clip not found: {path}".
fs::path render_clip(const ClipScene& scene, const fs::path& work, bool skip_existing, const SceneKeyBuilders& keys);
// A held, cut and faded re-encode of a video. Throws "MediaCard source not
// found: {path}" and "ffmpeg media_card failed (exit N)".
fs::path render_media_card(const MediaCardScene& scene, const fs::path& work, bool skip_existing,
                           const SceneKeyBuilders& keys);
// A stored layer composition. Throws "Composition not found: {id}"; with a
// project id its provenance is recorded (a failure is printed and ignored).
fs::path render_custom_scene(const CustomScene& scene, const fs::path& work, bool skip_existing,
                             const SceneKeyBuilders& keys, const std::string& resolution = "1920x1080",
                             const std::optional<std::string>& project_id = std::nullopt);
// Opaque black video with silent audio; reused whenever its claim matches,
// forced render or not. Throws CommandFailed when ffmpeg fails.
fs::path render_blank(const BlankScene& scene, const fs::path& work, const SceneKeyBuilders& keys,
                      const std::string& resolution = "1920x1080");

// A demo scene: its choreography captured in headless Chromium, then the
// screenshots animated by "ScreenDemo" or, in video mode, the recording
// normalised into the segment. With a project id the capture's markers are
// stored for the scene. Throws the capture's, the segment's and Remotion's
// errors, base::Error "video capture produced no recording for {id}".
fs::path render_demo(const DemoScene& scene, const fs::path& work, bool skip_existing, const SceneKeyBuilders& keys,
                     const std::string& resolution = "1920x1080", const std::string& caption_accent = "#22d3ee",
                     const std::optional<std::string>& project_id = std::nullopt);

// Writes the inline choreography to "choreo_<id>.json" in `folder` and
// returns its path. Throws base::ValueError "Demo scene '{id}' must store
// choreography inline in SQL; file-backed choreography is migration-only".
fs::path _choreo_to_path(const DemoScene& scene, const fs::path& folder);

// The choreography's own "base_url" (empty when it has none, or for a list).
// Throws like _choreo_to_path for a choreography that is not inline.
std::string _demo_choreography_base_url(const DemoScene& scene);

// The base URL the capture uses instead of the choreography's: the scene's
// base_url, else its QUORVANE_DEMO_ variable's value, else the
// choreography's; a capture document is written beside the choreography
// file and its "file:" URL given (its path in `document` when given).
// nullopt when the scene names neither.
std::optional<std::string> _demo_base_url_override(const DemoScene& scene, const fs::path& choreography_path,
                                                   fs::path* document = nullptr);

// "<work>/_auto_black_base/segment.mp4" of max(0.05, duration) seconds in
// `color`, reused silently while its inputs stay the same. Throws
// FilterValueError "Invalid colour: 'x'" before ffmpeg runs.
fs::path _synthesize_black_base(const fs::path& work, const std::string& resolution = "1920x1080",
                                double duration = 1.0, const std::string& color = "black");

// (width, height) of a "WxH" resolution. Throws base::ValueError "Invalid
// resolution: '{text}'".
std::pair<int, int> _parse_resolution(const std::string& resolution);

// The stored layer composition document, or nullopt.
std::optional<nlohmann::ordered_json> _load_quorvane_composition(const std::string& composition_id);

// The reuse-event kind of a scene record: "media_card" for media cards and
// clips, "talking_head" for talking heads, else "composition".
std::string _scene_kind(const SceneRecord& scene);

}  // namespace marketing
