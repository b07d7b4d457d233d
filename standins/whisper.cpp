// standin-whisper: stands in for the optional speech recogniser (the whisper
// command line), whose models this machine cannot have. It takes the command
// line the captions module gives the recogniser,
//   <media> --model M --word_timestamps True --output_format json --output_dir D [--verbose False]
// and writes "<media stem>.json" into D the way the recogniser does: an
// object with "text", "segments" (each with "words": "word", "start", "end")
// and "language". A media file that does not exist is skipped with a message
// and exit code 0, as the recogniser does.
//
// STANDIN_WHISPER_RESULT: a file whose bytes become the result document
// (default: no segments). STANDIN_WHISPER_FAIL=N: exit with code N before
// writing anything. STANDIN_WHISPER_LOG: a file that gets the argv of every
// run as one JSON line.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "base/command_line.h"

namespace fs = std::filesystem;

namespace {

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

int usage(const std::string& message) {
  std::cerr << "whisper: error: " << message << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (const std::string log = env_or_empty("STANDIN_WHISPER_LOG"); !log.empty()) {
    std::ofstream(log, std::ios::app) << nlohmann::json(args).dump() << "\n";
  }
  if (const std::string fail = env_or_empty("STANDIN_WHISPER_FAIL"); !fail.empty() && fail != "0") {
    std::cerr << "whisper: told to fail\n";
    return std::atoi(fail.c_str());
  }

  std::vector<std::string> media;
  std::string model = "small", word_timestamps = "False", output_format = "all", verbose = "True";
  fs::path out_dir = ".";
  CLI::App app{"Stands in for the whisper speech recogniser's command line; writes <media stem>.json.",
               "standin-whisper"};
  app.add_option("audio", media, "The media files to transcribe")->required();
  app.add_option("--model", model, "The model's name")
      ->check(CLI::IsMember({"tiny", "base", "small", "medium", "large"}))
      ->capture_default_str();
  app.add_option("--word_timestamps", word_timestamps, "True or False")->capture_default_str();
  app.add_option("--output_format", output_format, "The result's format")->capture_default_str();
  app.add_option("--output_dir", out_dir, "The folder of the results")->capture_default_str();
  app.add_option("--verbose", verbose, "True or False")->capture_default_str();
  if (auto status = base::parse_command_line(app, {argv, argv + argc})) return *status;

  std::string result = R"({"text": "", "segments": [], "language": "en"})";
  if (const std::string path = env_or_empty("STANDIN_WHISPER_RESULT"); !path.empty()) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return usage("cannot read STANDIN_WHISPER_RESULT " + path);
    std::stringstream buf;
    buf << in.rdbuf();
    result = buf.str();
  }
  for (const auto& item : media) {
    if (!fs::exists(item)) {
      std::cerr << "Skipping " << item << " due to FileNotFoundError: " << item << "\n";
      continue;
    }
    std::ofstream(out_dir / (fs::path(item).stem().string() + ".json"), std::ios::binary) << result;
  }
  return 0;
}
