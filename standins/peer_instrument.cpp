/*
 * Answers the instrument engine's routes and turns a list of notes into a WAV file. handle picks
 * the route and passes a POST to /render on to render, which checks the body, has tone_expression
 * write the notes as one ffmpeg formula and runs ffmpeg to completion before it answers. Nothing
 * is remembered between requests.
 */
#include "peer_instrument.h"

#include <cmath>
#include <sstream>

#include "peer_tools.h"

namespace standins {
namespace {

using nlohmann::json;

const json INSTRUMENTS = json::array({{{"plugin_id", "dexed"}, {"name", "Dexed"}, {"install_state", "installed"}},
                                      {{"plugin_id", "surge-xt"}, {"name", "Surge XT"}, {"install_state", "missing"}}});

// One sine tone per note, each sounding only between its start and end.
std::string tone_expression(const json& notes) {
  std::ostringstream expr;
  // The stream's default of six significant digits would round late start times and shift pitches
  // slightly.
  expr.precision(10);
  bool any = false;
  for (const auto& note : notes) {
    if (!note.is_object()) continue;
    double pitch = note.value("pitch", 60.0);
    double start = note.value("start", 0.0);
    double duration = note.value("duration", 0.5);
    double velocity = note.value("velocity", 100.0);
    // Equal temperament around A4 (69 is 440 Hz): pitch 60 gives 440 * 2^(-9/12), about 261.63 Hz.
    // Velocity 100 then scales the sine to 0.2 * 100 / 127, about 0.157.
    double hz = 440.0 * std::pow(2.0, (pitch - 69.0) / 12.0);
    expr << (any ? "+" : "") << "between(t," << start << "," << start + duration << ")*" << 0.2 * velocity / 127.0
         << "*sin(2*PI*" << hz << "*t)";
    any = true;
  }
  // With no usable note the formula is a constant zero, so the render is silence of the asked
  // length.
  return any ? expr.str() : "0";
}

}  // namespace

bool InstrumentEngine::handle(const httplib::Request& req, httplib::Response& res, const json&) {
  if (req.path == "/health") {
    send_json(res, {{"ok", true}, {"status", "ok"}});
  } else if (req.path == "/plugin/manifest") {
    send_json(res, {{"apiVersion", api_version_}, {"pluginId", "tessarine-instrument"}, {"name", "Stand-in instrument engine"}});
  } else if (req.path == "/instruments" && req.method == "GET") {
    send_json(res, {{"instruments", INSTRUMENTS}});
  } else if (req.path == "/render" && req.method == "POST") {
    render(req, res);
  } else {
    return false;
  }
  return true;
}

void InstrumentEngine::render(const httplib::Request& req, httplib::Response& res) {
  json body = json::parse(req.body, nullptr, false);
  // A body that fails to parse comes back as a discarded value, not an exception, and is_object
  // turns it away before any member is looked up.
  if (!body.is_object() || !body["output_path"].is_string() || !body["duration_s"].is_number())
    return send_json(res, {{"detail", "plugin_id, notes, duration_s and output_path are required"}}, 422);
  const std::string plugin = body.value("plugin_id", "");
  if (plugin != "dexed") return send_json(res, {{"detail", "Plugin '" + plugin + "' could not be loaded"}}, 422);
  const double duration = body["duration_s"].get<double>();
  const int rate = body.value("sample_rate", 48000);
  const std::string output = body["output_path"].get<std::string>();
  try {
    // The single quotes keep the commas inside between() from being read as filter separators. The
    // formula is built inside the try, so a note member of the wrong type also ends in the 500
    // answer.
    run_tool({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
              "aevalsrc=exprs='" + tone_expression(body.value("notes", json::array())) + "':s=" + std::to_string(rate) +
                  ":d=" + std::to_string(duration),
              "-c:a", "pcm_s16le", output});
  } catch (const std::exception& e) {
    return send_json(res, {{"detail", std::string("render failed: ") + e.what()}}, 500);
  }
  send_json(res, {{"output_path", output}, {"duration_s", duration}, {"sample_rate", rate}});
}

}  // namespace standins
