/*
 * Turns marketing scenes into segment.mp4 files, one folder per scene id, and skips the work when
 * the stored segment still matches the scene's cache key. A renderer resolves its source, computes
 * the key, tests for reuse, prepares props or ffmpeg arguments, and publishes through a temporary
 * file with the key as its claim. Keys come from the SceneKeyBuilders passed in, which
 * scene_key_builders wires to the shared key functions; custom scenes and the black base build
 * theirs here. Screen, card, custom and non-video demo scenes go through Remotion, while the
 * others copy or encode a video. The key must describe the same inputs the render reads, or a
 * stale segment would pass as current.
 */
#include "marketing/scene_renderers.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/files.h"
#include "base/json_text.h"
#include "base/numbers.h"
#include "base/record.h"
#include "marketing/assets.h"
#include "marketing/capture_documents.h"
#include "marketing/demo/capture.h"
#include "marketing/demo_segment.h"
#include "marketing/console.h"
#include "marketing/effect_keys.h"
#include "marketing/remotion_runner.h"
#include "marketing/scene_keys.h"
#include "domain/rendering/cache_keys.h"
#include "domain/rendering/executors.h"
#include "domain/rendering/ffmpeg_tools.h"
#include "domain/rendering/input_signatures.h"
#include "domain/rendering/publication.h"
#include "domain/timeline/aspect.h"
#include "server/compositions_store.h"
#include "server/projects.h"

namespace marketing {

namespace {

// `rewritten` (the same document with some values changed) in the member
// order of `original`: objects keep the original's order, members only the
// rewrite has come last.
nlohmann::ordered_json rewrite_in_order(const nlohmann::ordered_json& original, const nlohmann::json& rewritten) {
  // Recurses member by member, so nested objects keep their order too. A member that the rewrite
  // dropped is dropped here as well.
  if (original.is_object() && rewritten.is_object()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto& [key, value] : original.items())
      if (rewritten.contains(key)) out[key] = rewrite_in_order(value, rewritten.at(key));
    // Plain nlohmann::json iterates its keys sorted, so several new members are appended in
    // alphabetical order.
    for (const auto& [key, value] : rewritten.items())
      if (!out.contains(key)) out[key] = nlohmann::ordered_json(value);
    return out;
  }
  // Elements are paired by index, which only makes sense at equal length. An array that grew or
  // shrank is taken whole from the rewrite, with the objects inside it in sorted member order.
  if (original.is_array() && rewritten.is_array() && original.size() == rewritten.size()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (size_t i = 0; i < original.size(); ++i) out.push_back(rewrite_in_order(original[i], rewritten[i]));
    return out;
  }
  // Scalars, changed types and resized arrays end here: the rewritten value wins.
  return nlohmann::ordered_json(rewritten);
}

using nlohmann::json;
using nlohmann::ordered_json;
namespace r = domain::rendering;

// Frame rate behind the frame counts and the demo video conversion. solid_segment_argv spells out
// r=30 in its filter text, so the two have to change together.
constexpr int FPS = 30;
// Name of the file beside the segment that receives the cache key when a render is published.
constexpr const char* CLAIM = ".cache_key";

struct SceneFolder {
  fs::path dir;
  fs::path segment;
  fs::path claim;
};

// Creates the folder at once, so a scene that turns out to be a cache hit has one too. Calling it
// again for the same id is harmless.
SceneFolder scene_folder(const fs::path& work, const std::string& scene_id) {
  const fs::path dir = work / scene_id;
  fs::create_directories(dir);
  return {dir, dir / "segment.mp4", dir / CLAIM};
}

// The reuse test every scene renderer shares; reports the hit.
bool reuse(const SceneFolder& folder, const std::string& key, const std::string& scene_id, const std::string& kind) {
  if (!r::is_reusable_artifact(folder.segment, folder.dir, key)) return false;
  _skip_cached(scene_id, kind);
  return true;
}

// Rounds ties to the even frame: 0.25 s is 7.5 frames and gives 8, 0.75 s is 22.5 frames and gives
// 22. Custom scenes truncate instead, so their counts can differ by one for the same duration.
int rounded_frames(double seconds) { return static_cast<int>(base::round_half_even(seconds * FPS, 0)); }

// Keeps an absent value in the props as an explicit null instead of leaving the member out.
json nullable(const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); }

