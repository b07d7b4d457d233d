#include "marketing/browser/browser_plan.h"

#include <signal.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/process.h"
#include "marketing/browser/browser_launch.h"

namespace marketing::browser {

namespace {

using Clock = std::chrono::steady_clock;

// Ends whatever is left of the browser's process group; a group that is gone
// already is no error.
void kill_browser_group(const std::optional<int>& pid) {
  if (!pid || *pid <= 1) return;
  if (::kill(-*pid, SIGKILL) != 0) ::kill(*pid, SIGKILL);
}

// Waits until nothing of the group is left, so the profile folder can be
// removed without a dying browser still writing into it.
void wait_group_gone(const std::optional<int>& pid, std::chrono::milliseconds limit) {
  if (!pid || *pid <= 1) return;
  const auto until = Clock::now() + limit;
  while (::kill(-*pid, 0) == 0 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Removes a folder of the browser's (its profile or its scratch); a browser
// that was killed a moment ago may still have files appearing in it, so the
// removal is tried again for a while.
void remove_browser_folder(std::optional<base::TempFolder>& owned, std::chrono::milliseconds limit) {
  if (!owned) return;
  const fs::path folder = owned->path();
  const auto until = Clock::now() + limit;
  std::error_code ec;
  for (;;) {
    fs::remove_all(folder, ec);
    if (!fs::exists(folder, ec) || Clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  owned.reset();
}

constexpr std::size_t kErrorTail = 4000;

}  // namespace

void end_browser_group(const std::optional<int>& pid, std::chrono::milliseconds limit) {
  kill_browser_group(pid);
  wait_group_gone(pid, limit);
}

BrowserStep goto_step(const std::string& url, std::optional<int> timeout_ms) {
  return {.op = "goto", .text = url, .timeout_ms = timeout_ms};
}

BrowserStep wait_for_function_step(const std::string& expression, std::optional<int> timeout_ms) {
  return {.op = "wait_for_function", .text = expression, .timeout_ms = timeout_ms};
}

BrowserStep evaluate_step(const std::string& function_source, const std::string& args_json) {
  return {.op = "evaluate", .text = function_source, .args_json = args_json};
}

BrowserStep screenshot_step(const fs::path& png, double scale) {
  return {.op = "screenshot", .text = png.string(), .scale = scale};
}

std::string browser_plan_json(const BrowserPlan& plan, const fs::path& profile, const fs::path& scratch) {
  nlohmann::json out = nlohmann::json::object();
  auto executable = plan.executable ? plan.executable : browser_executable();
  if (executable) out["executable"] = executable->string();
  out["profile"] = profile.string();
  out["scratch"] = scratch.string();
  out["viewport"] = {{"width", plan.viewport_width}, {"height", plan.viewport_height}};
  if (plan.timeout_ms) out["timeout_ms"] = *plan.timeout_ms;
  out["allow"] = plan.allowed_prefixes;
  nlohmann::json local = nlohmann::json::object();
  for (const auto& [url, file] : plan.local_answers) local[url] = file.string();
  out["local"] = local;
  nlohmann::json steps = nlohmann::json::array();
  for (const auto& step : plan.steps) {
    nlohmann::json s = {{"op", step.op}};
    if (step.op == "goto") s["url"] = step.text;
    else if (step.op == "wait_for_function") s["expression"] = step.text;
    else if (step.op == "screenshot") {
      s["path"] = step.text;
      s["scale"] = step.scale;
    } else s["function"] = step.text;
    if (step.timeout_ms) s["timeout_ms"] = *step.timeout_ms;
    if (step.op == "evaluate") s["args"] = nlohmann::json::parse(step.args_json);
    steps.push_back(std::move(s));
  }
  out["steps"] = std::move(steps);
  // One line: the driver reads the plan up to the first line feed.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

BrowserPlanResult run_browser_plan(const fs::path& driver, const BrowserPlan& plan,
                                   std::chrono::milliseconds hard_limit, std::chrono::milliseconds reap_time) {
  BrowserPlanResult result;
  const auto deadline = Clock::now() + hard_limit;
  auto fail = [&](std::string kind, std::string message) {
    result.outcome = BrowserPlanResult::Outcome::error;
    result.kind = std::move(kind);
    result.message = std::move(message);
    return result;
  };

  auto node = browser_node_program();
  if (!node) return fail("NodeUnavailable", "Node 22.12 or later was not found (set QUORVANE_NODE)");

  std::optional<base::TempFolder> profile;
  std::optional<base::TempFolder> scratch;
  std::string line;
  try {
    profile.emplace("quorvane-browser-");
    scratch.emplace(kBrowserScratchPrefix, kBrowserScratchParent);
    line = browser_plan_json(plan, profile->path(), scratch->path());
  } catch (const std::exception& e) {
    return fail("PlanError", e.what());
  }

  base::ProcessSpec spec;
  spec.argv = {*node, driver.string()};
  spec.stdin_pipe = true;
  spec.merge_stderr = false;
  // Out of a render's session, as the capture's driver is: once its input
  // ends it ends the browser and removes the profile itself.
  spec.new_session = true;
  std::optional<base::ChildProcess> child;
  try {
    child.emplace(spec);
  } catch (const base::ProcessError& e) {
    return fail("DriverStartError", e.what());
  }

  bool status_seen = false;
  try {
    child->write_stdin(line + "\n");
  } catch (const std::exception&) {
    // A driver that died at once is reported below by its missing status.
  }
  bool finished = child->pump(
      [&](std::string_view text, bool is_stderr) {
        if (is_stderr) {
          if (result.driver_errors.size() < kErrorTail) result.driver_errors.append(text).append("\n");
          return;
        }
        auto message = nlohmann::json::parse(text, nullptr, false);
        if (!message.is_object()) return;
        if (auto pid = message.find("browser_pid"); pid != message.end() && pid->is_number_integer()) {
          result.browser_pid = pid->get<int>();
        } else if (auto step = message.find("step"); step != message.end()) {
          auto value = message.find("value");
          result.values.push_back(value == message.end() ? "null" : value->dump());
        } else if (auto status = message.find("status"); status != message.end() && status->is_string()) {
          status_seen = true;
          if (*status == "ok") {
            result.outcome = BrowserPlanResult::Outcome::ok;
          } else {
            result.outcome = BrowserPlanResult::Outcome::error;
            auto kind = message.find("kind");
            auto text_of = message.find("message");
            result.kind = kind != message.end() && kind->is_string() ? kind->get<std::string>() : "Error";
            result.message = text_of != message.end() && text_of->is_string() ? text_of->get<std::string>() : "";
          }
        }
      },
      deadline);

  if (!finished) {
    child->kill_group(SIGKILL);
    kill_browser_group(result.browser_pid);
    child->wait_for(reap_time);
    wait_group_gone(result.browser_pid, reap_time);
    remove_browser_folder(profile, reap_time);
    remove_browser_folder(scratch, reap_time);
    result.outcome = BrowserPlanResult::Outcome::timed_out;
    result.kind = "TimeoutError";
    result.message = "the browser plan exceeded its limit";
    return result;
  }
  try {
    child->close_stdin();
  } catch (const std::exception&) {
  }
  // The driver closes the browser itself; one that lingers is ended with the
  // driver's own group.
  if (!child->wait_for(reap_time)) child->kill_group(SIGKILL);
  end_browser_group(result.browser_pid, reap_time);
  remove_browser_folder(profile, reap_time);
  remove_browser_folder(scratch, reap_time);
  if (!status_seen) result.outcome = BrowserPlanResult::Outcome::no_result;
  return result;
}

}  // namespace marketing::browser
