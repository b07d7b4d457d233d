// A long project renders through the running engine and its render child in
// about the memory of a short one: thirty title cards against three, each
// render's whole tree of children sampled while it runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "render_road.h"
#include "support/load_wait.h"

namespace {

using namespace e2e::road;

// Renders the project `id` through the engine and checks the delivered file
// plays the whole timeline, each frame of it and of the master at its time
// however many pieces the picture was joined from; the render tree's peak
// memory in KiB.
long long rendered_peak_kib(const RoadEngine& engine, const std::string& id) {
  const std::string base = "/api/projects/" + id;
  std::vector<Event> events;
  const auto start = std::chrono::steady_clock::now();
  const long long peak = render_tree_peak_kib(engine, base + "/render", &events);
  std::printf("rendered %s in %.1f s\n", id.c_str(),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  const fs::path output = events.back().data;
  const auto timeline = engine.call("GET", base + "/timeline");
  const double expected = timeline.body.value("duration", 0.0);
  EXPECT_GT(expected, 0.0) << timeline.text;
  EXPECT_NEAR(std::stod(probe(output, "stream=duration", "v:0")), expected, 1.0 / 30) << id << ": " << timeline.text;
  expect_frames_on_the_clock(output);
  expect_frames_on_the_clock(fs::path(output).replace_extension(".master.mkv"));
  return peak;
}

// The render tree's memory a machine of 8 GB can give a render: 2.5 GiB.
constexpr long long kMemoryBound = 2560LL * 1024;

TEST(RenderScale, ThirtyScenesRenderInTheMemoryOfThree) {
  RoadEngine engine;
  const std::string three = make_card_project(engine, 3);
  const std::string thirty = make_card_project(engine, 30);
  const long long small = rendered_peak_kib(engine, three);
  const long long large = rendered_peak_kib(engine, thirty);
  RecordProperty("peak_kib_3", std::to_string(small));
  RecordProperty("peak_kib_30", std::to_string(large));
  std::printf("render tree peak: 3 scenes %lld KiB, 30 scenes %lld KiB\n", small, large);
  EXPECT_LE(large, small * 3 / 2) << "3 scenes: " << small << " KiB, 30 scenes: " << large << " KiB\n"
                                  << engine.output().substr(0, 4000);
  EXPECT_LE(small, kMemoryBound) << "3 scenes";
  EXPECT_LE(large, kMemoryBound) << "30 scenes";
}

// At 1080p each side-by-side encode of the join holds about 2 GB on 8 cores:
// they are bounded by their memory as well as by the cores.
TEST(RenderScale, A1080pRenderStaysWithinTheMemoryBound) {
  RoadEngine engine;
  const std::string id = make_card_project(engine, 3, 1.0, 0.25, "1920x1080");
  const long long peak = rendered_peak_kib(engine, id);
  RecordProperty("peak_kib_1080p", std::to_string(peak));
  std::printf("render tree peak at 1080p: %lld KiB\n", peak);
  EXPECT_LE(peak, kMemoryBound) << engine.output().substr(0, 4000);
}

// The join does not wait for the last scene: while the last scene cannot
// render (its layer-composition stand-in holds it until the test lets it
// go), the pieces of the scenes rendered first are encoded and published.
// What the test waits on is a condition, not an order of file times that a
// busy machine's scheduler may reverse.
TEST(RenderScale, JoinPiecesStartBeforeTheLastSceneIsRendered) {
  e2e::TempDir hold;
  const fs::path release = hold.path() / "release";
  RoadEngine engine({{"QUORVANE_REMOTION_STANDIN_HOLD", "/card-4/=" + release.string()}});
  const std::string id = make_card_project(engine, 5);
  const fs::path work = engine.data() / "quorvane-projects" / id / "work";
  std::vector<Event> events;
  std::atomic<bool> ended{false};
  std::thread render([&] {
    events = engine.stream("/api/projects/" + id + "/render");
    ended = true;
  });
  auto in_folder = [](const fs::path& folder, const std::function<bool(const fs::path&)>& wanted) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
      if (wanted(it->path())) return true;
    return false;
  };
  // A published piece: an ".mp4" of the join's store, not a temporary.
  auto piece_published = [&] {
    return in_folder(work / "join_pieces", [](const fs::path& p) {
      return p.extension() == ".mp4" && !p.filename().string().starts_with(".");
    });
  };
  const bool piece = qtest::eventually([&] { return ended || piece_published(); }, std::chrono::minutes(2),
                                       std::chrono::milliseconds(100)) &&
                     piece_published();
  const bool held = !fs::exists(work / "card-4" / "segment.mp4");
  std::ofstream(release) << "go";
  render.join();
  EXPECT_TRUE(piece) << "no piece was published while the last scene was held\n" << console_of(events);
  EXPECT_TRUE(held) << "the last scene rendered while held";
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().event, "done") << console_of(events);
}

}  // namespace