void write_props(const fs::path& path, const ordered_json& props) {
  base::atomic_write(path, base::dumps(props));  // ", " and ": ", non-ASCII escaped
}

// Renders `composition` into a temporary sibling of the segment, promotes it
// and writes the claim; `after_render` runs once the render succeeded.
void publish_remotion(const SceneFolder& folder, const std::string& key, const std::string& composition,
                      const fs::path& props, int frames, const std::optional<fs::path>& public_dir,
                      const std::function<void()>& after_render = {}) {
  // The hook runs inside the callback, before the temporary file is promoted and the claim
  // written. An exception it lets out would therefore abort the publication, so a hook for
  // optional work has to catch its own errors.
  r::publish_rendered(folder.segment, folder.claim, key, [&](const fs::path& temporary) {
    _run_remotion(composition, props, temporary, frames, public_dir);
    if (after_render) after_render();
  });
}

}  // namespace

// Both halves must be consumed completely and be positive. For "1920x1080" the x is at 4, and 4
// characters are used on either side, so it passes; in "1920x1080p" only 4 of the 5 characters
// after the x are used, so it is refused.
std::pair<int, int> _parse_resolution(const std::string& resolution) {
  const auto x = resolution.find('x');
  try {
    if (x != std::string::npos) {
      size_t used_w = 0, used_h = 0;
      const int w = std::stoi(resolution.substr(0, x), &used_w);
      const int h = std::stoi(resolution.substr(x + 1), &used_h);
      if (used_w == x && used_h == resolution.size() - x - 1 && w > 0 && h > 0) return {w, h};
    }
  } catch (const std::exception&) {
  }
  // A missing x, trailing text, a zero or negative size and the exceptions std::stoi throws for
  // empty or oversized numbers all end in this one error.
  throw base::ValueError("Invalid resolution: '" + resolution + "'");
}

namespace {

// A solid colour with silent stereo audio, the blank scene's and the black
// base's segment.
r::Argv solid_segment_argv(const std::string& color, const std::string& resolution, double duration,
                           const fs::path& output) {
  _parse_resolution(resolution);  // only digits reach the filter text
  const std::string seconds = base::float_repr(duration);
  // The silent audio source has no end of its own; -t and -shortest are what stop the file at the
  // requested duration.
  return {"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
          "color=c=" + color + ":s=" + resolution + ":r=30:d=" + seconds, "-f", "lavfi", "-i",
          "anullsrc=r=48000:cl=stereo", "-t", seconds, "-pix_fmt", "yuv420p", "-c:v", "libx264", "-c:a", "aac",
          "-shortest", output.string()};
}

ordered_json lower_third_props(const LowerThird& lower_third) {
  return ordered_json{{"title", lower_third.title}, {"subtitle", nullable(lower_third.subtitle)},
                      {"side", lower_third.side}};
}

// Uses the error_code overload, so an unreadable or missing path gives false instead of throwing,
// and callers can raise their own message.
bool is_file(const fs::path& path) {
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(path, ec);
}

}  // namespace

// Coarse label per record type: a clip counts as a media card, and whatever is not a talking head,
// media card or clip is a composition. The renderers pass the same labels as literals to the reuse
// test, so a change here has to be carried over there.
std::string _scene_kind(const SceneRecord& scene) {
  if (std::holds_alternative<TalkingHeadScene>(scene)) return "talking_head";
  if (std::holds_alternative<MediaCardScene>(scene) || std::holds_alternative<ClipScene>(scene)) return "media_card";
  return "composition";
}

