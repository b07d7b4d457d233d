#pragma once
// The speech-recogniser stand-in put on the search path as "whisper" for the
// life of the object, with the answer a test wants from it.
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/rendering/tests/media_fixtures.h"
#include "support/build_paths.h"

namespace marketing::captions::testing {

namespace fs = std::filesystem;
using domain::rendering::testing::ScopedOverlay;

// A recognised word: its text and start; it lasts 0.2 s.
using HeardWord = std::pair<std::string, double>;

// The recogniser's result document with one segment per inner list.
inline std::string recognition_result(const std::vector<std::vector<HeardWord>>& segments) {
  nlohmann::json out = {{"text", ""}, {"language", "en"}, {"segments", nlohmann::json::array()}};
  for (const auto& words : segments) {
    nlohmann::json segment = {{"words", nlohmann::json::array()}};
    for (const auto& [word, start] : words)
      segment["words"].push_back({{"word", word}, {"start", start}, {"end", start + 0.2}, {"probability", 0.9}});
    out["segments"].push_back(segment);
  }
  return out.dump();
}

class RecogniserStandin {
 public:
  // `installed` false leaves the search path without any recogniser.
  explicit RecogniserStandin(bool installed = true)
      : path_("PATH", (dir_ / "bin").string() + ":" + base::env::get("PATH").value_or("/usr/bin:/bin")),
        result_("STANDIN_WHISPER_RESULT", ""),
        fail_("STANDIN_WHISPER_FAIL", ""),
        log_("STANDIN_WHISPER_LOG", (dir_ / "argv.log").string()) {
    fs::create_directories(dir_ / "bin");
    if (installed) fs::create_symlink(fs::path(Q_BIN_DIR) / "standin-whisper", dir_ / "bin" / "whisper");
  }

  // The bytes the recogniser writes as its result from now on.
  void answer(const std::string& result_bytes) {
    domain::rendering::testing::write_file(dir_ / "result.json", result_bytes);
    base::env::set_overlay("STANDIN_WHISPER_RESULT", (dir_ / "result.json").string());
  }
  // Exit code of every later run; 0 runs normally.
  void fail_with(int code) { base::env::set_overlay("STANDIN_WHISPER_FAIL", std::to_string(code)); }
  // The argv of each run so far.
  std::vector<nlohmann::json> runs() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(domain::rendering::testing::read_file(dir_ / "argv.log"));
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

 private:
  domain::rendering::testing::TempDir dir_;
  ScopedOverlay path_, result_, fail_, log_;
};

}  // namespace marketing::captions::testing
