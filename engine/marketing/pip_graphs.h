#pragma once
// The ffmpeg filter graphs of a talking-head picture-in-picture card: the
// presenter cut to the clip's window and scaled into the card box, over a
// background panel, either luma-keyed (card mode) or as a matted presenter
// with a feathered, despilled edge (keyed mode), and the optional shape mask.
// Pure text apart from resolving the background reference to a file. Every
// card graph ends in "[card]", the mask graph in "[shape_mask]".
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace marketing {

namespace fs = std::filesystem;

// A background image or video covers the panel enlarged by this many pixels
// each way and is centre-cropped to it, so no edge of the source shows.
inline constexpr int PIP_BG_OVERSCAN_PX = 24;

// A graph and the file it reads as input 1 (absent when it reads none).
using PipGraph = std::pair<std::string, std::optional<fs::path>>;

// The presenter's scale step: fill and centre-crop for a square card (the
// circle), else a plain stretch.
std::string _pip_scale_filter(int pip_w, int pip_h);

// The luma-keyed presenter over an input-1 panel, ending in "[card]". The
// video form is the same text: the encoder loops a video input instead.
std::string _pip_image_background_filtergraph(double trim_in, double effective_duration, int pip_w, int pip_h,
                                              int panel_w, int panel_h);
std::string _pip_video_background_filtergraph(double trim_in, double effective_duration, int pip_w, int pip_h,
                                              int panel_w, int panel_h);

// The card-mode graph for `background` ("solid:", "image_asset:", "image:",
// "video_asset:", "hyperframes:", anything else the translucent default).
// `work` is the render's work folder (its parent holds "assets"). Throws
// FilterValueError "Invalid colour: 'x'" for a solid colour that is not "#"
// or "0x" and six hex digits, and the asset resolvers' errors.
PipGraph _build_pip_card_filtergraph(const std::optional<std::string>& background, const fs::path& work,
                                     double trim_in, double effective_duration, int pip_w, int pip_h, int panel_w,
                                     int panel_h);

// The input-1 panel chain of keyed mode.
std::string _pip_media_panel_filter(int panel_w, int panel_h);

// The keyed-mode graph over a matte (input 0 carries alpha). Throws as the
// card-mode builder.
PipGraph _build_pip_keyed_filtergraph(const std::optional<std::string>& background, const fs::path& work,
                                      double trim_in, double effective_duration, int pip_w, int pip_h, int panel_w,
                                      int panel_h, double feather_sigma, int despill_band_slope);

// The "[shape_mask]" graph of "circle" or "rounded" (radius a fraction of the
// panel's shorter side); absent for "rect", any other shape or a rounded
// radius under one pixel.
std::optional<std::string> _pip_shape_mask_filter(const std::string& shape, double corner_radius, int panel_w,
                                                  int panel_h, double effective_duration);

}  // namespace marketing