fs::path render_screen(const ScreenScene& scene, const fs::path& work, const fs::path& assets_dir,
                       bool skip_existing, const SceneKeyBuilders& keys, const std::string& caption_accent) {
  const SceneFolder folder = scene_folder(work, scene.id);
  const std::string key = keys.screen(scene, assets_dir, caption_accent);
  // The reuse test comes before the source is looked up, so on a hit nothing is copied and no
  // props are rewritten.
  if (skip_existing && reuse(folder, key, scene.id, "composition")) return folder.segment;

  // The very file the key signed.
  const fs::path source = _screen_source(scene, assets_dir).first;
  if (!is_file(source)) throw base::Error("Screenshot not found: " + source.string());
  // The scene folder doubles as Remotion's public folder, and the props name the screenshot by
  // file name alone, so the picture has to lie directly in it.
  const fs::path copy = folder.dir / source.filename();
  std::error_code ec;
  // Skips the copy when the source already is the file in the scene folder. If the copy does not
  // exist yet, equivalent reports an error through ec and returns false, so the copy is made.
  if (!fs::equivalent(source, copy, ec)) r::publish_copy(source, copy);

  const int frames = rounded_frames(scene.duration);
  // A scene with a stat uses another composition but otherwise the same props; the stat itself is
  // added below.
  const std::string composition = scene.stat ? "StatCard" : "ScreenSlide";
  ordered_json props{{"screenshot", source.filename().string()},
                     {"caption", scene.caption},
                     {"durationInFrames", frames},
                     {"animation", scene.animation},
                     {"accentColor", caption_accent}};
  if (scene.stat) props["stat"] = *scene.stat;
  if (scene.lower_third) props["lowerThird"] = lower_third_props(*scene.lower_third);
  const fs::path props_path = folder.dir / "props.json";
  write_props(props_path, props);

  if (base::env::trimmed("MARKETING_SCREEN_RENDERER").value_or("remotion") == "hyperframes")
    throw base::Error(
        "The HyperFrames screen renderer is selected (MARKETING_SCREEN_RENDERER=hyperframes) but its render step "
        "is not connected; use the default \"remotion\" renderer.");

  _print("  remotion " + scene.id + " (" + composition + ")");
  publish_remotion(folder, key, composition, props_path, frames, folder.dir);
  return folder.segment;
}

namespace {

// A title card or outro: no public folder, props made for the frame count.
fs::path render_card(const std::string& scene_id, const fs::path& work, bool skip_existing, const std::string& key,
                     const std::string& composition, double duration,
                     const std::function<ordered_json(int frames)>& make_props) {
  // The caller has already computed the key, and make_props is only called on a miss, with the
  // frame count that is also handed to the runner. Props and render length therefore cannot drift
  // apart.
  const SceneFolder folder = scene_folder(work, scene_id);
  if (skip_existing && reuse(folder, key, scene_id, "composition")) return folder.segment;
  const int frames = rounded_frames(duration);
  const fs::path props_path = folder.dir / "props.json";
  write_props(props_path, make_props(frames));
  _print("  remotion " + scene_id + " (" + composition + ")");
  publish_remotion(folder, key, composition, props_path, frames, std::nullopt);
  return folder.segment;
}

}  // namespace

fs::path render_title_card(const TitleCardScene& scene, const fs::path& work, bool skip_existing,
                           const SceneKeyBuilders& keys) {
  // The accent colour goes out as null when unset, which leaves the choice of a default to the
  // composition.
  return render_card(scene.id, work, skip_existing, keys.title_card(scene), "TitleCard", scene.duration,
                     [&](int frames) {
                       return ordered_json{{"productName", scene.product},
                                           {"tagline", scene.tagline},
                                           {"durationInFrames", frames},
                                           {"accentColor", nullable(scene.accent_color)}};
                     });
}

