#include "marketing/assembly.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/hashing.h"
#include "base/json_text.h"
#include "base/numbers.h"
#include "marketing/rendering/cache_keys.h"
#include "marketing/rendering/ffmpeg_tools.h"
#include "marketing/rendering/input_signatures.h"
#include "marketing/rendering/media_probe.h"
#include "marketing/rendering/publication.h"
#include "marketing/timeline/transitions.h"

namespace marketing {

namespace mr = marketing::rendering;
using Argv = std::vector<std::string>;

namespace {

constexpr int kCrf = 16;
constexpr int kFps = 30;
constexpr const char* kFpsLock = "fps=30,settb=AVTB";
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

std::string index3(std::size_t i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%03zu", i);
  return buf;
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

Argv video_encode(const std::string& pix_fmt) {
  return {"-c:v", "libx264", "-crf", std::to_string(kCrf), "-preset", "slow", "-pix_fmt", pix_fmt,
          "-movflags", "+faststart"};
}

Argv audio_encode(const std::string& codec, int sample_rate) {
  Argv out{"-c:a", codec, "-ar", std::to_string(sample_rate)};
  if (codec == "aac") out.insert(out.end(), {"-b:a", "192k"});
  return out;
}

void append(Argv& argv, const Argv& more) { argv.insert(argv.end(), more.begin(), more.end()); }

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
  std::optional<double> duration;  // known for normalised files
};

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

std::string _norm_cache_key(const fs::path& segment, int width, int height, const std::string& codec,
                            int sample_rate) {
  nlohmann::ordered_json identity;
  identity["sig"] = mr::_hash_file_full(segment);
  identity["w"] = width;
  identity["h"] = height;
  identity["crf"] = kCrf;
  identity["fps"] = kFps;
  return base::sha1_hex(base::dumps(identity)) + ":" + codec + ":" + std::to_string(sample_rate);
}

void _publish_normalized_cache(const fs::path& normalized, const fs::path& slot, const fs::path& sidecar,
                               const std::string& key) noexcept {
  try {
    // The old claim goes first: a slot replaced under a claim that fails to
    // be rewritten must read as a miss, never as the old key's hit.
    if (mr::is_complete_artifact(normalized)) mr::remove_quietly(sidecar);
    mr::publish_copy(normalized, slot, 32);
    mr::write_sidecar_key(sidecar, key);
  } catch (...) {
    // A slot that could not be kept only costs the next render an encode.
  }
}

void _register_normalized_artifact(const std::vector<fs::path>& normalized, std::size_t segment_count) {
  for (const auto& path : normalized) {
    if (!mr::is_complete_artifact(path)) throw AssemblyError("normalized artifact is incomplete: " + path.string());
  }
  if (normalized.size() < segment_count) {
    throw AssemblyError("normalized segment refs did not contain complete paths");
  }
}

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

std::string _pip_filtergraph(int width, int height, const PipCard& card, const std::vector<Span>& hide) {
  const std::string enable = _pip_enable_expr(hide);
  std::vector<std::string> parts{
      "[1:v]" + fit_filter(width, height) + "[bg]",
      "[0:v]scale=" + std::to_string(card.video_width) + ":" + std::to_string(card.video_height) + "[inset]",
      "color=c=black@0.55:s=" + std::to_string(card.width()) + "x" + std::to_string(card.height()) +
          ":r=30,format=yuva420p[panel]",
      "[panel][inset]overlay=6:6:shortest=1[card]",
      "[bg][card]overlay=x=" + std::to_string(card.x) + ":y=" + std::to_string(card.y) + ":shortest=1" +
          (enable.empty() ? "" : ":enable='" + enable + "'") + ",fps=30[v]",
  };
  return join(parts, ";");
}

void _merge_th_into_screen(const fs::path& talking_head, const fs::path& visual, const fs::path& output,
                           int width, int height, const PipCard& card, const std::vector<Span>& hide,
                           const std::string& pix_fmt, const std::string& codec, int sample_rate) {
  Argv argv = ffmpeg_head();
  append(argv, {"-i", talking_head.string(), "-stream_loop", "-1", "-i", visual.string(), "-filter_complex",
                _pip_filtergraph(width, height, card, hide), "-map", "[v]", "-map", "0:a"});
  append(argv, video_encode(pix_fmt));
  append(argv, {"-c:a", codec, "-ar", std::to_string(sample_rate), "-ac", "2", output.string()});
  mr::run_cmd(argv, "ffmpeg");
}

std::string _concat_list_text(const std::vector<fs::path>& files) {
  std::vector<std::string> lines;
  for (const auto& f : files) {
    // The demuxer reads a quoted name; a quote inside it is closed, escaped
    // and reopened so a folder name can never end the name early.
    std::string quoted;
    for (char c : f.string()) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    lines.push_back("file '" + quoted + "'");
  }
  return join(lines, "\n");
}

Argv _concat_copy_cmd(const fs::path& list_file, const fs::path& output, double lead_gap, const std::string& pix_fmt,
                      const std::string& codec, int sample_rate) {
  Argv argv = ffmpeg_head();
  append(argv, {"-f", "concat", "-safe", "0", "-i", list_file.string()});
  if (lead_gap > 0) {
    append(argv, {"-vf", "tpad=start_duration=" + secs3(lead_gap) + ":start_mode=add:color=black", "-af",
                  "adelay=" + std::to_string(millis_half_even(lead_gap)) + ":all=1"});
    append(argv, video_encode(pix_fmt));
    append(argv, {"-c:a", codec, "-ar", std::to_string(sample_rate)});
  } else {
    append(argv, {"-c", "copy"});
  }
  argv.push_back(output.string());
  return argv;
}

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
  std::vector<long> frames;  // each input's frames after trim, lead gap and rate lock (0: unknown)
  std::vector<std::optional<std::string>> cut;
  double lead_gap = 0.0;
  std::vector<JoinStep> steps;  // steps[i-1] joins input i
};

JoinLayout layout_join(const std::vector<XfadeInput>& inputs, double transition_duration,
                       const std::vector<std::optional<std::string>>& overrides, const std::vector<double>& gaps,
                       const std::vector<std::pair<double, double>>& trims, double lead_gap) {
  const std::size_t n = inputs.size();
  JoinLayout out;
  out.cut.resize(n);
  for (const auto& input : inputs) {
    out.d.push_back(input.duration);
    out.frames.push_back(input.frames);
  }
  for (std::size_t i = 0; i < n; ++i) {
    const auto* pair = entry(trims, i);
    if (pair == nullptr) continue;
    const double ti = std::max(0.0, pair->first);
    const double to = std::max(0.0, pair->second);
    if (ti <= 0 && to <= 0) continue;
    const double end = std::max(ti + kMinTrimmedSeconds, out.d[i] - to);
    out.cut[i] = "start=" + secs3(ti) + ":end=" + secs3(end);
    out.d[i] = end - ti;
  }
  if (lead_gap > 0 && n > 0) {
    out.lead_gap = lead_gap;
    out.d[0] += lead_gap;
  }
  double length = n > 0 ? out.d[0] : 0.0;
  for (std::size_t i = 1; i < n; ++i) {
    JoinStep step;
    if (const double* gap = entry(gaps, i - 1); gap != nullptr && *gap > 0) {
      step.gap = *gap;
      length += *gap;
    }
    const auto* override_text = entry(overrides, i - 1);
    const timeline::Transition t =
        timeline::transition_for(inputs[i - 1].type, inputs[i].type, transition_duration,
                                 override_text != nullptr ? *override_text : std::nullopt);
    step.name = t.name;
    if (t.seconds <= 0) {
      step.cut = true;
      length += out.d[i];
    } else {
      step.x = timeline::clamp_crossfade(t.seconds, length, out.d[i]);
      step.offset = std::max(0.0, length - step.x);
      length += out.d[i] - step.x;
    }
    out.steps.push_back(step);
  }
  return out;
}

// The chain's text over inputs `first_input` + 0..n-1, its video parts
// and/or its audio parts, ending in [vout] and [aout].
std::string join_graph_text(const JoinLayout& layout, bool with_video, bool with_audio, std::size_t first_input) {
  const std::size_t n = layout.d.size();
  std::vector<std::string> v(n), a(n);
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = "[" + std::to_string(first_input + i) + ":v]";
    a[i] = "[" + std::to_string(first_input + i) + ":a]";
  }
  std::vector<std::string> head, video, audio;
  for (std::size_t i = 0; i < n; ++i) {
    if (!layout.cut[i]) continue;
    const std::string k = std::to_string(i);
    if (with_video) head.push_back(v[i] + "trim=" + *layout.cut[i] + ",setpts=PTS-STARTPTS[vt" + k + "]");
    if (with_audio) head.push_back(a[i] + "atrim=" + *layout.cut[i] + ",asetpts=PTS-STARTPTS[at" + k + "]");
    v[i] = "[vt" + k + "]";
    a[i] = "[at" + k + "]";
  }
  if (layout.lead_gap > 0) {
    if (with_video) {
      head.push_back(v[0] + "tpad=start_duration=" + secs3(layout.lead_gap) + ":start_mode=add:color=black[vlead]");
    }
    if (with_audio) {
      head.push_back(a[0] + "adelay=" + std::to_string(millis_half_even(layout.lead_gap)) + ":all=1[alead]");
    }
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
  if (with_video) parts.insert(parts.end(), video.begin(), video.end());
  if (with_audio) parts.insert(parts.end(), audio.begin(), audio.end());
  return join(parts, ";");
}

}  // namespace

