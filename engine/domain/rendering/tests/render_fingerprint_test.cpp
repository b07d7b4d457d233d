/*
 * Checks the digest that ties a render to its project and request. render_input_fingerprint is
 * called with a project, as raw JSON or as ProjectData, and a request. One test compares the
 * result with a fixed digest; the others take a baseline and see which edits move it.
 */
#include "domain/rendering/render_fingerprint.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/models/project.h"

namespace mr = domain::rendering;

namespace {

// A final request without targets, so that callers vary the profile alone.
mr::RenderRequest final_request(std::optional<std::string> profile = std::nullopt) {
  return mr::RenderRequest("p1", mr::RenderPass::final, {}, false, std::move(profile));
}

}  // namespace

// The digest input is the sorted, blank-free, ASCII JSON text; a digest from
// another writer of that text must match byte for byte.
TEST(RenderFingerprint, MatchesTheCanonicalTextDigest) {
  // The sample mixes a non-ASCII name, a fraction and nulls at two depths, where writers of JSON
  // tend to differ. Key order here is irrelevant, as nlohmann::json keeps keys sorted.
  nlohmann::json project = {
      {"id", "p1"},
      {"name", "Caf\u00e9"},
      {"meta", {{"resolution", "1920x1080"}, {"updated_at", "x"}, {"thumbnail", "t"}}},
      {"scenes", {{{"id", "s1"}, {"duration", 2.5}, {"x", nullptr}}}},
      {"n", nullptr}};
  mr::RenderRequest request("p1", mr::RenderPass::prepare,
                            {mr::RenderTarget(mr::RenderTargetKind::pip, "c1"),
                             mr::RenderTarget(mr::RenderTargetKind::pip, "c0")},
                            true);
  EXPECT_EQ(mr::render_input_fingerprint(project, request),
            "9bc9251ead38879f563049cb0555408e2214b59ad7c93c3b97b51e6e6bded984");
}

TEST(RenderFingerprint, RenderBookkeepingDoesNotFenceButEditsDo) {
  server::models::ProjectData base;
  base.meta.id = "p1";
  base.meta.name = "Launch";
  base.meta.updated_at = "2026-01-01T00:00:00";
  const std::string before = mr::render_input_fingerprint(base, final_request());
  ASSERT_EQ(before.size(), 64u);

  struct Case {
    const char* what;
    void (*edit)(server::models::ProjectData&);
    bool changes;
  };
  // The name and the review note live in meta beside the four ignored fields, so a digest that
  // skipped meta altogether would fail.
  const Case cases[] = {
      {"updated_at", [](server::models::ProjectData& p) { p.meta.updated_at = "2026-02-02T00:00:00"; }, false},
      {"last_render", [](server::models::ProjectData& p) { p.meta.last_render = "x.mp4"; }, false},
      {"render_status", [](server::models::ProjectData& p) { p.meta.render_status = "rendering"; }, false},
      {"thumbnail", [](server::models::ProjectData& p) { p.meta.thumbnail = "thumb.jpg"; }, false},
      {"name", [](server::models::ProjectData& p) { p.meta.name = "Launch 2"; }, true},
      {"review note", [](server::models::ProjectData& p) { p.meta.review_note = "tighten"; }, true},
      {"voice", [](server::models::ProjectData& p) { p.voice = "narrator-02"; }, true},
  };
  for (const auto& c : cases) {
    // Each case edits a fresh copy; otherwise an earlier change would still show in the later
    // rows.
    auto edited = base;
    c.edit(edited);
    EXPECT_EQ(mr::render_input_fingerprint(edited, final_request()) != before, c.changes) << c.what;
  }
}

TEST(RenderFingerprint, TheRequestIsPartOfTheFence) {
  server::models::ProjectData project;
  project.meta.id = "p1";
  const std::string plain = mr::render_input_fingerprint(project, final_request());
  EXPECT_NE(mr::render_input_fingerprint(project, final_request("reels_9x16")), plain);
  EXPECT_NE(mr::render_input_fingerprint(project, mr::RenderRequest("p1", mr::RenderPass::final, {}, true)),
            plain);
  // Guards the checks above: a digest that varied from call to call would pass them both, but not
  // this one.
  EXPECT_EQ(mr::render_input_fingerprint(project, final_request()), plain);
}
