#pragma once
// Placement for the output aspect ratio: the aspect bucket of a resolution,
// where a picture-in-picture clip sits, and where a demo capture is cropped.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <nlohmann/json_fwd.hpp>

namespace domain::timeline {

// Default picture placement (fractions of the frame) for an aspect.
struct PipSlot {
  double pos_x = 0.5;
  double pos_y = 0.5;
  double pip_size = 0.22;
};

// The default slots of "9:16", "1:1" and "4:5" (16:9 keeps the clip's own
// pixel offsets).
const std::vector<std::pair<std::string, PipSlot>>& DEFAULT_PIP_SLOTS();

// The bucket nearest to width / height; "16:9" for a height of 0 or less.
std::string aspect_for_resolution(double width, double height);

// Where a clip's picture goes: pixel offsets and width as a fraction of the
// frame width.
struct EffectLayout {
  double offset_x = 0.0;
  double offset_y = 0.0;
  double pip_size = 0.22;
  bool operator==(const EffectLayout&) const = default;
};

// The clip's placement at `aspect` in an out_w x out_h frame: its own offsets
// at 16:9, else its "layout_overrides" slot for the aspect or the default.
// Throws ValueError when an offset or size is not a number.
EffectLayout resolve_effect_layout(const nlohmann::json& effect, std::string_view aspect,
                                   double out_w, double out_h);

// Horizontal crop centre (0..1) of a demo scene at `aspect`; nullopt at 16:9.
std::optional<double> resolve_demo_crop_center(const nlohmann::json& scene, std::string_view aspect);

}  // namespace domain::timeline
