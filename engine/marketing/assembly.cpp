#include "marketing/assembly.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <set>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/hashing.h"
#include "base/json_text.h"
#include "base/numbers.h"
#include "base/text.h"
#include "domain/rendering/cache_keys.h"
#include "domain/rendering/edge_fades.h"
#include "domain/rendering/executors.h"
#include "domain/rendering/ffmpeg_tools.h"
#include "domain/rendering/input_signatures.h"
#include "domain/rendering/media_probe.h"
#include "domain/rendering/picture_pieces.h"
#include "domain/rendering/publication.h"
#include "domain/timeline/frames.h"
#include "domain/timeline/transitions.h"
#include "server/models/render_profiles.h"

namespace marketing {

namespace mr = domain::rendering;
using Argv = std::vector<std::string>;

namespace {

constexpr int kCrf = 16;
constexpr int kFps = server::models::RENDER_FPS;
// The render's frame rate as a filter argument ("30").
const std::string kRate = std::to_string(kFps);
const std::string kFpsLock = "fps=" + kRate + ",settb=AVTB";
// The shortest piece a trim leaves of a segment, so no input of the graph
// is ever empty.
constexpr double kMinTrimmedSeconds = 0.05;
constexpr double kMusicFadeOutSeconds = 3.0;

std::string fixed(double value, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, value);
  return buf;
}

std::string secs3(double value) { return fixed(value, 3); }
std::string secs2(double value) { return fixed(value, 2); }

// Amplitude factor of a level in decibels, four decimals (0.1259 at -18).
std::string gain(double db) { return fixed(std::pow(10.0, db / 20.0), 4); }

// Whole milliseconds of `seconds`, an exact half going to the even number.
long long millis_half_even(double seconds) {
  return static_cast<long long>(base::round_half_even(seconds * 1000.0, 0));
}

std::string join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : sep) + p;
  return out;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Scale into the frame keeping the aspect, centred on black, square pixels.
std::string fit_filter(int w, int h) {
  const std::string size = std::to_string(w) + ":" + std::to_string(h);
  return "scale=" + size + ":force_original_aspect_ratio=decrease,pad=" + size + ":(ow-iw)/2:(oh-ih)/2,setsar=1";
}

// Stereo silence for a segment without audio, cut at the segment's own
// length: left to -shortest it overshoots by up to an audio frame, and every
// later crossfade offset would run past the picture.
// A segment given a span plays that long instead.
std::string silence_source(const fs::path& segment, int sample_rate, double span = 0.0) {
  std::string silence = "anullsrc=channel_layout=stereo:sample_rate=" + std::to_string(sample_rate);
  const auto length = span > 0 ? std::optional<double>(span) : mr::MediaProbeExecutor().duration(segment);
  if (length) silence += ":d=" + fixed(*length, 6);
  return silence;
}

// A segment's picture and sound fitted to its span (none without one): its
// last frame held or its end cut, its sound padded with silence or cut, so
// it plays as long as the timeline lays it whatever the rounding of its
// stored length or an encoder's padding of its last sound frame.
std::string picture_span(double span) {
  return span > 0 ? ",tpad=stop_mode=clone:stop=-1,trim=end=" + secs3(span) : std::string();
}
std::string sound_span(double span) {
  return span > 0 ? "atrim=end=" + secs3(span) + ",apad=whole_dur=" + secs3(span) + "," : std::string();
}

// Where frame `frame` of a 30 fps picture starts, in samples at `rate`, to
// the nearest sample. Lengths are differences of these, so their roundings
// never add up however many are laid end to end.
long long frame_sample(long frame, int rate) { return (2LL * frame * rate + kFps) / (2LL * kFps); }

// The frame nearest a second: the timeline's one rounding, shared with
// everything else placed on it.
using domain::timeline::nearest_frame;

// The first frame at or after `seconds`, as a trim on a 30 fps picture's
// millisecond timestamps (each frame's time rounded to the millisecond)
// finds it.
long frame_at(double seconds) {
  const long long ms = std::llround(std::stod(secs3(seconds)) * 1000.0);
  long m = std::max(0L, static_cast<long>(ms * kFps / 1000) - 1);
  while ((2000LL * m + kFps) / (2LL * kFps) < ms) ++m;
  return m;
}

// The sound of the frames a trim from `start` to `end` seconds keeps of a
// picture on the millisecond clock, cut to the sample at `rate` and laid
// from 0: heard from the sample its first shown frame is seen at. Cut at the
// trim's own seconds, a trim between frames was heard up to a frame late.
std::string sound_trim(double start, double end, int rate) {
  return "atrim=start_sample=" + std::to_string(frame_sample(frame_at(start), rate)) +
         ":end_sample=" + std::to_string(frame_sample(frame_at(end), rate)) + ",asetpts=PTS-STARTPTS";
}

// The frames `tpad` puts before a 30 fps stream for a start_duration of
// `seconds` written with three decimals: the nearest whole frame, a half
// rounded up.
long padded_frames(double seconds) { return nearest_frame(std::stod(secs3(seconds))); }

// A segment's sound at `rate` in stereo, laid where its timestamps put it
// against the segment's first frame: a sound that starts after its picture
// (a screen recorder's or a camera's often does, by tens of milliseconds) is
// led in by silence. Counted from its first sample, it was heard early by
// its whole offset. Every difference is made up (ffmpeg's resampler pads
// only past a tenth of a second by default); a sound that starts with its
// picture passes unchanged.
std::string sound_at_its_time(int rate) {
  return "aresample=" + std::to_string(rate) + ":first_pts=0:min_hard_comp=0,aformat=channel_layouts=stereo";
}

// A sound cut after its first `heard` samples and padded with silence to
// `laid`: it lasts exactly as long as the picture laid for it, whatever
// padding its encoder left after its last sample (an AAC track of 2 s
// decodes to 2.005 s) or however short it falls.
std::string sound_laid(long long heard, long long laid) {
  return "atrim=end_sample=" + std::to_string(std::max(1LL, std::min(heard, laid))) +
         ",apad=whole_len=" + std::to_string(std::max(1LL, laid));
}

// The rate lock of a segment as rendered. Its timestamps are kept in whole
// milliseconds: the chain's trims are written in milliseconds and cut a
// frame by its timestamp, so on exact thirtieths of a second an end such as
// 2.207 s would round down onto a frame that a millisecond clock plays.
const std::string kSourceLock = "fps=" + kRate + ",settb=1/1000";

// A segment as rendered made into the join's frames: fitted, in the
// intermediate format, locked to 30 fps.
std::string fit_and_lock(int w, int h, const std::string& pix_fmt) {
  return fit_filter(w, h) + ",format=" + pix_fmt + "," + kSourceLock;
}

Argv video_encode(const std::string& pix_fmt) { return _master_video_encode(pix_fmt); }

}  // namespace

std::vector<std::string> _master_video_encode(const std::string& pix_fmt) {
  return {"-c:v", "libx264", "-crf", std::to_string(kCrf), "-preset", "slow", "-pix_fmt", pix_fmt,
          "-movflags", "+faststart"};
}

