#pragma once
// The overlay renderers of the effects track: a layer composition and a lower
// third through the Remotion renderer, and a HyperFrames composition taken
// from the composition runtime's finished renders (or rendered there). They
// render the overlay only; trimming, holding and compositing come later. The
// HyperFrames resolver is the one test, everywhere, of whether a composition
// has a finished render that is still current.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/record.h"
#include "marketing/script.h"

namespace marketing {

namespace fs = std::filesystem;

// One progress line; an empty function prints nothing.
using EffectLog = std::function<void(const std::string& line)>;

// What the HyperFrames resolver found for a composition: the render when it
// is current, else the first test that failed.
struct HyperframesRenderCheck {
  std::optional<fs::path> path;  // set only when current
  std::string reason;            // "current", or what made it not current
  bool current() const { return path.has_value(); }
};

// The tests, in order, that prove a composition's last finished render
// current: document, "done" status with an output, its history entry "done"
// with the same block name, variables and input digest, no storyboard and
// draft together, no blank required variable, an entry newer than the last
// save, and a file whose SHA-256 is the entry's output digest. Never starts a
// render; reads the state row only (staleness never makes a row "done").
// Throws only for store errors.
HyperframesRenderCheck check_hyperframes_render(const std::string& composition_id);

// The path of a finished, provably current render, or absent.
std::optional<fs::path> resolve_hyperframes_render(const std::string& composition_id);

// The composition runtime's render-and-wait: the MP4 path, or a plain
// std::runtime_error for a failed or timed-out render; a base::Error is a
// refusal that no retry mends.
struct HyperframesRenderRequest {
  std::string composition_id;
  std::string block_name;
  base::JsonValue variables;  // object
  std::string output_name;
  std::optional<std::string> draft_html;
  base::JsonValue storyboard;
  std::optional<std::string> resolution;
  std::optional<std::string> brand_id;
};
using HyperframesRenderAndWait = std::function<std::string(const HyperframesRenderRequest& request)>;
// The composition render core's render_and_wait on a job table of its own,
// shared by the copies of what it returns.
HyperframesRenderAndWait default_hyperframes_render_and_wait();

// The waits between HyperFrames attempts.
using EffectSleep = std::function<void(double seconds)>;
EffectSleep default_effect_sleep();

// The raw layer-composition render of `clip` ("effect_{id}_raw.mov" with
// alpha, else ".mp4"), reused when `skip_existing` and its claim matches.
// Absent when the clip names no composition or it is not found. Throws
// pellowin_core::PellowinCommandError for a failed render (the previous render
// and claim untouched) and the materialisation's errors.
std::optional<fs::path> render_composition_effect(const EffectClip& clip, const fs::path& work,
                                                  bool skip_existing = true, const EffectLog& log = {});

// A current HyperFrames render of the clip's composition, resolved or rendered
// through `render_and_wait` (3 attempts, waits of 2 s and 4 s through
// `sleep`). Absent when there is no composition id, nothing to render, or the
// render gives no file. Throws the last runtime error after three failures
// and any refusal at once.
std::optional<fs::path> render_hyperframes_effect(
    const EffectClip& clip, const fs::path& work, bool skip_existing = true, const EffectLog& log = {},
    const HyperframesRenderAndWait& render_and_wait = default_hyperframes_render_and_wait(),
    const EffectSleep& sleep = default_effect_sleep());

// The LowerThird composition's props, keys in contract order.
nlohmann::ordered_json _lower_third_effect_props(const EffectClip& clip, const std::string& resolution = "1920x1080");
std::string _lower_third_effect_cache_key(const EffectClip& clip, const std::string& resolution = "1920x1080");

// The raw lower-third render "effect_{id}_raw.mov", reused like a composition
// render; absent (with a line) when the clip has no title.
std::optional<fs::path> render_lower_third_effect(const EffectClip& clip, const fs::path& work,
                                                  bool skip_existing = true, const EffectLog& log = {},
                                                  const std::string& resolution = "1920x1080");

// `work` / ("effect_" + id + suffix). Ids name files, so the id itself must
// pass the file-name check first: throws base::ValueError "not a usable file
// name: {id}".
fs::path effect_file(const fs::path& work, const std::string& id, const std::string& suffix);

}  // namespace marketing
