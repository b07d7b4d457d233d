#pragma once
// What every campaign test of this binary shares: a temporary engine
// database (the text-policy cache lives there) and a small block catalogue,
// both fixed for the process before anything reads them. The cached policy
// removes a spoken "um" and warns on "e.g.".
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "marketing/hyperframes/blocks_folder.h"
#include "server/db.h"
#include "server/text_policy_cache.h"
#include "support.h"

namespace campaign_test {

inline std::string block_page(const std::string& ids_json) {
  return "<html data-composition-variables='" + ids_json + "'><body></body></html>";
}

class CampaignEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    e2e::use_temporary_home();
    const auto root = dir_.path();
    setenv("QUORVANE_DB_PATH", (root / "quorvane.db").c_str(), 1);
    setenv("QUORVANE_PROJECTS_DIR", (root / "quorvane-projects").c_str(), 1);
    const auto blocks = root / "blocks";
    setenv("QUORVANE_HYPERFRAMES_BLOCKS_DIR", blocks.c_str(), 1);
    std::filesystem::create_directories(blocks / "compositions");
    std::ofstream(blocks / "compositions" / "headline-card.html")
        << block_page(R"([{"id":"headline","type":"string"},{"id":"tagline","type":"string"}])");
    std::ofstream(blocks / "compositions" / "title-card.html")
        << block_page(R"([{"id":"title","type":"string"},{"id":"caption","type":"string"}])");
    std::ofstream(blocks / "compositions" / "no-schema.html") << "<html><body></body></html>";
    // Beside the catalogue, not in it: a name climbing out must never reach it.
    std::ofstream(blocks / "x.html") << block_page(R"([{"id":"secret","type":"string"}])");
    // The folder is read once per process: fixed here, before a test of
    // another fixture of this binary points the variable elsewhere.
    marketing::hyperframes::BLOCKS_DIR();

    auto db = server::get_db();
    server::init_db(db);
    nlohmann::json rules = nlohmann::json::array(
        {{{"id", "um"}, {"kind", "regex"}, {"pattern", "\\bum\\b,? ?"}, {"replacement", nullptr},
          {"severity", "block"}, {"scope", {"speech"}}},
         {{"id", "eg"}, {"kind", "literal"}, {"pattern", "e.g."}, {"severity", "warn"}, {"scope", {"speech"}},
          {"reason", "abbreviations are read letter by letter"}}});
    server::refresh_text_policy_cache([&]() -> std::optional<nlohmann::json> {
      return nlohmann::json{{"version", "test"}, {"rules", rules}};
    });
  }

 private:
  e2e::TempDir dir_;
};

inline bool use_campaign_environment() {
  static const bool registered = [] {
    ::testing::AddGlobalTestEnvironment(new CampaignEnvironment);
    return true;
  }();
  return registered;
}

}  // namespace campaign_test