fs::path render_outro(const OutroScene& scene, const fs::path& work, bool skip_existing,
                      const SceneKeyBuilders& keys) {
  return render_card(scene.id, work, skip_existing, keys.outro(scene), "LogoOutro", scene.duration, [&](int frames) {
    return ordered_json{{"url", scene.url},
                        {"tagline", scene.tagline},
                        {"productName", scene.product},
                        {"durationInFrames", frames},
                        {"accentColor", nullable(scene.accent_color)},
                        {"emoji", nullable(scene.emoji)}};
  });
}

fs::path render_clip(const ClipScene& scene, const fs::path& work, bool skip_existing,
                     const SceneKeyBuilders& keys) {
  // The source is resolved and checked before the reuse test, so a missing clip is an error even
  // when an earlier segment is still in the folder.
  const fs::path source = resolve_media_asset(scene.path, work);
  if (!is_file(source)) throw base::Error("Clip not found: " + source.string());
  const SceneFolder folder = scene_folder(work, scene.id);
  const std::string key = keys.clip(scene, work);
  if (skip_existing && reuse(folder, key, scene.id, "media_card")) return folder.segment;
  _print("  clip " + scene.id + " \u2190 " + source.filename().string());
  // The clip file itself becomes the segment: no duration, resolution or filter is applied to it
  // here.
  r::publish_rendered(folder.segment, folder.claim, key,
                      [&](const fs::path& temporary) { r::publish_copy(source, temporary); });
  _print("  done " + scene.id);
  return folder.segment;
}

fs::path render_media_card(const MediaCardScene& scene, const fs::path& work, bool skip_existing,
                           const SceneKeyBuilders& keys) {
  // The source comes from the key builders, which pick the library file or the stored path by the
  // same rule the key uses. As with clips, a missing file throws before any reuse.
  const fs::path source = keys.media_card_source(scene, work);
  if (!is_file(source)) throw base::Error("MediaCard source not found: " + source.string());
  const SceneFolder folder = scene_folder(work, scene.id);
  const std::string key = keys.media_card(scene, work);
  if (skip_existing && reuse(folder, key, scene.id, "media_card")) return folder.segment;
  _print("  media_card " + scene.id + " \u2190 " + source.filename().string());

  const double d = scene.duration;
  std::vector<std::string> chain;
  // With d = 5, a 2 s source is padded by 5 s of its last frame to 7 s and then cut to 5 s; an 8 s
  // source grows to 13 s and is cut to 5 s as well. Padding by the full d means the source length
  // need not be known.
  if (d > 0) {
    // Hold the last frame of a shorter source, then cut at d.
    chain.push_back("tpad=stop_mode=clone:stop_duration=" + base::float_repr(d));
    chain.push_back("trim=duration=" + base::float_repr(d));
    // Restarts the timestamps at zero, because the fades below give their start times relative to
    // the beginning of the segment.
    chain.push_back("setpts=PTS-STARTPTS");
  }
  if (scene.fade_in > 0) chain.push_back("fade=t=in:st=0:d=" + base::float_repr(scene.fade_in));
  // Needs a known end, hence d > 0. With d = 5 and a fade of 1 s it starts at 4 s; a fade longer
  // than the card starts at 0 and is cut off before it finishes.
  if (scene.fade_out > 0 && d > 0)
    chain.push_back("fade=t=out:st=" + base::float_repr(std::max(0.0, d - scene.fade_out)) +
                    ":d=" + base::float_repr(scene.fade_out));
  std::optional<std::string> filter;
  // Joins the steps with commas in the order they were added. With no steps the filter stays
  // absent rather than becoming an empty text.
  for (const auto& step : chain) filter = filter ? *filter + "," + step : step;

  r::publish_rendered(folder.segment, folder.claim, key, [&](const fs::path& temporary) {
    // Turns the ffmpeg failure into the error type the other renderers throw, keeping only the
    // exit code. Throwing inside the callback leaves it before the render counts as finished.
    try {
      r::FFmpegArtifactExecutor().media_card(source, temporary, d, filter);
    } catch (const r::FFmpegRenderFailed& failed) {
      throw base::Error("ffmpeg media_card failed (exit " + std::to_string(failed.returncode()) + ")");
    }
  });
  _print("  done " + scene.id);
  return folder.segment;
}