namespace {

Argv audio_encode(const std::string& codec, int sample_rate) {
  Argv out{"-c:a", codec, "-ar", std::to_string(sample_rate)};
  if (codec == "aac") out.insert(out.end(), {"-b:a", "192k"});
  return out;
}

void append(Argv& argv, const Argv& more) { argv.insert(argv.end(), more.begin(), more.end()); }

// The outputs of a run whose graph ends in the picture `label`: the
// master's encode (with `sound`, its audio options) into `out` and, when
// `preview` is given, the preview's encode of the same frames into it.
// Returns the graph part that feeds both, or "".
std::string picture_outputs(Argv& argv, const std::string& label, const std::string& pix_fmt, const Argv& sound,
                            const fs::path& out, const fs::path* preview) {
  append(argv, {"-map", preview == nullptr ? label : "[vmaster]"});
  append(argv, sound);
  append(argv, video_encode(pix_fmt));
  argv.push_back(out.string());
  if (preview == nullptr) return "";
  append(argv, {"-map", "[vpreview]"});
  append(argv, mr::PREVIEW_VIDEO_ENCODE());
  append(argv, {"-an", preview->string()});
  return label + "split=2[vmaster][vpreview]";
}

Argv ffmpeg_head() { return {"ffmpeg", "-y", "-hide_banner", "-loglevel", "error"}; }

// Seconds since `start`, whole.
long elapsed_seconds(std::chrono::steady_clock::time_point start) {
  return static_cast<long>(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

struct Parsed {
  int width = 0;
  int height = 0;
};

Parsed parse_resolution(const std::string& resolution) {
  const auto x = resolution.find('x');
  auto whole = [&](const std::string& text) {
    if (text.empty() || text.size() > 6 ||
        !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) {
      throw AssemblyError("Invalid resolution: '" + resolution + "'");
    }
    const int value = std::stoi(text);
    if (value <= 0) throw AssemblyError("Invalid resolution: '" + resolution + "'");
    return value;
  };
  if (x == std::string::npos) throw AssemblyError("Invalid resolution: '" + resolution + "'");
  return {whole(resolution.substr(0, x)), whole(resolution.substr(x + 1))};
}

void validate(const std::vector<fs::path>& segments, const fs::path& output, const AssemblyOptions& o) {
  if (segments.empty()) throw AssemblyError("No segments to assemble.");
  if (o.audio_codec != "aac" && o.audio_codec != "flac") {
    throw AssemblyError("Unsupported assembly audio codec: " + o.audio_codec);
  }
  const std::string ext = lower(output.extension().string());
  if (o.audio_codec == "flac" && ext != ".flac" && ext != ".mkv") {
    throw AssemblyError("Lossless assembly output must use an MKV or FLAC container");
  }
}

template <typename T>
const T* entry(const std::vector<T>& list, std::size_t i) {
  return i < list.size() ? &list[i] : nullptr;
}

// What the fold emits: a file for the join and the type it plays as.
struct Emitted {
  fs::path path;
  std::string type;
  std::optional<double> duration;  // known for scene segments
  // A scene segment as rendered: the join's graph fits it into the frame and
  // locks its rate; a merged card is made at the frame and rate already.
  bool raw = false;
  bool has_audio = true;
  // Made at a constant 30 fps, so a seek to a frame's time lands on it.
  bool steady_rate = true;
  // What its frames come from, for the keys of the files made from it: a
  // segment's bytes, a merged card's own key.
  std::string identity;
  // The first segment it plays (the head of a merged card): its boundary,
  // gap and the type that boundary enters are that segment's.
  std::size_t first = 0;
  std::string entry_type;
  bool merged = false;  // its segments' trims are in it already
  double span = 0.0;     // the seconds a segment plays (its duration); 0: as rendered
};

// What a trim pair leaves of `seconds`: the cut ("start=A:end=B") and the
// length kept; nothing for an untrimmed segment. At least a twentieth of a
// second stays, so no input of a graph is ever empty.
struct TrimCut {
  std::string cut;
  double seconds = 0.0;
  double start = 0.0, end = 0.0;  // the cut's seconds
};
std::optional<TrimCut> trim_cut(const std::pair<double, double>* pair, double seconds) {
  if (pair == nullptr) return std::nullopt;
  const double ti = std::max(0.0, pair->first);
  const double to = std::max(0.0, pair->second);
  if (ti <= 0 && to <= 0) return std::nullopt;
  const double end = std::max(ti + kMinTrimmedSeconds, seconds - to);
  return TrimCut{"start=" + secs3(ti) + ":end=" + secs3(end), end - ti, ti, end};
}

}  // namespace

const std::map<std::string, std::string, std::less<>>& SPEECH_DUCK_FILTERS() {
  static const std::map<std::string, std::string, std::less<>> rows = {
      {"subtle", "threshold=0.08:ratio=3:attack=80:release=650:makeup=1"},
      {"balanced", "threshold=0.06:ratio=5:attack=45:release=500:makeup=1"},
      {"strong", "threshold=0.03:ratio=8:attack=20:release=350:makeup=1"},
  };
  return rows;
}

std::string _speech_duck_filter(std::string_view profile) {
  const auto& rows = SPEECH_DUCK_FILTERS();
  auto it = rows.find(profile);
  return it != rows.end() ? it->second : rows.at("subtle");
}

std::string _intermediate_pix_fmt(int height) { return height >= 2160 ? "yuv420p" : "yuv444p"; }

std::string _pip_enable_expr(const std::vector<Span>& windows) {
  if (windows.empty()) return "";
  std::vector<std::string> terms;
  for (const auto& [a, b] : windows) terms.push_back("between(t," + secs2(a) + "," + secs2(b) + ")");
  return "not(" + join(terms, "+") + ")";
}

PipCard _pip_card(int width, int /*height*/, double pip_size, int pip_margin) {
  PipCard card;
  card.video_width = static_cast<int>(std::floor(width * pip_size));
  card.video_height = card.video_width * 9 / 16;
  card.x = width - card.width() - pip_margin;
  card.y = pip_margin;
  return card;
}

std::string _pip_filtergraph(int width, int height, const PipCard& card, const std::vector<Span>& hide,
                             const std::string& pix_fmt, const PipTiming& timing) {
  const std::string enable = _pip_enable_expr(hide);
  // Both sources come as rendered: each is fitted to the frame and locked to
  // 30 fps first, so the card shows the frames the full-frame head would.
  const std::string fitted = fit_and_lock(width, height, pix_fmt);
  const auto cut = [](const std::optional<std::string>& trim) {
    return trim ? ",trim=" + *trim + ",setpts=PTS-STARTPTS" : std::string();
  };
  // The visual starts where the timeline starts it; until then its first
  // frame stands under the card. The held frames are counted on the frame
  // clock: on the millisecond clock each lasted 33 ms, so the visual came
  // in a millisecond early per three held frames, and the rate lock after
  // it dropped the visual's last frame.
  const std::string lead_in = timing.visual_start > 0 ? ",settb=1/" + std::to_string(kFps) +
                                                            ",tpad=start_duration=" + secs3(timing.visual_start) +
                                                            ":start_mode=clone,settb=1/1000"
                                                      : "";
  std::vector<std::string> parts{
      "[1:v]" + fitted + picture_span(timing.visual_span) + cut(timing.visual_trim) + lead_in + "[bg]",
      "[0:v]" + fitted + picture_span(timing.head_span) + cut(timing.head_trim) + ",scale=" + std::to_string(card.video_width) + ":" +
          std::to_string(card.video_height) + "[inset]",
      "color=c=black@0.55:s=" + std::to_string(card.width()) + "x" + std::to_string(card.height()) +
          ":r=" + kRate + ",format=yuva420p[panel]",
      "[panel][inset]overlay=6:6:shortest=1[card]",
      // The card leaves with the head; the visual plays on to its own end.
      // Its frames are on the 30 fps clock already: a rate lock here would
      // drop the last one, whose end the overlay does not pass on.
      "[bg][card]overlay=x=" + std::to_string(card.x) + ":y=" + std::to_string(card.y) + ":eof_action=pass" +
          (enable.empty() ? "" : ":enable='" + enable + "'") + "[v]",
  };
  return join(parts, ";");
}

namespace {

// The head's sound, the black of a gap as silence, then the visual's sound,
// crossfaded into it as the join would; [0:a] and [1:a] are the two
// segments' sounds (silence standing in for a missing one); ends in [a].
// The visual is heard from the sample its first frame is seen at, the
// frames held before it counted as the picture's lead-in counts them: the
// head's sound is cut or padded to end there (its crossfade into the visual
// past it). Left at its own length it let the visual's sound start up to
// half a frame from its picture.
std::string pip_sound_graph(const PipTiming& timing, int sample_rate) {
  const std::string format = sound_at_its_time(sample_rate) + ",";
  const auto cut = [&](const std::optional<std::string>& trim, const std::pair<double, double>& at) {
    return trim ? sound_trim(at.first, at.second, sample_rate) + "," : std::string();
  };
  const long long crossfade = std::llround(timing.crossfade * sample_rate);
  const long lead_in = timing.visual_start > 0 ? padded_frames(timing.visual_start) : 0;
  const long long head_part = frame_sample(lead_in, sample_rate) + crossfade;
  const long long gap = std::llround(timing.gap * sample_rate);
  // Each sound is laid on its own timestamps first, so its span and trim
  // cut it where its picture is cut.
  const std::string head = "[0:a]" + format + sound_span(timing.head_span) + cut(timing.head_trim, timing.head_trim_at) +
                           sound_laid(head_part - gap, head_part);
  std::string visual = "[1:a]" + format + sound_span(timing.visual_span) + cut(timing.visual_trim, timing.visual_trim_at);
  visual.pop_back();  // its last step's comma
  std::vector<std::string> parts{head + "[ha]", visual + "[va]"};
  parts.push_back(crossfade > 0 ? "[ha][va]acrossfade=ns=" + std::to_string(crossfade) + "[a]"
                                : "[ha][va]concat=n=2:v=0:a=1[a]");
  return join(parts, ";");
}

Argv merge_command(const fs::path& talking_head, const fs::path& visual, const fs::path& output, int width,
                   int height, const PipCard& card, const std::vector<Span>& hide, const std::string& pix_fmt,
                   const std::string& codec, int sample_rate, const PipTiming& timing) {
  Argv argv = ffmpeg_head();
  append(argv, {"-i", talking_head.string(), "-i", visual.string()});
  std::string graph = _pip_filtergraph(width, height, card, hide, pix_fmt, timing);
  std::string sound = pip_sound_graph(timing, sample_rate);
  // A silent segment gives the merge silence as long as it plays.
  int next = 2;
  for (const auto& [segment, label, span] : {std::tuple{&talking_head, "[0:a]", timing.head_span},
                                             std::tuple{&visual, "[1:a]", timing.visual_span}}) {
    if (mr::_has_audio(*segment)) continue;
    append(argv, {"-f", "lavfi", "-i", silence_source(*segment, sample_rate, span)});
    const std::string own = "[" + std::to_string(next++) + ":a]";
    sound.replace(sound.find(label), std::string(label).size(), own);
  }
  append(argv, {"-filter_complex", graph + ";" + sound, "-map", "[v]", "-map", "[a]"});
  append(argv, video_encode(pix_fmt));
  append(argv, {"-c:a", codec, "-ar", std::to_string(sample_rate), "-ac", "2", output.string()});
  return argv;
}

}  // namespace

void _merge_th_into_screen(const fs::path& talking_head, const fs::path& visual, const fs::path& output,
                           int width, int height, const PipCard& card, const std::vector<Span>& hide,
                           const std::string& pix_fmt, const std::string& codec, int sample_rate,
                           const PipTiming& timing) {
  mr::run_cmd(merge_command(talking_head, visual, output, width, height, card, hide, pix_fmt, codec, sample_rate,
                            timing),
              "ffmpeg");
}

std::string _concat_list_text(const std::vector<fs::path>& files) { return mr::concat_list_text(files); }

namespace {

// One boundary of the join, as the crossfade chain resolves it.
struct JoinStep {
  double gap = 0.0;  // black added to the running output before the boundary
  bool cut = false;
  std::string name;  // xfade transition
  double x = 0.0;    // clamped crossfade seconds
  double offset = 0.0;
};

// The join settled in seconds: per input its trim cut (when trimmed) and
// playing length after trims and lead gap; per boundary its step.
struct JoinLayout {
  std::vector<double> d;
  // Each input's frames as read, after trim, lead gap and rate lock (0:
  // unknown): where a seek may land; the frames it plays are its seconds'.
  std::vector<long> frames;
  std::vector<std::optional<std::string>> cut;
  std::vector<std::pair<double, double>> cut_at;  // each cut's start and end seconds
  double lead_gap = 0.0;
  std::vector<JoinStep> steps;  // steps[i-1] joins input i
};

// Resolves every boundary of `out` (its gap and transition, a crossfade's
// length and offset) over the lengths `out.d`.
void lay_steps(JoinLayout& out, const std::vector<XfadeInput>& inputs, double transition_duration,
               const std::vector<std::optional<std::string>>& overrides, const std::vector<double>& gaps) {
  const std::size_t n = inputs.size();
  out.steps.clear();
  double length = n > 0 ? out.d[0] : 0.0;
  for (std::size_t i = 1; i < n; ++i) {
    JoinStep step;
    if (const double* gap = entry(gaps, i - 1); gap != nullptr && *gap > 0) {
      step.gap = *gap;
      length += *gap;
    }
    const auto* override_text = entry(overrides, i - 1);
    const std::string& entered = inputs[i].entry_type.empty() ? inputs[i].type : inputs[i].entry_type;
    const domain::timeline::Transition t =
        domain::timeline::transition_for(inputs[i - 1].type, entered, transition_duration,
                                 override_text != nullptr ? *override_text : std::nullopt);
    step.name = t.name;
    if (t.seconds <= 0) {
      step.cut = true;
      length += out.d[i];
    } else {
      step.x = domain::timeline::clamp_crossfade(t.seconds, length, out.d[i]);
      step.offset = std::max(0.0, length - step.x);
      length += out.d[i] - step.x;
    }
    out.steps.push_back(step);
  }
}

JoinLayout layout_join(const std::vector<XfadeInput>& inputs, double transition_duration,
                       const std::vector<std::optional<std::string>>& overrides, const std::vector<double>& gaps,
                       const std::vector<std::pair<double, double>>& trims, double lead_gap) {
  const std::size_t n = inputs.size();
  JoinLayout out;
  out.cut.resize(n);
  out.cut_at.resize(n);
  for (const auto& input : inputs) {
    out.d.push_back(input.duration);
    out.frames.push_back(input.frames);
  }
  for (std::size_t i = 0; i < n; ++i) {
    const auto trimmed = trim_cut(entry(trims, i), out.d[i]);
    if (!trimmed) continue;
    out.cut[i] = trimmed->cut;
    out.cut_at[i] = {trimmed->start, trimmed->end};
    out.d[i] = trimmed->seconds;
  }
  if (lead_gap > 0 && n > 0) {
    out.lead_gap = lead_gap;
    out.d[0] += lead_gap;
  }
  lay_steps(out, inputs, transition_duration, overrides, gaps);
  return out;
}

// The chain's text over inputs 0..n-1, its video parts and then its audio
// parts, ending in [vout] and [aout].
std::string join_graph_text(const JoinLayout& layout) {
  const std::size_t n = layout.d.size();
  std::vector<std::string> v(n), a(n);
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = "[" + std::to_string(i) + ":v]";
    a[i] = "[" + std::to_string(i) + ":a]";
  }
  std::vector<std::string> head, video, audio;
  for (std::size_t i = 0; i < n; ++i) {
    if (!layout.cut[i]) continue;
    const std::string k = std::to_string(i);
    head.push_back(v[i] + "trim=" + *layout.cut[i] + ",setpts=PTS-STARTPTS[vt" + k + "]");
    head.push_back(a[i] + "atrim=" + *layout.cut[i] + ",asetpts=PTS-STARTPTS[at" + k + "]");
    v[i] = "[vt" + k + "]";
    a[i] = "[at" + k + "]";
  }
  if (layout.lead_gap > 0) {
    head.push_back(v[0] + "tpad=start_duration=" + secs3(layout.lead_gap) + ":start_mode=add:color=black[vlead]");
    head.push_back(a[0] + "adelay=" + std::to_string(millis_half_even(layout.lead_gap)) + ":all=1[alead]");
    v[0] = "[vlead]";
    a[0] = "[alead]";
  }
  for (std::size_t i = 0; i < n; ++i) {
    const std::string label = "[vin" + std::to_string(i) + "]";
    video.push_back(v[i] + kFpsLock + label);
    v[i] = label;
  }
  std::string running_v = v[0], running_a = a[0];
  for (std::size_t i = 1; i < n; ++i) {
    const JoinStep& step = layout.steps[i - 1];
    const std::string k = std::to_string(i);
    const bool last = i + 1 == n;
    if (step.gap > 0) {
      video.push_back(running_v + "tpad=stop_duration=" + secs3(step.gap) + ":stop_mode=add:color=black," + kFpsLock +
                      "[vg" + k + "]");
      audio.push_back(running_a + "apad=pad_dur=" + secs3(step.gap) + "[ag" + k + "]");
      running_v = "[vg" + k + "]";
      running_a = "[ag" + k + "]";
    }
    const std::string out_v = last ? "[vout]" : "[vx" + k + "]";
    const std::string out_a = last ? "[aout]" : "[ax" + k + "]";
    if (step.cut) {
      video.push_back(running_v + v[i] + "concat=n=2:v=1:a=0," + kFpsLock + out_v);
      audio.push_back(running_a + a[i] + "concat=n=2:v=0:a=1" + out_a);
    } else {
      video.push_back(running_v + v[i] + "xfade=transition=" + step.name + ":duration=" + secs3(step.x) +
                      ":offset=" + secs3(step.offset) + "," + kFpsLock + out_v);
      audio.push_back(running_a + a[i] + "acrossfade=d=" + secs3(step.x) + out_a);
    }
    running_v = out_v;
    running_a = out_a;
  }
  std::vector<std::string> parts = head;
  parts.insert(parts.end(), video.begin(), video.end());
  parts.insert(parts.end(), audio.begin(), audio.end());
  return join(parts, ";");
}

}  // namespace

namespace {

// The chain in whole frames of the locked rate: where each input (with the
// black of a following gap) starts on the joined timeline and how many
// frames of it play. Each input starts on the frame nearest the second the
// chain's own seconds give it (where the one before it ends, its gap after,
// for a cut; its crossfade's offset otherwise) and plays up to the frame
// nearest its end, so every input lasts round(end x 30) - round(start x 30)
// frames and the roundings of lengths that are not whole frames never add
// up: counted one by one, twelve cards of 1.01 s played 31 frames each and
// every later scene, track and caption drifted a frame per three cards. An
// input whose picture is shorter holds its last frame, a longer one is cut.
// Every input plays all its laid frames: the one-graph chain's rate lock
// dropped the last frame of each input a crossfade entered.
struct FrameLayout {
  std::vector<long> start;
  std::vector<long> frames;
  std::vector<long> source;         // frames before the gap
  std::vector<long long> offset_us;  // a crossfade's offset on the joined timeline
  long total = 0;
};

// The locked timestamp of frame `m`, in microseconds, as "settb=AVTB" rounds it.
long long frame_us(long m) { return (static_cast<long long>(m) * 1000000LL * 2 + kFps) / (2 * kFps); }

FrameLayout frame_layout(const JoinLayout& layout) {
  const std::size_t n = layout.d.size();
  FrameLayout out;
  long end = 0;        // where the running output really ends
  double end_s = 0.0;  // where the chain's seconds end it, the gap after it included
  for (std::size_t i = 0; i < n; ++i) {
    const bool crossfaded = i > 0 && !layout.steps[i - 1].cut;
    double start_s = end_s;
    long long offset_us = 0;
    if (crossfaded) {
      start_s = layout.steps[i - 1].offset;
      offset_us = std::llround(std::stod(secs3(start_s)) * 1e6);
    }
    long start = i == 0 ? 0 : nearest_frame(start_s);
    if (crossfaded) start = std::clamp(start, 0L, std::max(0L, end - 1));
    const double own_end = start_s + layout.d[i];
    const double gap = i + 1 < n ? layout.steps[i].gap : 0.0;
    const long source = std::max(2L, nearest_frame(own_end) - start);
    const long frames = std::max(source, nearest_frame(own_end + gap) - start);
    out.start.push_back(start);
    out.frames.push_back(frames);
    out.source.push_back(source);
    out.offset_us.push_back(offset_us);
    end = start + frames;
    end_s = own_end + gap;
  }
  out.total = end;
  return out;
}

std::vector<JoinPiece> pieces_of(const FrameLayout& f) {
  const std::size_t n = f.start.size();
  std::vector<long> cuts{0, f.total};
  for (std::size_t i = 0; i < n; ++i) {
    cuts.push_back(f.start[i]);
    cuts.push_back(f.start[i] + f.frames[i]);
  }
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  std::vector<JoinPiece> pieces;
  for (std::size_t c = 0; c + 1 < cuts.size(); ++c) {
    const long p = cuts[c], q = cuts[c + 1];
    std::size_t from = n, to = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (f.start[i] <= p && f.start[i] + f.frames[i] >= q) {
        from = std::min(from, i);
        to = std::max(to, i);
      }
    }
    if (from == n) continue;
    const bool overlap = from != to;
    // Neighbouring overlaps become one piece, so that every piece starts
    // where at most its first input is already playing.
    if (overlap && !pieces.empty() && pieces.back().end_frame == p && pieces.back().from != pieces.back().to) {
      pieces.back().end_frame = q;
      pieces.back().to = std::max(pieces.back().to, to);
      continue;
    }
    pieces.push_back({p, q, from, to});
  }
  return pieces;
}

// The join's sound laid on its picture's frames, over each input's audio
// as `labels` name it, ending in [aout]. Each input is heard from the sample
// its first frame is seen at: its sound (trimmed, behind the lead gap's
// silence) is cut or padded with silence to the frames its picture plays,
// the black of a gap after it is silence, and it is crossfaded into the
// running sound over exactly the frames the pictures blend. Laid by the
// lengths they decode to, the sounds ran behind their pictures by what an
// encoder padded each one with (5 ms an AAC card), more with every card.
std::string join_sound_text(const JoinLayout& layout, const FrameLayout& frames,
                            const std::vector<std::string>& labels, int rate) {
  const std::size_t n = layout.d.size();
  const auto at = [rate](long frame) { return frame_sample(frame, rate); };
  std::vector<std::string> parts;
  std::vector<long long> lengths;
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<std::string> steps;
    if (layout.cut[i]) steps.push_back(sound_trim(layout.cut_at[i].first, layout.cut_at[i].second, rate));
    if (i == 0 && layout.lead_gap > 0)
      steps.push_back("adelay=" + std::to_string(at(padded_frames(layout.lead_gap))) + "S:all=1");
    const long start = frames.start[i];
    lengths.push_back(at(start + frames.frames[i]) - at(start));
    steps.push_back(sound_laid(at(start + frames.source[i]) - at(start), lengths.back()));
    parts.push_back(labels[i] + join(steps, ",") + (n == 1 ? "[aout]" : "[as" + std::to_string(i) + "]"));
  }
  std::string running = "[as0]";
  for (std::size_t i = 1; i < n; ++i) {
    const std::string out = i + 1 == n ? "[aout]" : "[ax" + std::to_string(i) + "]";
    const std::string next = "[as" + std::to_string(i) + "]";
    if (layout.steps[i - 1].cut) {
      parts.push_back(running + next + "concat=n=2:v=0:a=1" + out);
    } else {
      const long end = frames.start[i - 1] + frames.frames[i - 1];
      const long long overlap = std::min(at(end) - at(frames.start[i]), lengths[i]);
      parts.push_back(running + next + "acrossfade=ns=" + std::to_string(std::max(1LL, overlap)) + out);
    }
    running = out;
  }
  return join(parts, ";");
}

}  // namespace

