/*
 * Lays effect clips and their speech over a finished base video and replaces that file with the
 * result. Clips are sorted by z_index and start, and Preparer turns each into a Layer: the file to
 * overlay, the sound to mix, and its place in whole frames. The layers then go through ffmpeg,
 * either in one pass over the whole base or over stored pieces of its picture with the sound made
 * apart. Both routes build their overlay steps in draw_layer, so a change to timing there reaches
 * both. A clip that fails to prepare does not stop the others; the failures are gathered and
 * thrown after the surviving layers have been written.
 */
#include "marketing/effects_compositing.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include <nlohmann/json.hpp>

#include "base/hashing.h"
#include "base/json_text.h"
#include "base/numbers.h"
#include "base/text.h"
#include "marketing/console.h"
#include "marketing/narration.h"
#include "marketing/pip_card.h"
#include "marketing/pipeline_internal.h"
#include "domain/rendering/cache_keys.h"
#include "domain/rendering/executors.h"
#include "domain/rendering/ffmpeg_tools.h"
#include "domain/rendering/input_signatures.h"
#include "domain/rendering/media_probe.h"
#include "domain/rendering/progress.h"
#include "domain/rendering/publication.h"
#include "domain/rendering/render_context.h"
#include "domain/timeline/frames.h"
#include "marketing/scene_keys.h"
#include "marketing/scene_renderers.h"
#include "marketing/speech.h"
#include "pellowin_core/runner.h"
#include "server/models/allowed_values.h"
#include "server/models/render_profiles.h"

namespace marketing {

namespace r = domain::rendering;
using nlohmann::json;

namespace {

// Counts the first try too: the waits after failures are 3 and 6 seconds, and the third failure is
// thrown.
constexpr int PASS_ATTEMPTS = 3;
constexpr const char* CARRIER_CACHE_KEY_FILE = ".carrier_cache_key";

// Plain decimal notation without an exponent, which filter options such as durations can take:
// fixed(0.5, 6) gives "0.500000".
std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string num(double value) { return base::float_repr(value); }

// Offsets are whole pixels, rounded half to even.
long long whole(double value) { return static_cast<long long>(base::round_half_even(value, 0)); }

// One line of the stage: "effects:" becomes the styled word on the console.
struct StageOutput {
  bool console;
  void line(const char* colour, const std::string& rest) const {
    if (console) _print(std::string("  [") + colour + "]effects[/" + colour + "] " + rest);
    else _print("  effects: " + rest);
  }
  // The returned function copies the flag and does not refer to this object, so it may outlive it.
  // It hands text without the plain prefix on unchanged and restyles the rest, which lets
  // renderers that only know plain lines share the coloured console.
  EffectLog log() const {
    const bool styled = console;
    return [styled](const std::string& text) {
      const std::string prefix = "  effects: ";
      if (!styled || text.rfind(prefix, 0) != 0) return _print(text);
      const std::string rest = text.substr(prefix.size());
      // Warnings are tested before failures, so a line such as "render failed -- retrying" turns
      // yellow and not red.
      const bool warn = rest.rfind("composition not found", 0) == 0 || rest.find("-- retrying") != std::string::npos;
      const bool failed = !warn && rest.find("failed") != std::string::npos;
      const char* colour = warn ? "yellow" : (failed ? "red" : "cyan");
      _print(std::string("  [") + colour + "]effects[/" + colour + "] " + rest);
    };
  }
};

// Turns frame numbers into seconds in the overlay windows and piece graphs. It must be the rate
// nearest_frame and frame_seconds count in, or windows drift away from the frames they were
// computed for.
constexpr int kLayerFps = server::models::RENDER_FPS;

// One prepared clip, ready for the filter graph. The clip pointer refers to an element of the
// caller's effects vector, so a Layer must not outlive that vector. The position expressions are
// in the base's time, while the fades count from the overlay's own start.
struct Layer {
  const EffectClip* clip;
  std::string kind;
  fs::path overlay;
  std::optional<fs::path> voice;
  FcExpr x{"0"};
  FcExpr y{"0"};
  // Length on the timeline in seconds. For a PIP it includes the pause before and after the
  // speech, which pass_argv takes off again to find the length of the speech itself.
  double duration = 0.0;
  bool alpha = false;
  double fade_in = 0.0;
  double fade_out = 0.0;
  fs::path carrier_check;  // voice-overs: the carrier that must exist

  // Silence held on each side of a PIP's speech. Other kinds get 0 even when the clip carries a
  // pause, and a negative value counts as 0.
  double pause() const { return kind == "talking_head_pip" ? std::max(0.0, clip->audio_pause_duration) : 0.0; }
  // Its first frame, the one nearest where it is placed; its end the frame
  // nearest where its length ends it, so it shows on frames [first, last).
  long first_frame() const { return domain::timeline::nearest_frame(effect_picture_start(*clip)); }
  // The end is exclusive and at least one past the first frame, so a very short layer still shows:
  // a first frame of 60 with an end that also rounds to 60 gives 61.
  long end_frame() const {
    return std::max(first_frame() + 1, domain::timeline::nearest_frame(placed_start() + duration));
  }
  double start() const { return domain::timeline::frame_seconds(first_frame()); }
  double end() const { return domain::timeline::frame_seconds(end_frame()); }