std::optional<ordered_json> _load_quorvane_composition(const std::string& composition_id) {
  return server::compositions_store::get_composition(composition_id);
}

fs::path render_custom_scene(const CustomScene& scene, const fs::path& work, bool skip_existing,
                             const SceneKeyBuilders& keys, const std::string& resolution,
                             const std::optional<std::string>& project_id) {
  // The stored composition is read on every call, even when the segment can be reused, because the
  // key depends on its contents.
  const auto composition = _load_quorvane_composition(scene.composition);
  if (!composition) throw base::Error("Composition not found: " + scene.composition);
  const auto [width, height] = _parse_resolution(resolution);
  const SceneFolder folder = scene_folder(work, scene.id);
  const fs::path public_dir = folder.dir / "public";
  // Before the reuse test: a hit still refreshes the copies.
  auto [props, media_assets] = keys.materialize_composition_media(*composition, public_dir);

  // Cuts off the partial frame: 0.75 s is 22.5 frames and gives 22.
  const int whole_frames = static_cast<int>(std::trunc(scene.duration * FPS));
  // Members of the same name keep their place and take the render's values.
  props["duration"] = scene.duration;
  props["durationInFrames"] = whole_frames;
  props["width"] = width;
  props["height"] = height;

  // Built here and not by a key builder, since the props are only known after the media was
  // materialised. Converting them to plain json sorts their members, so reordering a composition
  // does not change the key, while the hashes in media_assets make it change when an image does.
  const std::string key = r::_scene_cache_key(json{{"kind", "custom_scene"},
                                                   {"composition", scene.composition},
                                                   {"props", json(props)},
                                                   {"duration", scene.duration},
                                                   {"resolution", resolution},
                                                   {"bundle", r::_remotion_bundle_sig()},
                                                   {"media_assets", media_assets}});
  if (skip_existing && reuse(folder, key, scene.id, "composition")) return folder.segment;

  const fs::path props_path = folder.dir / "props.json";
  write_props(props_path, props);
  _print("  remotion " + scene.id + " (CustomComposition)");
  // At least one frame is requested, because a scene of 0.02 s truncates to 0.
  publish_remotion(folder, key, "CustomComposition", props_path, std::max(1, whole_frames), public_dir, [&] {
    if (!project_id) return;
    // Provenance is a side record: a failure to store it is printed and the render is still
    // published. Without a project id there is nowhere to record it.
    try {
      server::projects::record_render_provenance(*project_id, scene.id, "custom_scene", folder.claim.string(), key,
                                                 keys.custom_scene_provenance(scene, resolution, composition));
    } catch (const std::exception& error) {
      _print("  [render-cache] could not record custom_scene provenance " + scene.id + ": " + error.what());
    }
  });
  return folder.segment;
}

// ---- Demo scenes ------------------------------------------------------------

