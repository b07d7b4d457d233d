#pragma once
// The HyperFrames command line's own checker run on one block page, with the
// pinned version that renders, its error findings turned into problems.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"

namespace marketing::hyperframes {

inline constexpr int MAX_CLI_CHECK_ATTEMPTS = 2;
// One run's limit on a machine with a core to spare for it.
inline constexpr std::chrono::milliseconds CLI_CHECK_TIMEOUT{45000};
// The most a busy machine stretches that limit by.
inline constexpr double MAX_CLI_CHECK_STRETCH = 4.0;
// The checker's own limit for loading the page (its default).
inline constexpr std::chrono::milliseconds CLI_CHECK_NAVIGATION_TIMEOUT{10000};

// The schema host of the project file written for a check when
// QUORVANE_HYPERFRAMES_SCHEMA_BASE is not set.
inline constexpr const char* DEFAULT_HYPERFRAMES_SCHEMA_BASE = "https://hyperframes.heygen.com";

// The one-line project file of a check run:
// {"$schema": "{base}/schema/hyperframes.json", "paths": {"blocks": "."}}.
std::string cli_check_project_file(const base::env::Lookup& env = base::env::process());

// "[hyperframes {section}] {message}" for every error finding of the
// checker's report, sections in the order lint, runtime, layout, motion,
// contrast; "HyperFrames CLI returned invalid JSON" for output that is no
// JSON object holding at least one section.
std::vector<std::string> cli_check_report_problems(std::string_view output);

// The limit of one run: CLI_CHECK_TIMEOUT stretched by how busy the machine
// is. A run starts a browser, loads the page and seeks it through a dozen
// samples, all of it CPU-bound, so with `load` (the one-minute load average)
// above the `cores` the run takes about load / cores times as long; the
// stretch never goes below 1 nor above MAX_CLI_CHECK_STRETCH.
std::chrono::milliseconds cli_check_timeout(double load, unsigned cores);
// The same for this machine now (from /proc/loadavg; the plain limit when
// that cannot be read).
std::chrono::milliseconds cli_check_timeout();

// The page-load limit a run gives the checker (PRODUCER_PAGE_NAVIGATION_TIMEOUT_MS,
// unless the environment sets it): CLI_CHECK_NAVIGATION_TIMEOUT times
// `stretch`, the run's own busy-machine stretch (clamped as that one is).
std::chrono::milliseconds cli_check_navigation_timeout(double stretch);

// "HyperFrames CLI check timed out after {n} s: ...": the checker did not
// finish, which says nothing about the page.
std::string cli_check_timed_out(std::chrono::milliseconds limit);

// The checker's problems for `page`, empty for a clean page. Never throws: a
// missing tool, a run past `timeout` (cli_check_timeout() when not given),
// unreadable output or a failure to start is a problem of its own; a run past
// its limit ends with the browser it started. A run whose every problem looks
// like a passing network fault is made once more.
std::vector<std::string> run_hyperframes_cli_check(std::string_view page,
                                                   std::optional<std::chrono::milliseconds> timeout = std::nullopt);

}  // namespace marketing::hyperframes
