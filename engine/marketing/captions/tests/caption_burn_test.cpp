#include "marketing/captions/caption_burn.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "base/files.h"
#include "domain/rendering/tests/media_fixtures.h"

namespace marketing::captions {
namespace {

namespace fs = std::filesystem;
using domain::rendering::testing::must_run;
using domain::rendering::testing::TempDir;
namespace media = domain::rendering::testing;

TEST(AuthoredWords, ShareEachSegmentByReadableLength) {
  const auto words = authored_words({{"Ship it today", 2.0, 3.0}});
  ASSERT_EQ(words.size(), 3u);
  // Weights 2.6, 1.3 and 3.25 of 7.15.
  const double ends[] = {3.0909, 3.6364, 5.0};
  double start = 2.0;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(words[i].word, (std::vector<std::string>{"Ship", "it", "today"})[i]);
    EXPECT_DOUBLE_EQ(words[i].start, start);
    ASSERT_TRUE(words[i].end.has_value());
    EXPECT_NEAR(*words[i].end, ends[i], 5e-5);
    EXPECT_EQ(words[i].seg, 0);
    start = *words[i].end;
  }
  EXPECT_NEAR(*words.back().end, 5.0, 1e-12);
}

TEST(AuthoredWords, EdgeSegments) {
  struct Case {
    const char* name;
    std::vector<NarrationSegment> narration;
    std::vector<std::tuple<std::string, double, double, int>> words;
  };
  const Case cases[] = {
      {"blank and empty segments keep their numbers",
       {{"  \n ", 0.0, 1.0}, {"Lost", 1.0, 0.0}, {"Go  on", 4.0, 2.0}},
       {{"Go", 4.0, 5.0, 2}, {"on", 5.0, 6.0, 2}}},
      {"a negative start begins at 0", {{"Hi", -1.0, 2.0}}, {{"Hi", 0.0, 2.0, 0}}},
      {"a negative duration adds nothing", {{"Hi", 1.0, -2.0}}, {}},
      // "—" has no letters and weighs 1.0; "Grüße" has five letters (3.25).
      {"punctuation and accented letters", {{"— Grüße", 0.0, 4.25}}, {{"—", 0.0, 1.0, 0}, {"Grüße", 1.0, 4.25, 0}}},
  };
  for (const auto& c : cases) {
    const auto words = authored_words(c.narration);
    ASSERT_EQ(words.size(), c.words.size()) << c.name;
    for (std::size_t i = 0; i < words.size(); ++i) {
      const auto& [text, start, end, seg] = c.words[i];
      EXPECT_EQ(words[i].word, text) << c.name;
      EXPECT_NEAR(words[i].start, start, 1e-9) << c.name;
      EXPECT_NEAR(words[i].end.value_or(-1), end, 1e-9) << c.name;
      EXPECT_EQ(words[i].seg, seg) << c.name;
    }
  }
}

TEST(AuthoredWords, DocumentSitsBesideTheOutput) {
  EXPECT_EQ(caption_document_path("/w/captioned.master.mkv"), fs::path("/w/captioned.master.ass"));
  EXPECT_EQ(caption_document_path("/w/out"), fs::path("/w/out.ass"));
}

// A black picture with a tone as FLAC in Matroska, 320x180 for `seconds`.
fs::path make_black_master(const fs::path& out, double seconds = 1.6) {
  const std::string d = std::to_string(seconds);
  must_run({"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=black:s=320x180:r=25:d=" + d, "-f",
            "lavfi", "-i", "sine=f=440:r=48000:d=" + d, "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
            "yuv420p", "-c:a", "flac", "-shortest", out.string()});
  return out;
}

std::string audio_md5(const fs::path& path) {
  return must_run({"ffmpeg", "-loglevel", "error", "-i", path.string(), "-map", "0:a", "-c", "copy", "-f", "md5", "-"})
      .output;
}

double duration(const fs::path& path) { return std::stod(media::probe(path, "", "format=duration")); }

CaptionOptions big_captions() {
  CaptionOptions o;
  o.resolution = "320x180";
  o.font_size = 216;  // 36 px in a 320 px frame, so the words light up the picture
  return o;
}

TEST(CaptionBurn, DrawsTheNarrationAndKeepsTheSound) {
  struct Case {
    const char* folder;
    const char* output;
  };
  const Case cases[] = {
      {"plain", "captioned.master.mkv"},
      // Quotes, commas, brackets, semicolons and colons in the data path and
      // in the document's own name.
      {"it's, [a]; b:c", "it's, [x]; y:z.mkv"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path folder = dir / c.folder;
    fs::create_directories(folder);
    const fs::path input = make_black_master(folder / "effects.master.mkv");
    const fs::path output = folder / c.output;
    EXPECT_EQ(add_authored_captions(input, output, {{"Ship it today", 0.2, 1.0}}, big_captions()), output);
    ASSERT_TRUE(fs::exists(output)) << c.folder;
    const auto document = base::read_text(caption_document_path(output));
    ASSERT_TRUE(document.has_value()) << c.folder;
    EXPECT_NE(document->find(",Ship"), std::string::npos) << *document;
    // Lit while the narration speaks, black again after it.
    EXPECT_GT(media::mean_luma_at(output, 0.6), media::mean_luma_at(input, 0.6) + 3.0) << c.folder;
    EXPECT_NEAR(media::mean_luma_at(output, 1.4), media::mean_luma_at(input, 1.4), 0.5) << c.folder;
    EXPECT_EQ(audio_md5(output), audio_md5(input)) << c.folder;
    EXPECT_NEAR(duration(output), duration(input), 0.05) << c.folder;
  }
}

// Narration placed at a scene's start on the timeline (1.01 s, frame 30.3)
// or on a frame whose time the document's centiseconds round up (frame 32,
// 1.0667 s, is 1.07; the master's frame plays at 1.067) shows from the frame
// nearest its second, the scene's first; it showed a frame late. Over a
// Matroska master of 30 fps, whose frames carry whole milliseconds.
TEST(CaptionBurn, NarrationShowsFromTheFrameNearestItsStart) {
  TempDir dir;
  const fs::path input = dir / "effects.master.mkv";
  must_run({"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=black:s=320x180:r=30:d=2", "-f",
            "lavfi", "-i", "anullsrc=r=24000:cl=stereo", "-t", "2", "-c:v", "libx264", "-preset", "ultrafast",
            "-pix_fmt", "yuv420p", "-c:a", "flac", input.string()});
  const std::pair<double, long> cases[] = {{1.01, 30}, {32.0 / 30, 32}, {0.51, 15}};
  for (const auto& [start, frame] : cases) {
    const fs::path output = dir / ("captioned-" + std::to_string(frame) + ".master.mkv");
    ASSERT_EQ(add_authored_captions(input, output, {{"Go", start, 0.6}}, big_captions()), output);
    EXPECT_EQ(media::first_lit_frame(output), frame) << "placed at " << start << " s";
  }
}

// ---- Burning by pieces ----------------------------------------------------------

// The encode of the fixture's pieces and of its burned pieces alike.
const std::vector<std::string> kPieceEncode{"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                                            "-movflags", "+faststart"};

// Three black pieces of one second at 30 fps, each encoded on its own and
// told apart by a small grey square in its own place.
std::vector<domain::rendering::PicturePiece> black_pieces(const fs::path& folder) {
  std::vector<domain::rendering::PicturePiece> pieces;
  for (int i = 0; i < 3; ++i) {
    const fs::path file = folder / ("piece" + std::to_string(i) + ".mp4");
    std::vector<std::string> argv{"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                                  "color=c=black:s=320x180:r=30:d=1", "-vf",
                                  "drawbox=x=" + std::to_string(10 + 40 * i) + ":y=10:w=20:h=20:c=gray:t=fill," +
                                      "setpts=N/30/TB"};
    argv.insert(argv.end(), kPieceEncode.begin(), kPieceEncode.end());
    argv.push_back(file.string());
    must_run(argv);
    pieces.push_back({file, "piece" + std::to_string(i), 30});
  }
  return pieces;
}

// The digests of `count` decoded pictures of `path` from picture `from` on.
std::vector<std::string> pictures(const fs::path& path, std::size_t from, std::size_t count) {
  const std::string out =
      must_run({"ffmpeg", "-loglevel", "error", "-i", path.string(), "-map", "0:v", "-f", "framemd5", "-"}).output;
  std::vector<std::string> digests;
  std::size_t at = 0;
  while (at < out.size()) {
    const std::size_t end = std::min(out.find('\n', at), out.size());
    const std::string line = out.substr(at, end - at);
    if (!line.empty() && line[0] != '#') digests.push_back(line.substr(line.rfind(',') + 1));
    at = end + 1;
  }
  if (from >= digests.size()) return {};
  return {digests.begin() + from, digests.begin() + std::min(digests.size(), from + count)};
}

std::set<std::string> stored(const fs::path& store) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(store))
    if (e.path().extension() == ".mp4") names.insert(e.path().filename().string());
  return names;
}

// Only the piece a caption shows in is encoded; the others reach the output
// as they were encoded, the sound is the video's. The same captions again
// encode nothing, and captions that move to another piece burn that piece
// and leave no stale piece in the store.
TEST(CaptionBurn, ByPiecesBurnsOnlyThePiecesThatShowACaption) {
  TempDir dir;
  const auto pieces = black_pieces(dir.path());
  const fs::path sound = make_black_master(dir / "effects.master.mkv", 3.0);
  const PieceBurn burn{pieces, dir / "caption_pieces", kPieceEncode};
  const fs::path output = dir / "captioned.master.mkv";
  add_authored_captions(sound, output, {{"Ship it today", 1.2, 0.6}}, big_captions(), &burn);

  ASSERT_EQ(stored(burn.store).size(), 1u);
  EXPECT_EQ(media::video_frames(output), 90);
  EXPECT_EQ(pictures(output, 0, 30), pictures(pieces[0].file, 0, 30));
  EXPECT_EQ(pictures(output, 60, 30), pictures(pieces[2].file, 0, 30));
  EXPECT_NE(pictures(output, 30, 30), pictures(pieces[1].file, 0, 30));
  EXPECT_GT(media::mean_luma_at(output, 1.5), media::mean_luma_at(pieces[1].file, 0.5) + 3.0);
  EXPECT_EQ(audio_md5(output), audio_md5(sound));

  const auto first = stored(burn.store);
  const auto made = fs::last_write_time(burn.store / *first.begin());
  add_authored_captions(sound, output, {{"Ship it today", 1.2, 0.6}}, big_captions(), &burn);
  EXPECT_EQ(stored(burn.store), first);
  EXPECT_EQ(fs::last_write_time(burn.store / *first.begin()), made);

  add_authored_captions(sound, output, {{"Ship it today", 2.2, 0.6}}, big_captions(), &burn);
  const auto moved = stored(burn.store);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_NE(moved, first);
  EXPECT_EQ(pictures(output, 30, 30), pictures(pieces[1].file, 0, 30));
  EXPECT_GT(media::mean_luma_at(output, 2.5), media::mean_luma_at(pieces[2].file, 0.5) + 3.0);
}

TEST(CaptionBurn, NarrationMarkupIsDrawnAsWritten) {
  TempDir dir;
  const fs::path input = make_black_master(dir / "effects.master.mkv");
  // Every word of each text hides itself when read as markup (a transparent
  // colour first), and carries what a filter graph or the document's own
  // lines would take for syntax: quotes, colons, percent signs, braces,
  // backslashes and line feeds.
  const char* const hidden_if_markup[] = {
      "{\\alpha&HFF&}\"Ship\":100%",
      "{\\alpha&HFF&}it's\\Na:b\\c",
      "{\\alpha&HFF&}%{pts}",
      "{\\alpha&HFF&}one\n{\\alpha&HFF&}two",
      "{\\alpha&HFF&}\\{x\\}%%",
  };
  for (const char* text : hidden_if_markup) {
    const fs::path output = dir / "literal.master.mkv";
    add_authored_captions(input, output, {{text, 0.2, 1.0}}, big_captions());
    EXPECT_GT(media::mean_luma_at(output, 0.6), media::mean_luma_at(input, 0.6) + 3.0) << text;
  }
  // Read as markup, a braced word is an empty tag block and "\N" a line
  // break that lifts the first half a line up.
  const fs::path braces = dir / "braces.master.mkv";
  add_authored_captions(input, braces, {{"{hidden}", 0.2, 1.0}}, big_captions());
  EXPECT_GT(media::mean_luma_at(braces, 0.6), media::mean_luma_at(input, 0.6) + 3.0);

  const fs::path breaks = dir / "breaks.master.mkv";
  add_authored_captions(input, breaks, {{"ab\\Ncd", 0.2, 1.0}}, big_captions());
  EXPECT_GT(media::mean_luma_at(breaks, 0.6), media::mean_luma_at(input, 0.6) + 3.0);
  // One line sits on y 105-140; a broken caption puts "ab" above it.
  const auto above_the_line = media::colour_at(breaks, 0.6, 130, 55, 60, 30);
  EXPECT_LT(above_the_line[0] + above_the_line[1] + above_the_line[2], 15) << "the caption broke into two lines";
}

TEST(CaptionBurn, AFilterErrorFailsTheBurnThoughFfmpegExitsZero) {
  TempDir dir;
  const fs::path input = make_black_master(dir / "effects.master.mkv", 0.5);
  // An attached font whose data cannot be decoded: libass reports it at
  // error level, draws the rest and ffmpeg exits 0.
  const fs::path document = dir / "captioned.master.ass";
  base::atomic_write(document,
                     "[Script Info]\nScriptType: v4.00+\nPlayResX: 320\nPlayResY: 180\n\n"
                     "[V4+ Styles]\nFormat: Name, Fontname, Fontsize\nStyle: Default,DejaVu Sans,20\n\n"
                     "[Fonts]\nfontname: broken_0.ttf\nABCDE\n\n"
                     "[Events]\nFormat: Layer, Start, End, Style, Text\n"
                     "Dialogue: 0,0:00:00.00,0:00:00.40,Default,Hello\n");
  const fs::path output = dir / "captioned.master.mkv";
  try {
    burn_captions(input, document, output);
    ADD_FAILURE() << "a burn whose filter failed succeeded";
  } catch (const CaptionBurnError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("ffmpeg caption burn failed (filter error):\n[Parsed_ass_0 ", 0), 0u)
        << e.what();
    EXPECT_NE(std::string(e.what()).find("Bad encoded data size"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(fs::exists(output));
}

TEST(CaptionBurn, NarrationWithoutWordsIsAPlainCopy) {
  TempDir dir;
  const fs::path input = make_black_master(dir / "effects.master.mkv", 0.5);
  const fs::path output = dir / "captioned.master.mkv";
  add_authored_captions(input, output, {{"   ", 0.0, 1.0}, {"", 1.0, 1.0}}, big_captions());
  ASSERT_TRUE(fs::exists(output));
  EXPECT_FALSE(fs::exists(caption_document_path(output)));
  EXPECT_EQ(media::video_packets_md5(output), media::video_packets_md5(input));
  EXPECT_EQ(audio_md5(output), audio_md5(input));
}

TEST(CaptionBurn, FailuresLeaveNoOutput) {
  TempDir dir;
  const fs::path not_video = dir / "effects.master.mkv";
  base::atomic_write(not_video, "not a video");
  const fs::path output = dir / "captioned.master.mkv";
  base::atomic_write(output, "an earlier, now stale result");
  try {
    add_authored_captions(not_video, output, {{"Hello", 0.0, 1.0}});
    ADD_FAILURE() << "the burn of a text file succeeded";
  } catch (const CaptionBurnError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("ffmpeg caption burn failed (exit ", 0), 0u) << e.what();
    EXPECT_NE(std::string(e.what()).find("):\n"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(fs::exists(output));

  // A gradient with one end stops the stage before anything is written.
  const fs::path input = make_black_master(dir / "good.mkv", 0.5);
  CaptionOptions one_end;
  one_end.gradient_end_colour = "#ffffff";
  const fs::path unstyled = dir / "unstyled.master.mkv";
  EXPECT_THROW(add_authored_captions(input, unstyled, {{"Hello", 0.0, 1.0}}, one_end), CaptionValueError);
  EXPECT_FALSE(fs::exists(unstyled));
  EXPECT_FALSE(fs::exists(caption_document_path(unstyled)));

  // A failed plain copy leaves nothing either.
  add_authored_captions(not_video, output, {});
  EXPECT_FALSE(fs::exists(output));
}

TEST(CaptionBurn, TranscribedCaptionsWithoutRecognitionAreAPlainCopy) {
  TempDir dir;
  const fs::path input = make_black_master(dir / "effects.master.mkv", 0.5);
  EXPECT_TRUE(transcribe_words(input).empty());
  const fs::path output = dir / "captioned.master.mkv";
  add_word_captions(input, output);
  EXPECT_EQ(media::video_packets_md5(output), media::video_packets_md5(input));
  EXPECT_FALSE(fs::exists(caption_document_path(output)));
}

}  // namespace
}  // namespace marketing::captions
