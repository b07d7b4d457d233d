/*
 * Sends requests to the draft and composition routers through one in-process app and compares the
 * answers with the rows left in the database. SetUp empties the three tables and mounts both
 * routers, so drafts made through one router can be locked by the other. Tests make drafts with
 * create, act through call, and read rows directly with stored_data and versions_of, because an
 * answer can hold defaults that the row lacks. Version counts matter throughout: an accepted
 * update, restore or revalidation stores the draft's previous data first and so adds one version.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "app_call.h"
#include "marketing/hyperframes/problem_tiers.h"
#include "marketing/hyperframes/repairs.h"
#include "marketing/hyperframes/tests/block_page_fixture.h"
#include "server/db.h"
#include "server/hyperframes_store.h"
#include "api/hyperframes.h"
#include "api/hyperframes_drafts.h"
#include "server/tests/store_fixture.h"

namespace {

using api_tests::call_app;
using hyperframes_test::kValidPage;
using nlohmann::json;
using nlohmann::ordered_json;

const std::string DRAFTS = "/api/hyperframes/drafts";

class HyperframesDrafts : public store_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    auto db = server::_get_conn();
    // Cleared for each test, because several tests count what a list returns, such as the two
    // drafts of the first test.
    db.exec_script("DELETE FROM hyperframes_drafts; DELETE FROM hyperframes_draft_versions; "
                   "DELETE FROM hyperframes_compositions;");
    // The callback acts as the full check. It ignores the page, reports one fixed problem and
    // counts its calls, so a test can tell a route that runs the full check from one that runs
    // only the static checks.
    app_.include_router(api::hyperframes_drafts_router([this](std::string_view) {
                          ++full_checks_;
                          return std::vector<std::string>{"visual check: the headline is clipped"};
                        }),
                        "/api");
    app_.include_router(api::hyperframes_router(*renders_), "/api");
  }

  api_tests::JsonAnswer call(const std::string& method, const std::string& target, const json& body = nullptr) {
    return call_app(app_, method, target, body);
  }

  // Posts a draft and returns its id. The comp argument is written last, so it wins over a
  // compositionId in data. EXPECT is used because ASSERT needs a function returning void; a failed
  // creation is reported and the test goes on with whatever id the answer held, or an empty one.
  std::string create(const std::string& comp, json data = json::object()) {
    data["compositionId"] = comp;
    auto answer = call("POST", DRAFTS, data);
    EXPECT_EQ(answer.status, 201) << answer.body;
    return answer.body.value("id", "");
  }

  // Parses the row's data column, which holds the draft's content without its id or compositionId.
  // The row is dereferenced unchecked, so id must name a stored draft.
  static json stored_data(const std::string& id) {
    auto db = server::_get_conn();
    return json::parse(*db.query_one("SELECT data FROM hyperframes_drafts WHERE id = ?", {id})->text("data"));
  }

  // COUNT(*) yields a row even when nothing matches, so this also works for a deleted draft and
  // gives 0.
  static int64_t versions_of(const std::string& id) {
    auto db = server::_get_conn();
    return *db.query_one("SELECT COUNT(*) AS n FROM hyperframes_draft_versions WHERE draft_id = ?", {id})->integer("n");
  }

  // Declared before app_, so it is destroyed after the app whose router was built from *renders_.
  std::shared_ptr<jobs::hyperframes_status_registry::StatusRegistry> renders_ =
      jobs::hyperframes_status_registry::new_status_registry();
  tessarine_shared::HttpApp app_{"test", "0"};
  std::atomic<int> full_checks_{0};
};

TEST_F(HyperframesDrafts, CreateListAndUpdateKeepTheRowsIdentityAndSnapshotFirst) {
  const std::string a = create("c1", {{"compositionName", "One"}, {"html", "<p>a</p>"}, {"id", "ignored"}});
  const std::string b = create("c2");
  auto listed = call("GET", DRAFTS + "?composition_id=c1").body;
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], a);
  EXPECT_EQ(listed[0]["reviewStatus"], "pending");
  EXPECT_EQ(listed[0]["compositionName"], "One");
  // The "pending" in the list is filled in on reading; the row has no reviewStatus until something
  // sets one.
  EXPECT_FALSE(stored_data(a).contains("reviewStatus"));
  EXPECT_EQ(call("GET", DRAFTS).body.size(), 2u);

  // The body tries to change the identity as well as the content. The compositionId and id are
  // dropped, so the answer still has c1 and the old id, while html and reviewStatus are taken
  // over.
  auto updated = call("PUT", DRAFTS + "/" + a,
                      {{"html", "<p>b</p>"}, {"compositionId", "c9"}, {"id", "x"}, {"reviewStatus", "selected"}});
  ASSERT_EQ(updated.status, 200);
  EXPECT_EQ(updated.body["id"], a);
  EXPECT_EQ(updated.body["compositionId"], "c1");
  EXPECT_EQ(updated.body["html"], "<p>b</p>");
  // A plain update can set the status but gives no review time; the review route further down
  // does.
  EXPECT_FALSE(updated.body.contains("reviewedAt"));
  auto versions = call("GET", DRAFTS + "/" + a + "/versions").body;
  ASSERT_EQ(versions.size(), 1u);
  // The version holds the data from before the update, hence the old html and no reviewStatus.
  EXPECT_EQ(versions[0]["html"], "<p>a</p>");
  EXPECT_FALSE(versions[0].contains("reviewStatus"));

  // A plain update marks only that draft; review resets a selected sibling.
  const std::string c = create("c1");
  ASSERT_EQ(call("PUT", DRAFTS + "/" + c, {{"reviewStatus", "selected"}}).status, 200);
  // Two drafts of c1 are now selected at once, which plain updates allow. This is the state the
  // review below has to settle.
  EXPECT_EQ(stored_data(a)["reviewStatus"], "selected");
  auto reviewed = call("PUT", DRAFTS + "/" + a + "/review", {{"status", "selected"}});
  ASSERT_EQ(reviewed.status, 200);
  EXPECT_EQ(stored_data(c)["reviewStatus"], "pending");
  // The sibling that was reset carries the same time as the reviewed draft, so both changes belong
  // to one review. Draft b is of another composition and stays untouched.
  EXPECT_EQ(stored_data(c)["reviewedAt"], reviewed.body["reviewedAt"]);
  EXPECT_EQ(stored_data(b).count("reviewStatus"), 0u);

  // Deleting takes the draft's versions with it, and an unknown id gets the same 204.
  EXPECT_EQ(call("DELETE", DRAFTS + "/" + a).status, 204);
  EXPECT_EQ(call("DELETE", DRAFTS + "/unknown").status, 204);
  EXPECT_EQ(versions_of(a), 0);
}

TEST_F(HyperframesDrafts, RefusalsAnswerTheirTextsAndChangeNothing) {
  const std::string a = create("c1", {{"html", "<p>a</p>"}});
  const std::string b = create("c2");
  // The update gives b a version, so the restore case can offer a real version id that belongs to
  // another draft. The condition makes the update run before the version list is read.
  const std::string other_version = call("PUT", DRAFTS + "/" + b, {{"x", 1}}).body.is_object()
                                        ? call("GET", DRAFTS + "/" + b + "/versions").body[0]["id"].get<std::string>()
                                        : "";
  const struct {
    std::string method, target;
    json body;
    int status;
    // Left empty where only the status is compared, as for the malformed bodies.
    std::string detail;
  } cases[] = {
      {"POST", DRAFTS, json::array(), 422, ""},
      {"GET", DRAFTS + "?audit=maybe", nullptr, 422, ""},
      {"PUT", DRAFTS + "/ghost", {{"x", 1}}, 404, "Draft 'ghost' not found"},
      {"PUT", DRAFTS + "/" + a, "text", 422, ""},
      {"POST", DRAFTS + "/" + a + "/versions/" + other_version + "/restore", nullptr, 404,
       "Draft '" + a + "' or version '" + other_version + "' not found"},
      {"PUT", DRAFTS + "/" + a + "/review", {{"status", "approved"}}, 422,
       "review status must be pending, selected, or rejected"},
      {"PUT", DRAFTS + "/" + a + "/review", json::object(), 422,
       "review status must be pending, selected, or rejected"},
      {"PUT", DRAFTS + "/ghost/review", {{"status", "rejected"}}, 404, "Draft 'ghost' not found"},
      {"POST", DRAFTS + "/ghost/revalidate", nullptr, 404, "Draft 'ghost' not found"},
      {"POST", DRAFTS + "/ghost/apply", nullptr, 404, "Draft 'ghost' not found"},
  };
  for (const auto& c : cases) {
    auto answer = call(c.method, c.target, c.body);
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.target;
    if (!c.detail.empty()) EXPECT_EQ(answer.body["detail"], c.detail) << c.target;
  }
  // The bad bodies, the foreign version and the two bad reviews all aimed at draft a. Its data is
  // exactly as created and it has no version, so a refusal leaves no snapshot behind either.
  EXPECT_EQ(stored_data(a), json({{"html", "<p>a</p>"}}));
  EXPECT_EQ(versions_of(a), 0);
  // Listing the versions of an unknown draft gives an empty list, not a 404.
  EXPECT_EQ(call("GET", DRAFTS + "/ghost/versions").body, json::array());
}

// A restore first stores the current data as a version. The update leaves one version (v1), the
// restore adds v2, and restoring that one would bring v2 back.
TEST_F(HyperframesDrafts, RestoreIsItselfUndoable) {
  const std::string a = create("c1", {{"html", "v1"}});
  call("PUT", DRAFTS + "/" + a, {{"html", "v2"}});
  const std::string v1 = call("GET", DRAFTS + "/" + a + "/versions").body[0]["id"];
  auto restored = call("POST", DRAFTS + "/" + a + "/versions/" + v1 + "/restore");
  ASSERT_EQ(restored.status, 200);
  EXPECT_EQ(restored.body["html"], "v1");
  auto versions = call("GET", DRAFTS + "/" + a + "/versions").body;
  ASSERT_EQ(versions.size(), 2u);
  // Versions are listed newest first, so index 0 is the one the restore has just stored.
  EXPECT_EQ(versions[0]["html"], "v2");
}

TEST_F(HyperframesDrafts, AuditAddsStaticProblemsAfterStoredOnesWithoutWriting) {
  const std::string broken = hyperframes_test::with(R"( data-duration="6")", "");
  const std::string a = create("c1", {{"html", broken}, {"contractProblems", {"visual check: blank frame"}}});
  const auto expected_static = marketing::hyperframes::static_problems(broken);
  // Guards the [0] below: without a static problem in the page the test would prove nothing.
  ASSERT_FALSE(expected_static.empty());
  auto audited = call("GET", DRAFTS + "?audit=true").body[0]["contractProblems"];
  // The stored problem comes first, then the static ones in the order static_problems gives them.
  ASSERT_EQ(audited.size(), 1 + expected_static.size());
  EXPECT_EQ(audited[0], "visual check: blank frame");
  EXPECT_EQ(audited[1], expected_static[0]);
  // The audit is worked out for the answer only, so the row keeps its single stored problem.
  EXPECT_EQ(stored_data(a)["contractProblems"], json({"visual check: blank frame"}));
  EXPECT_EQ(call("GET", DRAFTS + "?audit=false").body[0]["contractProblems"], json({"visual check: blank frame"}));
}

TEST_F(HyperframesDrafts, RevalidationBulkStaticAndSingleFull) {
  for (int i = 0; i < 3; ++i) create("c1", {{"html", kValidPage}, {"contractProblems", {"stale"}}});
  const std::string other = create("c2", {{"html", "<p>no document</p>"}});
  auto bulk = call("POST", DRAFTS + "/revalidate?composition_id=c1").body;
  ASSERT_EQ(bulk.size(), 3u);
  // The valid page has no static problems, so the new list is empty: revalidating replaces "stale"
  // instead of adding to it. Each draft gets one version for the change.
  for (const auto& d : bulk) {
    EXPECT_EQ(d["contractProblems"], json::array());
    EXPECT_EQ(versions_of(d["id"]), 1);
  }
  // The bulk route runs no full check, and its filter leaves the c2 draft alone.
  EXPECT_EQ(full_checks_, 0);
  EXPECT_EQ(versions_of(other), 0);
  auto single = call("POST", DRAFTS + "/" + other + "/revalidate");
  ASSERT_EQ(single.status, 200);
  // The single route stores what the full check returned and nothing else, although this page is
  // not a whole document.
  EXPECT_EQ(single.body["contractProblems"], json({"visual check: the headline is clipped"}));
  EXPECT_EQ(full_checks_, 1);
  EXPECT_EQ(versions_of(other), 1);
}

TEST_F(HyperframesDrafts, ApplyUnwrapsChecksAndSelects) {
  namespace hs = server::hyperframes_store;
  hs::upsert_hyperframes_composition({{"name", "Plain"}, {"variables", {{"headline", "Hi"}}}}, "plain");
  hs::upsert_hyperframes_composition({{"name", "Board"}, {"storyboard", "# Scene"}}, "board");
  // The page declares headline and accent, so only zeta and alpha are reported, and the message
  // names them in alphabetical order.
  hs::upsert_hyperframes_composition({{"name", "Vars"}, {"variables", {{"zeta", 1}, {"alpha", 2}, {"headline", 3}}}},
                                     "vars");
  const std::string wrapped = "Here you go:\n```html\n" + kValidPage + "```\nEnjoy.";
  const std::string good = create("plain", {{"html", wrapped}});
  const std::string sibling = create("plain");
  // Selected beforehand, so the successful apply at the end has a sibling to reset.
  call("PUT", DRAFTS + "/" + sibling + "/review", {{"status", "selected"}});
  const struct {
    std::string comp;
    json html;
    int status;
    std::string detail;
  } refused[] = {
      {"plain", nullptr, 422, "Draft has no HTML"},
      {"plain", "<html><body></body></html>", 422, "Cannot apply draft with contract problems: "},
      {"ghost", kValidPage, 404, "Composition 'ghost' not found"},
      {"board", kValidPage, 422, "Cannot apply a single-block draft to a storyboard composition"},
      {"vars", kValidPage, 422,
       "This composition's stored variables use key(s) alpha, zeta that this draft's block does not declare (it "
       "declares: headline, accent). Update the composition's variables to match before applying, or the value(s) "
       "will silently not render."},
  };
  for (const auto& c : refused) {
    json data = json::object();
    // A null html stands for a draft created without the field. Drafts can be made for "ghost"
    // too, since creating one does not ask for a stored composition.
    if (!c.html.is_null()) data["html"] = c.html;
    const std::string id = create(c.comp, data);
    auto answer = call("POST", DRAFTS + "/" + id + "/apply");
    EXPECT_EQ(answer.status, c.status) << c.comp;
    // Only the start is compared, because the contract message goes on with the problems found.
    EXPECT_EQ(answer.body["detail"].get<std::string>().substr(0, c.detail.size()), c.detail);
    EXPECT_FALSE(stored_data(id).contains("reviewStatus")) << c.comp;
  }

  auto applied = call("POST", DRAFTS + "/" + good + "/apply");
  ASSERT_EQ(applied.status, 200) << applied.body;
  EXPECT_EQ(applied.body["id"], "plain");
  auto composition = *hs::get_hyperframes_composition("plain");
  // The composition gets the page without the chatter and the code fence, while the draft's own
  // html stays as it was written.
  EXPECT_EQ(composition["draft_block_html"], marketing::hyperframes::strip_markdown_wrapper(wrapped));
  EXPECT_EQ(composition["draft_block_html"].get<std::string>().rfind("<!doctype", 0), 0u);
  EXPECT_EQ(composition["approved_draft_id"], good);
  EXPECT_EQ(composition["approval_status"], "approved");
  EXPECT_EQ(stored_data(good)["html"], wrapped);
  EXPECT_EQ(stored_data(good)["reviewStatus"], "selected");
  // Applying selects the draft as a review does, so the sibling selected earlier goes back to
  // pending.
  EXPECT_EQ(stored_data(sibling)["reviewStatus"], "pending");
}

TEST_F(HyperframesDrafts, CompositionSaveLocksOnlyAStoredDraftOfItsOwn) {
  const std::string mine = create("c1");
  const std::string theirs = create("c2");
  // Not a valid block; allow_invalid_draft lets the composition be saved with it all the same.
  const std::string invalid_page = "<html><body>not a block</body></html>";
  auto made = call("POST", "/api/hyperframes/compositions",
                   {{"id", "c1"}, {"name", "One"}, {"draft_block_html", invalid_page},
                    {"allow_invalid_draft", true}, {"selected_draft_id", theirs}});
  EXPECT_EQ(made.status, 201) << made.body;  // a creation may lock any stored draft
  EXPECT_EQ((*server::hyperframes_store::get_hyperframes_composition("c1"))["draft_block_html"], invalid_page);
  // Unlike a creation, an update checks the owner: this draft belongs to c2, so it is refused, and
  // c1's own draft is accepted below.
  auto refused = call("PUT", "/api/hyperframes/compositions/c1",
                      {{"name", "One"}, {"allow_invalid_draft", true}, {"selected_draft_id", theirs}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body["detail"], "selected_draft_id does not belong to this composition");
  EXPECT_EQ(call("PUT", "/api/hyperframes/compositions/c1",
                 {{"name", "One"}, {"allow_invalid_draft", true}, {"selected_draft_id", mine}}).status, 200);
}

TEST_F(HyperframesDrafts, ConcurrentUpdatesAndSelectionsLoseNothing) {
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) ids.push_back(create("race"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // Each thread writes 50 different keys to its own draft, one per request. Every update has
      // to merge with the one before it, so a lost write would show as a missing key.
      for (int n = 0; n < 50; ++n)
        call("PUT", DRAFTS + "/" + ids[t], {{"k" + std::to_string(t) + "_" + std::to_string(n), n}});
    });
  for (auto& th : threads) th.join();
  threads.clear();
  int64_t versions = 0;
  for (int t = 0; t < 8; ++t) {
    EXPECT_EQ(stored_data(ids[t]).size(), 50u) << t;
    versions += versions_of(ids[t]);
  }
  // 8 drafts with 50 updates each, and one snapshot per update, make 400.
  EXPECT_EQ(versions, 400);

  // 16 threads over 8 drafts, so each draft is selected twice, in competition with its siblings.
  for (int t = 0; t < 16; ++t)
    threads.emplace_back([&, t] { call("PUT", DRAFTS + "/" + ids[t % 8] + "/review", {{"status", "selected"}}); });
  for (auto& th : threads) th.join();
  int selected = 0;
  for (const auto& d : call("GET", DRAFTS + "?composition_id=race").body) selected += d["reviewStatus"] == "selected";
  // Holds only if selecting a draft and resetting its siblings happen as one step; interleaved
  // they could leave two selected, or none.
  EXPECT_EQ(selected, 1);
}

}  // namespace