std::vector<JoinPiece> _plan_join_pieces(const std::vector<XfadeInput>& inputs, double transition_duration,
                                         const std::vector<std::optional<std::string>>& overrides,
                                         const std::vector<double>& gaps,
                                         const std::vector<std::pair<double, double>>& trims, double lead_gap) {
  return pieces_of(frame_layout(layout_join(inputs, transition_duration, overrides, gaps, trims, lead_gap)));
}

std::string _build_xfade_filtergraph(const std::vector<XfadeInput>& inputs, double transition_duration,
                                     const std::vector<std::optional<std::string>>& overrides,
                                     const std::vector<double>& gaps,
                                     const std::vector<std::pair<double, double>>& trims, double lead_gap) {
  return join_graph_text(layout_join(inputs, transition_duration, overrides, gaps, trims, lead_gap));
}

std::string _audio_tracks_filter(const std::vector<AudioTrack>& tracks, double duration) {
  std::vector<std::string> chains;
  std::vector<std::string> plain, ducked_rows;
  std::vector<std::string> ducked_labels;
  for (std::size_t k = 0; k < tracks.size(); ++k) {
    const AudioTrack& t = tracks[k];
    const double span = t.end_at.value_or(duration) - t.start_at;
    const double ti = std::max(0.0, t.trim_in);
    const double to = std::max(0.0, t.trim_out);
    const double play = std::max(0.0, span - ti - to);
    if (play <= 0) continue;  // heard nowhere; its input stays unread
    std::vector<std::string> steps;
    if (ti == 0) {
      steps.push_back("atrim=start=0.00:end=" + secs2(play));
    } else {
      steps.push_back("atrim=start=" + secs2(ti) + ":end=" + secs2(ti + play));
      steps.push_back("asetpts=N/SR/TB");
    }
    steps.push_back("volume=" + gain(t.volume_db));
    if (t.fade_in > 0) steps.push_back("afade=t=in:st=0:d=" + base::float_repr(t.fade_in));
    if (t.fade_out > 0) {
      steps.push_back("afade=t=out:st=" + secs2(std::max(0.0, play - t.fade_out)) +
                      ":d=" + base::float_repr(t.fade_out));
    }
    // Heard from the frame nearest the second it is placed at, as the
    // scene placed there starts: in whole milliseconds, a track placed on a
    // scene's start came up to a frame before its picture.
    if (const long frame = nearest_frame(t.start_at + ti); frame > 0)
      steps.push_back("adelay=" + domain::timeline::delay_both_channels(domain::timeline::frame_seconds(frame)));
    const std::string label = "[t" + std::to_string(k) + "]";
    chains.push_back("[" + std::to_string(k + 1) + ":a]" + join(steps, ",") + label);
    if (t.duck_under_voice && t.ducking != "off") {
      ducked_labels.push_back(label);
      ducked_rows.push_back(_speech_duck_filter(t.ducking));
    } else {
      plain.push_back(label);
    }
  }
  std::vector<std::string> parts = chains;
  std::vector<std::string> mix;
  if (ducked_labels.empty()) {
    mix.push_back("[0:a]");
  } else {
    std::string split = "[0:a]asplit=" + std::to_string(1 + ducked_labels.size()) + "[voc]";
    for (std::size_t j = 0; j < ducked_labels.size(); ++j) split += "[key" + std::to_string(j) + "]";
    parts.push_back(split);
    mix.push_back("[voc]");
  }
  mix.insert(mix.end(), plain.begin(), plain.end());
  for (std::size_t j = 0; j < ducked_labels.size(); ++j) {
    const std::string j_text = std::to_string(j);
    parts.push_back(ducked_labels[j] + "[key" + j_text + "]sidechaincompress=" + ducked_rows[j] + "[duck" + j_text +
                    "]");
    mix.push_back("[duck" + j_text + "]");
  }
  std::string mix_in;
  for (const auto& label : mix) mix_in += label;
  parts.push_back(mix_in + "amix=inputs=" + std::to_string(mix.size()) + ":normalize=0[aout]");
  return join(parts, ";");
}

