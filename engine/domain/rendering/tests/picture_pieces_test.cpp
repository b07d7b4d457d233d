// A picture kept in pieces, joined and encoded again with real ffmpeg: each
// frame keeps its place on the 30 fps clock however many pieces it passed.
#include "domain/rendering/picture_pieces.h"

#include <gtest/gtest.h>

#include <functional>

#include "domain/rendering/executors.h"
#include "domain/rendering/tests/media_fixtures.h"

namespace domain::rendering {
namespace {

using testing::expect_frames_on_the_clock;
using testing::make_master;
using testing::must_run;
using testing::TempDir;

// Pieces of `frames` frames each, encoded on their own as the join encodes
// them (counted timestamps, the master's encode, an MP4 file).
std::vector<PicturePiece> encoded_pieces(const fs::path& folder, const std::vector<long>& frames) {
  std::vector<PicturePiece> pieces;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const fs::path file = folder / ("piece" + std::to_string(i) + ".mp4");
    must_run({"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=s=64x36:r=30", "-filter_complex",
              "[0:v]trim=end_frame=" + std::to_string(frames[i]) + ",setpts=N/30/TB[v]", "-map", "[v]", "-c:v",
              "libx264", "-crf", "16", "-preset", "slow", "-pix_fmt", "yuv444p", "-movflags", "+faststart",
              file.string()});
    pieces.push_back({file, "piece" + std::to_string(i), frames[i]});
  }
  return pieces;
}

// Every piece but a few holds a number of frames whose length is no whole
// number of milliseconds (an MP4 states it rounded up), so a join that laid
// the pieces by their stated lengths fell behind by a few milliseconds.
// The joined master (Matroska, whole milliseconds) and the joined preview
// (MP4) both hold every frame n at n/30 s.
TEST(PicturePieces, EveryFrameKeepsItsTimeWhateverThePiecesLengths) {
  TempDir dir;
  const std::vector<long> frames{31, 16, 44, 22, 30, 13, 37, 25, 1, 40, 19, 28};
  long total = 0;
  for (long f : frames) total += f;
  const auto pieces = encoded_pieces(dir.path(), frames);
  const fs::path sound = make_master(dir / "sound.mkv", {.seconds = total / 30.0, .size = "32x18"});

  struct Road {
    const char* name;
    std::function<fs::path()> make;
    double tolerance;  // the container's clock: whole milliseconds, or exact
  };
  const std::vector<Road> roads{
      {"joined by a stream copy under the sound",
       [&] {
         join_picture_pieces(pieces, sound, dir / "joined.master.mkv", dir.path());
         return dir / "joined.master.mkv";
       },
       0.0005},
      {"each piece encoded for the preview, then joined",
       [&] {
         encode_picture_pieces(pieces, PREVIEW_VIDEO_ENCODE(), dir / "preview_pieces", dir / "joined.preview.mp4");
         return dir / "joined.preview.mp4";
       },
       0.00001},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    EXPECT_EQ(expect_frames_on_the_clock(road.make(), road.tolerance), static_cast<std::size_t>(total));
  }
}

}  // namespace
}  // namespace domain::rendering