namespace {

// The chain in whole frames of the locked rate: where each input (with the
// black of a following gap) starts on the joined timeline and how many
// frames of it play, as the one-graph join lays them. A crossfade starts on
// the first frame at or after its offset, which the chain counts in probed
// seconds, so an offset may fall between frames and its blend runs until
// the running output ends. An input entered by a crossfade plays one frame
// less than its length: the crossfade ends its output at the blend's last
// frame, so the rate lock after it drops the last frame.
struct FrameLayout {
  std::vector<long> start;
  std::vector<long> frames;
  std::vector<long> source;         // frames before the gap
  std::vector<long long> offset_us;  // a crossfade's offset on the joined timeline
  std::vector<bool> drops_last;
  long total = 0;
};

long to_frames(double seconds) { return std::lround(seconds * kFps); }

// The locked timestamp of frame `m`, in microseconds, as "settb=AVTB" rounds it.
long long frame_us(long m) { return (static_cast<long long>(m) * 1000000LL * 2 + kFps) / (2 * kFps); }

// Frames input i gives after its trim, lead gap and rate lock: counted
// where known (a probed length may include longer audio).
long locked_frames(const JoinLayout& layout, std::size_t i) {
  return layout.frames[i] > 0 ? layout.frames[i] : to_frames(layout.d[i]);
}

FrameLayout frame_layout(const JoinLayout& layout) {
  const std::size_t n = layout.d.size();
  FrameLayout out;
  long end = 0;  // where the running output really ends
  for (std::size_t i = 0; i < n; ++i) {
    const bool crossfaded = i > 0 && !layout.steps[i - 1].cut;
    const long source = std::max(2L, locked_frames(layout, i));
    const long gap = i + 1 < n ? to_frames(layout.steps[i].gap) : 0;
    long start = end;
    long long offset_us = 0;
    if (crossfaded) {
      offset_us = std::llround(std::stod(secs3(layout.steps[i - 1].offset)) * 1e6);
      start = static_cast<long>(offset_us * kFps / 1000000);
      while (frame_us(start) < offset_us) ++start;
      start = std::clamp(start, 0L, std::max(0L, end - 1));
    }
    const long frames = source - (crossfaded ? 1 : 0) + gap;
    out.start.push_back(start);
    out.frames.push_back(frames);
    out.source.push_back(source);
    out.offset_us.push_back(offset_us);
    out.drops_last.push_back(crossfaded);
    end = start + frames;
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
  return join_graph_text(layout_join(inputs, transition_duration, overrides, gaps, trims, lead_gap), true, true, 0);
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
    if (t.start_at + ti > 0) {
      const std::string ms = std::to_string(static_cast<long long>(std::floor((t.start_at + ti) * 1000.0)));
      steps.push_back("adelay=" + ms + "|" + ms);
    }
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

  void log(const std::string& line) const {
    if (options->logger) options->logger(line);
  }
};

// Normalises every segment into `scratch` ("norm_000" ...), reusing and
// filling the slot in each segment's folder. The encodes are independent, so
// several run side by side; their lines still come in segment order, each
// before its encode starts.
std::vector<fs::path> normalize_segments(const std::vector<fs::path>& segments, const fs::path& scratch,
                                         const Plan& plan) {
  const AssemblyOptions& o = *plan.options;
  const auto start = std::chrono::steady_clock::now();
  const std::size_t n = segments.size();
  plan.log("  assemble: normalising " + std::to_string(n) + " segment(s)…");
  struct Encode {
    std::size_t index;
    fs::path slot;
    fs::path sidecar;
    std::string key;
  };
  std::vector<fs::path> normalized;
  std::vector<Encode> encodes;
  std::size_t cached = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const fs::path& segment = segments[i];
    const fs::path folder = segment.parent_path();
    const fs::path slot = folder / (".norm_cache" + plan.ext);
    const fs::path sidecar =
        folder / (".norm_cache_key_" + o.audio_codec + "_" + std::to_string(o.audio_sample_rate));
    const fs::path out = scratch / ("norm_" + index3(i) + plan.ext);
    const std::string key = _norm_cache_key(segment, plan.width, plan.height, o.audio_codec, o.audio_sample_rate);
    if (mr::artifact_is_reusable(slot, sidecar, key)) {
      mr::publish_copy(slot, out);
      ++cached;
    } else {
      encodes.push_back({i, slot, sidecar, key});
    }
    normalized.push_back(out);
  }

  std::vector<fs::path> to_encode;
  for (const auto& e : encodes) to_encode.push_back(segments[e.index]);
  mr::probe_ahead(mr::AUDIO_PRESENCE_PROBE(), to_encode);
  std::vector<bool> silent;
  std::vector<fs::path> silent_segments;
  for (const auto& segment : to_encode) {
    silent.push_back(!mr::_has_audio(segment));
    if (silent.back()) silent_segments.push_back(segment);
  }
  mr::probe_ahead(mr::DURATION_PROBE(), silent_segments);
  std::vector<Argv> commands;
  for (std::size_t k = 0; k < encodes.size(); ++k) {
    const fs::path& segment = to_encode[k];
    Argv argv = ffmpeg_head();
    append(argv, {"-i", segment.string()});
    if (silent[k]) {
      // The silence is cut at the segment's own length: left to -shortest
      // it overshoots by up to an audio frame, and the probed length of
      // every later crossfade offset would run past the picture.
      std::string silence = "anullsrc=channel_layout=stereo:sample_rate=" + std::to_string(o.audio_sample_rate);
      if (const auto length = mr::MediaProbeExecutor().duration(segment)) silence += ":d=" + fixed(*length, 6);
      append(argv, {"-f", "lavfi", "-i", silence});
    }
    append(argv, {"-vf", fit_filter(plan.width, plan.height)});
    if (silent[k]) append(argv, {"-map", "0:v", "-map", "1:a", "-shortest"});
    // Constant frames in every container (Matroska would keep a slower
    // source's timing), so a segment's packets are its frames at 30 fps.
    append(argv, {"-r", "30", "-fps_mode", "cfr"});
    append(argv, video_encode(plan.pix_fmt));
    append(argv, {"-c:a", o.audio_codec, "-ar", std::to_string(o.audio_sample_rate), "-ac", "2",
                  normalized[encodes[k].index].string()});
    commands.push_back(std::move(argv));
  }
  mr::run_side_by_side(
      commands, mr::side_by_side_encodes(),
      [&](std::size_t k) {
        const std::size_t i = encodes[k].index;
        plan.log("  assemble: normalise " + std::to_string(i + 1) + "/" + std::to_string(n) + " " +
                 segments[i].parent_path().filename().string() + "…");
      },
      [&](std::size_t k, base::ProcessResult& result) {
        mr::check_cmd(result, "ffmpeg");
        const Encode& e = encodes[k];
        _publish_normalized_cache(normalized[e.index], e.slot, e.sidecar, e.key);
      });
  _register_normalized_artifact(normalized, n);
  plan.log("  assemble: normalise done (" + std::to_string(elapsed_seconds(start)) + "s" +
           (cached > 0 ? ", " + std::to_string(cached) + " cached" : "") + ")");
  return normalized;
}

// Folds each talking head that precedes another type into that visual.
std::vector<Emitted> fold_talking_heads(const std::vector<fs::path>& normalized, const std::vector<double>& durations,
                                        const fs::path& scratch, const Plan& plan) {
  const AssemblyOptions& o = *plan.options;
  const std::size_t n = normalized.size();
  auto type_of = [&](std::size_t i) {
    const auto* t = entry(o.segment_types, i);
    return t != nullptr ? *t : std::string("talking_head");
  };
  std::vector<Emitted> emitted;
  std::optional<std::size_t> held;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string type = type_of(i);
    if (type == "talking_head") {
      const bool followed_by_other = i + 1 < n && type_of(i + 1) != "talking_head";
      if (followed_by_other) {
        held = i;
      } else {
        emitted.push_back({normalized[i], type, durations[i]});
      }
      continue;
    }
    if (!held) {
      emitted.push_back({normalized[i], type, durations[i]});
      continue;
    }
    plan.log("  assemble: pip composite " + std::to_string(i + 1) + "/" + std::to_string(n) + "…");
    std::vector<Span> hide;
    if (const auto* windows = entry(o.pip_hide, *held); windows != nullptr && windows->has_value()) hide = **windows;
    const fs::path merged = scratch / ("pip_" + index3(i) + plan.ext);
    _merge_th_into_screen(normalized[*held], normalized[i], merged, plan.width, plan.height, plan.card, hide,
                          plan.pix_fmt, o.audio_codec, o.audio_sample_rate);
    emitted.push_back({merged, type, std::nullopt});
    held.reset();
  }
  return emitted;
}