std::string _music_filter(double duration, int music_volume_db) {
  return "[1:a]volume=" + gain(music_volume_db) + ",afade=t=out:st=" +
         secs2(std::max(0.0, duration - kMusicFadeOutSeconds)) + ":d=3.0,atrim=start=0.00:end=" + secs2(duration) +
         "[music];[0:a]asplit=2[voc][key];[music][key]sidechaincompress=" + _speech_duck_filter("subtle") +
         "[ducked];[voc][ducked]amix=inputs=2:duration=first:normalize=0[aout]";
}

namespace {

// One call's settled values.
struct Plan {
  int width = 0;
  int height = 0;
  PipCard card;
  std::string pix_fmt;
  std::string ext;
  const AssemblyOptions* options = nullptr;
  // Where the encoded pieces and merged cards go: the kept folder, else the
  // call's scratch folder.
  fs::path store;
  // The store's files this call uses; the rest of a kept folder is stale.
  mutable std::set<fs::path> used;

  void log(const std::string& line) const {
    if (options->logger) options->logger(line);
  }
};

// A file of the store: named by the digest of what makes it (its command,
// every input's path replaced by that input's identity), claimed under
// that digest so a file left half-made by a killed run is never taken.
struct Kept {
  std::string key;
  fs::path file;
  fs::path claim;

  bool reusable() const { return mr::artifact_is_reusable(file, claim, key); }
};

Kept kept_file(const Plan& plan, const Argv& command, const std::vector<const Emitted*>& inputs,
               const std::string& suffix) {
  nlohmann::json parts = nlohmann::json::array();
  for (const auto& arg : command) {
    std::string text = arg;
    for (const Emitted* input : inputs) {
      if (arg == input->path.string()) text = "input:" + input->identity;
    }
    parts.push_back(text);
  }
  Kept kept;
  kept.key = base::sha256_hex(base::canonical_json(nlohmann::json{{"kept_join_file", 1}, {"command", parts}}));
  const std::string name = kept.key.substr(0, 32) + suffix;
  kept.file = plan.store / name;
  kept.claim = plan.store / ("." + name + ".key");
  plan.used.insert(kept.file);
  plan.used.insert(kept.claim);
  return kept;
}

// The same frames' preview encode, under the same key.
Kept preview_of(const Plan& plan, const Kept& piece) {
  const std::string name = piece.file.stem().string() + ".preview.mp4";
  Kept kept{piece.key, plan.store / name, plan.store / ("." + name + ".key")};
  plan.used.insert(kept.file);
  plan.used.insert(kept.claim);
  return kept;
}

// Whether `name` is one of the store's own names: a digest's 32 hex digits
// and a suffix, as a file or its claim, or a temporary of either.
bool is_kept_name(const std::string& name) {
  if (mr::is_temporary_name(name)) return true;
  const std::string bare = name.starts_with(".") ? name.substr(1) : name;
  return bare.size() > 33 && bare[32] == '.' &&
         std::all_of(bare.begin(), bare.begin() + 32, [](unsigned char c) { return std::isxdigit(c); });
}

// Removes what a kept folder holds of its own that this call did not use:
// pieces of an earlier version of the project, temporaries of a killed run.
void drop_unused(const Plan& plan) {
  std::error_code ec;
  for (fs::directory_iterator it(plan.store, ec), end; !ec && it != end; it.increment(ec)) {
    if (!plan.used.count(it->path()) && is_kept_name(it->path().filename().string())) {
      mr::remove_quietly(it->path());
    }
  }
}

// Named once, so the rates can be probed ahead side by side and then read
// back from the memo.
const std::vector<std::string>& FRAME_RATE_PROBE() {
  static const std::vector<std::string> options{"-select_streams", "v:0", "-show_entries",
                                                "stream=r_frame_rate,avg_frame_rate", "-of", "csv=p=0"};
  return options;
}

// Whether a segment's video runs at a constant 30 fps, as the scene
// renderers make it: its packets are then its locked frames and a seek to a
// frame's time lands on that frame.
bool steady_30fps(const fs::path& segment) {
  const auto result = mr::remembered_probe(FRAME_RATE_PROBE(), segment);
  return result.exit_code == 0 && mr::first_output_line(result) == kRate + "/1," + kRate + "/1";
}

// Named once, so the lengths can be probed ahead side by side and then read
// back from the memo.
const std::vector<std::string>& PICTURE_LENGTH_PROBE() {
  static const std::vector<std::string> options{"-select_streams", "v:0", "-show_entries", "stream=duration", "-of",
                                                "csv=p=0"};
  return options;
}

// A segment's length as the join counts it: its picture's, as its container
// states it (the container's own length where the picture's is not stated),
// in whole milliseconds. Not its sound's: an encoder pads the last frame of
// a sound (an AAC track of 2 s decodes to 2.005 s, and a card encoded again
// keeps that padding as sound), and laid by that, every crossfade after the
// segment started up to a frame past the timeline's.
double segment_seconds(const fs::path& segment) {
  const auto result = mr::remembered_probe(PICTURE_LENGTH_PROBE(), segment);
  const std::string text = result.exit_code == 0 ? mr::first_output_line(result) : "";
  char* end = nullptr;
  double seconds = text.empty() ? 0.0 : std::strtod(text.c_str(), &end);
  if (end == nullptr || *end != '\0' || !(seconds > 0)) seconds = mr::_duration(segment);
  return std::floor(seconds * 1000.0 + 1e-6) / 1000.0;
}

// Settles what the join needs of every segment as rendered: its audio, its
// length and its rate. No segment is encoded here: the join's own graph fits
// each one into the frame and locks its rate, so its frames are encoded once.
std::vector<Emitted> settle_segments(const std::vector<fs::path>& segments, const Plan& plan) {
  const AssemblyOptions& o = *plan.options;
  const auto start = std::chrono::steady_clock::now();
  const std::size_t n = segments.size();
  plan.log("  assemble: normalising " + std::to_string(n) + " segment(s)…");
  mr::probe_ahead(mr::AUDIO_PRESENCE_PROBE(), segments);
  mr::probe_ahead(mr::DURATION_PROBE(), segments);
  mr::probe_ahead(FRAME_RATE_PROBE(), segments);
  mr::probe_ahead(PICTURE_LENGTH_PROBE(), segments);
  std::vector<Emitted> settled;
  for (std::size_t i = 0; i < n; ++i) {
    plan.log("  assemble: normalise " + std::to_string(i + 1) + "/" + std::to_string(n) + " " +
             segments[i].parent_path().filename().string() + "…");
    const auto* type = entry(o.segment_types, i);
    Emitted e{segments[i], type != nullptr ? *type : std::string("talking_head"), std::nullopt};
    e.raw = true;
    e.has_audio = mr::_has_audio(segments[i]);
    e.duration = segment_seconds(segments[i]);
    if (const double* span = entry(o.spans, i); span != nullptr && *span > 0) {
      plan.log("  assemble: " + segments[i].parent_path().filename().string() + " plays its timeline length " +
               secs3(*span) + "s (rendered " + secs3(*e.duration) + "s)");
      e.duration = e.span = *span;
    }
    e.steady_rate = steady_30fps(segments[i]);
    // Bytes only where pieces are kept: a scratch folder lives one call.
    e.identity = o.piece_store ? base::canonical_json(mr::_content_sig(segments[i])) : segments[i].string();
    settled.push_back(std::move(e));
  }
  plan.log("  assemble: normalise done (" + std::to_string(elapsed_seconds(start)) + "s)");
  return settled;
}

// Where the held head `j` and the visual after it lie in their card: the
// gap and crossfade of their boundary as the timeline lays it, each
// segment's trim.
PipTiming pip_timing(const std::vector<Emitted>& segments, std::size_t j, const AssemblyOptions& o) {
  const Emitted& head = segments[j];
  const Emitted& visual = segments[j + 1];
  PipTiming t;
  double h = *head.duration, v = *visual.duration;
  t.head_span = head.span;
  t.visual_span = visual.span;
  if (const auto trimmed = trim_cut(entry(o.trims, j), h)) {
    t.head_trim = trimmed->cut;
    t.head_trim_at = {trimmed->start, trimmed->end};
    h = trimmed->seconds;
  }
  if (const auto trimmed = trim_cut(entry(o.trims, j + 1), v)) {
    t.visual_trim = trimmed->cut;
    t.visual_trim_at = {trimmed->start, trimmed->end};
    v = trimmed->seconds;
  }
  if (const double* gap = entry(o.gaps, j); gap != nullptr && *gap > 0) t.gap = *gap;
  const auto* override_text = entry(o.transition_overrides, j);
  const domain::timeline::Transition x = domain::timeline::transition_for(head.type, visual.type, o.transition_duration,
                                                          override_text != nullptr ? *override_text : std::nullopt);
  if (x.seconds > 0) t.crossfade = domain::timeline::clamp_crossfade(x.seconds, h + t.gap, v);
  t.visual_start = std::max(0.0, h + t.gap - t.crossfade);
  t.visual_length = v;
  return t;
}

// Folds each talking head that precedes another type into that visual: one
// card spanning both on the timeline, the head shown in the card over the
// visual for its own length and the visual playing on to its own end, so
// the fold takes no time from the timeline.
std::vector<Emitted> fold_talking_heads(const std::vector<Emitted>& segments, const Plan& plan) {
  const AssemblyOptions& o = *plan.options;
  const std::size_t n = segments.size();
  std::vector<Emitted> emitted;
  std::optional<std::size_t> held;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& type = segments[i].type;
    if (type == "talking_head") {
      const bool followed_by_other = i + 1 < n && segments[i + 1].type != "talking_head";
      if (followed_by_other) {
        held = i;
      } else {
        emitted.push_back(segments[i]);
        emitted.back().first = i;
      }
      continue;
    }
    if (!held) {
      emitted.push_back(segments[i]);
      emitted.back().first = i;
      continue;
    }
    plan.log("  assemble: pip composite " + std::to_string(i + 1) + "/" + std::to_string(n) + "…");
    std::vector<Span> hide;
    if (const auto* windows = entry(o.pip_hide, *held); windows != nullptr && windows->has_value()) hide = **windows;
    const PipTiming timing = pip_timing(segments, *held, o);
    const auto command = [&](const fs::path& out) {
      return merge_command(segments[*held].path, segments[i].path, out, plan.width, plan.height, plan.card, hide,
                           plan.pix_fmt, o.audio_codec, o.audio_sample_rate, timing);
    };
    const Kept kept = kept_file(plan, command("merged" + plan.ext), {&segments[*held], &segments[i]}, plan.ext);
    if (!kept.reusable()) {
      mr::publish_rendered(kept.file, kept.claim, kept.key,
                           [&](const fs::path& temporary) { mr::run_cmd(command(temporary), "ffmpeg"); });
    }
    Emitted merged{kept.file, type, std::nullopt};
    merged.identity = kept.key;
    merged.first = *held;
    merged.entry_type = segments[*held].type;
    merged.merged = true;
    // It lasts as long as the timeline lays its two segments.
    merged.duration = merged.span = timing.visual_start + timing.visual_length;
    emitted.push_back(std::move(merged));
    held.reset();
  }
  return emitted;
}

