/*
 * Makes the raw overlay of one effect clip, before any trimming or compositing. Layer compositions
 * and lower thirds share one path: the clip becomes props and a cache key, a file whose claim
 * holds that key is reused, and otherwise Remotion renders to a temporary path that is published
 * under the key. A HyperFrames clip takes the composition's last finished render when
 * check_hyperframes_render proves it current, and otherwise asks the injected render-and-wait for
 * a new one, with retries. effects_composite.cpp builds the names of the raw files and claims on
 * its own, so a changed name must change in both places.
 */
#include "marketing/effect_renderers.h"

#include <chrono>
#include <cmath>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/hashing.h"
#include "base/json_text.h"
#include "base/text.h"
#include "marketing/effect_keys.h"
#include "marketing/hyperframes/render_digest.h"
#include "marketing/pipeline_internal.h"
#include "marketing/remotion_runner.h"
#include "domain/rendering/cache_keys.h"
#include "domain/rendering/input_signatures.h"
#include "domain/rendering/publication.h"
#include "marketing/scene_renderers.h"
#include "server/hyperframes_runtime.h"
#include "server/hyperframes_store.h"

namespace marketing {

namespace r = domain::rendering;
namespace hfr = server::hyperframes_runtime;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Turns clip seconds into frames: 2.55 s gives 76.5, truncated to 76.
constexpr int FPS = 30;
constexpr int HF_MAX_ATTEMPTS = 3;

void say(const EffectLog& log, const std::string& line) {
  if (log) log(line);
}

// Every clip renders at least one frame: a clip under 1/30 s would otherwise
// ask the renderer for the empty range "0--1".
int clip_frames(double duration) { return std::max(1, static_cast<int>(std::trunc(duration * FPS))); }

// A missing member and one that is not text both give "", which callers read as no block name.
std::string text_member(const ordered_json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Unlike text_member, this keeps an empty string apart from a missing member, so callers that need
// real text test for both.
std::optional<std::string> optional_text(const ordered_json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A missing or non-object member becomes {}. The copy into json also sorts the keys, so two
// objects with the same members compare equal whatever order the row stored them in.
json object_member(const ordered_json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_object() ? json(*it) : json::object();
}

json any_member(const ordered_json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() ? json(*it) : json(nullptr);
}

// Null, [] and {} count as empty; a number or boolean counts as content, even 0 or false.
bool non_empty(const json& value) {
  if (value.is_null()) return false;
  if (value.is_string() || value.is_array() || value.is_object()) return !value.empty();
  return true;
}

// Decides between a .mov with alpha and an opaque .mp4. Only the start of the colour is tested, so
// " RGBA(0,0,0,1)" counts as alpha although it is opaque, while "#ffffff" does not. A missing or
// non-text background leaves bg empty and also counts as alpha.
bool composition_has_alpha(const ordered_json& doc) {
  std::string bg;
  if (auto it = doc.find("background"); it != doc.end() && it->is_string()) bg = it->get<std::string>();
  bg = base::ascii_lower(base::trim(bg));
  return bg == "transparent" || bg.empty() || bg == "none" || bg.rfind("rgba", 0) == 0;
}

void write_props(const fs::path& path, const ordered_json& props) { base::atomic_write(path, base::dumps(props)); }

HyperframesRenderCheck not_current(std::string reason) { return {std::nullopt, std::move(reason)}; }

}  // namespace

// Each test returns at the first mismatch, with the cheap row comparisons first and the hash of
// the whole output file last. The reason text names the test that failed.
HyperframesRenderCheck check_hyperframes_render(const std::string& composition_id) {
  const auto doc = server::hyperframes_store::get_hyperframes_composition(composition_id);
  if (!doc) return not_current("composition not found");
  // The stored row as written: a stale "rendering" row is never "done", and
  // this test must not change what it reads.
  const auto status = hfr::load_state(composition_id);
  if (!status || status->status != "done" || !status->output_path || status->output_path->empty())
    return not_current("no finished render");
  if (!status->history_id) return not_current("render status names no history entry");
  // The state row supplies only the status, the output path and this id; the inputs the render was
  // made from and its output digest come from the history entry.
  const auto entry = hfr::get_history_entry(composition_id, *status->history_id);
  if (!entry || entry->status != "done") return not_current("history entry missing or not done");

  const std::string block_name = text_member(*doc, "block_name");
  const json variables = object_member(*doc, "variables");
  if (entry->block_name != block_name) return not_current("block changed since the render");
  if (json(entry->variables.get()) != variables) return not_current("variables changed since the render");
  if (!entry->input_digest) return not_current("render has no input digest");

  const auto draft = optional_text(*doc, "draft_block_html");
  const json storyboard = any_member(*doc, "storyboard");
  try {
    // The digest is taken again from the row as it stands now, so an edit to the draft,
    // storyboard, resolution or brand shows up here even though the block name and variables still
    // match.
    const std::string digest = hyperframes::render_input_digest(block_name, variables, draft, storyboard,
                                                                optional_text(*doc, "resolution"),
                                                                optional_text(*doc, "brand_id"));
    if (digest != *entry->input_digest) return not_current("inputs changed since the render");
  } catch (const std::exception&) {
    // Inputs that cannot be digested cannot be proved unchanged, so the answer is not current
    // rather than an exception.
    return not_current("inputs cannot be digested");
  }
  if (non_empty(storyboard) && draft && !draft->empty()) return not_current("storyboard and draft both set");
  if (!hfr::collect_missing_render_variables(block_name, variables, draft, storyboard).empty())
    return not_current("required variables are blank");
  // Same-second saves: the entry's text goes on with "." or "+" after the
  // seconds, which sorts below the save's "Z", so it counts as older.
  if (auto updated = optional_text(*doc, "updated_at"); updated && entry->created_at < *updated)
    return not_current("composition saved after the render");
  const fs::path output = *status->output_path;
  std::error_code ec;
  // The error code overload keeps a missing or unreachable path from throwing; it simply is not a
  // regular file.
  if (!fs::is_regular_file(output, ec) || !entry->output_digest) return not_current("render file missing");
  try {
    if (base::sha256_file(output) != *entry->output_digest) return not_current("render file changed");
  } catch (const std::exception&) {
    return not_current("render file unreadable");
  }
  return {output, "current"};
}

// The joined path is dropped: the call is there for its exception, made on the bare id before the
// prefix and suffix hide its shape. Id "a1" with "_raw.mov" gives "effect_a1_raw.mov".
fs::path effect_file(const fs::path& work, const std::string& id, const std::string& suffix) {
  detail::usable_join(work, id);
  return work / ("effect_" + id + suffix);
}

std::optional<fs::path> resolve_hyperframes_render(const std::string& composition_id) {
  return check_hyperframes_render(composition_id).path;
}

// As a default argument this runs again for each render_hyperframes_effect call that passes none,
// so the attempts of one call share a job table while two such calls do not.
HyperframesRenderAndWait default_hyperframes_render_and_wait() {
  // The renders of one stage run on a job table of their own: a second
  // attempt finds the first's render still running and waits on it, and the
  // stage's end (the last copy of this call gone) ends what still runs.
  return [jobs = hfr::new_job_table()](const HyperframesRenderRequest& request) {
    hfr::RenderRequest req;
    req.composition_id = request.composition_id;
    req.block_name = request.block_name;
    req.variables = request.variables.get();
    req.output_name = request.output_name;
    req.draft_html = request.draft_html;
    req.storyboard = request.storyboard.get();
    req.resolution = request.resolution;
    req.brand_id = request.brand_id;
    return hfr::render_and_wait(*jobs, req);
  };
}

EffectSleep default_effect_sleep() {
  return [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); };
}

std::optional<fs::path> render_composition_effect(const EffectClip& clip, const fs::path& work, bool skip_existing,
                                                  const EffectLog& log) {
  if (!clip.composition) return std::nullopt;
  const std::string& comp_id = *clip.composition;
  const auto doc = _load_quorvane_composition(comp_id);
  if (!doc) {
    say(log, "  effects: composition not found, skipping: " + comp_id);
    return std::nullopt;
  }
  const bool alpha = composition_has_alpha(*doc);
  const fs::path public_dir = effect_file(work, clip.id, "_public");
  // The copy comes before the reuse test, so a library image that is gone throws here even when an
  // earlier render of the clip exists.
  auto [rewritten, assets] = _materialize_composition_media(json(*doc), public_dir);
  // The key is made from the stored row, not from the rewritten one, because
  // _composition_overlay_key points the image layers at their copies itself. The status check
  // calls it with the stored row too, and the two must agree.
  const std::string key = _composition_overlay_key(clip, json(*doc));

  const fs::path raw = effect_file(work, clip.id, (alpha ? "_raw.mov" : "_raw.mp4"));
  const fs::path sidecar = effect_file(work, clip.id, ".cache_key");
  if (skip_existing && r::artifact_is_reusable(raw, sidecar, key)) return raw;

  const fs::path props_path = effect_file(work, clip.id, "_props.json");
  // The props use the rewritten row, whose image layers name files under public_dir, the folder
  // handed to Remotion below.
  write_props(props_path, ordered_json(_composition_effect_props(clip, rewritten)));
  // Remotion writes to the temporary path and never to raw, so a failed render leaves the previous
  // file and claim as they were.
  r::publish_rendered(raw, sidecar, key, [&](const fs::path& temporary) {
    _run_remotion("CustomComposition", props_path, temporary, clip_frames(clip.duration), public_dir, alpha);
  });
  return raw;
}

// Neither the work folder nor skip_existing has a say: a current render is returned even when the
// caller passes false, and the file stays where the composition runtime put it.
std::optional<fs::path> render_hyperframes_effect(const EffectClip& clip, const fs::path& /*work*/,
                                                  bool /*skip_existing*/, const EffectLog& log,
                                                  const HyperframesRenderAndWait& render_and_wait,
                                                  const EffectSleep& sleep) {
  if (!clip.composition) return std::nullopt;
  const std::string& comp_id = *clip.composition;
  if (auto render = resolve_hyperframes_render(comp_id)) return render;

  const auto doc = server::hyperframes_store::get_hyperframes_composition(comp_id);
  const auto draft = doc ? optional_text(*doc, "draft_block_html") : std::nullopt;
  // Either a block name or a non-empty draft is enough to render from; with neither there is
  // nothing to send, and the clip is skipped without an error.
  if (!doc || (text_member(*doc, "block_name").empty() && (!draft || draft->empty()))) {
    say(log, "  effects: hyperframes composition not rendered yet, skipping: " + comp_id);
    return std::nullopt;
  }
  say(log, "  effects: rendering HyperFrames composition " + comp_id);
  // Built once before the loop, so every attempt renders the same inputs even if the composition
  // is saved in the meantime.
  const HyperframesRenderRequest request{comp_id,
                                         text_member(*doc, "block_name"),
                                         object_member(*doc, "variables"),
                                         comp_id + ".mp4",
                                         draft,
                                         any_member(*doc, "storyboard"),
                                         optional_text(*doc, "resolution"),
                                         optional_text(*doc, "brand_id")};
  std::string produced;
  // The loop has no end condition of its own: it leaves by the break after a success or by a
  // rethrow. Only a std::runtime_error that is not a base::Error comes round again.
  for (int attempt = 1;; ++attempt) {
    try {
      produced = render_and_wait(request);
      break;
    } catch (const base::Error& e) {
      // The engine's own errors are refusals (blank required variables, a
      // storyboard with a draft, no command line): no retry mends them.
      say(log, "  effects: HyperFrames render failed for " + comp_id + ": " + e.what());
      throw;
    } catch (const std::runtime_error& e) {
      if (attempt >= HF_MAX_ATTEMPTS) {
        say(log, "  effects: HyperFrames render failed for " + comp_id + ": " + e.what());
        throw;
      }
      say(log, "  effects: HyperFrames render failed for " + comp_id + " (attempt " + std::to_string(attempt) + "/" +
                   std::to_string(HF_MAX_ATTEMPTS) + "): " + e.what() + " -- retrying");
      // Attempt 1 waits 2 s and attempt 2 waits 4 s; attempt 3 has already thrown above, so no
      // wait follows the last failure.
      sleep(2.0 * attempt);
    } catch (const std::exception& e) {
      say(log, "  effects: HyperFrames render failed for " + comp_id + ": " + e.what());
      throw;
    }
  }
  std::error_code ec;
  // A returned path is not taken on trust: an empty one, or one with no regular file behind it,
  // ends as a skipped clip.
  if (!produced.empty() && fs::is_regular_file(produced, ec)) return fs::path(produced);
  say(log, "  effects: HyperFrames composition produced no artifact: " + comp_id);
  return std::nullopt;
}

// These props are both what Remotion reads and what the cache key signs, so a new member here
// makes existing lower-third claims stale.
ordered_json _lower_third_effect_props(const EffectClip& clip, const std::string& resolution) {
  const auto [width, height] = _parse_resolution(resolution);
  ordered_json props = ordered_json::object();
  props["title"] = clip.lower_third_title.value_or("");
  props["side"] = clip.lower_third_side.empty() ? std::string("left") : clip.lower_third_side;
  props["durationInFrames"] = static_cast<int>(std::trunc(clip.duration * FPS));
  props["width"] = width;
  props["height"] = height;
  if (clip.lower_third_subtitle && !clip.lower_third_subtitle->empty()) props["subtitle"] = *clip.lower_third_subtitle;
  if (clip.lower_third_accent && !clip.lower_third_accent->empty()) props["accentColor"] = *clip.lower_third_accent;
  // The opacity travels only with a colour. Without one it is in neither the props nor the key, so
  // changing it alone causes no new render.
  if (clip.lower_third_bg_color && !clip.lower_third_bg_color->empty()) {
    props["backgroundColor"] = *clip.lower_third_bg_color;
    props["backgroundOpacity"] = clip.lower_third_bg_opacity;
  }
  return props;
}

// The trims are not props but still sign the key, so a changed trim renders again. The bundle
// signature does the same when the Remotion bundle changes.
std::string _lower_third_effect_cache_key(const EffectClip& clip, const std::string& resolution) {
  return r::_scene_cache_key(json{{"kind", "lower_third_effect"},
                                  {"props", json(_lower_third_effect_props(clip, resolution))},
                                  {"trim_in", clip.trim_in},
                                  {"trim_out", clip.trim_out},
                                  {"bundle", r::_remotion_bundle_sig()}});
}

std::optional<fs::path> render_lower_third_effect(const EffectClip& clip, const fs::path& work, bool skip_existing,
                                                  const EffectLog& log, const std::string& resolution) {
  if (!clip.lower_third_title || clip.lower_third_title->empty()) {
    say(log, "  effects: lower_third " + clip.id + " has no title, skipping");
    return std::nullopt;
  }
  const std::string key = _lower_third_effect_cache_key(clip, resolution);
  const fs::path raw = effect_file(work, clip.id, "_raw.mov");
  const fs::path sidecar = effect_file(work, clip.id, ".cache_key");
  if (skip_existing && r::artifact_is_reusable(raw, sidecar, key)) return raw;
  const fs::path props_path = effect_file(work, clip.id, "_props.json");
  write_props(props_path, _lower_third_effect_props(clip, resolution));
  // A lower third is rendered with alpha each time, hence the fixed .mov, and it needs no public
  // folder because its props name no media.
  r::publish_rendered(raw, sidecar, key, [&](const fs::path& temporary) {
    _run_remotion("LowerThird", props_path, temporary, clip_frames(clip.duration), std::nullopt, true);
  });
  return raw;
}

}  // namespace marketing
