/*
 * Checks how ffmpeg's progress output becomes short status lines. One table pins which text lines
 * yield a time in seconds, and another test pins the arguments that make ffmpeg write such lines.
 * The reporter tests feed lines to a reporter whose clock and sink belong to a fake run, so
 * throttling is checked without waiting.
 */
#include "domain/rendering/progress.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace domain::rendering {
namespace {

struct LineCase {
  const char* line;
  std::optional<double> seconds;
};

// Microseconds are divided by a million; a clock value needs three fields, with a fraction only in
// the last: 00:01:02.500000 is 60 + 2.5 = 62.5. A negative time gives no value.
const LineCase kLines[] = {
    {"out_time_us=N/A", std::nullopt},
    {"out_time=N/A", std::nullopt},
    {"out_time_us=1500000", 1.5},
    {" out_time_us = 1500000 ", 1.5},
    {"out_time_us=-5", std::nullopt},
    {"out_time=00:01:02.500000", 62.5},
    {"out_time=01:00:00", 3600.0},
    {"out_time=1:02.5", std::nullopt},
    {"out_time=00:01:02:03", std::nullopt},
    {"out_time=aa:01:02.5", std::nullopt},
    {"out_time=00:01.5:02", std::nullopt},
    {"out_time_ms=1500000", std::nullopt},
    {"progress=continue", std::nullopt},
    {"frame=42", std::nullopt},
    {"no equals sign", std::nullopt},
    {"", std::nullopt},
};

TEST(ProgressLines, ReadOnlyTheTwoTimestampForms) {
  for (const auto& c : kLines) {
    const auto got = parse_progress_seconds(c.line);
    // Stops at a mismatch, so `*c.seconds` below is read only when it holds a value.
    ASSERT_EQ(got.has_value(), c.seconds.has_value()) << c.line;
    if (got) EXPECT_DOUBLE_EQ(*got, *c.seconds) << c.line;
  }
}

TEST(ProgressArgv, InsertsAfterTheProgramUnlessAlreadyAsked) {
  EXPECT_EQ(progress_argv({"ffmpeg", "-y", "-i", "a.mkv", "b.mkv"}),
            (Argv{"ffmpeg", "-progress", "pipe:1", "-nostats", "-y", "-i", "a.mkv", "b.mkv"}));
  const Argv asked{"/opt/ffmpeg", "-i", "a.mkv", "-progress", "pipe:2", "b.mkv"};
  EXPECT_EQ(progress_argv(asked), asked);
}

// A reporter on a clock the test moves by hand.
struct FakeRun {
  double now = 0.0;
  std::vector<std::string> lines;
  // Both callbacks capture `this`, so the run must outlive its reporter and stay where it is.
  ProgressReporter reporter(const std::string& label, double total) {
    return ProgressReporter(label, total, [this](const std::string& l) { lines.push_back(l); }, 2.0,
                            [this] { return now; });
  }
};

TEST(ProgressReporter, ThrottlesToOneLinePerInterval) {
  struct Case {
    double gap;
    size_t lines;
  };
  // The limit is inclusive: readings at 100.0 and 101.9 give one line, at 100.0 and 102.0 two. A
  // longer gap earns no extra line.
  for (const Case c : {Case{1.9, 1}, Case{2.0, 2}, Case{5.0, 2}}) {
    FakeRun run;
    auto reporter = run.reporter("effects compositing", 0);
    run.now = 100.0;
    reporter.feed("out_time_us=1000000");
    run.now += c.gap;
    reporter.feed("progress=continue");  // no timestamp: never counts
    reporter.feed("out_time_us=2000000");
    EXPECT_EQ(run.lines.size(), c.lines) << c.gap;
  }
}

TEST(ProgressReporter, FormatsWithAndWithoutATotal) {
  struct Case {
    double total;
    const char* line;
    const char* expected;
  };
  // A total of zero or less leaves out the percentage. 12.34 of 30 is 41.1%, shown as 41%; 45 of
  // 30 is held at 100% while the seconds stay 45.0.
  const Case cases[] = {
      {0, "out_time_us=12340000", "  effects compositing: 12.3s"},
      {-3, "out_time_us=12340000", "  effects compositing: 12.3s"},
      {30, "out_time_us=12340000", "  effects compositing: 41% (12.3s of 30.0s)"},
      {30, "out_time=00:00:45.000000", "  effects compositing: 100% (45.0s of 30.0s)"},
      {30, "out_time_us=0", "  effects compositing: 0% (0.0s of 30.0s)"},
  };
  for (const auto& c : cases) {
    FakeRun run;
    auto reporter = run.reporter("effects compositing", c.total);
    reporter.feed(c.line);
    ASSERT_EQ(run.lines.size(), 1u) << c.line;
    EXPECT_EQ(run.lines[0], c.expected);
  }
}

}  // namespace
}  // namespace domain::rendering