namespace {

std::string inline_choreography_error(const DemoScene& scene) {
  return "Demo scene '" + scene.id + "' must store choreography inline in SQL; file-backed choreography is migration-only";
}

// The scene's base_url_env: only QUORVANE_DEMO_ variables are read, so no
// project can point a capture at an engine secret.
std::optional<std::string> demo_base_url_variable(const DemoScene& scene) {
  // An absent result means no variable takes part, so the address comes from the scene or its
  // choreography. A refused name is treated the same way after the warning.
  if (!scene.base_url_env || scene.base_url_env->empty()) return std::nullopt;
  if (!scene.base_url_env->starts_with("QUORVANE_DEMO_")) {
    std::fprintf(stderr, "  WARNING: base_url_env %s ignored: only QUORVANE_DEMO_ variables are read\n",
                 scene.base_url_env->c_str());
    return std::nullopt;
  }
  return scene.base_url_env;
}

// The first six members are present for any demo; the others are added only when the scene sets
// them, so the composition sees a missing member and not a null or zero.
ordered_json screen_demo_props(const DemoScene& scene, const ordered_json& track, int frames,
                               const std::string& accent, int width, int height,
                               const std::optional<double>& crop_center) {
  ordered_json props{{"cursorTrack", track},   {"caption", scene.caption}, {"durationInFrames", frames},
                     {"accentColor", accent}, {"width", width},           {"height", height}};
  if (crop_center) props["cropCenterX"] = *crop_center;
  if (scene.caption_start_frame != 0) props["captionStartFrame"] = scene.caption_start_frame;
  if (scene.zoom_region && !scene.zoom_region->empty()) {
    ordered_json region = ordered_json::object();
    for (const auto& [name, value] : *scene.zoom_region) region[name] = value;
    props["zoomRegion"] = region;
  }
  if (!scene.zoom_windows.empty()) {
    ordered_json windows = ordered_json::array();
    for (const auto& w : scene.zoom_windows) windows.push_back(ordered_json(w.get()));
    props["zoomWindows"] = windows;
  }
  if (scene.lower_third) {
    ordered_json lower = lower_third_props(*scene.lower_third);
    // The exit frame belongs to the lower third and is ignored when the scene has none.
    if (scene.lower_third_exit_frame) lower["holdOutFrame"] = *scene.lower_third_exit_frame;
    props["lowerThird"] = lower;
  }
  return props;
}

}  // namespace

// Writes the inline choreography to a file because the capture step takes a path. A value that is
// neither object nor list throws before the folder is created.
fs::path _choreo_to_path(const DemoScene& scene, const fs::path& folder) {
  const json& choreography = scene.choreography.get();
  if (!choreography.is_object() && !choreography.is_array()) throw base::ValueError(inline_choreography_error(scene));
  fs::create_directories(folder);
  const fs::path path = folder / ("choreo_" + scene.id + ".json");
  base::atomic_write(path, base::dumps(choreography));  // ", " and ": ", non-ASCII escaped
  return path;
}