// Frame `frame`'s time, cut to the microsecond as "setpts=N/30/TB" cuts it:
// as a crossfade offset it starts on that very frame, as a seek it keeps
// that frame and drops the one before.
std::string frame_time(long frame) { return fixed(static_cast<double>(frame * 1000000L / kFps) / 1e6, 6); }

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

// One ffmpeg run that encodes `piece` of the chain: each input it needs is
// read only over its window (sought to it when nothing before the window
// shapes the frames), prepared as the chain prepares it, and joined by the
// chain's own steps.
Argv piece_command(const JoinPiece& piece, const std::vector<Emitted>& emitted, const JoinLayout& layout,
                   const FrameLayout& frames, const fs::path& out, const Plan& plan) {
  Argv argv = ffmpeg_head();
  std::vector<std::string> parts;
  const std::size_t n = layout.d.size();
  for (std::size_t j = piece.from; j <= piece.to; ++j) {
    const long w0 = std::max(0L, piece.first_frame - frames.start[j]);
    // The last input reads one frame past the piece: a crossfade whose
    // second input ends with its first drops the last blended frame.
    const long w1 = std::min(frames.frames[j], piece.end_frame - frames.start[j]) + (j == piece.to ? 1 : 0);
    const bool plain = !layout.cut[j] && !(j == 0 && layout.lead_gap > 0);
    // Two frames short of the source's end, so the seek never lands past it.
    const long seek = plain ? std::clamp(w0, 0L, std::max(0L, frames.source[j] - 2)) : 0;
    if (seek > 0) append(argv, {"-ss", frame_time(seek)});
    append(argv, {"-i", emitted[j].path.string()});
    std::vector<std::string> steps;
    if (layout.cut[j]) steps.push_back("trim=" + *layout.cut[j] + ",setpts=PTS-STARTPTS");
    if (j == 0 && layout.lead_gap > 0) {
      steps.push_back("tpad=start_duration=" + secs3(layout.lead_gap) + ":start_mode=add:color=black");
    }
    steps.push_back(kFpsLock);
    if (frames.drops_last[j]) steps.push_back("trim=end_frame=" + std::to_string(frames.source[j] - 1 - seek));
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
    parts.push_back("[" + std::to_string(j - piece.from) + ":v]" + join(steps, ",") + "[e" + std::to_string(j) + "]");
  }
  std::string running = "[e" + std::to_string(piece.from) + "]";
  for (std::size_t j = piece.from + 1; j <= piece.to; ++j) {
    const JoinStep& step = layout.steps[j - 1];
    const std::string out_label = "[r" + std::to_string(j) + "]";
    const std::string next = "[e" + std::to_string(j) + "]";
    if (step.cut) {
      parts.push_back(running + next + "concat=n=2:v=1:a=0," + kFpsLock + out_label);
    } else {
      parts.push_back(running + next + "xfade=transition=" + step.name + ":duration=" + secs3(step.x) +
                      ":offset=" + piece_offset(frames, j, piece.first_frame) + out_label);
    }
    running = out_label;
  }
  parts.push_back(running + "trim=end_frame=" + std::to_string(piece.end_frame - piece.first_frame) + "[v]");
  append(argv, {"-filter_complex", join(parts, ";"), "-map", "[v]"});
  append(argv, video_encode(plan.pix_fmt));
  argv.push_back(out.string());
  return argv;
}

