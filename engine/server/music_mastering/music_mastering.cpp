#include "server/music_mastering/music_mastering.h"

#include <optional>
#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "base/text.h"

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

}  // namespace server::music_mastering
