/*
 * Plays a choreography through a Node driver script and turns the driver's report into
 * "cursor_track.json". run_capture has the choreography resolved by the capture rules, sends the
 * driver one line of JSON as its plan and reads JSON messages back line by line. The status
 * message brings the raw times, which are rounded, shifted to the trim start and written as the
 * last step. The child and the browser are ended before the status is judged, so the error paths
 * after that point leave no browser behind.
 */
#include "marketing/demo/capture.h"

#include <chrono>
#include <iostream>

#include <nlohmann/json.hpp>

#include "base/busy_machine.h"
#include "base/env.h"
#include "base/files.h"
#include "base/process.h"
#include "marketing/browser/browser_launch.h"
#include "marketing/browser/browser_plan.h"
#include "marketing/demo/capture_rules.h"

namespace marketing::demo {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr std::size_t kErrorTail = 4000;
constexpr auto kReap = std::chrono::seconds(5);
// How long the recording's first frame takes on a quiet machine at most, and
// how far a busy machine may stretch that wait.
constexpr auto FIRST_FRAME_WAIT = std::chrono::milliseconds(1000);
constexpr double MAX_FIRST_FRAME_STRETCH = 8.0;

// std::endl flushes, so a progress line shows while the capture is still running.
void default_print(const std::string& line) { std::cout << line << std::endl; }
void default_warn(const std::string& line) { std::cerr << line << std::endl; }

// The login as the plan carries it: variable names and selectors, never the
// values (the driver reads those from its environment).
json auth_plan(const CaptureAuth& auth) {
  // wait_after_ms was already paced when the choreography was read and goes through unchanged; the
  // fixed 400 ms sign-in wait is paced here. Pacing either one twice would change its length.
  return {{"email_env", auth.email_env},
          {"password_env", auth.password_env},
          {"url", auth.url},
          {"sign_in_tab", auth.sign_in_tab ? json(*auth.sign_in_tab) : json(nullptr)},
          {"sign_in_wait_ms", _paced(400)},
          {"email_selector", auth.email_selector},
          {"password_selector", auth.password_selector},
          {"submit_selector", auth.submit_selector},
          {"wait_after_ms", auth.wait_after_ms}};
}

// A variable that is set but empty counts as missing, so the login is skipped instead of tried
// with blank text.
bool has_value(const std::string& name) {
  auto value = base::env::get(name);
  return value && !value->empty();
}

// Raw driver times as the track keeps them: seconds to three decimals.
ordered_json timed(const json& list) {
  ordered_json out = ordered_json::array();
  // A driver result that is not a list counts as an empty one.
  if (!list.is_array()) return out;
  for (const auto& entry : list) {
    ordered_json e = ordered_json::object();
    // The "t" member alone is rounded, 1.23456 to 1.235; the others are copied. A "t" that is not
    // a number makes get<double> throw.
    for (const auto& [name, value] : entry.items()) e[name] = name == "t" ? ordered_json(track_seconds(value.get<double>())) : ordered_json(value);
    out.push_back(std::move(e));
  }
  return out;
}

// The order each list's members take in the track.
ordered_json in_order(const ordered_json& list, std::initializer_list<const char*> names) {
  ordered_json out = ordered_json::array();
  for (const auto& entry : list) {
    ordered_json e = ordered_json::object();
    // Members not named here are dropped and absent ones are skipped, so entries of a list keep
    // one stable key order in the track file.
    for (const char* name : names)
      if (entry.contains(name)) e[name] = entry.at(name);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

fs::path run_capture(const fs::path& choreography, const fs::path& output, const CaptureOptions& options) {
  const auto print = options.print ? options.print : default_print;
  const auto warn = options.warn ? options.warn : default_warn;
  const fs::path track_path = output / "cursor_track.json";
  // The existing track is returned without reading the choreography, so an edited choreography
  // takes effect only with `force` or once the old track is gone.
  if (!options.force && fs::exists(track_path)) return track_path;

  auto text = base::read_text(choreography);
  if (!text) throw CaptureError("Choreography not found: " + choreography.string());
  // Exceptions are off for this parse: bad syntax gives a discarded value, which becomes a
  // CaptureError naming the file.
  json document = json::parse(*text, nullptr, false);
  if (document.is_discarded()) throw CaptureError("choreography is not valid JSON: " + choreography.string());
  // Login variable names and local-file addresses are checked in this call, before the old track
  // is removed and before a browser starts, so a refused choreography leaves an earlier track in
  // place.
  Choreography c = read_choreography(document, options.base_url_override, options.capture_document);
  // A forced capture replaces the track: should it fail, no track of an
  // earlier run is left to pass for its result.
  fs::remove(track_path);
  print("  [capture] choreography=" + choreography.string() + " base_url=" + c.base_url);

  const fs::path shots = output / "screenshots";
  fs::create_directories(shots);
  std::optional<fs::path> video;
  if (options.record_video) {
    fs::create_directories(output / "video");
    video = fs::absolute(output / "video" / "session.webm");
    // With an earlier recording gone, the exists check at the end can be met only by a file that
    // appeared during this run.
    fs::remove(*video);
  }

  json plan = json::object();
  if (auto executable = browser::browser_executable()) plan["executable"] = executable->string();
  // Both temporary folders are declared before the child process, so on return or throw C++
  // destroys the child first and the folders after it.
  base::TempFolder profile("quorvane-capture-");
  plan["profile"] = profile.path().string();
  base::TempFolder scratch(browser::kBrowserScratchPrefix, browser::kBrowserScratchParent);
  plan["scratch"] = scratch.path().string();
  plan["headless"] = options.headless;
  plan["scale"] = options.device_scale_factor;
  plan["viewport"] = {{"width", c.viewport_width}, {"height", c.viewport_height}};
  plan["local_storage"] = c.local_storage;
  plan["screenshots_dir"] = fs::absolute(shots).string();
  plan["capture_document"] = options.capture_document ? json(options.capture_document->string()) : json(nullptr);
  plan["video"] = video ? json(video->string()) : json(nullptr);
  // The recording's first frame sets the track's time origin; a busy machine
  // delivers it late, and an origin taken without it puts the recording
  // behind the track by that delay.
  plan["first_frame_ms"] =
      base::stretched(FIRST_FRAME_WAIT, base::busy_machine_stretch(MAX_FIRST_FRAME_STRETCH)).count();
  // At most one of "auth" and "first" is filled. A choreography with a login never sends "first",
  // even when the login is skipped because its variables are missing; both are null then.
  plan["auth"] = nullptr;
  plan["first"] = nullptr;
  if (c.auth) {
    if (has_value(c.auth->email_env) && has_value(c.auth->password_env))
      plan["auth"] = auth_plan(*c.auth);
    else
      warn("  [capture] WARNING: auth env vars not set \u2014 skipping login");
  } else {
    plan["first"] = {{"url", c.first_url}, {"wait_ms", c.first_wait_ms}};
  }
  json steps = json::array();
  // The driver gets just the instruction. The printed line, the notice and the source text stay
  // here and are looked up by the step index the driver sends back.
  for (const auto& step : c.steps) steps.push_back(step.instruction);
  plan["steps"] = std::move(steps);

  auto node = browser::browser_node_program();
  if (!node) throw CaptureError("capture failed: Node 22.12 or later was not found (set QUORVANE_NODE)");
  base::ProcessSpec spec;
  spec.argv = {*node, browser::engine_file("marketing/demo/capture_driver.mjs").string()};
  spec.stdin_pipe = true;
  // Error output stays apart from standard output, whose lines are parsed as JSON messages.
  spec.merge_stderr = false;
  // The driver has a session of its own, so a render killed with its
  // session leaves it alive long enough to see its input end, end the
  // browser and remove the profile that the killed render can no longer
  // remove.
  spec.new_session = true;
  base::ChildProcess child(spec);
  // The plan must be a single line, so it is dumped without indentation and ended by a line break.
  // Invalid UTF-8 is replaced instead of making dump throw. The input stays open afterwards,
  // because its end is what tells the driver that the render is gone.
  child.write_stdin(plan.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");

  std::optional<int> browser_pid;
  std::optional<json> status;
  std::string driver_errors;
  const std::string base = c.base_url;
  child.pump([&](std::string_view line, bool is_stderr) {
    if (is_stderr) {
      // The size is tested before the append, so the text can pass 4000 bytes by one line; later
      // lines are dropped, which keeps a noisy driver from filling memory.
      if (driver_errors.size() < kErrorTail) driver_errors.append(line).append("\n");
      return;
    }
    json message = json::parse(line, nullptr, false);
    // Lines that are not JSON objects are ignored; failed parses land here too, as discarded
    // values. In the chain below the first member that fits decides how a message is handled.
    if (!message.is_object()) return;
    if (auto pid = message.find("browser_pid"); pid != message.end() && pid->is_number_integer()) {
      browser_pid = pid->get<int>();
    } else if (auto begin = message.find("begin"); begin != message.end() && begin->is_number_integer()) {
      // A negative index turns into a huge unsigned number and fails the range check below.
      const auto index = begin->get<std::size_t>();
      if (index < c.steps.size()) {
        print(c.steps[index].line);
        if (c.steps[index].notice) print(*c.steps[index].notice);
      }
    } else if (auto auth = message.find("auth"); auth != message.end() && auth->is_string() && c.auth) {
      // The phase lines read the login's address and selectors, hence the test for c.auth in the
      // condition above. An unknown phase prints nothing.
      const std::string phase = *auth;
      if (phase == "navigate") print("  [capture] auth navigate " + c.auth->url);
      else if (phase == "sign_in_tab") print("  [capture] auth sign_in_tab selector=" + c.auth->sign_in_tab.value_or(""));
      else if (phase == "fill_email") print("  [capture] auth fill email selector=" + c.auth->email_selector);
      else if (phase == "fill_password") print("  [capture] auth fill password selector=" + c.auth->password_selector);
      else if (phase == "submit") print("  [capture] auth submit selector=" + c.auth->submit_selector);
    } else if (auto refused = message.find("refused"); refused != message.end() && refused->is_string()) {
      // A refusal reported this way is just a warning; the capture goes on, and its outcome still
      // depends on the status message.
      warn("  [capture] WARNING: refused to open the local file " + refused->get<std::string>() +
           ": a capture opens web addresses and its scene's capture document only");
    } else if (message.contains("status")) {
      // A later status message replaces an earlier one.
      status = std::move(message);
    }
  });
  try {
    // Closing may fail when the driver has already gone; the wait and the kill below deal with
    // both cases, so the error is dropped.
    child.close_stdin();
  } catch (const std::exception&) {
  }
  // The driver gets five seconds to leave by itself, then its group is killed with signal 9. Its
  // own session keeps this process out of that group.
  if (!child.wait_for(kReap)) child.kill_group(9);
  // The browser is ended by the pid the driver reported, which is unset if none came. This stands
  // before the checks below because they throw.
  browser::end_browser_group(browser_pid, kReap);

  if (!status) {
    // At most the last 2000 bytes of the kept error text go into the message.
    std::string tail = driver_errors.size() > 2000 ? driver_errors.substr(driver_errors.size() - 2000) : driver_errors;
    throw CaptureError("capture failed: the browser driver ended without a result" +
                       (tail.empty() ? std::string() : ":\n" + tail));
  }
  const std::string message = status->value("message", "");
  // A status that is absent from the message reads as "" and so counts as a failure.
  if (status->value("status", "") != "ok") {
    const std::string phase = status->value("phase", "");
    if (phase == "auth") throw CaptureError("capture auth failed for " + base + ": " + message);
    auto step = status->find("step");
    // The step is named only if its index is in range; otherwise the plain message at the end is
    // used. For step 2 the text starts "capture step 2 action=click failed (" and goes on with the
    // step's own JSON.
    if (phase == "step" && step != status->end() && step->is_number_integer() &&
        step->get<std::size_t>() < c.steps.size()) {
      const auto& s = c.steps[step->get<std::size_t>()];
      throw CaptureError("capture step " + std::to_string(step->get<int>()) + " action=" + s.action + " failed (" +
                         s.source_text + "): " + message);
    }
    throw CaptureError("capture failed: " + message);
  }

  const double nav_settle = track_seconds(status->value("nav_settle", 0.0));
  ordered_json screenshots = in_order(timed(status->value("screenshots", json::array())), {"id", "file", "t"});
  ordered_json cursor = in_order(timed(status->value("cursor", json::array())), {"t", "x", "y", "action"});
  ordered_json step_markers = in_order(timed(status->value("markers", json::array())), {"id", "t"});
  // The track names the recording only when it was asked for, the driver reported it and the file
  // exists.
  const bool recorded = video && status->contains("video") && !status->at("video").is_null() && fs::exists(*video);
  // The trim must be computed before the next call, which changes the screenshot times it is
  // derived from.
  const double trim = _compute_trim_start(options.record_video, nav_settle, screenshots);
  _rebase_timestamps(trim, step_markers, cursor, screenshots);
  ordered_json markers = ordered_json::array();
  // Added after the shift, so it stays at 0.0, the new origin; added earlier it would be moved by
  // the trim.
  if (options.record_video) markers.push_back({{"id", "record_begin"}, {"t", 0.0}});
  for (auto& m : step_markers) markers.push_back(std::move(m));

  const auto track = cursor_track(c.viewport_width, c.viewport_height, screenshots, cursor, markers,
                                  recorded ? std::optional<std::string>(video->string()) : std::nullopt, trim);
  // Written last, so a capture that throws earlier leaves no track that a later call without
  // `force` would accept as finished.
  base::atomic_write(track_path, cursor_track_text(track));
  print(capture_summary_line(screenshots.size(), recorded, markers.size(), track_path.string()));
  return track_path;
}

}  // namespace marketing::demo
