/*
 * Turns a page into a list of layout complaints. The page gets its variable defaults and the GSAP
 * loader, is written to a temporary folder, and is opened by a browser plan whose steps seek the
 * timeline and run a collector script at every sample time. The JSON text a collector step returns
 * is parsed into a Sample, which analyse_sample turns into messages. One set of keys is shared by
 * all samples, so a defect is reported at the first time it shows. When the check cannot be made,
 * the caller gets a single "unavailable" message and the callback learns the kind and detail.
 */
#include "marketing/hyperframes/visual_check.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "base/busy_machine.h"
#include "base/files.h"
#include "base/text.h"
#include "marketing/browser/browser_launch.h"
#include "marketing/browser/browser_plan.h"
#include "marketing/hyperframes/gsap_loader.h"
#include "marketing/hyperframes/page_scan.h"
#include "marketing/hyperframes/variable_schema.h"

namespace marketing::hyperframes {

namespace {

namespace fs = std::filesystem;

// Seconds assumed for a page without data-duration; the fraction 0.3 then samples at 1.5s.
constexpr double kDefaultDuration = 5.0;
// Share of the smaller box's area that must be covered. The test is "below", so exactly 0.15 is
// reported.
constexpr double kOverlapThreshold = 0.15;
constexpr double kFrameMargin = 0.0;
// In pixels; 16 itself passes. The figure is also spelled out in the message text, as is the
// tracking floor's, so change both together.
constexpr double kLegibilityFloor = 16.0;
constexpr double kTrackingFloor = -0.05;
// Base values, multiplied by the load stretch in run_visual_qa before they enter the plan.
constexpr std::chrono::milliseconds kPageTimeout{8000};
constexpr std::chrono::milliseconds kTimelineWait{5000};
constexpr std::chrono::milliseconds kVisualQaTimeout{static_cast<long long>(VISUAL_QA_TIMEOUT_SECONDS * 1000)};

struct TextItem {
  std::string text;
  double x = 0, y = 0, w = 0, h = 0;
  double font_size = 0;
  double letter_spacing_em = 0;
  // Positions in the same sample's items; a pair linked this way is left out of the overlap test.
  std::vector<std::size_t> contains;
};

// The composition's frame and the texts measured in it. The boxes are compared with the frame
// directly, so both must be in the same coordinates.
struct Sample {
  double x = 0, y = 0, w = 0, h = 0;
  std::vector<TextItem> items;
};

// An absent or non-numeric value becomes 0, which later checks read as "not measured": no area
// skips a box, no font size skips the legibility test.
double number_of(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_number() ? it->get<double>() : 0.0;
}

// Parsing runs with exceptions off, so malformed text yields a discarded value that is no object
// and ends as nullopt, just like a JSON null.
std::optional<Sample> read_sample(const std::string& json_text) {
  auto value = nlohmann::json::parse(json_text, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  Sample sample;
  if (auto root = value.find("root"); root != value.end() && root->is_object()) {
    sample.x = number_of(*root, "x");
    sample.y = number_of(*root, "y");
    sample.w = number_of(*root, "w");
    sample.h = number_of(*root, "h");
  }
  if (auto items = value.find("items"); items != value.end() && items->is_array()) {
    for (const auto& entry : *items) {
      if (!entry.is_object()) continue;
      TextItem item;
      if (auto text = entry.find("text"); text != entry.end() && text->is_string()) item.text = *text;
      item.x = number_of(entry, "x");
      item.y = number_of(entry, "y");
      item.w = number_of(entry, "w");
      item.h = number_of(entry, "h");
      item.font_size = number_of(entry, "font_size");
      item.letter_spacing_em = number_of(entry, "letter_spacing_em");
      if (auto contains = entry.find("contains"); contains != entry.end() && contains->is_array())
        for (const auto& index : *contains)
          if (index.is_number_unsigned()) item.contains.push_back(index.get<std::size_t>());
      sample.items.push_back(std::move(item));
    }
  }
  return sample;
}

// The buffer has room for the longest finite double, 309 digits before the point, with its sign
// and the few decimals asked for here. fixed(20.0, 1) gives "20.0".
std::string fixed(double value, int decimals) {
  char text[400];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

bool holds(const TextItem& item, std::size_t index) {
  return std::find(item.contains.begin(), item.contains.end(), index) != item.contains.end();
}

// The defects of one sample at `t`; a defect already in `reported` (keyed by
// kind and text) is not repeated.
void analyse_sample(const Sample& sample, double t, std::set<std::string>& reported,
                    std::vector<std::string>& problems) {
  // Goes into the message but not into the key, so the same defect at a later time counts as
  // already reported.
  const std::string at = " at t=" + scan::two_decimals(t) + "s";
  auto report = [&](const std::string& key, std::string problem) {
    if (reported.insert(key).second) problems.push_back(std::move(problem));
  };
  for (const auto& item : sample.items) {
    // A text without area is passed over by the three single-text checks; the pair loop below
    // tests areas for itself.
    if (!(item.w * item.h > 0)) continue;
    // Strict comparisons let a box touch the edge. In a frame 1920 wide starting at 0, a box at
    // x=1800 with w=150 ends at 1950 and is reported.
    if (item.x < sample.x - kFrameMargin || item.y < sample.y - kFrameMargin ||
        item.x + item.w > sample.x + sample.w + kFrameMargin || item.y + item.h > sample.y + sample.h + kFrameMargin)
      report("clip:" + item.text, "text \"" + item.text + "\" is clipped or drifts outside the frame" + at +
                                      " -- keep it inside the composition bounds through the whole timeline");
    if (item.font_size > 0 && item.font_size < kLegibilityFloor)
      report("small:" + item.text, "text \"" + item.text + "\" renders at " + fixed(item.font_size, 0) + "px" + at +
                                       ", below the 16px floor for reliable legibility once encoded to video");
    if (item.letter_spacing_em < kTrackingFloor)
      report("tracking:" + item.text,
             "text \"" + item.text + "\" has " + fixed(item.letter_spacing_em, 3) + "em letter-spacing" + at +
                 ", tighter than the -0.05em floor -- glyphs start overlapping each other; resize or wrap the text "
                 "instead of compressing tracking to make it fit");
  }
  const auto& items = sample.items;
  // Starting j after i visits each pair once and never compares a text with itself.
  for (std::size_t i = 0; i < items.size(); ++i) {
    for (std::size_t j = i + 1; j < items.size(); ++j) {
      const TextItem& a = items[i];
      const TextItem& b = items[j];
      // A text nested in another necessarily shares its area, so containment in either direction
      // is no defect.
      if (holds(a, j) || holds(b, i)) continue;
      // Width of the shared area, zero or negative when the boxes are apart: spans 0..100 and
      // 80..200 give 100 - 80 = 20.
      const double ix = std::min(a.x + a.w, b.x + b.w) - std::max(a.x, b.x);
      const double iy = std::min(a.y + a.h, b.y + b.h) - std::max(a.y, b.y);
      if (ix <= 0 || iy <= 0) continue;
      // Dividing by the smaller area keeps a small label lying on a large headline from being
      // diluted. A 20x40 crossing of boxes 100x40 and 120x40 is 800 / 4000 = 0.2, so it is
      // reported.
      const double smaller = std::min(a.w * a.h, b.w * b.h);
      if (smaller <= 0 || ix * iy / smaller < kOverlapThreshold) continue;
      // Sorting the two texts gives the pair one key whichever comes first in a later sample. The
      // references point into the sample's own strings, which outlive this use.
      const auto& [low, high] = std::minmax(a.text, b.text);
      report("overlap:" + low + "|" + high, "text \"" + a.text + "\" overlaps text \"" + b.text + "\"" + at +
                                                " -- stagger their timing or reposition so their boxes never cross");
    }
  }
}

// The first data-duration="..." of digits and points; nullopt for none, and
// a thrown error for a value that is no number ("1.2.3").
std::optional<double> page_duration(std::string_view page) {
  static const base::Regex duration = scan::compile(R"re(data-duration="([0-9.]+)")re");
  scan::Utf8Text utf8(page);
  auto m = scan::search(duration, utf8.view());
  if (!m) return std::nullopt;
  const std::string text(scan::group(utf8.view(), *m, 1));
  // std::stod stops quietly at the first character it cannot use: "1.2.3" parses as 1.2 with 3 of
  // 5 characters used, so the length comparison below is what rejects it. A throw from stod is
  // folded into the same test by setting the count to 0.
  std::size_t used = 0;
  double value = 0;
  try {
    value = std::stod(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used != text.size() || text.empty()) throw std::invalid_argument("data-duration \"" + text + "\" is no number");
  return value;
}

std::string unavailable(const std::string& detail) {
  std::string trimmed = base::trim(detail);
  return "Visual QA unavailable: HyperFrames timeline/browser check failed (" +
         (trimmed.empty() ? std::string("unknown failure") : trimmed) + ")";
}

// Read once per process. A failed read is kept as empty text, which run_visual_qa turns into an
// error.
const std::string& collector_source() {
  static const std::string source =
      base::read_text(browser::engine_file("marketing/hyperframes/visual_collector.js")).value_or("");
  return source;
}

// Takes the first registered timeline, so it relies on the wait step having seen one. It returns
// null instead of what seek returns, and its result still takes a place among the plan's values.
const char* kSeek =
    "(t) => { const timelines = window.__timelines; const timeline = timelines[Object.keys(timelines)[0]]; "
    "timeline.seek(t); return null; }";

}  // namespace

std::chrono::milliseconds visual_qa_timeout(double load, unsigned cores) {
  return base::stretched(kVisualQaTimeout, base::busy_machine_stretch(load, cores, MAX_VISUAL_QA_STRETCH));
}

std::chrono::milliseconds visual_qa_timeout() {
  return base::stretched(kVisualQaTimeout, base::busy_machine_stretch(MAX_VISUAL_QA_STRETCH));
}

std::vector<std::string> run_visual_qa(std::string_view page, const std::vector<double>& fractions,
                                       const VisualQaErrorCallback& on_error,
                                       std::optional<std::chrono::milliseconds> limit_given) {
  auto tell = [&](const std::string& kind, const std::string& message) {
    if (on_error) on_error({kind, message});
  };
  try {
    std::optional<double> duration;
    // Caught apart from the outer handler so that an unreadable duration is told as a
    // "WorkerError", not as a general "Error".
    try {
      duration = page_duration(page);
    } catch (const std::invalid_argument& e) {
      // A page whose length cannot be read gives no result at all.
      tell("WorkerError", std::string("the check ended without a result: ") + e.what());
      return {unavailable("")};
    }
    const double seconds = duration.value_or(kDefaultDuration);

    std::string prepared = insert_before_head_close(std::string(page), variable_defaults_script(page));
    prepared = add_gsap_loader_when_used(std::move(prepared));
    // Must stay in scope until the browser has run, because the plan opens the page from this
    // folder.
    base::TempFolder folder("quorvane-visual-qa-");
    const fs::path file = folder.path() / "page.html";
    {
      // Binary mode leaves line ends as they are, and the enclosing block closes the file before
      // the browser reads it.
      std::ofstream out(file, std::ios::binary);
      out << prepared;
      // Flushing first brings a failed buffered write to light here instead of in the destructor,
      // where it would go unseen.
      if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
    }

    const std::string& collector = collector_source();
    if (collector.empty()) throw std::runtime_error("the visual collector script is missing");
    // The page's own waits stretch with the machine's load like the limit of
    // the whole check, which stays the one that ends it.
    const double stretch = base::busy_machine_stretch(MAX_VISUAL_QA_STRETCH);
    const int page_wait = static_cast<int>(base::stretched(kPageTimeout, stretch).count());
    browser::BrowserPlan plan;
    plan.timeout_ms = page_wait;
    plan.allowed_prefixes = {"file://"};
    plan.local_answers = gsap_local_answers();
    // The order of steps fixes where the results are found below; a step added before the samples
    // shifts every index.
    plan.steps.push_back(browser::goto_step("file://" + file.string(), page_wait));
    plan.steps.push_back(browser::wait_for_function_step(
        "window.__timelines && Object.keys(window.__timelines).length > 0",
        static_cast<int>(base::stretched(kTimelineWait, stretch).count())));
    std::vector<double> times;
    for (double fraction : fractions) {
      const double t = seconds * fraction;
      times.push_back(t);
      // The arguments travel as a JSON array: a 5s page at fraction 0.3 sends "[1.5]".
      const std::string args = "[" + nlohmann::json(t).dump() + "]";
      plan.steps.push_back(browser::evaluate_step(kSeek, args));
      plan.steps.push_back(browser::evaluate_step(collector));
    }

    // A limit given by the caller is taken as it is, without the load stretch.
    const std::chrono::milliseconds limit = limit_given ? *limit_given : visual_qa_timeout();
    auto result = browser::run_browser_plan(
        browser::engine_file("marketing/browser/plan_driver.mjs"), plan, limit,
        std::chrono::milliseconds(static_cast<long>(VISUAL_QA_REAP_SECONDS * 1000)));
    using Outcome = browser::BrowserPlanResult::Outcome;
    switch (result.outcome) {
      case Outcome::timed_out: {
        const std::string detail = "worker exceeded " + fixed(static_cast<double>(limit.count()) / 1000.0, 1) + "s";
        tell("TimeoutError", detail);
        return {unavailable(detail)};
      }
      case Outcome::no_result:
        tell("WorkerError", "the check ended without a result" +
                                (result.driver_errors.empty() ? std::string() : ": " + base::trim(result.driver_errors)));
        return {unavailable("")};
      case Outcome::error: {
        const std::string detail = result.kind + ": " + result.message;
        tell(result.kind, result.message);
        return {unavailable(detail)};
      }
      case Outcome::ok:
        break;
    }

    std::vector<std::string> problems;
    std::set<std::string> reported;
    // Values: goto, wait, then a seek and a measurement per sample.
    for (std::size_t i = 0; i < times.size(); ++i) {
      // The first sample's measurement is value 3, after goto, wait and seek; the second's is
      // value 5.
      const std::size_t index = 2 + 2 * i + 1;
      // With fewer values than planned, the samples already read still count.
      if (index >= result.values.size()) break;
      auto sample = read_sample(result.values[index]);
      if (!sample) continue;  // no root at this time
      analyse_sample(*sample, times[i], reported, problems);
    }
    return problems;
  } catch (const std::exception& e) {
    // Reached by, among others, an unwritable page file or a missing collector script; turning
    // them into a message keeps the no-throw promise.
    tell("Error", e.what());
    return {unavailable(std::string("Error: ") + e.what())};
  }
}

}  // namespace marketing::hyperframes