 private:
  // A pause moves the picture ahead of the speech: start 10, trim_in 0.5 and pause 0.3 give 10.2.
  // Near the beginning of the base the result is held at 0.
  double placed_start() const { return std::max(0.0, clip->start + clip->trim_in - pause()); }
};

// The x expression of a clip sliding in from the left or right edge.
std::string slide_x(const EffectClip& clip, double d, long long final_x, long long enter_w, int out_w, bool pip) {
  const std::string until = num(clip.start + d), start = num(clip.start), fd = num(d);
  // With start 4, d 0.5, enter_w 600 and final_x 100, x is -600 at t=4, -250 at t=4.25 and 100
  // from t=4.5 on. The max() keeps the clip at its starting place on frames shown before
  // clip.start, and the test on d avoids a division by zero.
  if (clip.animation_in == "slide_left" && d > 0)
    return "if(lt(t," + until + "),-" + std::to_string(enter_w) + "+((max(t," + start + ")-" + start + ")/" + fd +
           ")*(" + std::to_string(final_x + enter_w) + ")," + std::to_string(final_x) + ")";
  if (clip.animation_in == "slide_right" && d > 0) {
    // Both forms have the same value; for out_w 1920 and final_x 1200 it is 720, written as
    // "1920-1200" for a PIP. The text matters as well as the value, because the graph is hashed
    // into a stored piece's key and a new spelling would force those pieces to be encoded again.
    const std::string span = pip ? std::to_string(out_w) + "-" + std::to_string(final_x)
                                 : std::to_string(out_w - final_x);
    return "if(lt(t," + until + ")," + std::to_string(out_w) + "-((max(t," + start + ")-" + start + ")/" + fd +
           ")*(" + span + ")," + std::to_string(final_x) + ")";
  }
  return std::to_string(final_x);
}

// The output format shared by all preparers. The resolution stays the caller's text because
// renderers and cache keys take it in that form, beside the parsed width and height.
struct Frame {
  int width;
  int height;
  std::string aspect;
  std::string pix_fmt;
  std::string resolution;
};

// Publishes a trimmed (and possibly held) copy of `render` under its claim.
void cut_copy(const fs::path& render, const fs::path& copy, const fs::path& sidecar, const std::string& key,
              double start, double length, double hold, const std::string& pix_fmt) {
  // Both steps work on the temporary file, so the copy is published under its key only once the
  // trim and the held tail are done. The trim has to come first, since the hold extends the last
  // frame of the cut picture.
  r::publish_rendered(copy, sidecar, key, [&](const fs::path& temporary) {
    const r::FFmpegArtifactExecutor ffmpeg;
    ffmpeg.trim(render, temporary, start, length);
    if (hold > 0) ffmpeg.hold_tail(temporary, temporary, hold, 30, pix_fmt, true);
  });
}

// Makes the Layer of one clip, reusing cached artifacts where their keys allow. The members are
// references to the caller's values, which must live as long as this object. An empty result means
// the clip is left out quietly; an exception means it is reported as failed.
struct Preparer {
  const fs::path& work;
  const Frame& frame;
  const std::optional<std::string>& voice_name;
  const std::optional<std::string>& source_name;
  bool skip_existing;
  const std::set<std::string>& prerendered_ids;
  const std::optional<std::string>& project_id;
  const CompositeSeams& seams;
  const StageOutput& out;

  std::optional<Layer> pip(const EffectClip& clip) const {
    // The explicit scene id wins over the id of the embedded scene. An empty id is accepted only
    // when the scene itself is there to be rendered.
    const std::string scene_id = clip.source_scene_id.value_or(clip.source_scene ? clip.source_scene->id : "");
    out.line("cyan", "preparing talking_head_pip " + (scene_id.empty() ? clip.id : scene_id) + " @ " +
                         fixed(clip.start, 1) + "s");
    if (!clip.source_scene && scene_id.empty())
      throw std::runtime_error("talking_head_pip effect " + clip.id + " missing source scene");
    fs::path source;
    if (clip.source_scene) {
      // A scene listed as prerendered is reused even when skip_existing is off, so a forced run
      // does not render the same talking head twice.
      const bool reuse = skip_existing || prerendered_ids.count(scene_id) > 0;
      source = r::_talking_head_master(render_talking_head(*clip.source_scene, work, voice_name, source_name, reuse));
    } else {
      const fs::path segment = detail::usable_join(r::_shared_talking_head_dir(work), scene_id) / "segment.mp4";
      // With only an id there is no scene to render from, so the segment must already exist in the
      // shared folder.
      if (!fs::exists(segment))
        throw std::runtime_error("Talking head segment not found for PIP effect: " + segment.string());
      source = r::_talking_head_master(segment);
    }
    const double E = narration_effective_duration(clip, source);
    if (E <= 0) throw std::runtime_error("talking_head_pip effect " + clip.id + " has non-positive effective duration");
    const auto layout = pip_clip_layout(clip, frame.aspect, frame.width, frame.height);
    // Also the distance the PIP starts beyond the left edge in slide_left: a width of 1920 and a
    // pip_size of 0.25 give 480.
    const long long pip_w = static_cast<long long>(std::trunc(frame.width * layout.pip_size));
    // The slide takes at most half of the speech: a 0.8 second animation on 0.6 seconds of speech
    // is cut to 0.3.
    const double d = std::max(0.0, std::min(clip.animation_duration, E / 2));
    Layer layer{&clip, clip.kind};
    layer.x = FcExpr(slide_x(clip, d, whole(layout.offset_x), pip_w, frame.width, true));
    layer.y = FcExpr(std::to_string(whole(layout.offset_y)));
    layer.overlay = render_talking_head_pip_artifact(clip, work, source, frame.resolution, skip_existing,
                                                     [](const std::string& line) { _print(line); }, project_id);
    // The sound comes from the talking-head source and not from the PIP artifact, so pass_argv
    // applies trim_in, fades and pauses to it itself.
    layer.voice = source;
    layer.duration = E + 2 * std::max(0.0, clip.audio_pause_duration);
    layer.alpha = true;
    return layer;
  }

