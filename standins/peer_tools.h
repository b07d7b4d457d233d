#pragma once
// Small helpers the stand-in engine roles share: running a tool and reading
// the members of a request body.
#include <httplib.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/process.h"

namespace standins {

// Runs `argv` (ffmpeg and the like); throws with its output when it fails.
inline void run_tool(const std::vector<std::string>& argv) {
  auto result = base::run_process({.argv = argv}, std::chrono::minutes(5));
  if (result.exit_code != 0)
    throw std::runtime_error(argv[0] + " failed (" + std::to_string(result.exit_code) + "): " + result.output);
}

// A JSON answer with `status`.
inline void send_json(httplib::Response& res, const nlohmann::json& body, int status = 200) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

}  // namespace standins
