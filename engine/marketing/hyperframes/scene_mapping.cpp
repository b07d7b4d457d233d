/*
 * Turns scene records into catalogue blocks ready to fill: a block path plus a JSON object of
 * values keyed by variable id. Each mapper chooses a file name and builds its values, and render
 * joins the two after resolving the name through catalogue_block_path. The screen, title card and
 * outro mappers take their colour from accent_for, while the lower third writes TESSARINE_ACCENT
 * itself. No state is kept between calls.
 */
#include "marketing/hyperframes/scene_mapping.h"

#include <nlohmann/json.hpp>

#include "marketing/hyperframes/blocks_folder.h"
#include "marketing/hyperframes/variable_schema.h"

namespace marketing::hyperframes {

namespace {

bool non_empty(const std::optional<std::string>& s) { return s && !s->empty(); }

// The callers' nested braces arrive as a JSON object because every inner list is a pair that
// starts with a string. One entry of another shape would make nlohmann build an array instead.
BlockRender render(std::string_view block, nlohmann::json values) {
  return BlockRender{catalogue_block_path(block), base::JsonValue(std::move(values))};
}

}  // namespace

std::string accent_for(const std::optional<std::string>& /*product_name*/,
                       const std::optional<std::string>& override_color) {
  return non_empty(override_color) ? *override_color : std::string(TESSARINE_ACCENT);
}

BlockRender map_screen_scene(const ScreenSceneFields& scene, const std::optional<std::string>& accent_override) {
  std::string accent = accent_for(std::nullopt, accent_override);
  // An empty stat counts as absent: "" with "zoom_pan" gives the slide, while "42%" with
  // "fade_in_slide_up" gives the card with animation "none".
  if (non_empty(scene.stat))
    return render("stat-card.html", {{"screenshot", scene.screenshot},
                                     {"stat", *scene.stat},
                                     {"caption", scene.caption},
                                     {"accentColor", accent},
                                     {"animation", scene.animation == "zoom_pan" ? "zoom_pan" : "none"}});
  return render("screen-slide.html", {{"screenshot", scene.screenshot},
                                      {"caption", scene.caption},
                                      {"animation", scene.animation},
                                      {"accentColor", accent}});
}

BlockRender map_title_card_scene(const TitleCardFields& scene) {
  return render("title-card.html", {{"productName", scene.product},
                                    {"tagline", scene.tagline},
                                    {"accentColor", accent_for(scene.product, scene.accent_color)}});
}

BlockRender map_outro_scene(const OutroFields& scene) {
  return render("logo-outro.html", {{"url", scene.url},
                                    {"tagline", scene.tagline},
                                    {"productName", scene.product},
                                    {"accentColor", accent_for(scene.product, scene.accent_color)}});
}

BlockRender map_lower_third(const LowerThirdFields& caption, const std::optional<std::string>& /*product_name*/) {
  // An absent subtitle is sent as "" and not as null, so the variable stays a string.
  return render("lower-third.html", {{"title", caption.title},
                                     {"subtitle", non_empty(caption.subtitle) ? *caption.subtitle : ""},
                                     {"accentColor", TESSARINE_ACCENT},
                                     {"side", non_empty(caption.side) ? *caption.side : "left"}});
}

}  // namespace marketing::hyperframes
