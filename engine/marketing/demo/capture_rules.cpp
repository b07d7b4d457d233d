/*
 * Resolves a choreography's JSON into steps the driver can play and shapes the finished track,
 * without starting a browser or reading files. read_choreography applies defaults, makes addresses
 * absolute, checks login variable names, passes each step to resolve_step and finally refuses
 * local files. After the capture, _compute_trim_start has to run before _rebase_timestamps, and
 * cursor_track then assembles the result. Members that are missing or of the wrong type mostly
 * fall back to defaults instead of failing.
 */
#include "marketing/demo/capture_rules.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

#include "base/json_text.h"
#include "base/numbers.h"

namespace marketing::demo {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Detail values are printed as JSON text, so a selector with blanks or
// quotes reads back unambiguously.
std::string shown(const json& value) { return base::dumps(value); }

// An absent member and an explicit null look the same to the caller.
json member(const json& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() ? json(nullptr) : *it;
}

// Values that are not strings become their JSON text, so 42 gives "42". An empty string is
// returned as it is and does not trigger the fallback.
std::string text_or(const json& object, const char* name, const std::string& fallback) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return fallback;
  return it->is_string() ? it->get<std::string>() : base::dumps(*it);
}

// A number written as a string, such as "600", counts as absent and gives the fallback.
double number_or(const json& object, const char* name, double fallback) {
  auto it = object.find(name);
  return it != object.end() && it->is_number() ? it->get<double>() : fallback;
}

// A number as the driver and the lines take it: whole numbers stay whole.
json number_value(const json& object, const char* name, double fallback) {
  auto it = object.find(name);
  if (it != object.end() && it->is_number()) return *it;
  // The fallback arrives as a double; turning 500.0 into an integer makes it print as 500. A
  // number from the document is returned with its own type, so 250.5 stays 250.5.
  if (fallback == std::floor(fallback)) return static_cast<long long>(fallback);
  return fallback;
}

// {"x", "y"} of a coordinate member, or null when it is not one.
json coordinate(const json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_object()) return nullptr;
  // Each axis falls back by itself to the middle of a 1920 by 1080 page: {"x": 100} becomes x 100
  // and y 540.
  return json{{"x", number_value(*it, "x", 960)}, {"y", number_value(*it, "y", 540)}};
}

// Counts the bytes that are not UTF-8 continuation bytes (bits 10xxxxxx), so "é", two bytes long,
// counts as one.
std::size_t code_points(const std::string& text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Screenshot ids come from the project; only plain name characters reach
// the file name, so no id can point outside "screenshots/".
std::string file_safe(const std::string& id) {
  std::string out;
  for (char c : id) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                       c == '-' || c == '.';
    out += plain ? c : '-';
  }
  // Names that are empty or stand for a folder are replaced, so the result is always a usable
  // piece of a file name. "a/b" has become "a-b" by now.
  return out.empty() || out == "." || out == ".." ? "-" : out;
}

std::string three_digits(int number) {
  // The width pads but never cuts: 7 gives "007" and 1000 gives "1000". Sixteen bytes hold any
  // 32-bit int.
  char text[16];
  std::snprintf(text, sizeof text, "%03d", number);
  return text;
}

bool is_selector(const json& value) { return value.is_string() && !value.get<std::string>().empty(); }

// `address` as a browser's URL parser reads it before the scheme: control
// characters and blanks around it dropped, tabs and line breaks anywhere.
std::string as_parsed(const std::string& address) {
  std::string out;
  for (char c : address)
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  // Compared as unsigned, so the bytes of non-ASCII characters, negative where char is signed, are
  // not taken for blanks.
  const auto plain = [](char c) { return static_cast<unsigned char>(c) > 0x20; };
  const auto first = std::find_if(out.begin(), out.end(), plain);
  // base() of the reverse iterator points just past the last kept character. In a text of blanks
  // alone `first` is the end and `last` the beginning, which the next line turns into an empty
  // string.
  const auto last = std::find_if(out.rbegin(), out.rend(), plain).base();
  return first < last ? std::string(first, last) : std::string();
}

