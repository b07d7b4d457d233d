#include "marketing/hyperframes/block_posters.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "base/busy_machine.h"
#include "base/files.h"
#include "base/hashing.h"
#include "base/temp_names.h"
#include "marketing/browser/browser_launch.h"
#include "marketing/browser/browser_plan.h"
#include "marketing/hyperframes/gsap_loader.h"
#include "marketing/hyperframes/render_folders.h"
#include "marketing/hyperframes/variable_schema.h"

namespace marketing::hyperframes {

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// How posters are drawn, in the digest of every poster: a change here draws
// each block again.
const std::string kPosterRecipe = "block poster 1: 1920x1080 at 0.25, timelines at 0.6, GSAP " +
                                  std::string(GSAP_VERSION);
constexpr std::size_t kDigestLength = 16;
constexpr double kMostStretch = 4.0;
// A browser starting, then per page: its load, the wait for its timelines and
// the picture.
constexpr milliseconds kBrowserStart{10000};
constexpr milliseconds kPerPage{4000};
constexpr milliseconds kPageLoad{8000};
constexpr milliseconds kTimelineWait{1500};
constexpr milliseconds kReap{2000};

// Waits a while for the page's timelines to register, seeks each to `at` of
// its length, then lets two frames paint. A page without timelines is drawn
// as it stands.
const char* kSeek =
    "async (at, wait) => {"
    "  const until = performance.now() + wait;"
    "  const frame = () => new Promise((r) => requestAnimationFrame(() => r()));"
    "  while (!Object.keys(window.__timelines || {}).length && performance.now() < until) await frame();"
    "  try { await document.fonts.ready; } catch (e) {}"
    "  for (const t of Object.values(window.__timelines || {})) {"
    "    try {"
    "      if (typeof t.progress === 'function') t.progress(at);"
    "      else if (typeof t.seek === 'function' && typeof t.duration === 'function') t.seek(t.duration() * at);"
    "    } catch (e) {}"
    "  }"
    "  await frame(); await frame();"
    "  return Object.keys(window.__timelines || {}).length;"
    "}";

struct Wanted {
  fs::path page;
  std::string text;
  fs::path poster;
};

std::mutex poster_mutex;
// Posters this process could not draw, by their file name (which holds the
// page's digest): not tried again until the page changes.
std::set<std::string> failed_posters;

fs::path posters_folder() { return POSTERS_DIR() / "blocks"; }

fs::path poster_for(const fs::path& page_file, const std::string& text) {
  const std::string digest = base::sha256_hex(kPosterRecipe + "\n" + text).substr(0, kDigestLength);
  return posters_folder() / (page_file.stem().string() + "-" + digest + ".png");
}

bool is_poster(const fs::path& file) {
  std::error_code ec;
  return fs::is_regular_file(file, ec) && fs::file_size(file, ec) > 0 && !ec;
}

// Removes the posters of `page_stem` but `kept`: "{stem}-{16 hex}.png".
void remove_older_posters(const std::string& page_stem, const fs::path& kept) {
  const std::size_t tail = 1 + kDigestLength + 4;
  std::error_code ec;
  for (fs::directory_iterator it(posters_folder(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name == kept.filename().string() || name.size() <= tail || !name.ends_with(".png")) continue;
    if (name.substr(0, name.size() - tail) == page_stem && name[name.size() - tail] == '-') {
      std::error_code gone;
      fs::remove(it->path(), gone);
    }
  }
}

// The page as the browser loads it: the schema's defaults answered, the
// animation library loaded when the page uses it without loading it.
std::string prepared_page(const std::string& text) {
  return add_gsap_loader_when_used(insert_before_head_close(text, variable_defaults_script(text)));
}

constexpr std::size_t kStepsPerPage = 3;

// What one browser did with the wanted posters: how many pages it tried (all
// of them, or up to the one it stopped at: that page failed and the browser
// went no further), or why no browser came at all.
struct Drawing {
  std::size_t tried = 0;
  std::optional<std::string> no_browser;
};

// Draws the wanted posters with one browser, each picture written beside its
// place and renamed onto it.
Drawing draw_with_one_browser(const std::vector<Wanted>& wanted) {
  base::TempFolder pages("quorvane-block-posters-");
  const double stretch = base::busy_machine_stretch(kMostStretch);
  browser::BrowserPlan plan;
  plan.timeout_ms = static_cast<int>(base::stretched(kPageLoad, stretch).count());
  plan.allowed_prefixes = {"file://"};
  plan.local_answers = gsap_local_answers();
  std::vector<fs::path> pictures;
  const std::string args = "[" + nlohmann::json(BLOCK_POSTER_AT).dump() + ", " +
                           std::to_string(base::stretched(kTimelineWait, stretch).count()) + "]";
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    const fs::path file = pages.path() / (std::to_string(i) + ".html");
    base::atomic_write(file, prepared_page(wanted[i].text));
    pictures.push_back(base::temp_sibling(wanted[i].poster));
    plan.steps.push_back(browser::goto_step("file://" + file.string()));
    plan.steps.push_back(browser::evaluate_step(kSeek, args));
    plan.steps.push_back(browser::screenshot_step(pictures.back(), BLOCK_POSTER_SCALE));
  }
  const milliseconds limit = base::stretched(kBrowserStart + kPerPage * static_cast<int>(wanted.size()), stretch);
  auto result = browser::run_browser_plan(browser::engine_file("marketing/browser/plan_driver.mjs"), plan, limit, kReap);
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    std::error_code ec;
    if (is_poster(pictures[i])) {
      fs::rename(pictures[i], wanted[i].poster, ec);
      if (!ec) remove_older_posters(wanted[i].page.stem().string(), wanted[i].poster);
    }
    fs::remove(pictures[i], ec);
  }
  if (result.outcome == browser::BrowserPlanResult::Outcome::ok) return {wanted.size(), std::nullopt};
  // No page is to blame when no browser came (a driver or browser that
  // would not start): the catalogue's requests say why instead of each
  // waiting for a browser that does not come, and nothing is remembered.
  if (!result.browser_pid) {
    const std::string kind = result.kind.empty() ? "" : result.kind + ": ";
    return {0, "a browser that starts (" + kind + (result.message.empty() ? "none did" : result.message) + ")"};
  }
  return {std::min(wanted.size(), result.values.size() / kStepsPerPage + 1), std::nullopt};
}

