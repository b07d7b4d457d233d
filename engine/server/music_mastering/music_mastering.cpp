/*
 * Masters audio to delivery loudness with ffmpeg, and separately reports on audio files.
 * _master_audio checks and resolves the settings, renders a first pass into a temporary sibling
 * and gives it to hold_delivery_numbers, which renders again from that pass with adjusted gain and
 * limit until the meter agrees or the attempts run out. Only then is the destination replaced.
 * Readings come from ffmpeg's ebur128 summary, taken from the writing run's own log for known
 * codecs and otherwise from a second decode. _analyze_audio is independent of this: it probes the
 * file, measures it with loudnorm and adds warnings, keeping whatever part succeeded.
 */
#include "server/music_mastering/music_mastering.h"

#include <cmath>
#include <optional>
#include <sstream>
#include <vector>
#include <system_error>
#include <nlohmann/json.hpp>

#include "base/media_tools.h"
#include "base/temp_names.h"
#include "base/files.h"
#include "base/json_text.h"
#include "base/process.h"
#include "base/text.h"
#include "base/time_text.h"

namespace server::music_mastering {
namespace {

// A real from a JSON value the way a settings object may carry it: a number,
// a boolean or a numeric text. nullopt for absent or null.
std::optional<double> real_member(const nlohmann::json& settings, const char* name) {
  if (!settings.is_object()) return std::nullopt;
  auto it = settings.find(name);
  if (it == settings.end() || it->is_null()) return std::nullopt;
  if (it->is_number()) return it->get<double>();
  // setting_number refuses booleans, and _master_audio runs it first, so this conversion matters
  // to direct callers of _resolve_mastering_settings.
  if (it->is_boolean()) return it->get<bool>() ? 1.0 : 0.0;
  if (it->is_string()) {
    if (auto value = base::parse_real(it->get<std::string>())) return value;
  }
  // Arrays, objects and texts that do not parse all end here; the dump shows the offending value
  // in the message.
  throw MasteringSettingsError(std::string("mastering setting ") + name +
                               " is not a number: " + it->dump());
}

}  // namespace

const std::map<std::string, LoudnessTarget, std::less<>>& DELIVERY_LOUDNESS_TARGETS() {
  static const std::map<std::string, LoudnessTarget, std::less<>> targets = {
      {"social", {-14.0, -1.0, 8.0}},
      {"standalone", {-16.0, -1.0, 9.0}},
      {"narration", {-23.0, -3.0, 11.0}},
      {"cinematic", {-20.0, -2.0, 12.0}},
  };
  return targets;
}

// Three layers, later ones winning: the defaults, the row of a named target, then single members.
// With target "narration" and a true_peak of -2, the peak is -2 while loudness and range come from
// the narration row.
ResolvedMasteringSettings _resolve_mastering_settings(const nlohmann::json& settings) {
  ResolvedMasteringSettings out;  // the defaults without a target
  if (settings.is_object()) {
    auto target = settings.find("target");
    if (target != settings.end() && target->is_string()) {
      const auto& table = DELIVERY_LOUDNESS_TARGETS();
      auto row = table.find(target->get<std::string>());
      // An unknown target name is no error; the defaults stay.
      if (row != table.end()) {
        out.loudness_i = row->second.loudness_i;
        out.true_peak = row->second.true_peak;
        out.lra = row->second.lra;
      }
    }
  }
  if (auto v = real_member(settings, "loudness_i")) out.loudness_i = *v;
  if (auto v = real_member(settings, "true_peak")) out.true_peak = *v;
  if (auto v = real_member(settings, "lra")) out.lra = *v;
  // Targets do not carry a width, so it comes from its own member or the default.
  if (auto v = real_member(settings, "stereo_width")) out.stereo_width = *v;
  return out;
}

// Splits the sound at 200 and 4000 Hz, compresses the three bands separately and sums them with
// normalize=0, so that amix does not scale them down. Width, loudness normalisation and a fixed
// limiter at 0.98, about -0.2 dB, follow. The graph starts and ends without a pad label: the
// caller must put the input pad in front and a label or further filters behind, as _master_audio
// does.
std::string _mastering_filter_graph(const ResolvedMasteringSettings& s) {
  // The limiter looks 5 ms ahead; left to itself it delays what it passes by
  // as much, and a mastered soundtrack played that far behind its picture.
  return "asplit=3[mb_low][mb_mid][mb_high];"
         "[mb_low]lowpass=f=200,acompressor=threshold=-24dB:ratio=3:attack=20:release=250[mb_low_c];"
         "[mb_mid]highpass=f=200,lowpass=f=4000,acompressor=threshold=-20dB:ratio=2.5:attack=15:"
         "release=200[mb_mid_c];"
         "[mb_high]highpass=f=4000,acompressor=threshold=-18dB:ratio=2:attack=5:release=150[mb_high_c];"
         "[mb_low_c][mb_mid_c][mb_high_c]amix=inputs=3:duration=longest:normalize=0,"
         "extrastereo=m=" + base::float_repr(s.stereo_width) + ":c=0,"
         "loudnorm=I=" + base::float_repr(s.loudness_i) + ":TP=" + base::float_repr(s.true_peak) +
         ":LRA=" + base::float_repr(s.lra) +
         ",alimiter=limit=0.98:level=false:latency=1,aformat=channel_layouts=stereo";
}

namespace {

namespace fs = std::filesystem;

// The last `limit` bytes of a tool's error output, trimmed.
std::string tail(const std::string& text, size_t limit = 800) {
  // Trimming comes first, so trailing blank lines do not use up the limit. The end is kept because
  // ffmpeg usually names the final cause last.
  const std::string trimmed = base::trim(text);
  return trimmed.size() <= limit ? trimmed : trimmed.substr(trimmed.size() - limit);
}

// A number as the settings hold it: an integer as written, a real in its
// shortest form; texts were converted to reals already.
std::string target_text(const nlohmann::json& value) {
  // Expects a number, which measurement_target guarantees; get<double>() would throw on a text. An
  // integer -18 is written as "-18", without a decimal part.
  if (value.is_number_integer()) return value.dump();
  return base::float_repr(value.get<double>());
}

// The measurement target `field` of `settings`, or `fallback`: the stored
// number unchanged (an integer stays one), a numeric text as a real.
nlohmann::json measurement_target(const nlohmann::json& settings, const char* field, int fallback) {
  // setting_number does the checking and throws for an unusable value. Once it has returned a
  // value the field is known to exist, so at() below cannot miss.
  const auto value = setting_number(settings, field);
  if (!value) return fallback;
  const nlohmann::json& stored = settings.at(field);
  if (stored.is_number()) return stored;
  return *value;
}

// The integer of a text of digits only, else null.
nlohmann::json digits_int(const nlohmann::json& value) {
  if (value.is_number_integer()) return value;
  if (!value.is_string() || !base::is_digits(value.get<std::string>())) return nullptr;
  // A text of digits can still be too large for a long long; stoll then throws and the field
  // becomes null. "48000" becomes the number 48000.
  try {
    return std::stoll(value.get<std::string>());
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Fills the report from the probe's JSON. An exception from the probe or from an unexpected JSON
// shape is left to _analyze_audio, which turns it into a warning and keeps the rest of the report.
void probe_into(nlohmann::json& report, const fs::path& path, const FormatProbe& probe_format) {
  const nlohmann::json probe = probe_format(path);
  const nlohmann::json streams = probe.value("streams", nlohmann::json::array());
  const nlohmann::json format = probe.value("format", nlohmann::json::object());
  nlohmann::json stream = nullptr;
  // The audio stream need not be the first one, as in a video or a file with cover art, so the
  // first stream of type "audio" is taken.
  for (const auto& s : streams)
    if (s.is_object() && s.value("codec_type", nlohmann::json(nullptr)) == "audio") {
      stream = s;
      break;
    }
  // Without a stream marked as audio the first one stands in; with none at all an empty object
  // makes the lookups below give null.
  if (stream.is_null() && streams.is_array() && !streams.empty()) stream = streams[0];
  if (!stream.is_object()) stream = nlohmann::json::object();
  auto duration = _to_float(format.value("duration", nlohmann::json(nullptr)));
  // The container's duration is preferred; the stream's is used when that is missing or not a
  // number.
  if (!duration) duration = _to_float(stream.value("duration", nlohmann::json(nullptr)));
  report["duration"] = duration ? nlohmann::json(*duration) : nlohmann::json(nullptr);
  report["sample_rate"] = digits_int(stream.value("sample_rate", nlohmann::json(nullptr)));
  report["channels"] = stream.value("channels", nlohmann::json(nullptr));
  report["codec"] = stream.value("codec_name", nlohmann::json(nullptr));
  report["bit_rate"] = digits_int(format.value("bit_rate", nlohmann::json(nullptr)));
}

void measure_into(nlohmann::json& report, const fs::path& path, const nlohmann::json& loudness,
                  const nlohmann::json& true_peak) {
  base::ProcessSpec spec;
  // loudnorm serves purely as a meter here: the null output discards the sound, and the input_*
  // values read below describe the file before any change.
  spec.argv = base::media_tool_argv({"ffmpeg", "-hide_banner", "-nostats", "-i", path.string(), "-af",
               "loudnorm=I=" + target_text(loudness) + ":TP=" + target_text(true_peak) +
                   ":LRA=11:print_format=json",
               "-f", "null", "-"});
  spec.merge_stderr = false;
  const base::ProcessResult run = base::run_process(spec);
  // A run that prints no loudnorm block yields an empty object, so the four measured values become
  // null while the targets are still recorded.
  const nlohmann::json m = _extract_loudnorm_json(run.error + run.output);
  auto value = [&](const char* key) {
    // loudnorm prints its numbers as JSON texts, which _to_float accepts as well as real numbers.
    const auto v = _to_float(m.value(key, nlohmann::json(nullptr)));
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
  };
  report["loudness"] = {{"integrated_lufs", value("input_i")},
                        {"true_peak_db", value("input_tp")},
                        {"lra", value("input_lra")},
                        {"threshold", value("input_thresh")},
                        {"target_lufs", loudness},
                        {"target_true_peak_db", true_peak}};
}

}  // namespace

// The strict reader: absent and null mean "not set", but a boolean, an array, an unparsable text
// or a value that is not finite throws.
std::optional<double> setting_number(const nlohmann::json& settings, const char* field) {
  if (!settings.is_object()) return std::nullopt;
  auto it = settings.find(field);
  if (it == settings.end() || it->is_null()) return std::nullopt;
  std::optional<double> value;
  if (it->is_number()) value = it->get<double>();
  else if (it->is_string()) value = base::parse_real(it->get<std::string>());
  if (!value || !std::isfinite(*value)) throw MasteringSettingsError(std::string(field) + " must be a number");
  return value;
}

namespace {

// The number after `label` in an ebur128 summary, or nullopt ("-inf", or no
// such line).
std::optional<double> summary_value(const std::string& summary, const std::string& label) {
  const auto at = summary.find(label);
  if (at == std::string::npos) return std::nullopt;
  // In a line such as "I:         -14.2 LUFS" this skips the padding and stops at the next blank,
  // leaving "-14.2". The label is found at its first occurrence, so the text must begin at the
  // summary.
  const auto begin = summary.find_first_not_of(' ', at + label.size());
  const auto end = summary.find(' ', begin);
  if (begin == std::string::npos) return std::nullopt;
  return base::parse_real(summary.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
}

// The ebur128 meter's integrated loudness floor: gated silence reads this.
constexpr double kSilentLufs = -70.0;

// A file whose name ends like `file`'s (ffmpeg picks the container by it),
// hidden beside it.
fs::path sibling(const fs::path& file, const std::string& tag) {
  // "take.wav" with the tag "corrected" gives ".take.corrected.wav".
  return file.parent_path() / ("." + file.stem().string() + "." + tag + file.extension().string());
}

// Loudness may miss in both directions but the peak gets no tolerance upwards. With a target of
// -14 and a tolerance of 0.3, -14.2 passes and -14.4 fails. A missing reading passes, since there
// is nothing to correct against.
bool meets(const LoudnessReading& r, const DeliveryNumbers& n, double tolerance) {
  const bool loud_ok = !r.integrated || std::abs(*r.integrated - n.loudness_i) <= tolerance;
  const bool peak_ok = !r.true_peak || *r.true_peak <= n.true_peak;
  return loud_ok && peak_ok;
}

// The sample format ffmpeg hands the encoder of `codec` from a chain of
// reals: the samples its file then holds.
std::optional<std::string> encoder_sample_format(const std::string& codec) {
  if (codec == "pcm_s16le") return "s16";
  if (codec == "flac") return "s32";
  return std::nullopt;
}

// The reading of an ebur128 summary at the end of `log`; nullopt without one.
std::optional<LoudnessReading> summary_reading(const std::string& log) {
  // The last summary counts, so earlier text in the log that contains the word does no harm.
  const auto at = log.rfind("Summary:");
  if (at == std::string::npos) return std::nullopt;
  const std::string summary = log.substr(at);
  LoudnessReading reading;
  reading.integrated = summary_value(summary, "I:");
  // Without this reset silence would be treated as very quiet music: for a target of -14 the
  // correction would add 56 dB.
  if (reading.integrated && *reading.integrated <= kSilentLufs) reading.integrated.reset();
  // The search is case-sensitive, so the heading "True peak:" does not match and the value line
  // below it does.
  reading.true_peak = summary_value(summary, "Peak:");
  return reading;
}

// `base` with `gain_db` and a limit at `limit_db`, detected on the signal
// oversampled four times so that the peaks between samples are held too,
// written to `out`; the reading of what was written.
LoudnessReading render_corrected(const fs::path& base, const fs::path& out, const DeliveryNumbers& n, double gain_db,
                                 double limit_db) {
  const int rate = n.sample_rate;
  // Gain comes before the limiter, so that the limiter catches what the gain raises. alimiter
  // takes a linear limit: -1.3 dB becomes 10^(-1.3/20), about 0.861. A rate of 48000 is limited at
  // 192000 and brought back afterwards.
  const std::string chain = "volume=" + base::float_repr(gain_db) + "dB,aresample=" + std::to_string(rate * 4) +
                            ",alimiter=limit=" + base::float_repr(std::pow(10.0, limit_db / 20.0)) +
                            ":attack=1:release=60:level=false:latency=1,aresample=" + std::to_string(rate);
  // For a known codec the meter is attached to the same run; otherwise the chain just ends in the
  // label that -map asks for.
  const auto measured = measured_output(n.audio_codec, rate, "corrected");
  std::vector<std::string> argv = {"ffmpeg", "-y"};
  const auto flags = measured ? measuring_log_flags() : std::vector<std::string>{"-loglevel", "error"};
  argv.insert(argv.end(), flags.begin(), flags.end());
  // The question mark makes the video optional, so pure audio files work too; existing pictures
  // are copied, not encoded again.
  argv.insert(argv.end(), {"-i", base.string(), "-filter_complex",
                           "[0:a:0]" + chain + measured.value_or("[corrected]"), "-map", "0:v?", "-map",
                           "[corrected]", "-c:v", "copy", "-c:a", n.audio_codec, "-ar", std::to_string(rate),
                           out.string()});
  base::ProcessSpec spec;
  spec.argv = base::media_tool_argv(argv);
  spec.merge_stderr = false;
  const base::ProcessResult run = base::run_process(spec);
  // The exception lets hold_delivery_numbers put the first pass back under its own name.
  if (run.exit_code != 0) throw LoudnessCorrectionError("loudness correction failed: " + tail(logged_errors(run.error)));
  // A log without a summary falls through to a separate decode of the written file.
  if (auto reading = measured ? summary_reading(run.error) : std::nullopt) return *reading;
  return measure_loudness(out);
}

}  // namespace

LoudnessReading measure_loudness(const fs::path& file) {
  base::ProcessSpec spec;
  spec.argv = base::media_tool_argv({"ffmpeg", "-hide_banner", "-nostats", "-i", file.string(), "-map", "0:a:0",
               "-af", "ebur128=peak=true:framelog=verbose", "-f", "null", "-"});
  spec.merge_stderr = false;
  const base::ProcessResult run = base::run_process(spec);
  // A failed run gives an empty reading, the same as a log without a summary, and no exception.
  if (run.exit_code != 0) return {};
  return summary_reading(run.error).value_or(LoudnessReading{});
}

std::optional<std::string> measured_output(const std::string& codec, int sample_rate, const std::string& label) {
  const auto format = encoder_sample_format(codec);
  // Without a known sample format the meter could not be shown what the file will hold, so the
  // caller has to measure the file afterwards.
  if (!format) return std::nullopt;
  // The text begins with a comma because it continues the caller's chain. Conversion comes before
  // the split, so the meter hears the samples the encoder gets; one branch carries `label` for
  // -map, the other ends in the meter and a sink. framelog=verbose keeps the per-frame lines out
  // of an info-level log.
  return ",aformat=sample_fmts=" + *format + ":sample_rates=" + std::to_string(sample_rate) + ",asplit=2[" + label +
         "][written_meter];[written_meter]ebur128=peak=true:framelog=verbose,anullsink";
}

// info is needed for the ebur128 summary, level adds the "[error]" marks that logged_errors looks
// for, and repeat stops ffmpeg from folding repeated lines together.
std::vector<std::string> measuring_log_flags() { return {"-hide_banner", "-nostats", "-loglevel", "repeat+level+info"}; }

std::optional<LoudnessReading> written_reading(const std::string& log) { return summary_reading(log); }

std::string logged_errors(const std::string& log) {
  std::string errors;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    for (const char* tag : {"[error] ", "[fatal] ", "[panic] "}) {
      const auto at = line.find(tag);
      if (at == std::string::npos) continue;
      // Drops the mark and keeps the rest: "[in#0] [error] Bad data" becomes "[in#0] Bad data".
      // The break ensures that a line is added once.
      errors += line.erase(at, std::string(tag).size()) + "\n";
      break;
    }
  }
  return errors;
}

LoudnessReading hold_delivery_numbers(const fs::path& file, const DeliveryNumbers& numbers,
                                      const std::optional<LoudnessReading>& written) {
  // Corrections aim inside the tolerance, so that the meter's rounding of
  // the delivered file cannot take it out again.
  constexpr double kAim = 0.3;
  // A reading passed in spares a decode, but it must describe the file as it is now.
  LoudnessReading reading = written ? *written : measure_loudness(file);
  if (meets(reading, numbers, kAim)) return reading;
  const fs::path base = sibling(file, "first-pass");
  const fs::path candidate = sibling(file, "corrected");
  const fs::path before = sibling(file, "corrected-before");
  std::error_code ec;
  // Every attempt renders from this first pass, so `gain` is the total gain over it and encoding
  // losses do not pile up.
  fs::rename(file, base);
  double gain = 0.0;
  // Starts 0.3 dB under the ceiling, as resampling after the limiter can lift peaks slightly.
  double limit = numbers.true_peak - 0.3;
  std::optional<double> previous_miss;
  try {
    for (int attempt = 0; attempt < 4 && !meets(reading, numbers, kAim); ++attempt) {
      // The remaining miss is added to the total: a target of -14 and a reading of -17 give +3 dB;
      // if that render reads -14.8, the next one uses +3.8 dB.
      if (reading.integrated) gain += numbers.loudness_i - *reading.integrated;
      // Taken from the reading before this attempt's render, and needed again after it to know
      // whether the limit was changed.
      const bool over = reading.true_peak && *reading.true_peak > numbers.true_peak;
      // The first attempt skips this because the first pass did not go through this limiter.
      // Later, a peak of -0.8 under a ceiling of -1.0 lowers the limit by 0.3, that is the excess
      // plus a margin of 0.1.
      if (attempt > 0 && over) limit -= *reading.true_peak - numbers.true_peak + 0.1;
      // The attempt before this one is kept: it may turn out the one to deliver.
      if (previous_miss) fs::rename(candidate, before);
      const LoudnessReading previous = reading;
      reading = render_corrected(base, candidate, numbers, gain, limit);
      // Audio without an integrated reading has no loudness to miss, so the peak alone decides
      // whether to go on.
      const double miss = reading.integrated ? std::abs(numbers.loudness_i - *reading.integrated) : 0.0;
      // Stops when the miss shrank by less than 0.1, for example from 1.0 to 0.95. After an `over`
      // reading the limit was lowered too, so the two renders are not comparable and the loop goes
      // on.
      if (previous_miss && miss > *previous_miss - 0.1 && !over) {
        // More gain only pushes harder into the limiter: the ceiling holds
        // this audio below its target, so the gentler gain stays (its
        // render, with the same limit, is the one kept).
        fs::rename(before, candidate);
        reading = previous;
        break;
      }
      previous_miss = miss;
    }
  } catch (...) {
    // The first pass returns to its own name before the exception goes on, so the caller still
    // finds its file. The error-code overloads keep a cleanup problem from replacing the original
    // exception.
    fs::remove(candidate, ec);
    fs::remove(before, ec);
    fs::rename(base, file, ec);
    throw;
  }
  // The candidate exists because the early return above guarantees that the loop ran at least
  // once. After four attempts the last render is delivered even if it still misses, and the
  // returned reading shows by how much.
  fs::rename(candidate, file);
  fs::remove(before, ec);
  fs::remove(base, ec);
  return reading;
}

MasterOutcome _master_audio(const fs::path& source, const fs::path& destination, const nlohmann::json& settings) {
  // Called for its exceptions alone. It runs before anything is written and outside the try block,
  // so bad settings reach the caller as an exception, not as outcome.error.
  for (const char* field : {"loudness_i", "true_peak", "lra", "stereo_width"}) setting_number(settings, field);
  std::error_code ec;
  if (destination.has_parent_path()) fs::create_directories(destination.parent_path(), ec);
  const ResolvedMasteringSettings resolved = _resolve_mastering_settings(settings);
  const std::string graph = _mastering_filter_graph(resolved);
  // ffmpeg picks the container by the ending, so the sibling keeps ".wav".
  fs::path wav = destination;
  wav.replace_extension(".wav");
  // All work happens under this name, so a failed run leaves an existing destination as it was.
  const fs::path partial = base::temp_sibling(wav);
  const DeliveryNumbers numbers{resolved.loudness_i, resolved.true_peak, MASTER_SAMPLE_RATE, "pcm_s16le"};
  // The first pass is measured as it is written, saving a second read.
  const std::string measured = measured_output(numbers.audio_codec, MASTER_SAMPLE_RATE, "out").value_or("[out]");
  std::vector<std::string> argv = {"ffmpeg", "-y"};
  for (const auto& flag : measuring_log_flags()) argv.push_back(flag);
  argv.insert(argv.end(), {"-i", source.string(), "-filter_complex", "[0:a]" + graph + measured, "-map", "[out]",
                           "-ar", std::to_string(MASTER_SAMPLE_RATE), partial.string()});
  base::ProcessSpec spec;
  spec.argv = base::media_tool_argv(argv);
  spec.merge_stderr = false;
  MasterOutcome outcome;
  try {
    const base::ProcessResult run = base::run_process(spec);
    // Exit status 0 is not enough: the file must really be there before it is measured and moved.
    if (run.exit_code == 0 && fs::is_regular_file(partial, ec)) {
      // May replace `partial` with a corrected render under the same name, so the rename has to
      // come after it. If it throws, the message ends up in outcome.error.
      hold_delivery_numbers(partial, numbers, written_reading(run.error));
      fs::rename(partial, destination);
      outcome.mastered = true;
      return outcome;
    }
    outcome.error = tail(logged_errors(run.error));
    // Guarantees a reason even when ffmpeg logged no line marked as an error.
    if (outcome.error.empty()) outcome.error = "ffmpeg exited with status " + std::to_string(run.exit_code);
  } catch (const std::exception& e) {
    outcome.error = e.what();
  }
  // Reached on failure only; success has already returned after moving the file.
  fs::remove(partial, ec);
  return outcome;
}

// The lenient counterpart of setting_number: booleans, null and other types give nullopt instead
// of an exception, which suits tool output where a value may be missing.
std::optional<double> _to_float(const nlohmann::json& value) {
  if (value.is_number()) {
    const double v = value.get<double>();
    return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
  }
  if (!value.is_string()) return std::nullopt;
  return base::parse_real(value.get<std::string>());
}

nlohmann::json _extract_loudnorm_json(const std::string& text) {
  std::vector<std::string> pieces;
  // Cuts the text at each opening brace and the next closing one. That fits loudnorm's flat block;
  // a nested object would be cut short and fail to parse below.
  for (size_t at = text.find('{'); at != std::string::npos; at = text.find('{', at)) {
    const size_t close = text.find('}', at + 1);
    if (close == std::string::npos) break;
    pieces.push_back(text.substr(at, close - at + 1));
    at = close + 1;
  }
  // Searches from the end so that the latest block wins. Pieces that are not JSON, or lack both
  // keys, are passed over.
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
    nlohmann::json object = nlohmann::json::parse(*it, nullptr, false);
    if (object.is_object() && (object.contains("input_i") || object.contains("output_i"))) return object;
  }
  return nlohmann::json::object();
}

nlohmann::json quality_warnings(const nlohmann::json& report) {
  nlohmann::json warnings = nlohmann::json::array();
  const nlohmann::json loudness = report.value("loudness", nlohmann::json::object());
  auto number = [](const nlohmann::json& object, const char* key) {
    return object.is_object() ? _to_float(object.value(key, nlohmann::json(nullptr))) : std::nullopt;
  };
  // The limits are exclusive: a peak of exactly -0.5 gives no warning. A value that is missing or
  // null skips its check.
  if (auto peak = number(loudness, "true_peak_db"); peak && *peak > -0.5)
    warnings.push_back("Peak is close to clipping; master with more headroom.");
  if (auto lufs = number(loudness, "integrated_lufs"); lufs && *lufs > -13)
    warnings.push_back("Very loud for video use; consider a narration or cinematic master.");
  // Half a second of slack lets a track that runs just past 300 seconds through.
  if (auto duration = number(report, "duration"); duration && *duration > 300.5)
    warnings.push_back("Track exceeds the 5 minute generation target.");
  // This also appears when nothing could be measured, which is why _analyze_audio drops it once a
  // tool warning is present.
  if (warnings.empty()) warnings.push_back("No obvious technical issues found.");
  return warnings;
}

nlohmann::json _analyze_audio(const fs::path& path, const nlohmann::json& settings, const FormatProbe& probe) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) throw AudioFileNotFound(path.string());
  // Read outside the try blocks, so an unusable setting throws instead of becoming a warning. A
  // "target" name is not looked at here; without the single fields -18 and -3 apply.
  const nlohmann::json loudness = measurement_target(settings, "loudness_i", -18);
  const nlohmann::json true_peak = measurement_target(settings, "true_peak", -3);
  nlohmann::json report = {{"path", path.string()},
                           {"file_name", path.filename().string()},
                           {"size_bytes", fs::file_size(path, ec)},
                           {"created_at", base::utc_z()},
                           {"warnings", nlohmann::json::array()}};
  nlohmann::json warnings = nlohmann::json::array();
  // Each tool has its own try block: a failing probe does not stop the loudness measurement, and a
  // failure of either still yields a report.
  try {
    probe_into(report, path, probe);
  } catch (const std::exception& e) {
    warnings.push_back(std::string("ffprobe unavailable: ") + e.what());
  }
  try {
    measure_into(report, path, loudness, true_peak);
  } catch (const std::exception& e) {
    warnings.push_back(std::string("loudness analysis unavailable: ") + e.what());
  }
  // The tool warnings come first; the measured ones follow in their order.
  for (const auto& w : quality_warnings(report))
    if (warnings.empty() || w != "No obvious technical issues found.") warnings.push_back(w);
  // Replaces the empty array set at the start, so the key exists from the beginning and gets its
  // content last.
  report["warnings"] = warnings;
  return report;
}

}  // namespace server::music_mastering
