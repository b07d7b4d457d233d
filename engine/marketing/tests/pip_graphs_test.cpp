// The PIP card graphs as exact texts: ffmpeg reads every character, and the
// card's look is only what these strings say.
#include "marketing/pip_graphs.h"

#include <gtest/gtest.h>

#include "domain/rendering/ffmpeg_tools.h"
#include "pipeline_store.h"

namespace marketing {
namespace {

using namespace pipeline_test;

// Start of each card-mode graph. setpts moves the trimmed picture back to time zero, so that it
// lines up with a panel that also starts at zero.
const std::string kSolidHead = "[0:v]trim=start=0.0:duration=4.2,setpts=PTS-STARTPTS,scale=422:237";

// Keyed chains: the alpha makes a band mask that is strongest at half transparency, 255 at alpha
// 128, 143 at 100 and nothing at 0 or 255. There the colour is replaced by its grey version, which
// takes the tint off the edges. A blurred copy of the alpha then becomes the final one.
const std::string kMatteChains =
    "[0:v]trim=start=0.0:duration=4.2,setpts=PTS-STARTPTS,scale=422:237,format=yuva444p,split=3[mm1][mm2][mm3];"
    "[mm1]alphaextract,format=gray,split=2[matte_a1][matte_a2];"
    "[matte_a1]geq=lum='255-abs(lum(X,Y)-128)*4':a=255[matte_band];"
    "[mm2]format=gbrp,hue=s=0[matte_desat];"
    "[mm3]format=gbrp[matte_rgb];"
    "[matte_rgb][matte_desat][matte_band]maskedmerge,format=yuva420p[matte_despilled];"
    "[matte_a2]gblur=sigma=1.5[matte_feathered];"
    "[matte_despilled][matte_feathered]alphamerge[matte_final]";

// The panel expected when the background is absent, unresolved or of a prefix the builders do not
// know.
const std::string kDefaultPanel = "color=c=black@0.55:s=422x237:r=30:d=4.2,format=yuva420p[panel]";

struct GraphCase {
  const char* name;
  std::optional<std::string> background;
  bool keyed;
  int pip_w, pip_h;
  std::string graph;
  // Whether the second half of the result holds a path, which is the file behind the [1:v] input
  // of the graph.
  bool reads_file;
};

TEST(PipGraphs, CardAndKeyedGraphsAreExactTexts) {
  data_root();  // the HyperFrames lookup reads the engine database
  e2e::TempDir dir;
  const fs::path work = dir.path() / "proj" / "work";
  // The image must exist in the assets folder beside work for "image:bg.png" to resolve to a file.
  write_file(dir.path() / "proj" / "assets" / "bg.png");
  // The panel is scaled to cover 446x261, 24 pixels more than the card each way, then cropped to
  // 422x237. On the presenter side lumakey makes near-black transparent, and two dilations
  // followed by two erosions close small holes in that alpha.
  const std::string image_graph =
      kSolidHead +
      ",lumakey=0.0:0.05:0.05,format=yuva420p,split[pip_rgb][pip_a0];"
      "[pip_a0]alphaextract,dilation,dilation,erosion,erosion[pip_amask];"
      "[pip_rgb][pip_amask]alphamerge[pip_keyed];"
      "[1:v]scale=446:261:force_original_aspect_ratio=increase,crop=422:237,setpts=PTS-STARTPTS[panel];"
      "[panel][pip_keyed]overlay=0:0:shortest=1[card]";
  // A solid colour gets "ff" appended for full opacity and otherwise keeps its spelling, prefix
  // and letter case included. The circle scales up and crops rather than squashing: a 16:9 picture
  // becomes about 750x422 before the crop to 422x422.
  const std::vector<GraphCase> cases = {
      {"solid", "solid:#101010", false, 422, 237,
       kSolidHead + "[pip];color=c=#101010ff:s=422x237:r=30:d=4.2,format=yuva420p[panel];"
                    "[panel][pip]overlay=0:0:shortest=1[card]",
       false},
      {"solid 0x", "solid:0xA0b0C0", false, 422, 237,
       kSolidHead + "[pip];color=c=0xA0b0C0ff:s=422x237:r=30:d=4.2,format=yuva420p[panel];"
                    "[panel][pip]overlay=0:0:shortest=1[card]",
       false},
      {"circle fills and crops", std::nullopt, false, 422, 422,
       "[0:v]trim=start=0.0:duration=4.2,setpts=PTS-STARTPTS,scale=422:422:force_original_aspect_ratio=increase,"
       "crop=422:422[pip];color=c=black@0.55:s=422x422:r=30:d=4.2,format=yuva420p[panel];"
       "[panel][pip]overlay=0:0:shortest=1[card]",
       false},
      {"project image overscans", "image:bg.png", false, 422, 237, image_graph, true},
      {"unresolved hyperframes, card", "hyperframes:hf_none", false, 422, 237,
       kSolidHead + "[pip];" + kDefaultPanel + ";[panel][pip]overlay=0:0:shortest=1[card]", false},
      {"other prefix, card", "gradient:blue", false, 422, 237,
       kSolidHead + "[pip];" + kDefaultPanel + ";[panel][pip]overlay=0:0:shortest=1[card]", false},
      {"unresolved hyperframes, keyed", "hyperframes:hf_none", true, 422, 237,
       kMatteChains + ";" + kDefaultPanel + ";[panel][matte_final]overlay=0:0:shortest=1[card]", false},
      {"solid, keyed", "solid:#101010", true, 422, 237,
       kMatteChains + ";color=c=#101010ff:s=422x237:r=30:d=4.2,format=yuva420p[panel]"
                      ";[panel][matte_final]overlay=0:0:shortest=1[card]",
       false},
      {"project image, keyed", "image:bg.png", true, 422, 237,
       kMatteChains +
           ";[1:v]scale=446:261:force_original_aspect_ratio=increase,crop=422:237,setpts=PTS-STARTPTS[panel]"
           ";[panel][matte_final]overlay=0:0:shortest=1[card]",
       true},
  };
  for (const auto& c : cases) {
    // The last two arguments of the keyed builder match the texts above: 1.5 is the blur sigma of
    // the feathered alpha, 4 the factor in the band mask.
    const PipGraph got =
        c.keyed ? _build_pip_keyed_filtergraph(c.background, work, 0.0, 4.2, c.pip_w, c.pip_h, c.pip_w, c.pip_h, 1.5, 4)
                : _build_pip_card_filtergraph(c.background, work, 0.0, 4.2, c.pip_w, c.pip_h, c.pip_w, c.pip_h);
    EXPECT_EQ(got.first, c.graph) << c.name;
    EXPECT_EQ(got.second.has_value(), c.reads_file) << c.name;
    if (c.reads_file) EXPECT_EQ(got.second->filename(), "bg.png") << c.name;
  }
  // A video background takes the same graph as an image, so a change to one of the two texts has
  // to be made to both.
  EXPECT_EQ(_pip_video_background_filtergraph(0.0, 4.2, 422, 237, 422, 237), image_graph);
}

TEST(PipGraphs, PanelColourMustBeSixHexDigits) {
  e2e::TempDir dir;
  // Too few digits, too many, a letter outside a to f, and no colour at all. The value with a
  // semicolon matters because that character starts a new filter chain in ffmpeg, so it must never
  // reach the graph text.
  for (const std::string colour : {"red", "#10101", "#1010101", "0x12345g", "#101010;drawtext", ""}) {
    try {
      _build_pip_card_filtergraph("solid:" + colour, dir.path(), 0.0, 1.0, 10, 10, 10, 10);
      ADD_FAILURE() << colour;
    } catch (const domain::rendering::FilterValueError& e) {
      // The message quotes the value after "solid:", without the prefix.
      EXPECT_EQ(std::string(e.what()), "Invalid colour: '" + colour + "'");
    }
    EXPECT_THROW(_build_pip_keyed_filtergraph("solid:" + colour, dir.path(), 0.0, 1.0, 10, 10, 10, 10, 1.5, 4),
                 domain::rendering::FilterValueError);
  }
}

TEST(PipGraphs, ShapeMasks) {
  // Radius 0.1 of the height 237 is 23.7, cut to 23, and 529 is 23 squared. In the top left corner
  // pixel (0,0) gives 529 + 529 = 1058, above 529, so it is masked out; (23,0) is outside the
  // corner square and stays at 255.
  const std::string rounded23 =
      "color=c=white:s=422x237:r=30:d=4.2,format=gray,geq=lum='"
      "if((lt(X,23)*lt(Y,23)*gt(pow(X-23,2)+pow(Y-23,2),529))"
      "+(gt(X,W-23)*lt(Y,23)*gt(pow(X-(W-23),2)+pow(Y-23,2),529))"
      "+(lt(X,23)*gt(Y,H-23)*gt(pow(X-23,2)+pow(Y-(H-23),2),529))"
      "+(gt(X,W-23)*gt(Y,H-23)*gt(pow(X-(W-23),2)+pow(Y-(H-23),2),529)),0,255)':a=255[shape_mask]";
  // Distances are scaled by half the box, so the edge lies at 1: the centre (211,211) gives 0 and
  // is kept, the corner (0,0) gives 2 and is masked.
  const std::string circle =
      "color=c=white:s=422x422:r=30:d=4.2,format=gray,"
      "geq=lum='if(lte(pow(2*(X-W/2)/W,2)+pow(2*(Y-H/2)/H,2),1),255,0)':a=255[shape_mask]";
  struct Case {
    std::string shape;
    double radius;
    int h;
    std::optional<std::string> mask;
  };
  // No mask means the card keeps its full rectangle. That holds for a radius that rounds to
  // nothing (0.001 x 237 is below one pixel), for zero and negative radii, and for "rect" and
  // unknown shapes even with a radius given.
  for (const auto& c : std::vector<Case>{{"rounded", 0.1, 237, rounded23},
                                         {"rounded", 0.001, 237, std::nullopt},
                                         {"rounded", 0.0, 237, std::nullopt},
                                         {"rounded", -0.5, 237, std::nullopt},
                                         {"circle", 0.0, 422, circle},
                                         {"rect", 0.3, 237, std::nullopt},
                                         {"star", 0.3, 237, std::nullopt}})
    EXPECT_EQ(_pip_shape_mask_filter(c.shape, c.radius, 422, c.h, 4.2), c.mask) << c.shape << " " << c.radius;
}

}  // namespace
}  // namespace marketing