  std::optional<Layer> voiceover(const EffectClip& clip) const {
    out.line("cyan", "preparing voiceover " + clip.id + " @ " + fixed(clip.start, 1) + "s");
    const fs::path folder = detail::usable_join(work / "voiceovers", clip.id);
    // The audio has to come before the carrier, whose length and cache key are both taken from it.
    const fs::path audio = render_voiceover_audio(clip, work, voice_name, project_id);
    Layer layer{&clip, clip.kind};
    layer.duration = narration_effective_duration(clip, audio);
    const fs::path carrier = folder / "transparent.mov";
    const fs::path sidecar = folder / CARRIER_CACHE_KEY_FILE;
    const std::string key = _voiceover_carrier_cache_key(clip, audio, frame.resolution);
    // The carrier is kept only when reuse is allowed and its recorded key matches; otherwise a
    // transparent clip as long as the speech is made and published with the new key.
    if (!(skip_existing && r::artifact_is_reusable(carrier, sidecar, key))) {
      const auto [w, h] = _parse_resolution(base::ascii_lower(frame.resolution));
      r::publish_rendered(carrier, sidecar, key, [&](const fs::path& temporary) {
        r::FFmpegArtifactExecutor().transparent_video(temporary, w, h, layer.duration);
      });
    }
    layer.overlay = carrier;
    layer.carrier_check = carrier;
    layer.voice = audio;
    layer.alpha = true;
    return layer;
  }

  std::optional<Layer> hyperframes(const EffectClip& clip, double declared) const {
    const std::string comp_id = clip.composition.value_or("");
    out.line("cyan", "preparing hyperframes " + comp_id + " @ " + fixed(clip.start, 1) + "s");
    if (!clip.composition) return std::nullopt;
    const auto render = render_hyperframes_effect(clip, work, skip_existing, out.log(), seams.render_and_wait,
                                                  seams.sleep);
    // A missing render is an error here, whereas a lower third or composition without a render is
    // just left out.
    if (!render)
      throw std::runtime_error("HyperFrames artifact unavailable for composition " + comp_id +
                               "; render it in the HyperFrames editor before assembling");
    const double hold = std::max(0.0, clip.tail_hold_seconds);
    Layer layer{&clip, clip.kind};
    layer.overlay = *render;
    if (clip.trim_in > 0 || clip.trim_out > 0 || hold > 0) {
      const fs::path copy = effect_file(work, clip.id, ".mp4");
      const fs::path sidecar = effect_file(work, clip.id, ".trim_cache_key");
      // The signature of the render is part of the key, so a new render of the same composition
      // outdates the trimmed copy. The hold enters rounded to three decimals, which means changes
      // below a millisecond may keep the old copy.
      const std::string key = r::_scene_cache_key(json{{"kind", "hyperframes_trim"},
                                                       {"source", r::_file_sig(*render)},
                                                       {"trim_in", clip.trim_in},
                                                       {"trim_out", clip.trim_out},
                                                       {"duration", declared},
                                                       {"tail_hold_seconds", base::round_half_even(hold, 3)}});
      // The hold is part of the declared length: 5 seconds with a hold of 1 cuts 4 seconds and
      // freezes the last frame for 1. When the hold takes up everything, 0.04 seconds are still
      // cut so that there is a picture to hold.
      if (!skip_existing || !r::artifact_is_reusable(copy, sidecar, key))
        cut_copy(*render, copy, sidecar, key, clip.trim_in, std::max(0.04, declared - hold), hold, frame.pix_fmt);
      layer.overlay = copy;
    }
    // At most half the declared length, so a fade in and a fade out, which share this value,
    // cannot overlap.
    const double d = std::max(0.0, std::min(clip.animation_duration, declared / 2));
    // The entry width is the whole frame, so a slide from the left starts a full frame width
    // outside the picture.
    layer.x = FcExpr(slide_x(clip, d, whole(clip.offset_x), frame.width, frame.width, false));
    layer.y = FcExpr(std::to_string(whole(clip.offset_y)));
    layer.duration = declared;
    layer.fade_in = clip.animation_in == "fade" ? d : 0.0;
    layer.fade_out = clip.animation_out == "fade" ? d : 0.0;
    return layer;
  }

  std::optional<Layer> lower_third(const EffectClip& clip, double declared) const {
    out.line("cyan", "preparing lower_third " + clip.id + " @ " + fixed(clip.start, 1) + "s");
    const auto render = render_lower_third_effect(clip, work, skip_existing, out.log(), frame.resolution);
    if (!render) return std::nullopt;
    Layer layer{&clip, clip.kind};
    layer.overlay = *render;
    // Without trims the render is used directly and no copy is made. The copy is a .mov like the
    // composition's alpha renders, since the layer is blended with its transparency.
    if (clip.trim_in > 0 || clip.trim_out > 0) {
      const fs::path copy = effect_file(work, clip.id, ".mov");
      const fs::path sidecar = effect_file(work, clip.id, ".trim_cache_key");
      const std::string key = r::_scene_cache_key(json{{"kind", "lower_third_trim"},
                                                       {"source", r::_file_sig(*render)},
                                                       {"trim_in", clip.trim_in},
                                                       {"trim_out", clip.trim_out},
                                                       {"duration", declared}});
      if (!skip_existing || !r::artifact_is_reusable(copy, sidecar, key))
        cut_copy(*render, copy, sidecar, key, clip.trim_in, declared, 0.0, frame.pix_fmt);
      layer.overlay = copy;
    }
    layer.duration = declared;
    layer.alpha = true;
    return layer;
  }