// The boundary lists of the joined inputs: each input's incoming boundary
// (its override and gap) is that of the first segment it plays, and a
// merged card carries its trims inside.
struct JoinLists {
  std::vector<std::optional<std::string>> overrides;
  std::vector<double> gaps;
  std::vector<std::pair<double, double>> trims;
};
JoinLists join_lists(const std::vector<Emitted>& emitted, const AssemblyOptions& o) {
  JoinLists out;
  for (std::size_t k = 0; k < emitted.size(); ++k) {
    const std::size_t first = emitted[k].first;
    const auto* trim = entry(o.trims, first);
    out.trims.push_back(emitted[k].merged || trim == nullptr ? std::pair{0.0, 0.0} : *trim);
    if (k == 0) continue;
    const auto* override_text = first > 0 ? entry(o.transition_overrides, first - 1) : nullptr;
    out.overrides.push_back(override_text != nullptr ? *override_text : std::nullopt);
    const double* gap = first > 0 ? entry(o.gaps, first - 1) : nullptr;
    out.gaps.push_back(gap != nullptr ? *gap : 0.0);
  }
  return out;
}

// Frame `frame`'s time, cut to the microsecond as "setpts=N/30/TB" cuts it:
// as a crossfade offset it starts on that very frame, as a seek it keeps
// that frame and drops the one before.
std::string frame_time(long frame) { return fixed(static_cast<double>(frame * 1000000L / kFps) / 1e6, 6); }

// `frames` frames back, as an offset: a blend that began before the stretch.
std::string frame_offset(long frames) {
  return frames <= 0 ? "0" : "-" + fixed(static_cast<double>(frames * 1000000L / kFps) / 1e6, 6);
}

// A fade window in frames of the joined timeline: frames [first, end) play
// `transition` between black and the footage over `seconds`, frame k of the
// window at the progress of k / 30 seconds into it.
struct FadeFrames {
  long first = 0;
  long end = 0;
  bool in = true;
  std::string transition;
  std::string seconds;
};

// The windows cut as the edge-fade pieces cut them on a timeline of `total`
// seconds, in frames.
std::vector<FadeFrames> fade_frames(const std::vector<domain::timeline::EdgeWindow>& windows, double total) {
  std::vector<FadeFrames> out;
  if (windows.empty()) return out;
  for (const auto& piece : mr::_fade_pieces(windows, total)) {
    if (!piece.is_window) continue;
    FadeFrames f{frame_at(piece.start), frame_at(piece.end), piece.direction == "in", piece.transition,
                 secs3(piece.end - piece.start)};
    if (f.end > f.first) out.push_back(std::move(f));
  }
  return out;
}

// Graph parts that burn `fades` into frames [first, end) of the timeline
// (end absent: to the stream's end), read from `in` and ending in `out`;
// none when no window touches the stretch.
// The stretch is cut at the windows; each window's footage meets a black
// clip in its transition, started as far back as the window began, so a
// window split between two pieces blends as one.
std::vector<std::string> burn_fades(const std::string& in, long first, std::optional<long> end,
                                    const std::vector<FadeFrames>& fades, const Plan& plan, const std::string& out) {
  struct Part {
    long from;
    std::optional<long> to;
    const FadeFrames* fade;
  };
  std::vector<Part> parts;
  long cursor = first;
  for (const auto& f : fades) {
    const long from = std::max(f.first, first);
    const long to = end ? std::min(f.end, *end) : f.end;
    if (to <= from) continue;
    if (from > cursor) parts.push_back({cursor, from, nullptr});
    parts.push_back({from, to, &f});
    cursor = to;
  }
  if (parts.empty()) return {};
  if (!end || cursor < *end) parts.push_back({cursor, end, nullptr});
  const std::string size = std::to_string(plan.width) + "x" + std::to_string(plan.height);
  std::vector<std::string> graph;
  std::string split = in + "split=" + std::to_string(parts.size());
  std::string joined;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    const std::string n = std::to_string(k);
    split += "[fs" + n + "]";
    joined += "[fc" + n + "]";
    const Part& part = parts[k];
    std::string cut = "trim=start_frame=" + std::to_string(part.from - first);
    if (part.to) cut += ":end_frame=" + std::to_string(*part.to - first);
    cut += ",setpts=PTS-STARTPTS";
    if (!part.fade) {
      graph.push_back("[fs" + n + "]" + cut + "[fc" + n + "]");
      continue;
    }
    const FadeFrames& f = *part.fade;
    const long frames = *part.to - part.from;
    // Both clips run past the stretch, so no end of input cuts the blend
    // short; the stretch is cut back to its frames after it.
    graph.push_back("[fs" + n + "]" + cut + ",fps=" + kRate + ",tpad=stop_mode=clone:stop=2[ff" + n + "]");
    graph.push_back("color=c=black:s=" + size + ":r=" + kRate + ":d=" + fixed((frames + 3) / double(kFps), 6) +
                    ",format=" + plan.pix_fmt + ",fps=" + kRate + "[fb" + n + "]");
    const std::string pair = f.in ? "[fb" + n + "][ff" + n + "]" : "[ff" + n + "][fb" + n + "]";
    graph.push_back(pair + "xfade=transition=" + f.transition + ":duration=" + f.seconds +
                    ":offset=" + frame_offset(part.from - f.first) + ",trim=end_frame=" + std::to_string(frames) +
                    "[fc" + n + "]");
  }
  graph.insert(graph.begin(), split);
  graph.push_back(joined + "concat=n=" + std::to_string(parts.size()) + ":v=1:a=0,setpts=N/" +
                  std::to_string(kFps) + "/TB" + out);
  return graph;
}

// The sound of input 0 with the windows faded from and to silence: the
// sound cut at the windows over `total` seconds, each window's cut faded
// over its whole length on the curve a crossfade with silence plays
// (acrossfade against generated silence loses sound in this ffmpeg); ends
// in [aout].
std::string fade_sound(const std::vector<domain::timeline::EdgeWindow>& windows, double total) {
  const auto pieces = mr::_fade_pieces(windows, total);
  std::vector<std::string> graph;
  std::string joined;
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    const auto& p = pieces[k];
    const std::string n = std::to_string(k);
    joined += "[ac" + n + "]";
    std::string part = "[0:a]atrim=start=" + secs3(p.start) + ":end=" + secs3(p.end) + ",asetpts=PTS-STARTPTS";
    if (p.is_window) part += ",afade=t=" + p.direction + ":st=0:d=" + secs3(p.end - p.start);
    graph.push_back(part + "[ac" + n + "]");
  }
  graph.push_back(joined + "concat=n=" + std::to_string(pieces.size()) + ":v=0:a=1[aout]");
  return join(graph, ";");
}

// Input j's crossfade offset inside a piece that starts at frame `first`:
// the chain's own offset moved by the piece's start, kept between the
// piece's timestamps of the frames before and at the crossfade's start, so
// every blended frame has the one-graph join's progress.
std::string piece_offset(const FrameLayout& frames, std::size_t j, long first) {
  const long m = frames.start[j] - first;
  const auto counted = [](long k) { return static_cast<long long>(k) * 1000000LL / kFps; };
  const long long wanted = frames.offset_us[j] - frame_us(first);
  // Negative when the blend began on a frame before the piece.
  const long long us = std::clamp(wanted, counted(m - 1) + 1, counted(m));
  return fixed(static_cast<double>(us) / 1e6, 6);
}

// Whether input j's packets are its locked frames and a seek can skip to
// its window: a steady 30 fps file with nothing ahead of the window that
// shapes its frames.
bool plain_input(const JoinLayout& layout, const std::vector<Emitted>& emitted, std::size_t j) {
  return emitted[j].steady_rate && !layout.cut[j] && !(j == 0 && layout.lead_gap > 0);
}

// Input j prepared as the chain prepares it: fitted into the frame and
// locked to 30 fps when it is a segment as rendered (the format too, so the
// crossfades blend in the intermediate's chroma), trimmed, led in by the
// lead gap, locked again. Its span is not cut here: the join lays every
// input on the frames its seconds give it, holding its last frame or
// cutting its end there.
std::vector<std::string> input_steps(const JoinLayout& layout, const std::vector<Emitted>& emitted, std::size_t j,
                                     const Plan& plan) {
  std::vector<std::string> steps;
  if (emitted[j].raw) {
    steps.push_back(fit_and_lock(plan.width, plan.height, plan.pix_fmt));
  }
  if (layout.cut[j]) steps.push_back("trim=" + *layout.cut[j] + ",setpts=PTS-STARTPTS");
  if (j == 0 && layout.lead_gap > 0) {
    steps.push_back("tpad=start_duration=" + secs3(layout.lead_gap) + ":start_mode=add:color=black");
  }
  steps.push_back(kFpsLock);
  return steps;
}

// The graph label of input j's stream `kind` inside `piece`, numbered from
// the piece's first input: a piece's command, and so its kept file's key,
// holds nothing of where the piece lies on the timeline, so a scene
// inserted, removed or moved elsewhere leaves it as it was.
std::string piece_label(char kind, std::size_t j, const JoinPiece& piece) {
  return "[" + std::string(1, kind) + std::to_string(j - piece.from) + "]";
}