// The list form has no place for an address and gives an empty text, as does a missing or null
// base_url. Another non-string value is returned as its JSON text, so the number 8080 becomes
// "8080".
std::string _demo_choreography_base_url(const DemoScene& scene) {
  const json& choreography = scene.choreography.get();
  if (choreography.is_array()) return "";
  if (!choreography.is_object()) throw base::ValueError(inline_choreography_error(scene));
  auto it = choreography.find("base_url");
  if (it == choreography.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : base::dumps(*it);
}

// The first non-empty address wins: the scene's own base_url, then the value of the permitted
// variable, then the choreography's base_url.
std::optional<std::string> _demo_base_url_override(const DemoScene& scene, const fs::path& choreography_path,
                                                   fs::path* document) {
  const auto variable = demo_base_url_variable(scene);
  const bool has_own = scene.base_url && !scene.base_url->empty();
  std::string base;
  if (has_own) {
    base = *scene.base_url;
  } else if (auto value = variable ? base::env::get(*variable) : std::nullopt; value && !value->empty()) {
    base = *value;
  } else {
    base = _demo_choreography_base_url(scene);
  }
  // Such an address names a stored document, not a site. It is materialised next to the
  // choreography file, and its path is returned through `document`, which the caller uses to tell
  // the two cases apart.
  if (base.starts_with(CAPTURE_DOCUMENT_PREFIX))
    return _materialize_capture_document(base, choreography_path.parent_path(), document);
  // A permitted variable counts as an override even when it is unset or empty, in which case the
  // choreography's own address, possibly empty, is returned. With neither a scene address nor a
  // variable the result is absent and the capture gets no override.
  if (has_own || variable) return base;
  return std::nullopt;
}

fs::path render_demo(const DemoScene& scene, const fs::path& work, bool skip_existing, const SceneKeyBuilders& keys,
                     const std::string& resolution, const std::string& caption_accent,
                     const std::optional<std::string>& project_id) {
  const SceneFolder folder = scene_folder(work, scene.id);
  // Runs before the key and the reuse test, so the file is rewritten on a hit too, and an invalid
  // choreography fails here first.
  const fs::path choreography = _choreo_to_path(scene, folder.dir);
  const std::string key = keys.demo(scene, caption_accent, resolution);
  if (skip_existing && reuse(folder, key, scene.id, "composition")) return folder.segment;
  _print("  capture " + scene.id);
  const bool video = scene.capture_mode == "video";
  demo::CaptureOptions options;
  fs::path document;
  options.base_url_override = _demo_base_url_override(scene, choreography, &document);
  // `document` stays empty unless the address named a stored capture document.
  if (!document.empty()) options.capture_document = document;
  options.force = true;
  options.record_video = video;
  options.print = [](const std::string& line) { _print(line); };
  const fs::path track_path = demo::run_capture(choreography, folder.dir, options);
  // A track file that cannot be read is parsed as null. The lookups below then find nothing, so a
  // video capture ends in the missing recording error.
  const ordered_json track = ordered_json::parse(base::read_text(track_path).value_or("null"));
  // The markers are published as soon as the capture is done, so they stay in place if the render
  // after it fails. A cache hit returns earlier and does not publish them again.
  if (project_id) server::projects::publish_capture_markers(*project_id, scene.id, json(track));

  const int frames = rounded_frames(scene.duration);
  const auto [width, height] = _parse_resolution(resolution);
  const std::string aspect = domain::timeline::aspect_for_resolution(width, height);
  json crops = json::object();
  for (const auto& [name, value] : scene.aspect_crops) crops[name] = value;
  // The crop is chosen by the aspect of the output resolution, so one demo can be framed
  // differently for wide and tall renders.
  const auto crop_center = domain::timeline::resolve_demo_crop_center(json{{"aspect_crops", crops}}, aspect);

  if (video) {
    const auto recording = track.find("video");
    const std::string file = recording != track.end() && recording->is_string() ? recording->get<std::string>() : "";
    if (!is_file(file)) throw base::Error("video capture produced no recording for " + scene.id);
    _print("  demo-video " + scene.id + " (real session)");
    const auto trim = track.find("trim_start");
    // A capture that reports no numeric trim_start is used from its first moment.
    const double trim_start = trim != track.end() && trim->is_number() ? trim->get<double>() : 0.0;
    const std::optional<std::string> caption =
        scene.caption.empty() ? std::nullopt : std::optional<std::string>(scene.caption);
    // In video mode only the caption, the crop centre and the trim accompany the recording; zooms,
    // the lower third and the accent colour are used by the ScreenDemo path alone.
    r::publish_rendered(folder.segment, folder.claim, key, [&](const fs::path& temporary) {
      webm_to_segment(file, temporary, resolution, FPS, scene.duration, caption, crop_center, trim_start);
    });
    return folder.segment;
  }
  const fs::path props_path = folder.dir / "props.json";
  write_props(props_path, screen_demo_props(scene, track, frames, caption_accent, width, height, crop_center));
  _print("  remotion " + scene.id + " (ScreenDemo)");
  publish_remotion(folder, key, "ScreenDemo", props_path, frames, folder.dir);
  return folder.segment;
}

// Takes no skip_existing flag, so a matching segment is reused in forced renders as well.
fs::path render_blank(const BlankScene& scene, const fs::path& work, const SceneKeyBuilders& keys,
                      const std::string& resolution) {
  const SceneFolder folder = scene_folder(work, scene.id);
  const std::string key = keys.blank(scene, resolution);
  // A black base is the same whatever forced the render.
  if (reuse(folder, key, scene.id, "composition")) return folder.segment;
  _print("  blank " + scene.id);
  r::publish_rendered(folder.segment, folder.claim, key, [&](const fs::path& temporary) {
    r::run_cmd(solid_segment_argv("black", resolution, scene.duration, temporary));
  });
  _print("  done " + scene.id);
  return folder.segment;
}

fs::path _synthesize_black_base(const fs::path& work, const std::string& resolution, double duration,
                                const std::string& color) {
  // One fixed folder serves all black bases of a work directory, so a base with another duration,
  // resolution or colour replaces the previous one.
  const SceneFolder folder = scene_folder(work, "_auto_black_base");
  const std::string key = r::_scene_cache_key(
      json{{"kind", "auto_black_base"}, {"duration", duration}, {"resolution", resolution}, {"color", color}});
  // Tests the artifact directly instead of through reuse(), so a hit on this helper segment is not
  // reported as a cached scene.
  if (r::is_reusable_artifact(folder.segment, folder.dir, key)) return folder.segment;
  // The colour goes straight into the ffmpeg filter text, so it has to be checked before the
  // arguments are built.
  r::require_ffmpeg_colour(color);
  r::publish_rendered(folder.segment, folder.claim, key, [&](const fs::path& temporary) {
    // Lifts a zero or tiny duration to 0.05 s so that ffmpeg has something to encode. The key
    // holds the unclamped value, so 0 and 0.03 give the same length under different keys.
    r::run_cmd(solid_segment_argv(color, resolution, std::max(0.05, duration), temporary));
  });
  return folder.segment;
}

// The default wiring of the renderers to the key functions shared with the status check. Replacing
// an entry with a different rule would make the two disagree about what can be reused.
SceneKeyBuilders scene_key_builders() {
  SceneKeyBuilders keys;
  keys.screen = [](const ScreenScene& scene, const fs::path& assets_dir, const std::string& accent) {
    return _screen_cache_key(scene, assets_dir, accent);
  };
  keys.title_card = [](const TitleCardScene& scene) { return _title_card_cache_key(scene); };
  keys.outro = [](const OutroScene& scene) { return _outro_cache_key(scene); };
  keys.clip = [](const ClipScene& scene, const fs::path& work) { return _clip_cache_key(scene, work); };
  // Only the path is needed here; the content hash that comes with it enters through the
  // media_card entry.
  keys.media_card_source = [](const MediaCardScene& scene, const fs::path& work) {
    return _media_card_source(scene, work).first;
  };
  keys.media_card = [](const MediaCardScene& scene, const fs::path& work) {
    return _media_card_cache_key(scene, work);
  };
  keys.demo = [](const DemoScene& scene, const std::string& accent, const std::string& resolution) {
    return _demo_cache_key(scene, accent, resolution);
  };
  keys.blank = [](const BlankScene& scene, const std::string& resolution) {
    return _blank_scene_cache_key(scene, resolution);
  };
  keys.materialize_composition_media = [](const nlohmann::ordered_json& composition, const fs::path& public_dir) {
    auto [document, copies] = _materialize_composition_media(nlohmann::json(composition), public_dir);
    // Starts as an array, so a composition without media contributes [] to the key and not null.
    nlohmann::json assets = nlohmann::json::array();
    for (const auto& [id, hash] : copies) assets.push_back({{"id", id}, {"hash", hash}});
    // The copy keeps the composition's own member order; only the rewritten
    // image sources are taken from it.
    return std::pair{rewrite_in_order(composition, document), assets};
  };
  keys.custom_scene_provenance = [](const CustomScene& scene, const std::string& resolution,
                                    const std::optional<nlohmann::ordered_json>& composition) {
    // An absent composition is passed on as absent, which the provenance builder reads as a
    // composition that is gone; a json null would be a present value.
    std::optional<nlohmann::json> row;
    if (composition) row = nlohmann::json(*composition);
    return _custom_scene_provenance(scene, resolution, row);
  };
  return keys;
}

}  // namespace marketing