// Only `text` is lowered, so `prefix` must be given in lower case.
bool starts_without_case(const std::string& text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

std::string percent_decoded(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '%' without two hex digits behind it is kept as it stands. Decoding is done once: "%2520"
    // gives "%20", not a blank.
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// A capture opens web addresses, and of the local files only the capture
// document the engine wrote for it: a project (one imported from someone
// else among them) must never put a user's own file into a video.
void require_no_local_file(const std::string& address, const std::optional<std::filesystem::path>& document) {
  // A local address passes only if a document was given and the address names exactly that file.
  if (!names_local_file(address) || (document && names_file(address, *document))) return;
  throw CaptureError("capture refused to open the local file " + address +
                     ": a capture opens web addresses and its scene's capture document only");
}

}  // namespace

bool names_local_file(const std::string& address) {
  // Wrappers are peeled until none is left, 12 being the length of "view-source:". Each remainder
  // is cleaned again, because blanks may stand behind the wrapper and would hide "file:" from the
  // test.
  std::string text = as_parsed(address);
  while (starts_without_case(text, "view-source:")) text = as_parsed(text.substr(12));
  return starts_without_case(text, "file:");
}

bool names_file(const std::string& address, const std::filesystem::path& document) {
  const std::string text = as_parsed(address);
  // Stricter than names_local_file: "file:/x" counts as local there but fails here, so it can
  // never pass for the capture document.
  if (!starts_without_case(text, "file://")) return false;
  const std::string rest = text.substr(7);
  // The query and fragment are cut off before decoding, so an encoded "%3F" stays part of the file
  // name. The comparison is exact text, so `document` must be spelled as the address spells it
  // once decoded.
  return percent_decoded(rest.substr(0, rest.find_first_of("?#"))) == document.string();
}

// Rounds to whole milliseconds after scaling. Values that went through here must not be passed in
// again.
long long _paced(double ms) {
  return static_cast<long long>(base::round_half_even(ms * CAPTURE_PACING_MULTIPLIER, 0));
}

std::string _abs_url(const std::string& base, const std::string& path) {
  for (const char* scheme : {"http://", "https://", "file:"})
    if (path.rfind(scheme, 0) == 0) return path;
  if (path.empty()) return base;
  std::string head = base;
  while (!head.empty() && head.back() == '/') head.pop_back();
  std::size_t skip = 0;
  while (skip < path.size() && path[skip] == '/') ++skip;
  return head + "/" + path.substr(skip);
}

bool is_demo_variable(const std::string& name) {
  return name.rfind("DEMO_", 0) == 0 || name.rfind("QUORVANE_DEMO_", 0) == 0;
}

// Builds three views of one step: the instruction for the driver, the line printed when it begins
// and the source text for a failure. `screenshot_number` is shared across calls and advances on
// screenshot steps alone, so files are numbered by screenshot, not by step.
CaptureStep resolve_step(const json& step, int index, const std::string& base, int& screenshot_number) {
  const std::string prefix = "  [capture] step " + std::to_string(index);
  // A missing action is the one thing refused here. An unknown action passes through with just its
  // name, index and mark.
  if (!step.is_object() || !step.contains("action"))
    throw CaptureError("capture step " + std::to_string(index) + " failed (" + base::dumps(step) +
                       "): the step has no action");
  CaptureStep out;
  out.source_text = base::dumps(step);
  out.action = text_or(step, "action", "");
  json in = {{"action", out.action}, {"index", index}};
  std::string detail;
  const std::string& a = out.action;
  if (a == "navigate") {
    in["url"] = _abs_url(base, text_or(step, "path", "/"));
    in["wait_ms"] = _paced(number_or(step, "wait_after", 600));
    detail = " url=" + shown(in["url"]);
  } else if (a == "mark") {
    std::string id = text_or(step, "id", "");
    if (id.empty()) id = "mark_" + std::to_string(index);
    in["id"] = id;
    detail = " id=" + shown(id);
  } else if (a == "screenshot") {
    const std::string number = three_digits(screenshot_number++);
    // The id goes to the driver as written, while the file name uses its cleaned form: "home page"
    // on the first screenshot gives "step_000_home-page.png". An id that is present but null
    // becomes "None".
    const std::string id = step.contains("id") ? text_or(step, "id", "None") : "step_" + number;
    in["id"] = id;
    in["file"] = "step_" + number + "_" + file_safe(id) + ".png";
    detail = " id=" + shown(id);
  } else if (a == "move" || a == "click") {
    // The selector and the coordinate both go to the driver, and either may be null.
    in["selector"] = member(step, "selector");
    in["coord"] = coordinate(step, "coord");
    if (a == "click") in["wait_ms"] = _paced(number_or(step, "wait_after", 300));
    detail = " selector=" + shown(in["selector"]);
  } else if (a == "type") {
    const std::string text = text_or(step, "text", "");
    in["text"] = text;
    in["delay_ms"] = _paced(number_or(step, "delay", 65));
    in["wait_ms"] = _paced(number_or(step, "wait_after", 0));
    detail = " chars=" + std::to_string(code_points(text));
  } else if (a == "wait") {
    const json ms = number_value(step, "ms", 500);
    // The driver waits the paced time; the printed line shows the value from the choreography.
    in["wait_ms"] = _paced(ms.get<double>());
    detail = " ms=" + shown(ms);
  } else if (a == "wait_for") {
    const json selector = member(step, "selector");
    // The line built below still shows the selector as given, even where "body" takes its place.
    if (is_selector(selector)) {
      in["selector"] = selector;
    } else {
      in["selector"] = "body";
      out.notice = "  [capture] empty wait_for selector; waiting for body";
    }
    // The timeout is passed on unpaced, as it is a limit and not part of the visible rhythm; the
    // wait after it is paced.
    in["timeout_ms"] = number_value(step, "timeout", 8000);
    in["wait_ms"] = _paced(number_or(step, "wait_after", 300));
    detail = " selector=" + shown(selector);
  } else if (a == "scroll") {
    in["selector"] = member(step, "selector");
    in["dy"] = number_value(step, "dy", 400);
    in["x"] = number_value(step, "x", 960);
    in["y"] = number_value(step, "y", 540);
    in["wait_ms"] = _paced(400);
    detail = " selector=" + shown(in["selector"]) + " dy=" + shown(in["dy"]);
  } else if (a == "hover") {
    in["selector"] = member(step, "selector");
    in["wait_ms"] = _paced(number_or(step, "wait_after", 300));
    detail = " selector=" + shown(in["selector"]);
  } else if (a == "key") {
    in["key"] = text_or(step, "key", "Enter");
    in["wait_ms"] = _paced(number_or(step, "wait_after", 200));
    detail = " key=" + shown(in["key"]);
  } else if (a == "clear") {
    in["selector"] = text_or(step, "selector", "input:focus");
    detail = " selector=" + shown(in["selector"]);
  } else if (a == "drag") {
    in["from_selector"] = member(step, "from_selector");
    in["to_selector"] = member(step, "to_selector");
    json from = coordinate(step, "from_coord"), to = coordinate(step, "to_coord");
    // Unlike move and click, a drag never sends a null coordinate: an end without one gets the
    // middle of the default page.
    in["from_coord"] = from.is_null() ? json{{"x", 960}, {"y", 540}} : from;
    in["to_coord"] = to.is_null() ? json{{"x", 960}, {"y", 540}} : to;
    // At least one step whatever the document says: 0 and negative numbers become 1, and 2.9 is
    // cut to 2.
    in["steps"] = std::max(1, static_cast<int>(number_or(step, "steps", 12)));
    in["wait_ms"] = _paced(number_or(step, "wait_after", 300));
    detail = " from=" + shown(is_selector(in["from_selector"]) ? in["from_selector"] : in["from_coord"]) +
             " to=" + shown(is_selector(in["to_selector"]) ? in["to_selector"] : in["to_coord"]);
  } else if (a == "select_option") {
    in["selector"] = member(step, "selector");
    in["value"] = member(step, "value");
    in["wait_ms"] = _paced(number_or(step, "wait_after", 300));
    detail = " selector=" + shown(in["selector"]) + " value=" + shown(in["value"]);
  } else if (a == "focus") {
    in["selector"] = member(step, "selector");
    detail = " selector=" + shown(in["selector"]);
  } else if (a == "annotate") {
    const double seconds = number_or(step, "duration", 1.2);
    in["selector"] = member(step, "selector");
    // Seconds become milliseconds, so the default 1.2 gives 1200. The duration is sent unpaced,
    // while the wait beside it is paced.
    in["duration_ms"] = seconds * 1000.0;
    in["wait_ms"] = _paced(seconds * 1000.0);
    detail = " selector=" + shown(in["selector"]);
  }
  // Any action may carry a mark; an empty one is sent as null.
  const std::string mark = text_or(step, "mark", "");
  in["mark"] = mark.empty() ? json(nullptr) : json(mark);
  out.instruction = std::move(in);
  out.line = prefix + " action=" + a + detail;
  return out;
}

Choreography read_choreography(const json& document, const std::optional<std::string>& base_override,
                               const std::optional<std::filesystem::path>& capture_document) {
  if (!document.is_object() && !document.is_array())
    throw CaptureError("a choreography must be a JSON object or a list of steps");
  // A bare list is wrapped as {"steps": list}, so the rest reads one shape and every other setting
  // takes its default.
  const json doc = document.is_array() ? json{{"steps", document}} : document;
  Choreography c;
  const std::string own = text_or(doc, "base_url", "");
  // The override wins over the document's own base, which wins over the default; an empty text
  // counts as unset in both.
  c.base_url = base_override && !base_override->empty() ? *base_override
               : !own.empty()                            ? own
                                                         : DEFAULT_CAPTURE_BASE_URL;
  if (auto viewport = doc.find("viewport"); viewport != doc.end() && viewport->is_object()) {
    c.viewport_width = static_cast<int>(number_or(*viewport, "width", 1920));
    c.viewport_height = static_cast<int>(number_or(*viewport, "height", 1080));
  }
  if (auto storage = doc.find("local_storage"); storage != doc.end() && storage->is_object() && !storage->empty())
    c.local_storage = *storage;
  if (auto auth = doc.find("auth"); auth != doc.end() && auth->is_object()) {
    CaptureAuth a;
    a.email_env = text_or(*auth, "email_env", a.email_env);
    a.password_env = text_or(*auth, "password_env", a.password_env);
    // The values of these variables are typed into a web page, so a choreography may name only
    // those with a demo prefix; otherwise it could have any variable of the environment entered
    // there.
    for (const std::string* name : {&a.email_env, &a.password_env})
      if (!is_demo_variable(*name))
        throw CaptureError("capture auth failed for " + c.base_url + ": login variable " + *name +
                           " is not a demo variable (names must start with DEMO_ or QUORVANE_DEMO_)");
    a.url = _abs_url(c.base_url, text_or(*auth, "path", "/"));
    if (auto tab = text_or(*auth, "sign_in_tab", ""); !tab.empty()) a.sign_in_tab = tab;
    a.email_selector = text_or(*auth, "email_selector", a.email_selector);
    a.password_selector = text_or(*auth, "password_selector", a.password_selector);
    a.submit_selector = text_or(*auth, "submit_selector", a.submit_selector);
    a.wait_after_ms = _paced(number_or(*auth, "wait_after", 2500));
    c.auth = std::move(a);
  }
  // Without a path the first page is the base address unchanged, whereas a login without one goes
  // to "/" under it.
  c.first_url = _abs_url(c.base_url, text_or(doc, "path", ""));
  c.first_wait_ms = _paced(number_or(doc, "wait_after", 600));
  int screenshot_number = 0;
  if (auto steps = doc.find("steps"); steps != doc.end() && steps->is_array()) {
    int index = 0;
    // Steps must be resolved in list order, since they share the screenshot counter. The index
    // counts from 0 and matches the step's place in c.steps, which lets the driver refer to a step
    // by number.
    for (const auto& step : *steps) c.steps.push_back(resolve_step(step, index++, c.base_url, screenshot_number));
  }
  // Checked after the addresses are made absolute, so a local base address is caught as well as a
  // local path. With a login its page is the first one opened, so that address is tested in place
  // of first_url.
  require_no_local_file(c.auth ? c.auth->url : c.first_url, capture_document);
  for (const auto& step : c.steps)
    if (step.action == "navigate")
      require_no_local_file(step.instruction.at("url").get<std::string>(), capture_document);
  return c;
}

double track_seconds(double seconds) { return base::round_half_even(seconds, 3); }

// With video the origin is the moment navigation settled; without it, the earliest screenshot.
// Shots at 2.5 and 1.2 give 1.2, and no shots give 0.
double _compute_trim_start(bool video, double nav_settle, const ordered_json& screenshots) {
  if (video) return nav_settle;
  std::optional<double> earliest;
  for (const auto& shot : screenshots) {
    const double t = shot.value("t", 0.0);
    if (!earliest || t < *earliest) earliest = t;
  }
  return earliest.value_or(0.0);
}

// Shifts the lists in place, so a second call with the same trim would shift them twice. With a
// trim of 1.2, 2.5 becomes 1.3 and 1.2 becomes 0; entries from before the origin are kept with
// negative times. Rounding again removes the noise of the subtraction.
void _rebase_timestamps(double trim, ordered_json& markers, ordered_json& cursor, ordered_json& screenshots) {
  if (trim == 0.0) return;
  for (ordered_json* list : {&markers, &cursor, &screenshots})
    for (auto& entry : *list) entry["t"] = track_seconds(entry.value("t", 0.0) - trim);
}

// The lists must already be rebased: trim_start records the shift that was taken off and is not
// applied here. Insertion order is the key order in the file, as ordered_json keeps it and the
// text is written unsorted.
ordered_json cursor_track(int width, int height, const ordered_json& screenshots, const ordered_json& cursor,
                          const ordered_json& markers, const std::optional<std::string>& video, double trim_start) {
  ordered_json track = ordered_json::object();
  track["viewport"] = {{"width", width}, {"height", height}};
  track["fps"] = 30;
  track["timing"] = "wall_clock";
  track["screenshots"] = screenshots;
  track["cursor"] = cursor;
  track["markers"] = markers;
  track["video"] = video ? ordered_json(*video) : ordered_json(nullptr);
  track["trim_start"] = track_seconds(trim_start);
  return track;
}

std::string cursor_track_text(const ordered_json& track) {
  return base::dumps(track, {.sort_keys = false, .compact = false, .ensure_ascii = true, .indent = 2});
}

// Three shots, a recording and two markers give "3 screenshots + session video + 2 marker(s)"
// before the arrow and the path. The marker part is dropped at zero, the screenshot count is not.
std::string capture_summary_line(std::size_t screenshots, bool video, std::size_t markers, const std::string& path) {
  std::string line = "  [capture] " + std::to_string(screenshots) + " screenshots";
  if (video) line += " + session video";
  if (markers > 0) line += " + " + std::to_string(markers) + " marker(s)";
  return line + " \u2192 " + path;
}

}  // namespace marketing::demo