// One ffmpeg run that encodes `piece` of the chain: each input it needs is
// read only over its window (sought to it when nothing before the window
// shapes the frames), prepared as the chain prepares it, and joined by the
// chain's own steps.
Argv piece_command(const JoinPiece& piece, const std::vector<Emitted>& emitted, const JoinLayout& layout,
                   const FrameLayout& frames, const std::vector<FadeFrames>& fades, const fs::path& out,
                   const fs::path* preview, const Plan& plan) {
  Argv argv = ffmpeg_head();
  std::vector<std::string> parts;
  const std::size_t n = layout.d.size();
  for (std::size_t j = piece.from; j <= piece.to; ++j) {
    const long w0 = std::max(0L, piece.first_frame - frames.start[j]);
    // The last input reads one frame past the piece: a crossfade whose
    // second input ends with its first drops the last blended frame.
    const long w1 = std::min(frames.frames[j], piece.end_frame - frames.start[j]) + (j == piece.to ? 1 : 0);
    // Two frames short of the source's end, so the seek never lands past it.
    const long own = layout.frames[j] > 0 ? std::min(layout.frames[j], frames.source[j]) : frames.source[j];
    const long seek = plain_input(layout, emitted, j) ? std::clamp(w0, 0L, std::max(0L, own - 2)) : 0;
    if (seek > 0) append(argv, {"-ss", frame_time(seek)});
    append(argv, {"-i", emitted[j].path.string()});
    std::vector<std::string> steps = input_steps(layout, emitted, j, plan);
    if (j + 1 < n && layout.steps[j].gap > 0) {
      steps.push_back("tpad=stop_duration=" + secs3(layout.steps[j].gap) + ":stop_mode=add:color=black");
      steps.push_back(kFpsLock);
    }
    // A source a frame short of its probed length still fills its window.
    steps.push_back("tpad=stop_mode=clone:stop=-1");
    steps.push_back("trim=start_frame=" + std::to_string(w0 - seek) + ":end_frame=" + std::to_string(w1 - seek));
    // Counted timestamps: a rate lock here would drop the window's last
    // frame, its end being unknown to it.
    steps.push_back("setpts=N/" + std::to_string(kFps) + "/TB");
    parts.push_back("[" + std::to_string(j - piece.from) + ":v]" + join(steps, ",") + piece_label('e', j, piece));
  }
  std::string running = piece_label('e', piece.from, piece);
  for (std::size_t j = piece.from + 1; j <= piece.to; ++j) {
    const JoinStep& step = layout.steps[j - 1];
    const std::string out_label = piece_label('r', j, piece);
    const std::string next = piece_label('e', j, piece);
    if (step.cut) {
      parts.push_back(running + next + "concat=n=2:v=1:a=0," + kFpsLock + out_label);
    } else {
      parts.push_back(running + next + "xfade=transition=" + step.name + ":duration=" + secs3(step.x) +
                      ":offset=" + piece_offset(frames, j, piece.first_frame) + out_label);
    }
    running = out_label;
  }
  const std::string cut = "trim=end_frame=" + std::to_string(piece.end_frame - piece.first_frame);
  const auto burned = burn_fades("[pt]", piece.first_frame, piece.end_frame, fades, plan, "[v]");
  parts.push_back(running + cut + (burned.empty() ? "[v]" : "[pt]"));
  parts.insert(parts.end(), burned.begin(), burned.end());
  Argv outputs;
  if (auto feed = picture_outputs(outputs, "[v]", plan.pix_fmt, {}, out, preview); !feed.empty()) {
    parts.push_back(feed);
  }
  append(argv, {"-filter_complex", join(parts, ";")});
  append(argv, outputs);
  return argv;
}

// Fills in how many frames each input gives the chain. A steady 30 fps file
// gives one per packet, read without decoding; any other input is run
// through its own steps and counted, since a rate lock, or a trim or pad on
// millisecond timestamps, can gain or lose a frame.
void count_locked_frames(JoinLayout& layout, const std::vector<Emitted>& emitted, const Plan& plan) {
  const std::size_t n = emitted.size();
  std::vector<fs::path> plain;
  std::vector<std::size_t> shaped;
  std::vector<Argv> commands;
  for (std::size_t j = 0; j < n; ++j) {
    if (plain_input(layout, emitted, j)) {
      plain.push_back(emitted[j].path);
      continue;
    }
    std::vector<std::string> steps = input_steps(layout, emitted, j, plan);
    // The frame size does not change the count: skip the fit's scaling.
    if (emitted[j].raw) steps.front() = kSourceLock;
    Argv argv = ffmpeg_head();
    append(argv, {"-i", emitted[j].path.string(), "-filter_complex", "[0:v]" + join(steps, ","), "-an",
                  "-fps_mode", "passthrough", "-f", "framecrc", "-"});
    shaped.push_back(j);
    commands.push_back(std::move(argv));
  }
  mr::probe_ahead(mr::VIDEO_PACKETS_PROBE(), plain);
  for (std::size_t j = 0; j < n; ++j) {
    if (plain_input(layout, emitted, j)) layout.frames[j] = mr::_video_packets(emitted[j].path);
  }
  mr::run_side_by_side(
      commands, mr::side_by_side_encodes(), [](std::size_t) {},
      [&](std::size_t k, base::ProcessResult& result) {
        mr::check_cmd(result, "ffmpeg");
        long count = 0;
        for (std::size_t at = 0; at < result.output.size();) {
          const std::size_t end = std::min(result.output.find('\n', at), result.output.size());
          if (end > at && result.output[at] != '#') ++count;
          at = end + 1;
        }
        layout.frames[shaped[k]] = count;
      });
}

// Every emitted file's audio as the join takes it, the files added to `argv`
// as inputs from `first_input` on: a segment as rendered is resampled to the
// assembly's rate in stereo, and one without audio is given silence of its
// own length; a merged card already has both.
struct JoinAudio {
  std::vector<std::string> prelude;
  std::vector<std::string> labels;
};
JoinAudio join_audio(Argv& argv, const std::vector<Emitted>& emitted, std::size_t first_input, const Plan& plan) {
  const AssemblyOptions& o = *plan.options;
  JoinAudio out;
  for (const auto& e : emitted) append(argv, {"-i", e.path.string()});
  std::size_t next = first_input + emitted.size();
  for (std::size_t j = 0; j < emitted.size(); ++j) {
    const Emitted& e = emitted[j];
    const std::string label = "[pa" + std::to_string(j) + "]";
    std::string source = "[" + std::to_string(first_input + j) + ":a]";
    if (!e.raw) {
      out.labels.push_back(source);
      continue;
    }
    if (!e.has_audio) {
      append(argv, {"-f", "lavfi", "-i", silence_source(e.path, o.audio_sample_rate, e.span)});
      source = "[" + std::to_string(next++) + ":a]";
    }
    out.prelude.push_back(source + sound_at_its_time(o.audio_sample_rate) + label);
    out.labels.push_back(label);
  }
  return out;
}

// The whole graph of the join's sound over `audio`, laid on `frames`; ends in [aout].
std::string join_sound_graph(const JoinAudio& audio, const JoinLayout& layout, const FrameLayout& frames,
                             const Plan& plan) {
  return join(audio.prelude, ";") + (audio.prelude.empty() ? "" : ";") +
         join_sound_text(layout, frames, audio.labels, plan.options->audio_sample_rate);
}

// What one piece's encodes of `frames` frames hold at their peak: the
// master's frames and, when the preview is encoded beside it, the preview's.
std::size_t piece_memory_bytes(const Plan& plan, long frames) {
  const std::size_t master = mr::encode_memory_bytes(plan.width, plan.height, plan.pix_fmt, frames);
  return master +
         (plan.options->preview_video ? mr::encode_memory_bytes(plan.width, plan.height, "yuv420p", frames) : 0);
}

// Puts the longest encodes first: in plan order the long closing piece
// started last and ran alone at the end. Each piece is published under its
// own name and the concat list keeps the timeline's order, so the order of
// the encodes never reaches the output.
template <typename Pending>
void longest_first(std::vector<Pending>& pending, std::vector<Argv>& commands) {
  std::vector<std::size_t> order(pending.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return pending[a].frames > pending[b].frames; });
  std::vector<Pending> sorted_pending;
  std::vector<Argv> sorted_commands;
  for (const std::size_t k : order) {
    sorted_pending.push_back(std::move(pending[k]));
    sorted_commands.push_back(std::move(commands[k]));
  }
  pending = std::move(sorted_pending);
  commands = std::move(sorted_commands);
}

// Joins with the crossfade chain without holding every input at once: the
// video is encoded in pieces (one input alone, or one run of overlapping
// crossfades), side by side, and concatenated by a stream copy; the audio
// runs the chain's own audio steps, which hold no frames of picture.
// Returns the joined video's length in seconds.
// The join's pieces as the crossfade chain lays out `emitted`.
struct PiecePlan {
  JoinLayout layout;
  FrameLayout frames;
  std::vector<JoinPiece> pieces;
  std::vector<FadeFrames> fades;
};

PiecePlan plan_pieces(std::vector<Emitted>& emitted, const Plan& plan) {
  const AssemblyOptions& o = *plan.options;
  std::vector<XfadeInput> inputs;
  for (auto& e : emitted) {
    if (!e.duration) e.duration = mr::_duration(e.path);
  }
  for (const auto& e : emitted) inputs.push_back({*e.duration, e.type, 0, e.entry_type});
  const JoinLists lists = join_lists(emitted, o);
  PiecePlan out;
  out.layout = layout_join(inputs, o.transition_duration, lists.overrides, lists.gaps, lists.trims, o.lead_gap);
  count_locked_frames(out.layout, emitted, plan);
  // An input whose container states a fraction of a frame more than the
  // frames its picture plays is laid by its frames: a 29.97 fps card of
  // 1.5 s states 1.502 s for the 45 frames the rate lock makes of it, and
  // the crossfade after it started a frame past the timeline's. An input
  // given its timeline length keeps it.
  for (std::size_t i = 0; i < emitted.size(); ++i) {
    if (emitted[i].span > 0) continue;
    const double played = static_cast<double>(out.layout.frames[i]) / kFps;
    const double over = out.layout.d[i] - played;
    if (out.layout.frames[i] > 0 && over > 0 && over < 0.5 / kFps) out.layout.d[i] = played;
  }
  lay_steps(out.layout, inputs, o.transition_duration, lists.overrides, lists.gaps);
  out.frames = frame_layout(out.layout);
  out.pieces = pieces_of(out.frames);
  out.fades = fade_frames(o.edge_fades, static_cast<double>(out.frames.total) / kFps);
  return out;
}

// One piece the store lacks: its kept files, the temporaries its encode
// writes and its command.
struct Pending {
  Kept piece;
  std::optional<Kept> preview;
  fs::path temporary;
  std::optional<fs::path> temporary_preview;
  long frames = 0;
  Argv command;
};

// The kept files of `piece`, and its pending encode when the store lacks
// them (the files are added to `files` and `previews` either way).
std::optional<Pending> piece_to_encode(const JoinPiece& piece, const std::vector<Emitted>& emitted,
                                       const PiecePlan& pp, const Plan& plan, std::vector<fs::path>& files,
                                       std::vector<fs::path>& previews) {
  std::vector<const Emitted*> inputs;
  for (const auto& e : emitted) inputs.push_back(&e);
  const Kept kept = kept_file(
      plan, piece_command(piece, emitted, pp.layout, pp.frames, pp.fades, "piece.mp4", nullptr, plan), inputs, ".mp4");
  std::optional<Kept> preview;
  if (plan.options->preview_video) preview = preview_of(plan, kept);
  files.push_back(kept.file);
  if (preview) previews.push_back(preview->file);
  if (kept.reusable() && (!preview || preview->reusable())) return std::nullopt;
  Pending p{kept, preview, mr::temporary_sibling(kept.file), std::nullopt, piece.end_frame - piece.first_frame, {}};
  if (preview) p.temporary_preview = mr::temporary_sibling(preview->file);
  p.command = piece_command(piece, emitted, pp.layout, pp.frames, pp.fades, p.temporary,
                            p.temporary_preview ? &*p.temporary_preview : nullptr, plan);
  return p;
}

// Publishes a piece whose encode ended well; the preview first, since a
// claimed piece stands for both.
void publish_piece(const Pending& p) {
  if (p.preview) mr::publish_claimed(*p.temporary_preview, p.preview->file, p.preview->claim, p.preview->key);
  mr::publish_claimed(p.temporary, p.piece.file, p.piece.claim, p.piece.key);
}

void remove_temporaries(const Pending& p) {
  mr::remove_quietly(p.temporary);
  if (p.temporary_preview) mr::remove_quietly(*p.temporary_preview);
}

