/*
 * Adapts a layout to the shape of the output picture: it names the nearest known aspect, and such
 * a name then selects the picture-in-picture placement and the crop centre of a demo scene. "16:9"
 * is the base case, using an effect's own offsets and no crop centre; other names go through
 * per-aspect settings and then defaults.
 */
#include "domain/timeline/aspect.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "domain/timeline/fields.h"
#include "domain/timeline/internal.h"

namespace domain::timeline {

using nlohmann::json;

const std::vector<std::pair<std::string, double>>& detail::_ASPECT_RATIOS() {
  static const std::vector<std::pair<std::string, double>> ratios = {
      {"16:9", 16.0 / 9.0}, {"9:16", 0.5625}, {"1:1", 1.0}, {"4:5", 0.8}};
  return ratios;
}

const std::vector<std::pair<std::string, PipSlot>>& DEFAULT_PIP_SLOTS() {
  // default_slot falls back on the first entry, so "9:16" has to stay in front.
  static const std::vector<std::pair<std::string, PipSlot>> slots = {
      {"9:16", {0.65, 0.58, 0.32}}, {"1:1", {0.65, 0.58, 0.32}}, {"4:5", {0.65, 0.6, 0.3}}};
  return slots;
}

std::string aspect_for_resolution(double width, double height) {
  if (height <= 0.0) return "16:9";
  double ratio = width / height;
  const auto& ratios = detail::_ASPECT_RATIOS();
  auto best = ratios.begin();
  // The strict comparison keeps the earlier entry on a tie. 1000 by 1100 gives 0.909, which is
  // 0.091 from "1:1" and 0.109 from "4:5", so "1:1" is chosen.
  for (auto it = ratios.begin(); it != ratios.end(); ++it)
    if (std::abs(it->second - ratio) < std::abs(best->second - ratio)) best = it;
  return best->first;
}

namespace {

const PipSlot& default_slot(std::string_view aspect) {
  const auto& slots = DEFAULT_PIP_SLOTS();
  for (const auto& [name, slot] : slots)
    if (name == aspect) return slot;
  return slots.front().second;  // "9:16"
}

}  // namespace

EffectLayout resolve_effect_layout(const json& effect, std::string_view aspect, double out_w,
                                   double out_h) {
  const json* size = fields::get(effect, "pip_size");
  double base_size = fields::truthy(size) ? fields::number_or(size, 0.22, "pip_size") : 0.22;
  if (aspect == "16:9") {
    return {fields::number_or(fields::get(effect, "offset_x"), 0.0, "offset_x"),
            fields::number_or(fields::get(effect, "offset_y"), 0.0, "offset_y"), base_size};
  }
  const json* overrides = fields::get(effect, "layout_overrides");
  const json* custom = overrides ? fields::get(*overrides, aspect) : nullptr;
  if (fields::truthy(custom) && custom->is_object()) {
    double pos_x = fields::number_or(fields::get(*custom, "pos_x"), 0.5, "pos_x");
    double pos_y = fields::number_or(fields::get(*custom, "pos_y"), 0.5, "pos_y");
    double pip = fields::number_or(fields::get(*custom, "pip_size"), base_size, "pip_size");
    return {pos_x * out_w, pos_y * out_h, pip};
  }
  // The slot brings its own size, so the effect's pip_size plays no part here. At 1080 by 1920 the
  // "9:16" slot gives x 702 and y 1113.6.
  const PipSlot& slot = default_slot(aspect);
  return {slot.pos_x * out_w, slot.pos_y * out_h, slot.pip_size};
}

std::optional<double> resolve_demo_crop_center(const json& scene, std::string_view aspect) {
  if (aspect == "16:9") return std::nullopt;
  const json* crops = fields::get(scene, "aspect_crops");
  const json* value = crops ? fields::get(*crops, aspect) : nullptr;
  // A missing or unreadable centre means the middle, 0.5, and the clamp below turns 1.4 into 1.0.
  double centre = value ? fields::to_number(*value).value_or(0.5) : 0.5;
  return std::clamp(centre, 0.0, 1.0);
}

}  // namespace domain::timeline
