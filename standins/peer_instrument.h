#pragma once
// The instrument-engine role of standin-peer: the family's instrument engine
// plugin API, version 1. /render writes a real WAV at "output_path" with
// ffmpeg, one sine tone per note (pitch as a MIDI number, start, duration,
// velocity); the one installed plug-in is "dexed", any other id is refused
// with 422 as a plug-in that cannot load.
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <string>

namespace standins {

class InstrumentEngine {
 public:
  explicit InstrumentEngine(std::string api_version) : api_version_(std::move(api_version)) {}

  // Answers `req` when it is one of the instrument engine's routes; false
  // when not. `options` come from a scripted "pass" answer (none are read).
  bool handle(const httplib::Request& req, httplib::Response& res, const nlohmann::json& options);

 private:
  void render(const httplib::Request& req, httplib::Response& res);

  std::string api_version_;
};

}  // namespace standins