// What the mix takes besides the joined sound: the tracks whose source is
// there (the bed's is left out when there are tracks) or the bed, and
// whether fades are burned into it.
struct MixInputs {
  std::vector<AudioTrack> tracks;
  bool music = false;
  bool fades = false;

  bool mixes() const { return !tracks.empty() || music; }
};

MixInputs mix_inputs(const AssemblyOptions& o, const std::function<void(const std::string&)>& log) {
  MixInputs in;
  for (const auto& t : o.audio_tracks) {
    std::error_code ec;
    const std::string source = t.source.value_or("");
    if (source.empty() || !fs::is_regular_file(source, ec)) {
      log("  assemble: dropping audio track " + t.id + " — source not found: '" + source + "'");
      continue;
    }
    in.tracks.push_back(t);
  }
  std::error_code ec;
  in.music = o.music && !o.music->empty() && fs::is_regular_file(*o.music, ec);
  in.fades = !o.edge_fades.empty();
  return in;
}

// The mix's graph over a joined sound of `duration` seconds.
std::string mix_graph(const MixInputs& in, double duration, const AssemblyOptions& o) {
  return in.tracks.empty() ? _music_filter(duration, o.music_volume_db) : _audio_tracks_filter(in.tracks, duration);
}

// The fades' graph over a sound whose file lasts `length` seconds, on a
// timeline of `total`.
std::string fades_graph(const AssemblyOptions& o, double total, double length) {
  // The sound is cut over the file's own length, which its last frames of
  // decoded sound can make longer than the picture.
  return fade_sound(o.edge_fades, std::max(total, length));
}

// How a mix runs: over the joined file with its picture copied through, or
// over its sound alone. `length` is a file's length as the mix counts it,
// the picture's end included; `mixed` is where the mix goes when fades
// follow it; `log` takes the mix's lines.
struct MixRoad {
  bool picture = true;
  std::function<double(const fs::path&)> length;
  fs::path mixed;
  std::function<void(const std::string&)> log;
};

// The graphs a mix ran: "" for a step it left out.
struct MixGraphs {
  std::string mix;
  std::string fades;

  bool operator==(const MixGraphs&) const = default;
};

// Runs `argv` (its inputs given) with `graph`, ending in [aout], encoded
// into `output`, and `picture`'s options. The sound is cut or padded to the
// picture's `total` seconds (counted at the output's rate, which a mix with
// tracks of another rate need not have): a track mix lasts as long as its
// longest track, whose end is written in hundredths of a second.
void run_sound_graph(Argv& argv, const std::string& graph, const Argv& picture, const fs::path& output,
                     double total, const AssemblyOptions& o) {
  const long long samples = frame_sample(std::lround(total * kFps), o.audio_sample_rate);
  append(argv, {"-filter_complex", graph + ";[aout]aresample=" + std::to_string(o.audio_sample_rate) + "," +
                                       sound_laid(samples, samples) + "[alaid]"});
  append(argv, picture);
  append(argv, {"-map", "[alaid]"});
  append(argv, audio_encode(o.audio_codec, o.audio_sample_rate));
  argv.push_back(output.string());
  mr::run_cmd(argv, "ffmpeg");
}

// The audio of `joined` under the tracks or the bed, with the fade windows
// over the whole mix, into `target`; the video, if any, is copied.
MixGraphs mix_audio(const fs::path& joined, const fs::path& target, double total, const Plan& plan,
                    const MixRoad& road) {
  const AssemblyOptions& o = *plan.options;
  const MixInputs in = mix_inputs(o, road.log);
  const Argv picture = road.picture ? Argv{"-map", "0:v", "-c:v", "copy"} : Argv{};
  // With fades, the mix goes to a file of its own first and the fades are
  // burned into its sound by a second run that copies the picture.
  const fs::path mixed = in.fades ? road.mixed : target;
  MixGraphs graphs;
  if (!in.mixes()) {
    if (!in.fades) {
      Argv argv = ffmpeg_head();
      append(argv, {"-i", joined.string(), "-c", "copy", target.string()});
      mr::run_cmd(argv, "ffmpeg");
      return graphs;
    }
  } else {
    const auto start = std::chrono::steady_clock::now();
    Argv argv = ffmpeg_head();
    append(argv, {"-i", joined.string()});
    if (!in.tracks.empty()) {
      road.log("  assemble: mixing audio tracks…");
      for (const auto& t : in.tracks) {
        if (t.trim_in == 0 && t.trim_out == 0) append(argv, {"-stream_loop", "-1"});
        append(argv, {"-i", *t.source});
      }
    } else {
      road.log("  assemble: mixing music bed…");
      append(argv, {"-stream_loop", "-1", "-i", o.music->string()});
    }
    graphs.mix = mix_graph(in, road.length(joined), o);
    run_sound_graph(argv, graphs.mix, picture, mixed, total, o);
    road.log("  assemble: mix done (" + std::to_string(elapsed_seconds(start)) + "s)");
    if (!in.fades) return graphs;
  }
  const fs::path& source = in.mixes() ? mixed : joined;
  Argv argv = ffmpeg_head();
  append(argv, {"-i", source.string()});
  graphs.fades = fades_graph(o, total, road.length(source));
  run_sound_graph(argv, graphs.fades, picture, target, total, o);
  return graphs;
}

// The end of `file`'s picture as its container keeps it (the muxer's
// DURATION tag of the first video stream); nullopt when it is not kept.
std::optional<double> picture_end(const fs::path& file) {
  const auto result = mr::default_capture_runner()({"ffprobe", "-v", "error", "-select_streams", "v:0",
                                                     "-show_entries", "stream_tags=DURATION", "-of",
                                                     "default=noprint_wrappers=1:nokey=1", file.string()});
  int hours = 0, minutes = 0;
  double seconds = 0.0;
  if (result.exit_code != 0 ||
      std::sscanf(base::trim(result.output).c_str(), "%d:%d:%lf", &hours, &minutes, &seconds) != 3)
    return std::nullopt;
  return hours * 3600.0 + minutes * 60.0 + seconds;
}

// Where the joined picture of `total` seconds of frames likely ends in its
// container: its last frame starts on the millisecond nearest its time and
// lasts 33 ms, which ends it on the millisecond at or before `total`. Only a
// guess, checked once the picture is joined.
double likely_picture_end(double total) { return std::floor(total * 1000.0 + 1e-6) / 1000.0; }

// The sound's chain run beside the picture's pieces, on a thread of its
// own: the join's sound, the mix and the fades made
// from the segments' sound alone, then handed to `on_sound`. A mix counts
// the joined file's length, the picture's end included, which only the
// joined picture shows: the chain takes the picture's frames for it and is
// checked against the joined picture (join_into); a chain that counted
// otherwise leaves the mix to run over the joined file, as without it.
class SoundAhead {
 public:
  SoundAhead(std::vector<Emitted> emitted, JoinLayout layout, FrameLayout frames, double total, const Plan& plan,
             const fs::path& scratch)
      : emitted_(std::move(emitted)),
        layout_(std::move(layout)),
        frames_(std::move(frames)),
        total_(total),
        plan_(plan),
        joined_(scratch / "sound.joined.mkv"),
        mixed_(scratch / "sound.mixed.mkv"),
        sound_(scratch / "sound.mkv"),
        ready_(made_.get_future()),
        thread_([this] { run(); }) {}
  ~SoundAhead() { thread_.join(); }
  SoundAhead(const SoundAhead&) = delete;
  SoundAhead& operator=(const SoundAhead&) = delete;

  // Joins the picture of the pieces listed in `list` and the chain's sound
  // into `joined`, both copied: the finished sound when the chain mixed as
  // over that picture (finished() then holds), else the join's sound for
  // the mix to follow. False, with nothing written, when the chain failed.
  bool join_into(const fs::path& list, const fs::path& joined) {
    if (!ready_.get()) return false;
    copy_together(list, sound_, joined);
    const auto end = picture_end(joined);
    finished_ = end && graphs_ == expected(*end);
    if (!finished_) copy_together(list, joined_, joined);
    return true;
  }

  // Whether the file join_into wrote is the assembly as the mix would make it.
  bool finished() const { return finished_; }

  // The lines the mix would have printed, in its order.
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  void run() {
    const AssemblyOptions& o = *plan_.options;
    bool made = false;
    try {
      // No encode place: the chain's passes hold one core and a few seconds
      // of sound, which the render's bound leaves beside the encodes. A
      // place of its own made a picture piece whose estimate fills the
      // budget wait for the whole chain, mastering and the preview's sound
      // included, with the cores idle.
      try {
        Argv argv = ffmpeg_head();
        const std::string graph = join_sound_graph(join_audio(argv, emitted_, 0, plan_), layout_, frames_, plan_);
        append(argv, {"-filter_complex", graph, "-map", "[aout]", "-c:a", o.audio_codec, "-ar",
                      std::to_string(o.audio_sample_rate), joined_.string()});
        mr::run_cmd(argv, "ffmpeg");
        const double frames_end = likely_picture_end(total_);
        const MixRoad road{false, [&](const fs::path& f) { return std::max(frames_end, mr::_duration(f)); },
                           mixed_, [&](const std::string& line) { lines_.push_back(line); }};
        graphs_ = mix_audio(joined_, sound_, total_, plan_, road);
        made = true;
      } catch (...) {
      }
      made_.set_value(made);
      if (made) o.on_sound(sound_);
    } catch (...) {
      // The chain is best effort: without it the mix runs after the join.
      if (!made) made_.set_value(false);
    }
  }

  // The graphs the mix runs over a joined file whose picture ends at `end`.
  MixGraphs expected(double end) const {
    const AssemblyOptions& o = *plan_.options;
    const auto length = [&](const fs::path& f) { return std::max(end, mr::_duration(f)); };
    const MixInputs in = mix_inputs(o, [](const std::string&) {});
    MixGraphs graphs;
    if (in.mixes()) graphs.mix = mix_graph(in, length(joined_), o);
    if (in.fades) graphs.fades = fades_graph(o, total_, length(in.mixes() ? mixed_ : joined_));
    return graphs;
  }

  static void copy_together(const fs::path& list, const fs::path& sound, const fs::path& joined) {
    Argv argv = ffmpeg_head();
    append(argv, {"-f", "concat", "-safe", "0", "-i", list.string(), "-i", sound.string(), "-map", "0:v", "-map",
                  "1:a", "-c", "copy", "-movflags", "+faststart", joined.string()});
    mr::run_cmd(argv, "ffmpeg");
  }

  const std::vector<Emitted> emitted_;
  const JoinLayout layout_;
  const FrameLayout frames_;
  const double total_;
  const Plan& plan_;
  const fs::path joined_, mixed_, sound_;
  MixGraphs graphs_;
  std::vector<std::string> lines_;
  bool finished_ = false;
  std::promise<bool> made_;
  std::shared_future<bool> ready_;
  std::thread thread_;
};

