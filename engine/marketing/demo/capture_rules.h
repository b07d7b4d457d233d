#pragma once
// The rules of a demo capture that need no browser: the choreography read
// with its defaults, each step turned into the one instruction the driver
// script plays, the console lines, the head trim and the rebase of the
// recorded times, and the text of "cursor_track.json". The driver reports
// raw times and positions; everything the track says is decided here.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.h"

namespace marketing::demo {

// Every millisecond wait of a choreography (and the typing delay) is played
// this much slower, so a viewer can follow what happens.
inline constexpr double CAPTURE_PACING_MULTIPLIER = 1.4;

// Where a choreography without "base_url" points: the application under
// development on this machine.
inline constexpr const char* DEFAULT_CAPTURE_BASE_URL = "http://127.0.0.1:3000";

// A capture that cannot go on; the message is the render's error line.
Q_ERROR(CaptureError, base::Error);

// `ms` × 1.4 to the nearest whole millisecond, halves to even:
// 600 → 840, 65 → 91, 2500 → 3500.
long long _paced(double ms);

// `path` against `base`: an "http:", "https:" or "file:" address is used
// unchanged, an empty path gives the base, otherwise the base without
// trailing slashes, "/" and the path without leading slashes.
std::string _abs_url(const std::string& base, const std::string& path);

// Whether the browser, given `address`, opens a local file: its scheme, as
// a browser reads it (blanks and control characters around it, tabs and
// line breaks inside it ignored, any case, behind any "view-source:"), is
// "file:".
bool names_local_file(const std::string& address);

// Whether `address` is a "file:" address of `document` itself (its path
// percent-decoded, with any query or fragment), as the engine writes the
// address of a capture document.
bool names_file(const std::string& address, const std::filesystem::path& document);

// The login of a choreography with its defaults.
struct CaptureAuth {
  std::string email_env = "DEMO_EMAIL";
  std::string password_env = "DEMO_PASSWORD";
  std::string url;  // the login page, resolved
  std::optional<std::string> sign_in_tab;
  std::string email_selector = "input[type=email]";
  std::string password_selector = "input[type=password]";
  std::string submit_selector = "button[type=submit]";
  long long wait_after_ms = 0;  // paced
};

// One step as the driver plays it: `instruction` carries the action, its
// members with their defaults, waits already paced and addresses resolved.
struct CaptureStep {
  std::string action;
  nlohmann::json instruction;  // object
  std::string line;            // "  [capture] step N action=X" + detail
  std::optional<std::string> notice;  // a line printed after `line`
  std::string source_text;     // the step object as JSON text, for failures
};

struct Choreography {
  std::string base_url;
  int viewport_width = 1920;
  int viewport_height = 1080;
  nlohmann::json local_storage;       // object or null
  std::optional<CaptureAuth> auth;
  std::string first_url;              // without auth
  long long first_wait_ms = 840;      // paced
  std::vector<CaptureStep> steps;
};

// Reads a choreography document: an object, or a bare list played as its
// steps. `base_override`, when not empty, replaces "base_url". Throws
// CaptureError for another document, a step that is not an object or has no
// "action" ("choreography step N has no action"), for a login variable whose
// name is not a demo variable (the message names `base`), and for an address
// the capture would open (its first page, its login page, a "navigate" step)
// that names a local file other than `capture_document`, the one file a
// capture may open: the capture document the engine wrote for it.
Choreography read_choreography(const nlohmann::json& document, const std::optional<std::string>& base_override,
                               const std::optional<std::filesystem::path>& capture_document = std::nullopt);

// The instruction of step `index` of `steps`; `screenshot_number` is the
// number the next screenshot takes and grows with every screenshot step.
CaptureStep resolve_step(const nlohmann::json& step, int index, const std::string& base, int& screenshot_number);

// Login variable names a choreography may name: "DEMO_…" or
// "QUORVANE_DEMO_…", so no page is ever handed an engine secret.
bool is_demo_variable(const std::string& name);

// Seconds of dead head time: in video mode the settling of the first page;
// otherwise the earliest screenshot's time, or 0 without screenshots.
double _compute_trim_start(bool video, double nav_settle, const nlohmann::ordered_json& screenshots);

// Subtracts `trim` from the "t" of every entry of the lists, to three
// decimals (values may go negative). Nothing changes when `trim` is 0.
void _rebase_timestamps(double trim, nlohmann::ordered_json& markers, nlohmann::ordered_json& cursor,
                        nlohmann::ordered_json& screenshots);

// Seconds to three decimals, halves to even.
double track_seconds(double seconds);

// The track document in its member order: "viewport", "fps", "timing",
// "screenshots", "cursor", "markers", "video", "trim_start".
nlohmann::ordered_json cursor_track(int width, int height, const nlohmann::ordered_json& screenshots,
                                    const nlohmann::ordered_json& cursor, const nlohmann::ordered_json& markers,
                                    const std::optional<std::string>& video, double trim_start);

// The file text: indented by two, ASCII only, reals always with a point.
std::string cursor_track_text(const nlohmann::ordered_json& track);

// "  [capture] N screenshots[ + session video][ + M marker(s)] → path".
std::string capture_summary_line(std::size_t screenshots, bool video, std::size_t markers, const std::string& path);

}  // namespace marketing::demo