  std::optional<Layer> composition(const EffectClip& clip, double declared) const {
    const std::string comp_id = clip.composition.value_or("");
    out.line("cyan", "preparing " + comp_id + " @ " + fixed(clip.start, 1) + "s");
    if (!clip.composition) return std::nullopt;
    // A raw render left untouched by the renderer was a cache hit: its
    // trimmed copy, when present, is current too.
    auto stamp = [&](const fs::path& path) -> std::optional<fs::file_time_type> {
      // The error-code form gives an empty result for a missing file instead of throwing, as on a
      // first render.
      std::error_code ec;
      auto time = fs::last_write_time(path, ec);
      return ec ? std::nullopt : std::optional<fs::file_time_type>(time);
    };
    const fs::path raw_mov = effect_file(work, clip.id, "_raw.mov");
    const fs::path raw_mp4 = effect_file(work, clip.id, "_raw.mp4");
    // Must be read before the renderer runs, because it may overwrite these files and the
    // comparison below would then find every render unchanged.
    const auto before_mov = stamp(raw_mov), before_mp4 = stamp(raw_mp4);
    const auto raw = render_composition_effect(clip, work, skip_existing, out.log());
    if (!raw) return std::nullopt;
    const bool alpha = raw->extension() == ".mov";
    // The earlier time must exist as well as match, so a file that first appeared in this run
    // counts as new.
    const bool raw_hit = skip_existing && (alpha ? before_mov : before_mp4) && stamp(*raw) == (alpha ? before_mov : before_mp4);
    Layer layer{&clip, clip.kind};
    layer.overlay = *raw;
    if (clip.trim_in > 0 || clip.trim_out > 0) {
      const fs::path copy = effect_file(work, clip.id, (alpha ? ".mov" : ".mp4"));
      if (!(raw_hit && fs::exists(copy))) r::FFmpegArtifactExecutor().trim(*raw, copy, clip.trim_in, declared, true);
      layer.overlay = copy;
    }
    layer.x = FcExpr(std::to_string(whole(clip.offset_x)));
    layer.y = FcExpr(std::to_string(whole(clip.offset_y)));
    layer.duration = declared;
    layer.alpha = alpha;
    return layer;
  }

