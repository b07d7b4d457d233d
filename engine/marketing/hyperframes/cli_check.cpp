#include "marketing/hyperframes/cli_check.h"

#include <algorithm>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/busy_machine.h"
#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "marketing/browser/browser_launch.h"
#include "marketing/hyperframes/cli_command.h"
#include "marketing/hyperframes/gsap_loader.h"

namespace marketing::hyperframes {

namespace {

namespace fs = std::filesystem;

constexpr const char* kSections[] = {"lint", "runtime", "layout", "motion", "contrast"};
constexpr const char* kTransient[] = {"err_blocked_by_orb", "navigation timeout", "net::err_"};
const std::string kInvalidJson = "HyperFrames CLI returned invalid JSON";

bool is_transient(const std::string& problem) {
  const std::string lower = base::ascii_lower(problem);
  for (const char* signature : kTransient)
    if (lower.find(signature) != std::string::npos) return true;
  return false;
}

bool is_file(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The engine's environment with Node 22 first on PATH and the browser the
// renders use: an existing HYPERFRAMES_BROWSER_PATH stays, else the
// facility's own Chromium, so the checker never fetches a browser itself.
// The checker's own page-load limit stretches with the machine's load as the
// run's limit does: on a busy machine it would otherwise end a sound run
// with a navigation time-out, a finding about the machine, not the page.
base::env::Table checker_environment() {
  base::env::Table env = base::env::snapshot();
  if (base::trim(env["PRODUCER_PAGE_NAVIGATION_TIMEOUT_MS"]).empty())
    env["PRODUCER_PAGE_NAVIGATION_TIMEOUT_MS"] = std::to_string(
        cli_check_navigation_timeout(base::busy_machine_stretch(MAX_CLI_CHECK_STRETCH)).count());
  auto current = env.find("HYPERFRAMES_BROWSER_PATH");
  if (current == env.end() || !is_file(base::trim(current->second))) {
    if (auto browser = browser::default_browser_path()) env["HYPERFRAMES_BROWSER_PATH"] = browser->string();
  }
  return resolve_node22_env(std::move(env));
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

std::string text_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Whether the checker's finding (lower-cased) says the animation library
// did not load: its own load failure, or the page's scripts missing it.
bool says_library_unloaded(const std::string& lower) {
  return lower.find("gsap is not defined") != std::string::npos ||
         (lower.find("failed to load") != std::string::npos && lower.find("gsap") != std::string::npos);
}

// The checker's browser reports a page whose animation library could not be
// fetched (an offline machine, an unreachable library address) as faults of
// the page: the failed load, "gsap is not defined", a timeline that "did not
// advance under seek". Such findings become one, in the user's words, that
// says what happened, where the library was looked for and what to do:
// nothing about the page.
std::vector<std::string> name_unloaded_library(std::vector<std::string> problems, const std::string& from) {
  const bool unloaded = std::any_of(problems.begin(), problems.end(), [](const std::string& problem) {
    return says_library_unloaded(base::ascii_lower(problem));
  });
  if (!unloaded) return problems;
  std::vector<std::string> out;
  bool named = false;
  for (auto& problem : problems) {
    const std::string lower = base::ascii_lower(problem);
    if (lower.find("did not advance under seek") != std::string::npos) continue;
    if (!says_library_unloaded(lower)) {
      out.push_back(std::move(problem));
      continue;
    }
    if (named) continue;
    named = true;
    out.push_back("[hyperframes runtime] " + unloaded_library_sentence(from) +
                  ", so the check could not run the page's scripts; this is no fault of the page. "
                  "Check the network connection, then check the page again.");
  }
  return out;
}

std::vector<std::string> run_once(std::string_view page, std::chrono::milliseconds timeout) {
  base::env::Table env = checker_environment();
  std::vector<std::string> argv;
  try {
    argv = hyperframes_cli_command("check", {"--json", "."}, std::nullopt, base::env::of(env));
  } catch (const HyperframesCliUnavailable& e) {
    return {e.what()};
  }
  // Without an installed command line nothing is fetched in its place.
  if (!base::which(argv[0])) return {"HyperFrames CLI is unavailable: " + argv[0] + " was not found"};
  if (argv.size() > 1 && base::ascii_lower(argv[1]).ends_with(".js") && !is_file(argv[1]))
    return {"HyperFrames CLI is unavailable: " + argv[1] + " was not found"};

  try {
    base::TempFolder folder("quorvane-hyperframes-check-");
    const std::string checked = add_gsap_loader_when_used(std::string(page), base::env::of(env));
    const std::string library = checked.size() != page.size() ? gsap_loader_url(base::env::of(env))
                                                              : std::string("the page's own <script src>");
    write_file(folder.path() / "index.html", checked);
    write_file(folder.path() / "hyperframes.json", cli_check_project_file(base::env::of(env)));
    base::ProcessSpec spec;
    spec.argv = argv;
    spec.env = env;
    spec.cwd = folder.path();
    spec.merge_stderr = false;
    // The checker starts its browser in a session of its own.
    spec.end_tree_grace = std::chrono::seconds(3);
    auto result = base::run_process(spec, timeout);
    if (result.timed_out) return {cli_check_timed_out(timeout)};
    return name_unloaded_library(cli_check_report_problems(result.output), library);
  } catch (const std::exception& e) {
    return {std::string("HyperFrames CLI check failed: ") + e.what()};
  }
}

}  // namespace

std::string cli_check_project_file(const base::env::Lookup& env) {
  std::string base = base::env::non_blank(env, "QUORVANE_HYPERFRAMES_SCHEMA_BASE").value_or(DEFAULT_HYPERFRAMES_SCHEMA_BASE);
  while (base.ends_with('/')) base.pop_back();
  // One blank after every ":" and ",", as the command line's own files are written.
  return "{\"$schema\": " + nlohmann::json(base + "/schema/hyperframes.json").dump() + ", \"paths\": {\"blocks\": \".\"}}";
}

std::vector<std::string> cli_check_report_problems(std::string_view output) {
  auto report = nlohmann::json::parse(output, nullptr, false);
  if (!report.is_object()) return {kInvalidJson};
  bool any_section = false;
  std::vector<std::string> problems;
  for (const char* section : kSections) {
    auto member = report.find(section);
    if (member == report.end()) continue;
    any_section = true;
    if (!member->is_object()) continue;
    auto findings = member->find("findings");
    if (findings == member->end() || !findings->is_array()) continue;
    for (const auto& finding : *findings) {
      if (!finding.is_object()) continue;
      auto severity = finding.find("severity");
      if (severity == finding.end() || !severity->is_string() || *severity != "error") continue;
      std::string message = text_member(finding, "message");
      if (message.empty()) message = text_member(finding, "code");
      if (message.empty()) message = "unspecified issue";
      problems.push_back("[hyperframes " + std::string(section) + "] " + message);
    }
  }
  // A report with none of its sections would otherwise pass for a clean page.
  if (!any_section) return {kInvalidJson};
  return problems;
}

std::chrono::milliseconds cli_check_timeout(double load, unsigned cores) {
  return base::stretched(CLI_CHECK_TIMEOUT, base::busy_machine_stretch(load, cores, MAX_CLI_CHECK_STRETCH));
}

std::chrono::milliseconds cli_check_timeout() {
  return base::stretched(CLI_CHECK_TIMEOUT, base::busy_machine_stretch(MAX_CLI_CHECK_STRETCH));
}

std::chrono::milliseconds cli_check_navigation_timeout(double stretch) {
  return base::stretched(CLI_CHECK_NAVIGATION_TIMEOUT, std::clamp(stretch, 1.0, MAX_CLI_CHECK_STRETCH));
}

std::string cli_check_timed_out(std::chrono::milliseconds limit) {
  const long long seconds = (limit.count() + 999) / 1000;
  return "HyperFrames CLI check timed out after " + std::to_string(seconds) +
         " s: the checker did not finish, so the page was not judged; check it again when the machine is less busy";
}

std::vector<std::string> run_hyperframes_cli_check(std::string_view page,
                                                   std::optional<std::chrono::milliseconds> timeout_given) {
  const std::chrono::milliseconds timeout = timeout_given ? *timeout_given : cli_check_timeout();
  try {
    std::vector<std::string> problems = run_once(page, timeout);
    for (int runs = 1; runs < MAX_CLI_CHECK_ATTEMPTS && !problems.empty() &&
                       std::all_of(problems.begin(), problems.end(), is_transient);
         ++runs)
      problems = run_once(page, timeout);
    return problems;
  } catch (const std::exception& e) {
    return {std::string("HyperFrames CLI check failed: ") + e.what()};
  }
}

}  // namespace marketing::hyperframes