// Fills in how many frames each input gives the chain. A segment made at
// 30 fps gives one per packet, read without decoding; a trimmed input or
// the one behind the lead gap is run through its own steps and counted,
// since a trim or pad on millisecond timestamps can gain or lose a frame.
void count_locked_frames(JoinLayout& layout, const std::vector<Emitted>& emitted) {
  const std::size_t n = emitted.size();
  std::vector<fs::path> plain;
  std::vector<std::size_t> shaped;
  std::vector<Argv> commands;
  for (std::size_t j = 0; j < n; ++j) {
    if (!layout.cut[j] && !(j == 0 && layout.lead_gap > 0)) {
      plain.push_back(emitted[j].path);
      continue;
    }
    std::vector<std::string> steps;
    if (layout.cut[j]) steps.push_back("trim=" + *layout.cut[j] + ",setpts=PTS-STARTPTS");
    if (j == 0 && layout.lead_gap > 0) {
      steps.push_back("tpad=start_duration=" + secs3(layout.lead_gap) + ":start_mode=add:color=black");
    }
    steps.push_back(kFpsLock);
    Argv argv = ffmpeg_head();
    append(argv, {"-i", emitted[j].path.string(), "-filter_complex", "[0:v]" + join(steps, ","), "-an",
                  "-fps_mode", "passthrough", "-f", "framecrc", "-"});
    shaped.push_back(j);
    commands.push_back(std::move(argv));
  }
  mr::probe_ahead(mr::VIDEO_PACKETS_PROBE(), plain);
  for (std::size_t j = 0; j < n; ++j) {
    if (!layout.cut[j] && !(j == 0 && layout.lead_gap > 0)) layout.frames[j] = mr::_video_packets(emitted[j].path);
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

// Joins with the crossfade chain without holding every input at once: the
// video is encoded in pieces (one input alone, or one run of overlapping
// crossfades), side by side, and concatenated by a stream copy; the audio
// runs the chain's own audio steps, which hold no frames of picture.
void join_in_pieces(std::vector<Emitted>& emitted, const fs::path& joined, const fs::path& scratch, const Plan& plan) {
  const AssemblyOptions& o = *plan.options;
  std::vector<XfadeInput> inputs;
  for (auto& e : emitted) {
    if (!e.duration) e.duration = mr::_duration(e.path);
  }
  for (const auto& e : emitted) inputs.push_back({*e.duration, e.type});
  JoinLayout layout = layout_join(inputs, o.transition_duration, o.transition_overrides, o.gaps, o.trims, o.lead_gap);
  count_locked_frames(layout, emitted);
  const FrameLayout frames = frame_layout(layout);
  const std::vector<JoinPiece> pieces = pieces_of(frames);
  std::vector<Argv> commands;
  std::vector<fs::path> files;
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    files.push_back(scratch / ("piece_" + index3(k) + ".mp4"));
    commands.push_back(piece_command(pieces[k], emitted, layout, frames, files.back(), plan));
  }
  mr::run_side_by_side(
      commands, mr::side_by_side_encodes(), [](std::size_t) {},
      [](std::size_t, base::ProcessResult& result) { mr::check_cmd(result, "ffmpeg"); });

  const fs::path list = scratch / "pieces.txt";
  base::atomic_write(list, _concat_list_text(files));
  Argv argv = ffmpeg_head();
  append(argv, {"-f", "concat", "-safe", "0", "-i", list.string()});
  for (const auto& e : emitted) append(argv, {"-i", e.path.string()});
  append(argv, {"-filter_complex", join_graph_text(layout, false, true, 1), "-map", "0:v", "-map", "[aout]", "-c:v",
                "copy", "-c:a", o.audio_codec, "-ar", std::to_string(o.audio_sample_rate), "-movflags", "+faststart",
                joined.string()});
  mr::run_cmd(argv, "ffmpeg");
}

void join_segments(std::vector<Emitted>& emitted, const fs::path& joined, const fs::path& scratch, const Plan& plan) {
  const AssemblyOptions& o = *plan.options;
  const auto start = std::chrono::steady_clock::now();
  plan.log("  assemble: concat " + std::to_string(emitted.size()) + " composited segment(s) with transitions…");
  if (emitted.size() > 1 && o.transition_duration > 0) {
    join_in_pieces(emitted, joined, scratch, plan);
  } else {
    std::vector<fs::path> files;
    for (const auto& e : emitted) files.push_back(e.path);
    const fs::path list = scratch / "concat.txt";
    base::atomic_write(list, _concat_list_text(files));
    mr::run_cmd(_concat_copy_cmd(list, joined, o.lead_gap, plan.pix_fmt, o.audio_codec, o.audio_sample_rate),
                "ffmpeg");
  }
  plan.log("  assemble: concat done (" + std::to_string(elapsed_seconds(start)) + "s)");
}

void mix_audio(const fs::path& joined, const fs::path& target, const Plan& plan) {
  const AssemblyOptions& o = *plan.options;
  std::vector<AudioTrack> tracks;
  for (const auto& t : o.audio_tracks) {
    std::error_code ec;
    const std::string source = t.source.value_or("");
    if (source.empty() || !fs::is_regular_file(source, ec)) {
      plan.log("  assemble: dropping audio track " + t.id + " — source not found: '" + source + "'");
      continue;
    }
    tracks.push_back(t);
  }
  std::error_code ec;
  const bool music = o.music && !o.music->empty() && fs::is_regular_file(*o.music, ec);
  if (tracks.empty() && !music) {
    Argv argv = ffmpeg_head();
    append(argv, {"-i", joined.string(), "-c", "copy", target.string()});
    mr::run_cmd(argv, "ffmpeg");
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  const double duration = mr::_duration(joined);
  Argv argv = ffmpeg_head();
  append(argv, {"-i", joined.string()});
  std::string graph;
  if (!tracks.empty()) {
    plan.log("  assemble: mixing audio tracks…");
    for (const auto& t : tracks) {
      if (t.trim_in == 0 && t.trim_out == 0) append(argv, {"-stream_loop", "-1"});
      append(argv, {"-i", *t.source});
    }
    graph = _audio_tracks_filter(tracks, duration);
  } else {
    plan.log("  assemble: mixing music bed…");
    append(argv, {"-stream_loop", "-1", "-i", o.music->string()});
    graph = _music_filter(duration, o.music_volume_db);
  }
  append(argv, {"-filter_complex", graph, "-map", "0:v", "-c:v", "copy", "-map", "[aout]"});
  append(argv, audio_encode(o.audio_codec, o.audio_sample_rate));
  argv.push_back(target.string());
  mr::run_cmd(argv, "ffmpeg");
  plan.log("  assemble: mix done (" + std::to_string(elapsed_seconds(start)) + "s)");
}

}  // namespace

void assemble(const std::vector<fs::path>& segments, const fs::path& output, const AssemblyOptions& options) {
  validate(segments, output, options);
  const Parsed size = parse_resolution(options.resolution);
  if (output.has_parent_path()) fs::create_directories(output.parent_path());

  Plan plan;
  plan.width = size.width;
  plan.height = size.height;
  plan.card = _pip_card(size.width, size.height, options.pip_size, options.pip_margin);
  plan.pix_fmt = _intermediate_pix_fmt(size.height);
  plan.ext = options.audio_codec == "flac" ? ".mkv" : ".mp4";
  plan.options = &options;

  // Beside the output, so the work shares its file system and the final
  // rename stays one step.
  const fs::path parent = output.has_parent_path() ? output.parent_path() : fs::path(".");
  base::TempFolder scratch("." + output.stem().string() + ".assemble-", parent);

  const std::vector<fs::path> normalized = normalize_segments(segments, scratch.path(), plan);
  mr::probe_ahead(mr::DURATION_PROBE(), normalized);
  std::vector<double> durations;
  for (const auto& path : normalized) durations.push_back(mr::_duration(path));
  std::vector<Emitted> emitted = fold_talking_heads(normalized, durations, scratch.path(), plan);
  const fs::path joined = scratch.path() / ("concat" + plan.ext);
  join_segments(emitted, joined, scratch.path(), plan);

  const fs::path temporary = mr::temporary_sibling(output);
  try {
    mix_audio(joined, temporary, plan);
    mr::promote_artifact(temporary, output);
  } catch (...) {
    mr::remove_quietly(temporary);
    throw;
  }
}

}  // namespace marketing
