/*
 * Pins the exact text that the render input digest hashes and checks which inputs alter it. One
 * test writes a block file to disk, takes a base digest from it, then compares digests taken with
 * one input varied. The order matters: the file is overwritten near the end, because the earlier
 * comparisons with the base rely on its first content.
 */
#include "marketing/hyperframes/render_digest.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "base/hashing.h"
#include "hyperframes_folders_env.h"
#include "marketing/hyperframes/blocks_folder.h"

namespace marketing::hyperframes {
namespace {

using nlohmann::json;

TEST(RenderInputDigest, CanonicalInputsAndWhatChangesThem) {
  // The temporary stream closes at the end of this statement, so the content is on disk before a
  // digest reads it. The two escaped bytes are é in UTF-8, which the expected text below holds as
  // an ASCII escape.
  std::ofstream(catalogue_block_path("digest-card"), std::ios::trunc) << "<html>v1 \xc3\xa9</html>";
  const json vars = json::parse(R"({"b": 1, "a": "é"})");
  const json storyboard = json::array({{{"block_name", "digest-card"}, {"duration", 2}}});
  auto digest = [&](const json& v, std::optional<std::string> draft, json sb, std::optional<std::string> res,
                    std::optional<std::string> brand) {
    return render_input_digest("digest-card", v, draft, sb, res, brand);
  };
  const std::string base = digest(vars, std::nullopt, json(), std::nullopt, std::nullopt);
  // The exact canonical text: sorted keys, compact, ASCII escapes.
  EXPECT_EQ(base, base::sha256_hex(
                      "{\"block_name\":\"digest-card\",\"brand_id\":null,\"renderer\":\"0.7.87\",\"resolution\":null,"
                      "\"source\":\"<html>v1 \\u00e9</html>\",\"variables\":{\"a\":\"\\u00e9\",\"b\":1}}"));
  EXPECT_EQ(digest(json::parse(R"({"a": "é", "b": 1})"), std::nullopt, json(), std::nullopt, std::nullopt), base);
  // An empty draft beside a storyboard is the source.
  EXPECT_EQ(digest(vars, "", storyboard, std::nullopt, std::nullopt),
            digest(vars, "", json(), std::nullopt, std::nullopt));
  // Each entry departs from the base call in one argument, so a digest equal to base points to the
  // input that the hash ignores.
  const std::vector<std::string> changed = {
      digest(vars, "<p>draft</p>", json(), std::nullopt, std::nullopt),
      digest(vars, std::nullopt, storyboard, std::nullopt, std::nullopt),
      digest(vars, std::nullopt, json(), "portrait", std::nullopt),
      digest(vars, std::nullopt, json(), std::nullopt, "brand_1"),
      digest({{"a", "x"}}, std::nullopt, json(), std::nullopt, std::nullopt),
  };
  for (const auto& d : changed) EXPECT_NE(d, base);
  std::ofstream(catalogue_block_path("digest-card"), std::ios::trunc) << "<html>v2</html>";
  EXPECT_NE(digest(vars, std::nullopt, json(), std::nullopt, std::nullopt), base);
  EXPECT_THROW(render_input_digest("no-such-block", vars, std::nullopt, json(), std::nullopt, std::nullopt),
               std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace marketing::hyperframes
