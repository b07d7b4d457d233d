#pragma once
// A browser plan: one headless Chromium, one page, a list of steps, run by a
// Node driver of ours in a child process that the engine can end from
// outside whatever the page does (a seek through the browser has no time-out
// of its own).
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace marketing::browser {

namespace fs = std::filesystem;

// One step of a plan: "goto" (text = URL), "wait_for_function" (text = a
// script expression that becomes truthy), "evaluate" (text = a function's
// source, called in the page with `args_json`, a JSON array text) or
// "screenshot" (text = the PNG file written: the viewport drawn at `scale`,
// where the page paints no background left transparent).
struct BrowserStep {
  std::string op;
  std::string text;
  std::optional<int> timeout_ms;
  std::string args_json = "[]";
  double scale = 1.0;
};

BrowserStep goto_step(const std::string& url, std::optional<int> timeout_ms = std::nullopt);
BrowserStep wait_for_function_step(const std::string& expression, std::optional<int> timeout_ms = std::nullopt);
BrowserStep evaluate_step(const std::string& function_source, const std::string& args_json = "[]");
BrowserStep screenshot_step(const fs::path& png, double scale = 1.0);

struct BrowserPlan {
  std::optional<fs::path> executable;        // none: browser_executable()
  int viewport_width = 1920;
  int viewport_height = 1080;
  std::optional<int> timeout_ms;             // the page's default operation time-out
  std::vector<std::string> allowed_prefixes; // requests that go through
  std::map<std::string, fs::path> local_answers;  // URL -> file answered in its place
  std::vector<BrowserStep> steps;
};

struct BrowserPlanResult {
  enum class Outcome {
    ok,         // every step ran
    error,      // the driver reported `kind` and `message`, or could not start
    timed_out,  // the hard limit passed; driver and browser were killed
    no_result,  // the driver ended without a status line
  };
  Outcome outcome = Outcome::no_result;
  std::string kind;
  std::string message;
  std::vector<std::string> values;  // each finished step's value as JSON text, in order
  std::optional<int> browser_pid;
  std::string driver_errors;        // the driver's standard error, for diagnosis
};

// Runs `plan` with the driver script `driver` (such as
// engine_file("marketing/browser/plan_driver.mjs")) under
// browser_node_program(), in a fresh profile folder. At `hard_limit` it kills
// the driver's and the browser's process groups and waits up to `reap_time`
// for them. On every path the browser's group is ended and the profile
// removed. Never throws.
BrowserPlanResult run_browser_plan(const fs::path& driver, const BrowserPlan& plan,
                                   std::chrono::milliseconds hard_limit, std::chrono::milliseconds reap_time);

// Kills the process group of the browser `pid` (a driver reported it) and
// waits up to `limit` until nothing of it is left. A group that is gone is
// no error; never throws.
void end_browser_group(const std::optional<int>& pid, std::chrono::milliseconds limit);

// The plan's JSON line as the driver reads it; `scratch` is the browser's
// TMPDIR.
std::string browser_plan_json(const BrowserPlan& plan, const fs::path& profile, const fs::path& scratch);

}  // namespace marketing::browser