double join_in_pieces(std::vector<Emitted>& emitted, const fs::path& joined, const fs::path& scratch,
                      const Plan& plan, std::unique_ptr<SoundAhead>& ahead) {
  const AssemblyOptions& o = *plan.options;
  const PiecePlan pp = plan_pieces(emitted, plan);
  const JoinLayout& layout = pp.layout;
  const FrameLayout& frames = pp.frames;
  const double total = static_cast<double>(frames.total) / kFps;
  // The sound needs none of the picture's frames: it is made while they encode.
  if (o.on_sound && o.audio_codec == "flac")
    ahead = std::make_unique<SoundAhead>(emitted, layout, frames, total, plan, scratch);
  // Only the pieces the store lacks are encoded; a piece the join holds
  // twice is encoded once.
  std::vector<Pending> pending;
  std::set<std::string> queued;
  std::vector<Argv> commands;
  std::vector<fs::path> files, previews;
  for (const JoinPiece& piece : pp.pieces) {
    auto p = piece_to_encode(piece, emitted, pp, plan, files, previews);
    if (!p || !queued.insert(p->piece.key).second) continue;
    commands.push_back(p->command);
    pending.push_back(std::move(*p));
  }
  longest_first(pending, commands);
  // Each piece's place by its own length: short pieces run side by side
  // where long ones would not fit.
  std::vector<std::size_t> bytes;
  for (const auto& p : pending) bytes.push_back(piece_memory_bytes(plan, p.frames));
  try {
    mr::run_side_by_side(
        commands, mr::side_by_side_encodes(), [](std::size_t) {},
        [&](std::size_t k, base::ProcessResult& result) {
          mr::check_cmd(result, "ffmpeg");
          publish_piece(pending[k]);
        },
        std::move(bytes));
  } catch (...) {
    for (const auto& p : pending) remove_temporaries(p);
    throw;
  }
  // Each piece laid by its frames, the preview's as the master's.
  std::vector<mr::PicturePiece> picture, preview_picture;
  for (std::size_t k = 0; k < pp.pieces.size(); ++k) {
    const long frames = pp.pieces[k].end_frame - pp.pieces[k].first_frame;
    picture.push_back({files[k], files[k].stem().string(), frames});
    if (o.preview_video) preview_picture.push_back({previews[k], files[k].stem().string(), frames});
  }
  if (o.preview_video) {
    // The preview's pieces join as the master's do: by a stream copy.
    const fs::path preview_list = scratch / "previews.txt";
    base::atomic_write(preview_list, mr::pieces_list_text(preview_picture));
    Argv argv = ffmpeg_head();
    append(argv, {"-f", "concat", "-safe", "0", "-i", preview_list.string(), "-c", "copy", "-movflags", "+faststart",
                  o.preview_video->string()});
    mr::run_cmd(argv, "ffmpeg");
  }

  if (o.on_picture_pieces) o.on_picture_pieces(picture);
  const fs::path list = scratch / "pieces.txt";
  base::atomic_write(list, mr::pieces_list_text(picture));
  if (ahead && ahead->join_into(list, joined)) return total;
  Argv argv = ffmpeg_head();
  append(argv, {"-f", "concat", "-safe", "0", "-i", list.string()});
  const std::string graph = join_sound_graph(join_audio(argv, emitted, 1, plan), layout, frames, plan);
  append(argv, {"-filter_complex", graph, "-map", "0:v", "-map", "[aout]", "-c:v", "copy", "-c:a", o.audio_codec,
                "-ar", std::to_string(o.audio_sample_rate), "-movflags", "+faststart", joined.string()});
  mr::run_cmd(argv, "ffmpeg");
  return total;
}

// Joins without transitions, in one encode: every input prepared as the
// chain prepares it (the lead gap's black before the first), played one
// after another, the sound laid on the frames as the chain lays it. Gaps and
// trims belong to the crossfade chain alone.
Argv plain_join_command(const std::vector<Emitted>& emitted, const JoinLayout& layout, const FrameLayout& frames,
                        const fs::path& joined, const Plan& plan) {
  const AssemblyOptions& o = *plan.options;
  Argv argv = ffmpeg_head();
  std::vector<std::string> parts{join_sound_graph(join_audio(argv, emitted, 0, plan), layout, frames, plan)};
  std::string pictures;
  for (std::size_t j = 0; j < emitted.size(); ++j) {
    const std::string label = "[pv" + std::to_string(j) + "]";
    // Each plays the frames its seconds lay: its last frame held or its end cut.
    std::vector<std::string> steps = input_steps(layout, emitted, j, plan);
    steps.push_back("tpad=stop_mode=clone:stop=-1,trim=end_frame=" + std::to_string(frames.frames[j]));
    parts.push_back("[" + std::to_string(j) + ":v]" + join(steps, ",") + label);
    pictures += label;
  }
  parts.push_back(pictures + "concat=n=" + std::to_string(emitted.size()) + ":v=1:a=0[vl]");
  const double total = static_cast<double>(frames.total) / kFps;
  const auto burned = burn_fades("[vl]", 0, std::nullopt, fade_frames(o.edge_fades, total), plan, "[vout]");
  if (burned.empty()) parts.push_back("[vl]null[vout]");
  parts.insert(parts.end(), burned.begin(), burned.end());
  Argv outputs;
  const fs::path* preview = o.preview_video ? &*o.preview_video : nullptr;
  const Argv sound{"-map", "[aout]", "-c:a", o.audio_codec, "-ar", std::to_string(o.audio_sample_rate)};
  if (auto feed = picture_outputs(outputs, "[vout]", plan.pix_fmt, sound, joined, preview); !feed.empty()) {
    parts.push_back(feed);
  }
  append(argv, {"-filter_complex", join(parts, ";")});
  append(argv, outputs);
  return argv;
}

// The plain join of `emitted` into `joined`, its inputs' frames counted
// first so its sound is laid on them. Returns the joined video's length in
// seconds.
double join_plainly(std::vector<Emitted>& emitted, const fs::path& joined, const Plan& plan) {
  const std::size_t n = emitted.size();
  JoinLayout layout;
  for (auto& e : emitted) {
    if (!e.duration) e.duration = mr::_duration(e.path);
    layout.d.push_back(*e.duration);
  }
  layout.frames.assign(n, 0);
  layout.cut.resize(n);
  layout.cut_at.resize(n);
  layout.lead_gap = std::max(0.0, plan.options->lead_gap);
  layout.d[0] += layout.lead_gap;
  layout.steps.assign(n - 1, JoinStep{.cut = true});
  count_locked_frames(layout, emitted, plan);
  const FrameLayout frames = frame_layout(layout);
  mr::run_cmd(plain_join_command(emitted, layout, frames, joined, plan), "ffmpeg");
  return static_cast<double>(frames.total) / kFps;
}

// Returns the joined video's length in seconds, the timeline of the fades.
double join_segments(std::vector<Emitted>& emitted, const fs::path& joined, const fs::path& scratch,
                     const Plan& plan, std::unique_ptr<SoundAhead>& ahead) {
  const AssemblyOptions& o = *plan.options;
  const auto start = std::chrono::steady_clock::now();
  plan.log("  assemble: concat " + std::to_string(emitted.size()) + " composited segment(s) with transitions…");
  double total = 0.0;
  if (emitted.size() > 1 && o.transition_duration > 0) {
    total = join_in_pieces(emitted, joined, scratch, plan, ahead);
  } else {
    total = join_plainly(emitted, joined, plan);
  }
  plan.log("  assemble: concat done (" + std::to_string(elapsed_seconds(start)) + "s)");
  return total;
}

// The settled values of a call with `options`, before its store is chosen.
// Throws AssemblyError for an unreadable resolution.
Plan make_plan(const AssemblyOptions& options) {
  const Parsed size = parse_resolution(options.resolution);
  Plan plan;
  plan.width = size.width;
  plan.height = size.height;
  plan.card = _pip_card(size.width, size.height, options.pip_size, options.pip_margin);
  plan.pix_fmt = _intermediate_pix_fmt(size.height);
  plan.ext = options.audio_codec == "flac" ? ".mkv" : ".mp4";
  plan.options = &options;
  return plan;
}

}  // namespace

std::size_t _joined_inputs(const std::vector<std::string>& segment_types, std::size_t segments) {
  const auto type = [&](std::size_t i) {
    const auto* t = entry(segment_types, i);
    return t != nullptr ? *t : std::string("talking_head");
  };
  // As fold_talking_heads merges them.
  std::size_t joined = segments;
  for (std::size_t i = 0; i + 1 < segments; ++i)
    if (type(i) == "talking_head" && type(i + 1) != "talking_head") --joined;
  return joined;
}

double _assembled_seconds(const fs::path& segment) { return segment_seconds(segment); }

void assemble(const std::vector<fs::path>& segments, const fs::path& output, const AssemblyOptions& options) {
  validate(segments, output, options);
  Plan plan = make_plan(options);
  if (output.has_parent_path()) fs::create_directories(output.parent_path());

  // Beside the output, so the work shares its file system and the final
  // rename stays one step.
  const fs::path parent = output.has_parent_path() ? output.parent_path() : fs::path(".");
  base::TempFolder scratch("." + output.stem().string() + ".assemble-", parent);
  plan.store = options.piece_store ? *options.piece_store : scratch.path();
  if (options.piece_store) fs::create_directories(plan.store);

  const std::vector<Emitted> settled = settle_segments(segments, plan);
  std::vector<Emitted> emitted = fold_talking_heads(settled, plan);
  const fs::path joined = scratch.path() / ("concat" + plan.ext);
  // Waited for (its `on_sound` too) before the scratch folder goes.
  std::unique_ptr<SoundAhead> ahead;
  const double total = join_segments(emitted, joined, scratch.path(), plan, ahead);

  const fs::path temporary = mr::temporary_sibling(output);
  try {
    if (ahead && ahead->finished()) {
      for (const auto& line : ahead->lines()) plan.log(line);
      fs::rename(joined, temporary);
    } else {
      const MixRoad road{true, [](const fs::path& f) { return mr::_duration(f); }, joined.parent_path() / ("mixed" + plan.ext),
                         [&](const std::string& line) { plan.log(line); }};
      mix_audio(joined, temporary, total, plan, road);
    }
    mr::promote_artifact(temporary, output);
  } catch (...) {
    mr::remove_quietly(temporary);
    throw;
  }
  if (options.piece_store) drop_unused(plan);
}

void encode_pieces_ahead(const std::vector<fs::path>& segments, const AssemblyOptions& options,
                         const std::function<bool()>& stop) {
  if (!options.piece_store || segments.size() < 3 || options.transition_duration <= 0) return;
  try {
    Plan plan = make_plan(options);
    plan.store = *options.piece_store;
    fs::create_directories(plan.store);
    // Planning decodes what it must count, as a one-frame encode would: it
    // too waits for an idle place.
    auto planning = mr::EncodeSlot::when_idle(piece_memory_bytes(plan, 1), stop);
    if (!planning) return;
    std::vector<Emitted> emitted = fold_talking_heads(settle_segments(segments, plan), plan);
    const PiecePlan pp = plan_pieces(emitted, plan);
    planning.reset();
    std::vector<fs::path> files, previews;
    for (const JoinPiece& piece : pp.pieces) {
      if (piece.to + 1 >= emitted.size()) continue;
      auto p = piece_to_encode(piece, emitted, pp, plan, files, previews);
      if (!p) continue;
      auto slot = mr::EncodeSlot::when_idle(piece_memory_bytes(plan, p->frames), stop);
      if (!slot) return;
      const auto result = mr::default_capture_runner()(p->command);
      slot.reset();
      if (result.exit_code != 0) {
        remove_temporaries(*p);
        return;
      }
      publish_piece(*p);
    }
  } catch (const std::exception&) {
  }
}

}  // namespace marketing
