/*
 * Builds the text of ffmpeg filter graphs for a presenter card, plus the file that the graph reads
 * as input 1. Both card builders first resolve the background reference, cut and scale the
 * presenter from input 0, and then overlay it on a stream labelled "[panel]". That panel is either
 * a generated colour source or the scaled input 1. The helpers hand over text fragments joined by
 * bracketed labels, so renaming a label in one means renaming it wherever it is consumed. No state
 * is kept between calls.
 */
#include "marketing/pip_graphs.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "base/json_text.h"
#include "marketing/assets.h"
#include "marketing/effect_renderers.h"
#include "domain/rendering/ffmpeg_tools.h"

namespace marketing {

namespace {

// The argument's type picks the overload: pixel sizes and the despill slope print as plain
// integers, while times and the blur sigma go through float_repr.
std::string pip_graphs_num(double value) { return base::float_repr(value); }
std::string pip_graphs_num(int value) { return std::to_string(value); }

bool pip_graphs_starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// Only "#"/"0x" with six hex digits: the "ff" appended for opacity keeps such
// a colour valid, while a name or an eight-digit colour would turn into
// something ffmpeg reads differently or not at all.
std::string panel_colour(const std::string& colour) {
  // The index of the first digit, with npos standing for "no accepted prefix".
  std::size_t digits_at = pip_graphs_starts_with(colour, "#") ? 1 : (pip_graphs_starts_with(colour, "0x") ? 2 : std::string::npos);
  // The npos test must come first, since the later tests add to the offset and move an iterator by
  // it. "#1a2b3c" passes with size 7 = 1 + 6 and is returned as "#1a2b3cff".
  const bool ok = digits_at != std::string::npos && colour.size() == digits_at + 6 &&
                  std::all_of(colour.begin() + static_cast<long>(digits_at), colour.end(),
                              [](unsigned char c) { return std::isxdigit(c) != 0; });
  if (!ok) throw domain::rendering::FilterValueError("Invalid colour: '" + colour + "'");
  return colour + "ff";
}

// The yuva420p format keeps the alpha of a translucent colour, and "d" ends a source that would
// otherwise run without end.
std::string colour_panel(const std::string& colour, int panel_w, int panel_h, double duration) {
  return "color=c=" + colour + ":s=" + pip_graphs_num(panel_w) + "x" + pip_graphs_num(panel_h) + ":r=30:d=" + pip_graphs_num(duration) +
         ",format=yuva420p[panel]";
}

// Goes straight to colour_panel: panel_colour would reject it, as it has neither prefix.
const char* kDefaultPanelColour = "black@0.55";

// Resetting the timestamps after the trim makes the cut start at zero like the panel: trim_in 2
// with duration 5 plays source seconds 2 to 7 as 0 to 5. The chain is left without an output label
// so that callers can append filters to it.
std::string presenter_head(double trim_in, double duration, int pip_w, int pip_h) {
  return "[0:v]trim=start=" + pip_graphs_num(trim_in) + ":duration=" + pip_graphs_num(duration) + ",setpts=PTS-STARTPTS," +
         _pip_scale_filter(pip_w, pip_h);
}

// The background of `reference`: (panel kind, file). Kind "solid" carries the
// colour text in place of a file; "default" draws the translucent panel.
struct Background {
  // The default of none lets an empty Background stand for the default panel.
  enum Kind { solid, image, video, none } kind = none;
  std::string colour;
  std::optional<fs::path> file;
};

// The substr offsets are the prefix lengths, 6 or 12, and must change with them. "image_asset:"
// does not begin with "image:", so those two tests cannot catch each other's references. Errors
// from the asset resolvers pass through to the caller.
Background resolve_background(const std::optional<std::string>& reference, const fs::path& work) {
  if (!reference) return {};
  const std::string& ref = *reference;
  if (pip_graphs_starts_with(ref, "solid:")) return {Background::solid, panel_colour(ref.substr(6)), std::nullopt};
  if (pip_graphs_starts_with(ref, "image_asset:"))
    return {Background::image, "", resolve_library_media_asset(ref.substr(12), "image").path};
  if (pip_graphs_starts_with(ref, "image:")) return {Background::image, "", resolve_project_asset(work, ref.substr(6))};
  if (pip_graphs_starts_with(ref, "video_asset:"))
    return {Background::video, "", resolve_library_media_asset(ref.substr(12), "video").path};
  if (pip_graphs_starts_with(ref, "hyperframes:")) {
    // A composition without a current render is no failure: the card still
    // shows, on the default panel, until its render exists.
    if (auto render = resolve_hyperframes_render(ref.substr(12))) return {Background::video, "", render};
  }
  // Reached by an unknown prefix as well as by a composition without a render.
  return {};
}

// Has no keying step, unlike the media backgrounds: the presenter is laid as it is at the panel's
// top-left corner.
std::string solid_card(const std::string& head, const std::string& colour, double duration, int panel_w,
                       int panel_h) {
  return head + "[pip];" + colour_panel(colour, panel_w, panel_h, duration) + ";[panel][pip]overlay=0:0:shortest=1[card]";
}

}  // namespace

// For a 400x400 box a 1920x1080 source is scaled to about 711x400 and then cropped at the centre,
// so the face is not squeezed.
std::string _pip_scale_filter(int pip_w, int pip_h) {
  const std::string w = pip_graphs_num(pip_w), h = pip_graphs_num(pip_h);
  if (pip_w == pip_h) return "scale=" + w + ":" + h + ":force_original_aspect_ratio=increase,crop=" + w + ":" + h;
  return "scale=" + w + ":" + h;
}

// A 480x270 panel is filled from a picture covering at least 504x294. Nothing here limits the
// length, so the overlay's shortest=1 has to end the card.
std::string _pip_media_panel_filter(int panel_w, int panel_h) {
  return "[1:v]scale=" + pip_graphs_num(panel_w + PIP_BG_OVERSCAN_PX) + ":" + pip_graphs_num(panel_h + PIP_BG_OVERSCAN_PX) +
         ":force_original_aspect_ratio=increase,crop=" + pip_graphs_num(panel_w) + ":" + pip_graphs_num(panel_h) +
         ",setpts=PTS-STARTPTS[panel]";
}

// Near-black pixels are keyed out, then the alpha alone is dilated twice and eroded twice. This
// closes small holes that the key leaves in dark parts of the presenter while bringing the outline
// back to about its former place. The closed alpha is then merged back over the keyed picture.
std::string _pip_image_background_filtergraph(double trim_in, double effective_duration, int pip_w, int pip_h,
                                              int panel_w, int panel_h) {
  return presenter_head(trim_in, effective_duration, pip_w, pip_h) +
         ",lumakey=0.0:0.05:0.05,format=yuva420p,split[pip_rgb][pip_a0];"
         "[pip_a0]alphaextract,dilation,dilation,erosion,erosion[pip_amask];"
         "[pip_rgb][pip_amask]alphamerge[pip_keyed];" +
         _pip_media_panel_filter(panel_w, panel_h) + ";[panel][pip_keyed]overlay=0:0:shortest=1[card]";
}

std::string _pip_video_background_filtergraph(double trim_in, double effective_duration, int pip_w, int pip_h,
                                              int panel_w, int panel_h) {
  return _pip_image_background_filtergraph(trim_in, effective_duration, pip_w, pip_h, panel_w, panel_h);
}

PipGraph _build_pip_card_filtergraph(const std::optional<std::string>& background, const fs::path& work,
                                     double trim_in, double effective_duration, int pip_w, int pip_h, int panel_w,
                                     int panel_h) {
  const Background bg = resolve_background(background, work);
  const std::string head = presenter_head(trim_in, effective_duration, pip_w, pip_h);
  switch (bg.kind) {
    case Background::solid:
      return {solid_card(head, bg.colour, effective_duration, panel_w, panel_h), std::nullopt};
    case Background::image:
      return {_pip_image_background_filtergraph(trim_in, effective_duration, pip_w, pip_h, panel_w, panel_h), bg.file};
    case Background::video:
      return {_pip_video_background_filtergraph(trim_in, effective_duration, pip_w, pip_h, panel_w, panel_h), bg.file};
    case Background::none:
      // Leaves the switch for the default panel below, which needs no input file.
      break;
  }
  return {solid_card(head, kDefaultPanelColour, effective_duration, panel_w, panel_h), std::nullopt};
}

// Differs from card mode in taking transparency from input 0's own alpha instead of a luma key,
// whatever the background kind.
PipGraph _build_pip_keyed_filtergraph(const std::optional<std::string>& background, const fs::path& work,
                                      double trim_in, double effective_duration, int pip_w, int pip_h, int panel_w,
                                      int panel_h, double feather_sigma, int despill_band_slope) {
  const Background bg = resolve_background(background, work);
  std::string panel;
  if (bg.kind == Background::solid) panel = colour_panel(bg.colour, panel_w, panel_h, effective_duration);
  else if (bg.kind == Background::none) panel = colour_panel(kDefaultPanelColour, panel_w, panel_h, effective_duration);
  else panel = _pip_media_panel_filter(panel_w, panel_h);
  // The matte is split because a label can feed only one filter, and because gbrp carries no
  // alpha, which must be put back at the end. The band peaks where alpha is half transparent: with
  // slope 2, alpha 128 gives 255 and alpha 192 gives 127. maskedmerge uses it to blend in the
  // desaturated copy, draining colour spill from the edge and leaving the solid interior nearly
  // untouched. The blurred alpha is merged last.
  const std::string matte =
      presenter_head(trim_in, effective_duration, pip_w, pip_h) +
      ",format=yuva444p,split=3[mm1][mm2][mm3];"
      "[mm1]alphaextract,format=gray,split=2[matte_a1][matte_a2];"
      "[matte_a1]geq=lum='255-abs(lum(X,Y)-128)*" + pip_graphs_num(despill_band_slope) + "':a=255[matte_band];"
      "[mm2]format=gbrp,hue=s=0[matte_desat];"
      "[mm3]format=gbrp[matte_rgb];"
      "[matte_rgb][matte_desat][matte_band]maskedmerge,format=yuva420p[matte_despilled];"
      "[matte_a2]gblur=sigma=" + pip_graphs_num(feather_sigma) + "[matte_feathered];"
      "[matte_despilled][matte_feathered]alphamerge[matte_final]";
  // The file is empty for solid and default panels, whose graphs read no input 1.
  return {matte + ";" + panel + ";[panel][matte_final]overlay=0:0:shortest=1[card]", bg.file};
}

std::optional<std::string> _pip_shape_mask_filter(const std::string& shape, double corner_radius, int panel_w,
                                                  int panel_h, double effective_duration) {
  std::string lum;
  if (shape == "circle") {
    // An ellipse touching all four sides, a true circle only on a square panel. On 400x300, the
    // point (200,0) sums to 1 and stays white, while (0,0) sums to 2 and turns black.
    lum = "if(lte(pow(2*(X-W/2)/W,2)+pow(2*(Y-H/2)/H,2),1),255,0)";
  } else if (shape == "rounded") {
    // Truncated to whole pixels: 0.25 of a 480x270 panel is 67.5, so 67. A negative radius becomes
    // 0 and yields no mask.
    const long r = std::max(0L, static_cast<long>(std::trunc(corner_radius * std::min(panel_w, panel_h))));
    if (r == 0) return std::nullopt;
    const std::string R = std::to_string(r), R2 = std::to_string(r * r);
    const std::string far_x = "(W-" + R + ")", far_y = "(H-" + R + ")";
    // Each test evaluates to 0 or 1, so multiplying them means "and": the result is 1 for a pixel
    // inside the corner square but farther than the radius from the arc's centre.
    auto corner = [&](const std::string& x_test, const std::string& y_test, const std::string& cx,
                      const std::string& cy) {
      return "(" + x_test + "*" + y_test + "*gt(pow(X-" + cx + ",2)+pow(Y-" + cy + ",2)," + R2 + "))";
    };
    // Adding the four corners means "or", and a non-zero sum paints black. With radius 67, pixel
    // (0,0) has squared distance 8978 against 4489 and is cut, while (67,0) lies outside the
    // corner square and stays white.
    lum = "if(" + corner("lt(X," + R + ")", "lt(Y," + R + ")", R, R) + "+" +
          corner("gt(X,W-" + R + ")", "lt(Y," + R + ")", far_x, R) + "+" +
          corner("lt(X," + R + ")", "gt(Y,H-" + R + ")", R, far_y) + "+" +
          corner("gt(X,W-" + R + ")", "gt(Y,H-" + R + ")", far_x, far_y) + ",0,255)";
  } else {
    return std::nullopt;
  }
  // The single quotes around the expression keep its commas from being read as separators between
  // filters.
  return "color=c=white:s=" + pip_graphs_num(panel_w) + "x" + pip_graphs_num(panel_h) + ":r=30:d=" + pip_graphs_num(effective_duration) +
         ",format=gray,geq=lum='" + lum + "':a=255[shape_mask]";
}

}  // namespace marketing
