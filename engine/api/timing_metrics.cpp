/*
 * Answers GET /timing-metrics with one JSON object that joins stored timing residuals with the
 * calibration fetched from the avatar engine. The route handler parses its query parameters and
 * passes them to metrics(), which builds the per-voice summaries, the recent rows and the
 * calibration list. The project id narrows both residual queries, while the limit goes only to the
 * recent rows.
 */
#include "api/timing_metrics.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "base/record.h"
#include "api/catalog.h"
#include "server/timing_residuals.h"
#include "tessarine_shared/http_response.h"

namespace api {

namespace {

using nlohmann::json;
using tessarine_shared::Request;

// A whole-number query parameter, `fallback` when absent; 422 otherwise.
int64_t int_query(const Request& r, const std::string& name, int64_t fallback) {
  auto text = r.query_param(name);
  if (!text) return fallback;
  int64_t value = 0;
  const char* begin = text->data();
  const char* end = begin + text->size();
  // std::from_chars takes a minus sign but no plus, so a leading plus is stepped over: "+5" gives
  // 5.
  if (begin != end && *begin == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, end, value);
  // Parsing stops at the first character that does not fit, so "12x" is caught by ptr != end;
  // empty and out-of-range text is caught by ec.
  if (begin == end || ec != std::errc() || ptr != end)
    throw base::ValidationError::single("int_parsing", {"query", name},
                                        "Input should be a valid integer, unable to parse string as an integer",
                                        *text);
  return value;
}

json metrics(const std::optional<std::string>& project_id, int64_t limit) {
  auto summary = server::summarize_residuals(project_id);
  // An unreachable avatar engine must never hide the recorded measurements,
  // nor hold them back: the calibration only adds to them, so it has the
  // short limits the speech-timing lookups use.
  std::vector<server::models::CalibrationEntry> calibration;
  try {
    calibration = _remote_calibration(server::connections::pellowin_client::CANCEL_TIMEOUTS);
  } catch (...) {
    calibration.clear();
  }
  json voices = json::array();
  for (const auto& [voice_id, s] : summary) {  // std::map: sorted by voice id
    json v = base::dump(s);
    v["voice_id"] = voice_id;
    // Both keys are set to null first, so a voice without a calibration entry still carries them.
    v["calibrated_words_per_second"] = nullptr;
    v["calibration_samples"] = nullptr;
    // The first entry for a voice wins. A calibrated voice with no residual summary shows up only
    // under "calibration".
    for (const auto& entry : calibration)
      if (entry.voice_id == voice_id) {
        v["calibrated_words_per_second"] = entry.words_per_second;
        v["calibration_samples"] = entry.sample_count;
        break;
      }
    voices.push_back(std::move(v));
  }
  json recent = json::array();
  server::ResidualQuery query;
  query.project_id = project_id;
  query.limit = limit;
  for (const auto& row : server::list_residuals(query)) recent.push_back(base::dump(row));
  json cal = json::array();
  for (const auto& entry : calibration) cal.push_back(base::dump(entry));
  return {{"voices", voices}, {"recent", recent}, {"calibration", cal}};
}

}  // namespace

tessarine_shared::Router timing_metrics_router() {
  tessarine_shared::Router router("", "timing-metrics");
  router.get("/timing-metrics", [](Request& r) {
    auto limit = int_query(r, "limit", 200);
    return tessarine_shared::json_response(metrics(r.query_param("project_id"), limit));
  });
  return router;
}

}  // namespace api
