// GET /api/hyperframes/drafts over 200 drafts of about 20 kB, each page with
// one inline script of its own: without audit (the baseline), with audit
// cold (node checks every script once) and warm (the verdicts are known).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "server/db.h"
#include "server/hyperframes_drafts_store.h"
#include "api/hyperframes_drafts.h"
#include "support.h"
#include "tessarine_shared/http_app.h"
#include "bench_command_line.h"

namespace bench_drafts_audit {

namespace {

// Builds one draft page. The filler grows by whole lines until it reaches bytes, so it overshoots
// by less than one line, and the fixed markup comes on top. The number n goes into the composition
// id and into the script, which makes each script's text differ, so that no verdict can serve two
// drafts.
std::string page(size_t n, size_t bytes) {
  std::string filler;
  while (filler.size() < bytes) filler += "<p class=\"copy\">Plan, record and ship product videos in one place.</p>\n";
  return "<!doctype html>\n<html data-composition-variables='[{\"id\":\"headline\",\"type\":\"string\"}]'>\n"
         "<head><style>body { margin: 0; background: #0b1020; } h1 { color: #ffffff; }</style></head>\n<body>\n"
         "<div id=\"root\" data-composition-id=\"d" + std::to_string(n) +
         "\" data-width=\"1920\" data-height=\"1080\" data-start=\"0\" data-duration=\"6\">\n<h1 id=\"t\"></h1>\n" +
         filler + "</div>\n<script>\n  const v = window.__hyperframes.getVariables();\n"
         "  document.getElementById(\"t\").textContent = v.headline + \" " + std::to_string(n) + "\";\n"
         "  const tl = gsap.timeline({ paused: true });\n  tl.to(\"#t\", { opacity: 1, duration: 1 }, 0);\n"
         "  window.__timelines = window.__timelines || {};\n  window.__timelines[\"d" + std::to_string(n) +
         "\"] = tl;\n</script>\n</body>\n</html>\n";
}

// Sends the request straight to the application object, with no socket involved, and times only
// the handling. Any status but 200 ends the program, so a quick error answer cannot pass for a
// fast list.
double timed_list(const tessarine_shared::HttpApp& app, const std::string& target) {
  tessarine_shared::Request request;
  request.method = "GET";
  tessarine_shared::set_target(request, target);
  auto start = std::chrono::steady_clock::now();
  auto response = app.handle(request);
  double seconds = bench::seconds_since(start);
  if (response.status != 200) {
    std::fprintf(stderr, "list failed: %d %s\n", response.status, response.body.c_str());
    std::exit(1);
  }
  return seconds;
}

// Takes the middle of the sorted times: the third of five, or the upper middle one for an even
// count. runs must be at least 1, as an empty list has no element to return.
double median_of(const tessarine_shared::HttpApp& app, const std::string& target, int runs) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) times.push_back(timed_list(app, target));
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

Q_PROGRAM_MAIN(int argc, char** argv) {
  bench::Usage usage{"GET /api/hyperframes/drafts over 200 drafts of about 20 kB, each page with one inline script of its own."};
  if (auto status = usage.parse(argc, argv)) return *status;
  const size_t drafts = bench::env_size("DRAFTS", 200);
  const size_t bytes = bench::env_size("DRAFT_BYTES", 20000);
  // Set before the first draft is created and before the router is built, so that code reading the
  // variable finds the scratch folder and not the user's projects.
  e2e::TempDir scratch;
  ::setenv("QUORVANE_PROJECTS_DIR", (scratch.path() / "quorvane-projects").c_str(), 1);
  for (size_t n = 0; n < drafts; ++n)
    server::hyperframes_drafts_store::create_draft({{"compositionId", "c"}, {"html", page(n, bytes)}});

  tessarine_shared::HttpApp app("bench", "0");
  app.include_router(api::hyperframes_drafts_router(), "/api");
  // The baseline is measured before any audit has run.
  const double plain = median_of(app, "/api/hyperframes/drafts", 5);
  // Timed once and not as a median, because only the first audited request is cold; a second one
  // would already find the verdicts. The warm series must follow it.
  const double cold = timed_list(app, "/api/hyperframes/drafts?audit=true");
  const double warm = median_of(app, "/api/hyperframes/drafts?audit=true", 5);
  std::printf("drafts=%zu page_bytes~%zu\n", drafts, bytes);
  std::printf("list without audit: %.3f s\n", plain);
  std::printf("list with audit, cold: %.3f s (%.1fx the baseline)\n", cold, cold / plain);
  // With 4 s cold and 0.2 s warm, the last figure is 20.0x.
  std::printf("list with audit, warm: %.3f s (%.1fx the baseline, %.1fx faster than cold)\n", warm, warm / plain,
              cold / warm);
  // The exit status depends on the warm median alone: below one second is success, whatever the
  // baseline and the cold run took.
  return warm < 1.0 ? 0 : 1;
}

}  // namespace bench_drafts_audit