  // Speech kinds ignore the declared length and take theirs from the audio. Any kind not named
  // here, including an empty one, is handled as a composition.
  std::optional<Layer> prepare(const EffectClip& clip, double declared) const {
    if (clip.kind == "talking_head_pip") return pip(clip);
    if (clip.kind == "voiceover") return voiceover(clip);
    if (clip.kind == "hyperframes") return hyperframes(clip, declared);
    if (clip.kind == "lower_third") return lower_third(clip, declared);
    return composition(clip, declared);
  }
};

// A probe failure becomes an empty result: pass_argv then does not extend the base, and
// by_pieces_fits refuses the piecewise route.
std::optional<double> probed_duration(const fs::path& path) {
  try {
    return r::_duration(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A file that cannot be probed counts as silent, which keeps the graph from naming an audio stream
// that may not exist.
bool has_audio(const fs::path& path) {
  try {
    return r::_has_audio(path);
  } catch (const std::exception&) {
    return false;
  }
}

std::string join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
  return out;
}

// Whether a layer puts anything into the picture: a voice-over's carrier is
// transparent throughout, so it is heard and never drawn.
bool draws(const Layer& layer) { return layer.kind != "voiceover"; }

// Where the last layer ends on the base's timeline.
double layers_end(const std::vector<Layer>& layers) {
  // Voice-overs count too, so speech that runs past the base lengthens the picture although
  // nothing is drawn for it.
  double required = 0.0;
  for (const auto& layer : layers) required = std::max(required, layer.end());
  return required;
}

// The graph steps that draw `layer`, read from input `input`, over the
// picture labelled `under` into `into`; `ov` labels the prepared overlay.
void draw_layer(std::vector<std::string>& parts, const Layer& layer, std::size_t input, const std::string& ov,
                const std::string& under, const std::string& into) {
  std::vector<std::string> chain;
  // The fades work on the alpha channel, so even an opaque overlay needs a format that has one.
  if (layer.alpha || layer.fade_in > 0 || layer.fade_out > 0) chain.push_back("format=rgba");
  // The fades stand before the time shift below, so their times count from the overlay's own
  // start: a 5 second layer with a 0.5 second fade out begins it at 4.5.
  if (layer.fade_in > 0) chain.push_back("fade=t=in:st=0:d=" + fixed(layer.fade_in, 6) + ":alpha=1");
  if (layer.fade_out > 0)
    chain.push_back("fade=t=out:st=" + fixed(std::max(0.0, layer.duration - layer.fade_out), 6) +
                    ":d=" + fixed(layer.fade_out, 6) + ":alpha=1");
  // The base's frames carry whole milliseconds, up to half of one off their
  // frame's time: the overlay's frames and its window are laid half a frame
  // ahead of its frames', so frame n of the base meets the overlay's frame
  // n - first, and the window takes exactly frames [first, last).
  const auto before = [](long frame) { return fixed(std::max(0.0, (frame - 0.5) / kLayerFps), 6); };
  // At 30 frames per second a layer on frames [60, 90) is shifted by 1.983333 and enabled until
  // 2.983333: frame 60 at 2.0 is inside and frame 90 at 3.0 is outside. A layer on frame 0 needs
  // no shift.
  if (layer.first_frame() > 0) chain.push_back("setpts=PTS+" + before(layer.first_frame()) + "/TB");
  parts.push_back("[" + std::to_string(input) + ":v]" + (chain.empty() ? "null" : join(chain, ",")) + "[" + ov + "]");
  parts.push_back("[" + under + "][" + ov + "]overlay=" + layer.x.escaped() + ":" + layer.y.escaped() +
                  ":enable=gte(t\\," + before(layer.first_frame()) + ")*lt(t\\," + before(layer.end_frame()) + ")[" +
                  into + "]");
}

// The single pass's command; without `draw` it makes only the sound and
// copies the base's picture.
r::Argv pass_argv(const fs::path& base, const std::vector<Layer>& layers, const fs::path& output,
                  const std::string& pix_fmt, const std::optional<fs::path>& music_source, int music_volume_db,
                  bool draw = true) {
  // Input order is fixed: the base is 0, layer i is i + 1, then come the voices and last the music
  // bed. With three layers and two voices, the voices are 4 and 5 and the bed is 6.
  r::Argv argv{"ffmpeg", "-y", "-loglevel", "error", "-i", base.string()};
  // Voice-over carriers are added although they are not drawn, because the graph relies on layer i
  // being input i + 1.
  for (const auto& layer : layers) argv.insert(argv.end(), {"-i", layer.overlay.string()});
  std::vector<std::pair<std::size_t, int>> voices;  // (layer index, input index)
  int next_input = static_cast<int>(layers.size()) + 1;
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const auto& layer = layers[i];
    if (server::models::is_speech_kind(layer.kind) && layer.voice && has_audio(*layer.voice)) {
      argv.insert(argv.end(), {"-i", layer.voice->string()});
      voices.emplace_back(i, next_input++);
    }
  }
  const double required = layers_end(layers);
  const auto base_duration = probed_duration(base);
  // Layers ending at 62.5 over a 60 second base ask for 2.5 more seconds. With an unknown base
  // length nothing is added.
  const double extension = base_duration ? std::max(0.0, required - *base_duration) : 0.0;
  // Differences up to a millisecond are ignored; extending for them would force the picture to be
  // encoded again instead of copied. by_pieces_fits uses the same limit, which is why its sound
  // pass can copy the picture.
  const bool extend = extension > 0.001;
  const bool base_audio = has_audio(base);
  std::error_code ec;
  // The bed is joined to the end of the base's own sound, so it needs a base with audio. Without a
  // usable music file the added stretch is silent.
  const bool bed = extend && base_audio && music_source && fs::is_regular_file(*music_source, ec);
  int music_input = -1;
  if (bed) {
    // The loop option applies to the input that follows it, so it must stand before this -i. The
    // loop has no end of its own; the atrim below bounds it.
    argv.insert(argv.end(), {"-stream_loop", "-1", "-i", music_source->string()});
    music_input = next_input++;
  }

  std::vector<std::string> parts;
  std::string picture = "0:v";
  std::string base_audio_label = "0:a";
  if (extend) {
    parts.push_back("[0:v]tpad=stop_mode=clone:stop_duration=" + fixed(extension, 6) + "[basev]");
    picture = "basev";
    if (base_audio) {
      if (bed) {
        // Decibels become a linear factor: -22 gives 10^(-22/20), written as 0.0794.
        parts.push_back("[" + std::to_string(music_input) + ":a]volume=" +
                        fixed(std::pow(10.0, music_volume_db / 20.0), 4) + ",atrim=0:" + fixed(extension, 6) +
                        ",asetpts=PTS-STARTPTS[bedext]");
        parts.push_back("[0:a][bedext]concat=n=2:v=0:a=1[basea]");
      } else {
        parts.push_back("[0:a]apad=pad_dur=" + fixed(extension, 6) + "[basea]");
      }
      base_audio_label = "basea";
    }
  }

  std::vector<std::size_t> drawn;
  for (std::size_t i = 0; i < layers.size() && draw; ++i)
    if (draws(layers[i])) drawn.push_back(i);
  for (const std::size_t i : drawn) {
    // Each result is the background of the next step, so later layers cover earlier ones. With
    // layers 0 and 2 drawn and 1 a voice-over, the labels are v1 and then vout.
    const std::string next = i == drawn.back() ? "vout" : "v" + std::to_string(i + 1);
    draw_layer(parts, layers[i], i + 1, "ov" + std::to_string(i), picture, next);
    picture = next;
  }

  std::vector<std::string> voice_labels;
  for (const auto& [i, input] : voices) {
    const auto& layer = layers[i];
    const EffectClip& clip = *layer.clip;
    const double p = layer.pause();
    // The speech without its two pauses: a 7 second layer with pauses of 0.5 gives 6. The floor of
    // 0.01 keeps the cut positive, and each fade is held to half of this length.
    const double raw = std::max(layer.duration - 2 * p, 0.01);
    const double fade_in = std::min(std::max(0.0, clip.audio_fade_in_duration), raw / 2);
    const double fade_out = std::min(std::max(0.0, clip.audio_fade_out_duration), raw / 2);
    // Heard where its picture puts it: from the frame its picture starts on.
    const std::string delay = domain::timeline::delay_both_channels(narration_start(clip));
    // The cut comes first and its time is reset to zero, because the fades count from the start of
    // the cut speech. The pause and the delay come after them so that they do not move the fade
    // times.
    std::vector<std::string> chain{"atrim=start=" + num(clip.trim_in) + ":duration=" + num(raw), "asetpts=PTS-STARTPTS"};
    if (fade_in > 0) chain.push_back("afade=t=in:st=0:d=" + num(fade_in));
    if (fade_out > 0) chain.push_back("afade=t=out:st=" + num(std::max(0.0, raw - fade_out)) + ":d=" + num(fade_out));
    if (p > 0) chain.push_back("apad=pad_dur=" + num(p));
    chain.push_back("adelay=" + delay);
    const std::string label = "aov" + std::to_string(i);
    parts.push_back("[" + std::to_string(input) + ":a]" + join(chain, ",") + "[" + label + "]");
    voice_labels.push_back(label);
  }
  std::string voice;
  if (voice_labels.size() > 1) {
    std::string in;
    for (const auto& l : voice_labels) in += "[" + l + "]";
    // Without normalize=0, amix would lower each voice according to the number of inputs, so
    // adding a voice-over would make the others quieter.
    parts.push_back(in + "amix=inputs=" + std::to_string(voice_labels.size()) +
                    ":duration=longest:normalize=0[pipvoice]");
    voice = "pipvoice";
  } else if (voice_labels.size() == 1) {
    voice = voice_labels.front();
  }

  // Nothing drawn over an unextended base: its picture is copied as it is.
  const bool copy_picture = picture == "0:v";
  // Reached when the base is extended but nothing is drawn over it: the padded picture only needs
  // the label that the mapping below expects.
  if (!copy_picture && picture != "vout") parts.push_back("[" + picture + "]null[vout]");
  std::vector<std::string> maps{"-map", copy_picture ? "0:v" : "[vout]"};
  if (base_audio && !voice.empty()) {
    // The side chain ends the ducked programme where it ends, so the voice
    // runs to the end of the programme, not only of the last overlay.
    const double programme = std::max(required, base_duration.value_or(required));
    parts.push_back("[" + voice + "]apad=whole_dur=" + fixed(programme, 6) + "[pipvoice_full]");
    // A labelled stream can be consumed only once, so the voice is split: one copy is heard, the
    // other only controls the compressor.
    parts.push_back("[pipvoice_full]asplit=2[pipvoice_mix][pipvoice_key]");
    // The programme is the first input and the voice the second; swapped, the programme would turn
    // down the voice.
    parts.push_back("[" + base_audio_label +
                    "][pipvoice_key]sidechaincompress=threshold=0.08:ratio=3:attack=80:release=650:makeup=1[ducked]");
    parts.push_back("[ducked][pipvoice_mix]amix=inputs=2:duration=longest:normalize=0[aout]");
    maps.insert(maps.end(), {"-map", "[aout]"});
  } else if (base_audio) {
    // An input stream is mapped by its bare specifier, while the output of a filter needs
    // brackets.
    maps.insert(maps.end(), {"-map", base_audio_label == "0:a" ? std::string("0:a") : "[basea]"});
  } else if (!voice.empty()) {
    maps.insert(maps.end(), {"-map", "[" + voice + "]"});
  }
  // The picture's mapping takes two entries, so anything beyond them is sound.
  const bool audio_mapped = maps.size() > 2;
  if (!parts.empty()) argv.insert(argv.end(), {"-filter_complex", join(parts, ";")});
  argv.insert(argv.end(), maps.begin(), maps.end());
  // ffmpeg cannot copy a stream that went through a filter, so this holds only when no step
  // touched the picture.
  if (copy_picture) argv.insert(argv.end(), {"-c:v", "copy"});
  else argv.insert(argv.end(), {"-c:v", "libx264", "-preset", "slow", "-crf", "16", "-pix_fmt", pix_fmt});
  if (audio_mapped) argv.insert(argv.end(), {"-c:a", "flac", "-ar", "24000"});
  argv.push_back(output.string());
  return argv;
}

// Whether `layer` shows on a frame of the piece holding frames
// [first, first + frames).
bool spans(const Layer& layer, long first, long frames) {
  // Both ranges exclude their end: a layer ending at frame 90 does not touch a piece that starts
  // at 90.
  return layer.first_frame() < first + frames && layer.end_frame() > first;
}

// The graph that draws `drawn` (inputs 1...) over a piece (input 0) that
// starts at frame `first` of the base and holds `frames` frames.
std::string piece_graph(const std::vector<const Layer*>& drawn, long first, long frames) {
  // In a piece starting at frame 90, its frame 10 is frame 100 of the base and at 30 frames per
  // second gets 3333 milliseconds.
  const std::string fps = std::to_string(kLayerFps);
  // Each frame gets the time it has in the whole base, a Matroska file's
  // whole milliseconds, so every window, fade and slide meets it as the
  // pass over the whole base does.
  std::vector<std::string> parts{"[0:v]settb=1/1000,setpts=round((N+" + std::to_string(first) + ")*1000/" + fps +
                                 ")[p0]"};
  std::string picture = "p0";
  // Each overlay is read from its beginning and shifted to its place in the whole base, so a piece
  // that starts in the middle of an effect meets the right overlay frame. The last step sets the
  // piece's own time back to zero.
  for (std::size_t k = 0; k < drawn.size(); ++k) {
    const std::string next = "p" + std::to_string(k + 1);
    draw_layer(parts, *drawn[k], k + 1, "ov" + std::to_string(k), picture, next);
    picture = next;
  }
  // An overlay that outlasts the piece would add frames past its end.
  parts.push_back("[" + picture + "]trim=end_frame=" + std::to_string(frames) + ",setpts=N/" + fps + "/TB[v]");
  return join(parts, ";");
}

// The pieces of `by` with the drawn layers composited over those their
// windows span (kept in the store under the piece's key, the graph and the
// overlays' content), the others as they are; the encodes run side by
// side. A kept piece is taken only with `reuse`. Throws
// domain::rendering::CommandFailed.
std::vector<r::PicturePiece> composite_pieces(const PieceComposite& by, const std::vector<Layer>& layers,
                                              const Frame& frame, bool reuse) {
  fs::create_directories(by.store);
  // One encode still to run. The entries of pending, commands and bytes share an index, so they
  // must be added together.
  struct Pending {
    fs::path temporary, file, claim;
    std::string key;
  };
  // Files and claims that the current result refers to, reused ones included; the cleanup at the
  // end goes by this set.
  std::set<fs::path> used;
  std::map<fs::path, json> content;  // each overlay hashed once
  std::vector<r::PicturePiece> out;
  std::vector<Pending> pending;
  std::vector<r::Argv> commands;
  std::vector<std::size_t> bytes;
  // First frame of the current piece within the base. It must advance on every path through the
  // loop, also for pieces passed on unchanged, or later pieces would get the wrong layers and
  // times.
  long first = 0;
  for (const auto& piece : by.pieces) {
    std::vector<const Layer*> drawn;
    for (const auto& layer : layers)
      if (draws(layer) && spans(layer, first, piece.frames)) drawn.push_back(&layer);
    if (drawn.empty()) {
      out.push_back(piece);
      first += piece.frames;
      continue;
    }
    const std::string graph = piece_graph(drawn, first, piece.frames);
    json overlays = json::array();
    for (const Layer* layer : drawn) {
      auto [it, fresh] = content.try_emplace(layer->overlay);
      if (fresh) it->second = r::_content_sig(layer->overlay);
      overlays.push_back(it->second);
    }
    // The graph text carries positions, windows, fades and the piece's place in the base, so
    // moving an effect changes the key. Content signatures cover an overlay that was rendered
    // again under the same path.
    const std::string key = base::sha256_hex(base::canonical_json(json{{"effects_piece", 1},
                                                                        {"piece", piece.key},
                                                                        {"frames", piece.frames},
                                                                        {"graph", graph},
                                                                        {"overlays", overlays},
                                                                        {"encode", by.encode}}));
    // The file name holds only the first 32 digits of the key; the full key goes into the claim
    // and is what a reuse is checked against.
    const std::string name = key.substr(0, 32) + ".mp4";
    const fs::path file = by.store / name, claim = by.store / ("." + name + ".key");
    out.push_back({file, key, piece.frames});
    first += piece.frames;
    const bool queued = used.count(file) > 0;
    used.insert(file);
    used.insert(claim);
    // The piece is already listed in out, so this skips only the encode: its file is either being
    // made in this run or present with a matching claim.
    if (queued || (reuse && r::artifact_is_reusable(file, claim, key))) continue;
    Pending p{r::temporary_sibling(file), file, claim, key};
    r::Argv argv{"ffmpeg", "-y", "-hide_banner", "-loglevel", "error", "-i", piece.file.string()};
    for (const Layer* layer : drawn) argv.insert(argv.end(), {"-i", layer->overlay.string()});
    argv.insert(argv.end(), {"-filter_complex", graph, "-map", "[v]"});
    argv.insert(argv.end(), by.encode.begin(), by.encode.end());
    argv.insert(argv.end(), {"-an", p.temporary.string()});
    commands.push_back(std::move(argv));
    pending.push_back(std::move(p));
    // A short piece never fills the encoder's look-ahead.
    bytes.push_back(r::encode_memory_bytes(frame.width, frame.height, frame.pix_fmt, piece.frames));
  }
  try {
    r::run_side_by_side(
        commands, r::side_by_side_encodes(), [](std::size_t) {},
        [&](std::size_t k, base::ProcessResult& result) {
          // The check throws before publishing, so the output of a failed encode does not get a
          // claim.
          r::check_cmd(result, "ffmpeg");
          r::publish_claimed(pending[k].temporary, pending[k].file, pending[k].claim, pending[k].key);
        },
        std::move(bytes));
  } catch (...) {
    for (const auto& p : pending) r::remove_quietly(p.temporary);
    throw;
  }
  // Reached only when all encodes succeeded. After a failure the stored pieces stay, and a later
  // run can reuse those that were published.
  r::drop_unused_files(by.store, used);
  return out;
}

// Whether the pass may go by the pieces of `by`: a Matroska base (its frames
// on whole milliseconds) of as many frames as the pieces hold, something
// drawn, and nothing that runs past the base's end.
bool by_pieces_fits(const PieceComposite* by, const fs::path& base, const std::vector<Layer>& layers) {
  if (!by || by->pieces.empty() || base::ascii_lower(base.extension().string()) != ".mkv") return false;
  // With voice-overs alone there is no picture to make, and the single pass copies it as it is.
  if (std::none_of(layers.begin(), layers.end(), draws)) return false;
  const auto duration = probed_duration(base);
  if (!duration || layers_end(layers) - *duration > 0.001) return false;
  long frames = 0;
  for (const auto& piece : by->pieces) frames += piece.frames;
  // Lengths may differ by less than one and a half frames, which at 30 frames per second is 0.05
  // seconds: 1800 frames fit a base of 60.04 seconds but not one of 60.06.
  return std::abs(static_cast<double>(frames) / kLayerFps - *duration) < 1.5 / kLayerFps;
}

}  // namespace

// Replaces the base in place. Returns true when its picture is unchanged, because there were no
// layers or a Matroska base had its picture copied, and false when the picture was encoded anew.
// An EffectsCompositingError may come after the replacement, so catching it does not mean the base
// is as it was.
bool _composite_effects_tracks(const fs::path& base, const std::vector<EffectClip>& effects, const fs::path& work,
                               const std::string& resolution, const std::optional<std::string>& voice_name,
                               const std::optional<std::string>& source_name, bool console, bool skip_existing,
                               const std::set<std::string>& prerendered_ids, const std::optional<fs::path>& music_source,
                               int music_volume_db, const std::optional<std::string>& project_id,
                               const CompositeSeams& seams, const PieceComposite* by_pieces) {
  std::vector<const EffectClip*> ordered;
  for (const auto& clip : effects) ordered.push_back(&clip);
  // A higher z_index is drawn later and so on top; within one z_index the later start wins. The
  // stable sort keeps the caller's order for full ties, which keeps the graph the same from run to
  // run.
  std::stable_sort(ordered.begin(), ordered.end(), [](const EffectClip* a, const EffectClip* b) {
    return std::tie(a->z_index, a->start) < std::tie(b->z_index, b->start);
  });
  const auto [width, height] = _parse_resolution(resolution);
  // The height alone decides the pixel format: 3840x2160 gets yuv420p, while 1080x1920 gets
  // yuv444p.
  const Frame frame{width, height, domain::timeline::aspect_for_resolution(width, height),
                    height >= 2160 ? "yuv420p" : "yuv444p", resolution};
  const StageOutput out{console};
  const Preparer preparer{work, frame, voice_name, source_name, skip_existing, prerendered_ids, project_id, seams, out};

  std::vector<Layer> layers;
  std::vector<std::pair<std::string, std::string>> failures;
  for (const EffectClip* clip : ordered) {
    // A length of 8 with trims of 1 and 2 leaves 5. A clip trimmed to nothing is passed over
    // without being reported, speech kinds included.
    const double declared = clip->duration - clip->trim_in - clip->trim_out;
    if (declared <= 0) continue;
    try {
      if (auto layer = preparer.prepare(*clip, declared)) layers.push_back(std::move(*layer));
    } catch (const std::exception& e) {
      out.line("red", "clip " + clip->id + " (" + (clip->kind.empty() ? "composition" : clip->kind) +
                          ") failed: " + e.what());
      failures.emplace_back(clip->id, e.what());
    }
  }

  // No ffmpeg run is needed and the base stays untouched, but failures still have to be reported.
  if (layers.empty()) {
    if (!failures.empty()) throw EffectsCompositingError(failures);
    return true;
  }
  std::vector<std::pair<std::string, std::string>> missing;
  for (const auto& layer : layers)
    if (layer.kind == "voiceover" && !fs::exists(layer.carrier_check))
      missing.emplace_back(layer.clip->id, "voiceover transparent.mov missing before compositing: " +
                                               layer.carrier_check.string());
  if (!missing.empty()) throw EffectsCompositingError(missing);
  const bool matroska = base::ascii_lower(base.extension().string()) == ".mkv";
  // ffmpeg cannot write to a file it is reading, so the result goes to another path first. A base
  // a/b.mp4 gets its master at a/b.master.mkv.
  const fs::path output =
      matroska ? work / "effects_composited.master.mkv" : fs::path(base).replace_extension(".master.mkv");
  const r::FFmpegAssemblyExecutor ffmpeg(seams.run, seams.stream);
  const auto run_pass = [&](const r::Argv& argv, r::ProgressReporter* progress) {
    for (int attempt = 1;; ++attempt) {
      try {
        ffmpeg.render_master(argv, progress);
        return;
      } catch (const r::FFmpegRenderFailed& e) {
        // Only a failed ffmpeg render is tried again; other exceptions leave the loop at once.
        if (attempt >= PASS_ATTEMPTS) throw pellowin_core::PellowinCommandError(e.argv(), e.returncode());
        out.line("yellow", "compositing pass failed (attempt " + std::to_string(attempt) + "/" +
                               std::to_string(PASS_ATTEMPTS) + ", exit " + std::to_string(e.returncode()) +
                               ") -- retrying");
        seams.sleep(3.0 * attempt);
      }
    }
  };

  if (by_pieces_fits(by_pieces, base, layers)) {
    out.line("cyan", "compositing " + std::to_string(layers.size()) + " effect(s) piece by piece");
    const fs::path joined = work / "effects_pieces.master.mkv";
    try {
      const auto pieces = composite_pieces(*by_pieces, layers, frame, skip_existing);
      // The sound is made as the single pass makes it, over the picture as
      // it was; the composited pieces then go under it.
      run_pass(pass_argv(base, layers, output, frame.pix_fmt, music_source, music_volume_db, false), nullptr);
      r::join_picture_pieces(pieces, output, joined, work);
      // The first change to the base. Any failure before it leaves the base whole, which the
      // fallback below depends on.
      fs::rename(joined, base);
      r::remove_quietly(output);
      // Handed over only after the base holds the new picture, so the caller's list describes what
      // is really in the file.
      if (by_pieces->composited) *by_pieces->composited = pieces;
      if (!failures.empty()) throw EffectsCompositingError(failures);
      return false;
    } catch (const r::CommandFailed& e) {
      r::remove_quietly(output);
      r::remove_quietly(joined);
      out.line("yellow", std::string("compositing by pieces failed, compositing the whole picture: ") + e.what());
    }
  }

  out.line("cyan", "compositing " + std::to_string(layers.size()) + " effect(s) in a single pass");
  const r::Argv argv = pass_argv(base, layers, output, frame.pix_fmt, music_source, music_volume_db);
  const bool picture_copied = std::find(argv.begin(), argv.end(), "copy") != argv.end();
  // Made only for the console. When the base cannot be probed, the expected length is given as 0.
  std::optional<r::ProgressReporter> progress;
  if (console)
    progress.emplace("effects compositing", probed_duration(base).value_or(0.0),
                     [](const std::string& line) { _print(line); });
  run_pass(argv, progress ? &*progress : nullptr);

  if (matroska) {
    // On POSIX systems a rename works only within one filesystem, so the work folder and the base
    // must share one.
    fs::rename(output, base);
  } else {
    // Other containers get a preview encoded from the master, and that preview becomes the base;
    // the master stays beside it.
    const fs::path preview = work / "effects_composited.mp4";
    try {
      ffmpeg.render_preview(output, preview);
    } catch (const r::FFmpegRenderFailed& e) {
      throw pellowin_core::PellowinCommandError(e.argv(), e.returncode());
    }
    fs::rename(preview, base);
  }
  if (!failures.empty()) throw EffectsCompositingError(failures);
  // A base that is not Matroska went through the preview encode, so its picture counts as changed
  // even when the pass copied it.
  return matroska && picture_copied;
}

}  // namespace marketing
