#pragma once
// The render command line as the engine starts it: the built engine as a
// child process on the tests' data folder.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pipeline_store.h"
#include "support.h"

namespace pipeline_test {

struct Outcome {
  int code = -1;
  std::string output;
};

// `quorvane-engine --quorvane-marketing <words>` with `env` over the
// engine's test environment.
inline Outcome run_engine(const std::vector<std::string>& words, std::map<std::string, std::string> env = {},
                          std::chrono::seconds limit = std::chrono::minutes(5)) {
  std::vector<std::string> argv{e2e::bin("quorvane-engine"), "--quorvane-marketing"};
  argv.insert(argv.end(), words.begin(), words.end());
  e2e::Program engine(argv, e2e::engine_env(data_root(), std::move(env)));
  auto code = engine.wait_exit(limit);
  EXPECT_TRUE(code.has_value()) << engine.output();
  return {code.value_or(-1), engine.output()};
}

// The words of one `render` of `project_id` (extra arguments after the
// required ones).
inline std::vector<std::string> render_words(const std::string& project_id, const std::vector<std::string>& extra,
                                             const fs::path& assets) {
  std::vector<std::string> words{"marketing", "render", "--project-id", project_id, "-a", assets.string()};
  words.insert(words.end(), extra.begin(), extra.end());
  return words;
}

// One `render` of `project_id`, started as the engine starts it (managed)
// unless `env` says otherwise.
inline Outcome render(const std::string& project_id, const std::vector<std::string>& extra, const fs::path& assets,
                      std::map<std::string, std::string> env = {{"QUORVANE_RENDER_MANAGED", "1"}}) {
  env.emplace("QUORVANE_REMOTION_CLI", pipeline_test::kRemotionStandin);
  return run_engine(render_words(project_id, extra, assets), std::move(env));
}

// The same render started in the background.
inline std::unique_ptr<e2e::Program> start_render(const std::string& project_id, const std::vector<std::string>& extra,
                                                  const fs::path& assets,
                                                  std::map<std::string, std::string> env = {
                                                      {"QUORVANE_RENDER_MANAGED", "1"}}) {
  env.emplace("QUORVANE_REMOTION_CLI", pipeline_test::kRemotionStandin);
  std::vector<std::string> argv{e2e::bin("quorvane-engine"), "--quorvane-marketing"};
  for (auto& word : render_words(project_id, extra, assets)) argv.push_back(std::move(word));
  return std::make_unique<e2e::Program>(argv, e2e::engine_env(data_root(), std::move(env)));
}

}  // namespace pipeline_test
