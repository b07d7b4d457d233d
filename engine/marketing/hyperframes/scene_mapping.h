#pragma once
// From the render model's scene records to catalogue blocks with their values.
// The mapping reads only the fields named on each input; any record that has
// them can be passed directly.
#include <concepts>
#include <filesystem>
#include <optional>
#include <string>

#include "base/record.h"

namespace marketing::hyperframes {

// A catalogue block file and the values object for it, keyed by variable id.
struct BlockRender {
  std::filesystem::path block_path;
  base::JsonValue variables;
};

// `override_color` when non-empty, else TESSARINE_ACCENT. The product name
// takes no part in the choice.
std::string accent_for(const std::optional<std::string>& product_name, const std::optional<std::string>& override_color);

struct ScreenSceneFields {
  std::string screenshot;
  std::string caption;
  std::string animation = "fade_in_slide_up";
  std::optional<std::string> stat;
};
struct TitleCardFields {
  std::string product;
  std::string tagline;
  std::optional<std::string> accent_color;
};
struct OutroFields {
  std::string url;
  std::string tagline;
  std::string product;
  std::optional<std::string> accent_color;
};
struct LowerThirdFields {
  std::string title;
  std::optional<std::string> subtitle;
  std::optional<std::string> side;
};

// "stat-card.html" for a non-empty stat (animation "zoom_pan" kept, any other
// becomes "none"), else "screen-slide.html" with the animation unchanged.
BlockRender map_screen_scene(const ScreenSceneFields& scene, const std::optional<std::string>& accent_override = {});
// "title-card.html": productName, tagline, accentColor.
BlockRender map_title_card_scene(const TitleCardFields& scene);
// "logo-outro.html": url, tagline, productName, accentColor.
BlockRender map_outro_scene(const OutroFields& scene);
// "lower-third.html": title, subtitle ("" when empty or absent), the neutral
// accent always, side ("left" when empty or absent).
BlockRender map_lower_third(const LowerThirdFields& caption, const std::optional<std::string>& product_name = {});

namespace mapping_detail {
inline std::optional<std::string> opt(const std::string& s) { return s; }
inline std::optional<std::string> opt(const std::optional<std::string>& s) { return s; }
template <class R>
std::optional<std::string> accent_of(const R& r) {
  if constexpr (requires { r.accent_color; }) return opt(r.accent_color);
  return std::nullopt;
}
}  // namespace mapping_detail

template <class Scene>
  requires(!std::same_as<Scene, ScreenSceneFields>) && requires(const Scene& s) {
    s.screenshot;
    s.caption;
    s.animation;
    s.stat;
  }
BlockRender map_screen_scene(const Scene& s, const std::optional<std::string>& accent_override = {}) {
  return map_screen_scene(ScreenSceneFields{s.screenshot, s.caption, s.animation, mapping_detail::opt(s.stat)},
                          accent_override);
}

template <class Scene>
  requires(!std::same_as<Scene, TitleCardFields>) && requires(const Scene& s) {
    s.product;
    s.tagline;
  }
BlockRender map_title_card_scene(const Scene& s) {
  return map_title_card_scene(TitleCardFields{s.product, s.tagline, mapping_detail::accent_of(s)});
}

template <class Scene>
  requires(!std::same_as<Scene, OutroFields>) && requires(const Scene& s) {
    s.url;
    s.tagline;
    s.product;
  }
BlockRender map_outro_scene(const Scene& s) {
  return map_outro_scene(OutroFields{s.url, s.tagline, s.product, mapping_detail::accent_of(s)});
}

template <class Caption>
  requires(!std::same_as<Caption, LowerThirdFields>) && requires(const Caption& c) {
    c.title;
    c.subtitle;
  }
BlockRender map_lower_third(const Caption& c, const std::optional<std::string>& product_name = {}) {
  std::optional<std::string> side;
  if constexpr (requires { c.side; }) side = mapping_detail::opt(c.side);
  return map_lower_third(LowerThirdFields{c.title, mapping_detail::opt(c.subtitle), side}, product_name);
}

}  // namespace marketing::hyperframes
