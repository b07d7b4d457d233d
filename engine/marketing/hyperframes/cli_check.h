#pragma once
// The HyperFrames command line's own checker run on one block page, with the
// pinned version that renders, its error findings turned into problems.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"

namespace marketing::hyperframes {

inline constexpr int MAX_CLI_CHECK_ATTEMPTS = 2;
inline constexpr std::chrono::milliseconds CLI_CHECK_TIMEOUT{45000};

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

// The checker's problems for `page`, empty for a clean page. Never throws: a
// missing tool, a run past `timeout`, unreadable output or a failure to
// start is a problem of its own. A run whose every problem looks like a
// passing network fault is made once more.
std::vector<std::string> run_hyperframes_cli_check(std::string_view page,
                                                   std::chrono::milliseconds timeout = CLI_CHECK_TIMEOUT);

}  // namespace marketing::hyperframes
