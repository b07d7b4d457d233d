#include "server/music_mastering/music_mastering.h"

#include <cmath>
#include <optional>
#include <system_error>
#include <nlohmann/json.hpp>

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
  if (it->is_boolean()) return it->get<bool>() ? 1.0 : 0.0;
  if (it->is_string()) {
    if (auto value = base::parse_real(it->get<std::string>())) return value;
  }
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

ResolvedMasteringSettings _resolve_mastering_settings(const nlohmann::json& settings) {
  ResolvedMasteringSettings out;  // the defaults without a target
  if (settings.is_object()) {
    auto target = settings.find("target");
    if (target != settings.end() && target->is_string()) {
      const auto& table = DELIVERY_LOUDNESS_TARGETS();
      auto row = table.find(target->get<std::string>());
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
  if (auto v = real_member(settings, "stereo_width")) out.stereo_width = *v;
  return out;
}

std::string _mastering_filter_graph(const ResolvedMasteringSettings& s) {
  return "asplit=3[mb_low][mb_mid][mb_high];"
         "[mb_low]lowpass=f=200,acompressor=threshold=-24dB:ratio=3:attack=20:release=250[mb_low_c];"
         "[mb_mid]highpass=f=200,lowpass=f=4000,acompressor=threshold=-20dB:ratio=2.5:attack=15:"
         "release=200[mb_mid_c];"
         "[mb_high]highpass=f=4000,acompressor=threshold=-18dB:ratio=2:attack=5:release=150[mb_high_c];"
         "[mb_low_c][mb_mid_c][mb_high_c]amix=inputs=3:duration=longest:normalize=0,"
         "extrastereo=m=" + base::float_repr(s.stereo_width) + ":c=0,"
         "loudnorm=I=" + base::float_repr(s.loudness_i) + ":TP=" + base::float_repr(s.true_peak) +
         ":LRA=" + base::float_repr(s.lra) +
         ",alimiter=limit=0.98:level=false,aformat=channel_layouts=stereo";
}

namespace {

namespace fs = std::filesystem;

// The last `limit` bytes of a tool's error output, trimmed.
std::string tail(const std::string& text, size_t limit = 800) {
  const std::string trimmed = base::trim(text);
  return trimmed.size() <= limit ? trimmed : trimmed.substr(trimmed.size() - limit);
}

// A number as the settings hold it: an integer as written, a real in its
// shortest form; texts were converted to reals already.
std::string target_text(const nlohmann::json& value) {
  if (value.is_number_integer()) return value.dump();
  return base::float_repr(value.get<double>());
}

// The measurement target `field` of `settings`, or `fallback`: the stored
// number unchanged (an integer stays one), a numeric text as a real.
nlohmann::json measurement_target(const nlohmann::json& settings, const char* field, int fallback) {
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
  try {
    return std::stoll(value.get<std::string>());
  } catch (const std::exception&) {
    return nullptr;
  }
}

void probe_into(nlohmann::json& report, const fs::path& path) {
  base::ProcessSpec spec;
  spec.argv = {"ffprobe", "-v", "error", "-print_format", "json", "-show_format", "-show_streams", path.string()};
  spec.merge_stderr = false;
  const base::ProcessResult run = base::run_process(spec);
  if (run.exit_code != 0) throw std::runtime_error(tail(run.error, 400));
  const nlohmann::json probe = nlohmann::json::parse(run.output);
  const nlohmann::json streams = probe.value("streams", nlohmann::json::array());
  const nlohmann::json format = probe.value("format", nlohmann::json::object());
  nlohmann::json stream = nullptr;
  for (const auto& s : streams)
    if (s.is_object() && s.value("codec_type", nlohmann::json(nullptr)) == "audio") {
      stream = s;
      break;
    }
  if (stream.is_null() && streams.is_array() && !streams.empty()) stream = streams[0];
  if (!stream.is_object()) stream = nlohmann::json::object();
  auto duration = _to_float(format.value("duration", nlohmann::json(nullptr)));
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
  spec.argv = {"ffmpeg", "-hide_banner", "-nostats", "-i", path.string(), "-af",
               "loudnorm=I=" + target_text(loudness) + ":TP=" + target_text(true_peak) +
                   ":LRA=11:print_format=json",
               "-f", "null", "-"};
  spec.merge_stderr = false;
  const base::ProcessResult run = base::run_process(spec);
  const nlohmann::json m = _extract_loudnorm_json(run.error + run.output);
  auto value = [&](const char* key) {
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

MasterOutcome _master_audio(const fs::path& source, const fs::path& destination, const nlohmann::json& settings) {
  for (const char* field : {"loudness_i", "true_peak", "lra", "stereo_width"}) setting_number(settings, field);
  std::error_code ec;
  if (destination.has_parent_path()) fs::create_directories(destination.parent_path(), ec);
  const std::string graph = _mastering_filter_graph(_resolve_mastering_settings(settings));
  // ffmpeg picks the container by the ending, so the sibling keeps ".wav".
  const fs::path partial = destination.parent_path() / (destination.stem().string() + ".partial.wav");
  base::ProcessSpec spec;
  spec.argv = {"ffmpeg", "-y", "-loglevel", "error", "-i", source.string(), "-filter_complex",
               "[0:a]" + graph + "[out]", "-map", "[out]", "-ar", std::to_string(MASTER_SAMPLE_RATE),
               partial.string()};
  spec.merge_stderr = false;
  MasterOutcome outcome;
  try {
    const base::ProcessResult run = base::run_process(spec);
    if (run.exit_code == 0 && fs::is_regular_file(partial, ec)) {
      fs::rename(partial, destination);
      outcome.mastered = true;
      return outcome;
    }
    outcome.error = tail(run.error);
    if (outcome.error.empty()) outcome.error = "ffmpeg exited with status " + std::to_string(run.exit_code);
  } catch (const std::exception& e) {
    outcome.error = e.what();
  }
  fs::remove(partial, ec);
  return outcome;
}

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
  for (size_t at = text.find('{'); at != std::string::npos; at = text.find('{', at)) {
    const size_t close = text.find('}', at + 1);
    if (close == std::string::npos) break;
    pieces.push_back(text.substr(at, close - at + 1));
    at = close + 1;
  }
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
  if (auto peak = number(loudness, "true_peak_db"); peak && *peak > -0.5)
    warnings.push_back("Peak is close to clipping; master with more headroom.");
  if (auto lufs = number(loudness, "integrated_lufs"); lufs && *lufs > -13)
    warnings.push_back("Very loud for video use; consider a narration or cinematic master.");
  if (auto duration = number(report, "duration"); duration && *duration > 300.5)
    warnings.push_back("Track exceeds the 5 minute generation target.");
  if (warnings.empty()) warnings.push_back("No obvious technical issues found.");
  return warnings;
}

nlohmann::json _analyze_audio(const fs::path& path, const nlohmann::json& settings) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) throw AudioFileNotFound(path.string());
  const nlohmann::json loudness = measurement_target(settings, "loudness_i", -18);
  const nlohmann::json true_peak = measurement_target(settings, "true_peak", -3);
  nlohmann::json report = {{"path", path.string()},
                           {"file_name", path.filename().string()},
                           {"size_bytes", fs::file_size(path, ec)},
                           {"created_at", base::utc_z()},
                           {"warnings", nlohmann::json::array()}};
  nlohmann::json warnings = nlohmann::json::array();
  try {
    probe_into(report, path);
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
  report["warnings"] = warnings;
  return report;
}

}  // namespace server::music_mastering