// Draws every wanted poster: a page the browser stops at is given up (for
// this process), and the pages after it get a browser of their own. Why no
// browser came, when none did.
std::optional<std::string> draw_posters(std::vector<Wanted> wanted) {
  std::error_code ec;
  fs::create_directories(posters_folder(), ec);
  while (!wanted.empty()) {
    const Drawing drawing = draw_with_one_browser(wanted);
    if (drawing.no_browser) return drawing.no_browser;
    for (std::size_t i = 0; i < drawing.tried; ++i)
      if (!is_poster(wanted[i].poster)) failed_posters.insert(wanted[i].poster.filename().string());
    wanted.erase(wanted.begin(), wanted.begin() + static_cast<std::ptrdiff_t>(drawing.tried));
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> block_poster_path(const fs::path& page_file) {
  auto text = base::read_text(page_file);
  if (!text) return std::nullopt;
  return poster_for(page_file, *text);
}

BlockPoster ensure_block_poster(const fs::path& page_file, const std::vector<fs::path>& catalogue) {
  using Outcome = BlockPoster::Outcome;
  // A poster that is there is answered without waiting for a drawing.
  if (auto poster = block_poster_path(page_file); poster && is_poster(*poster)) return {Outcome::drawn, *poster, {}};
  // A drawing under way answers the rest of a burst of requests at once: a
  // request waiting here would hold one of the server's workers for as long
  // as the browser draws.
  std::unique_lock lock(poster_mutex, std::try_to_lock);
  if (!lock.owns_lock()) return {Outcome::busy, {}, {}};
  std::vector<Wanted> wanted;
  auto want = [&](const fs::path& page) {
    auto text = base::read_text(page);
    if (!text) return std::optional<fs::path>();
    const fs::path poster = poster_for(page, *text);
    const bool known = std::any_of(wanted.begin(), wanted.end(), [&](const Wanted& w) { return w.poster == poster; });
    if (!known && !is_poster(poster) && !failed_posters.count(poster.filename().string()))
      wanted.push_back({page, *text, poster});
    return std::optional<fs::path>(poster);
  };
  const auto asked = want(page_file);
  if (!asked) return {Outcome::failed, {}, {}};
  auto answer = [&]() -> BlockPoster {
    if (is_poster(*asked)) return {Outcome::drawn, *asked, {}};
    return {Outcome::failed, {}, {}};
  };
  if (wanted.empty()) return answer();
  if (auto missing = browser::missing_browser_tools(); !missing.empty()) return {Outcome::tools_missing, {}, missing};
  for (const auto& page : catalogue) want(page);
  try {
    if (auto no_browser = draw_posters(std::move(wanted))) return {Outcome::tools_missing, {}, {*no_browser}};
  } catch (const std::exception&) {
    // No folder for the pages: the next request tries again.
  }
  return answer();
}

}  // namespace marketing::hyperframes
