// The projects' copy routes against the assistant-engine stand-in: lines
// naturalised into a project's speech items, the revisions stored, reviewed,
// undone and rerun, and the rollout gate. The stand-in contracts "it is",
// "do not" and the like, so a line without them comes back unchanged.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/queue_runtime.h"
#include "app_call.h"
#include "base/env.h"
#include "server/tests/engine_data.h"
#include "peer_standin.h"
#include "server/db.h"
#include "server/projects.h"
#include "api/projects.h"
#include "server/text_policy_cache.h"
#include "tessarine_shared/error_responses.h"
#include "tessarine_shared/http_app.h"

namespace {

using api_tests::call_app;
using nlohmann::json;

const char* const PROJECT_COPY_ROUTES_BATCH = "/v1/generate/content/batch";

class ProjectCopyRoutes : public ::testing::Test {
 protected:
  // The order matters at the end: the policy rules, the engine address and the router must all be
  // in place before make_project, which creates and saves the project through the app's own
  // routes.
  void SetUp() override {
    server_tests::data_root();
    auto db = server::get_db();
    server::init_db(db);
    db.exec_script("DELETE FROM copy_naturalization_revisions;");
    // The project store's connection: in this binary another file may have
    // fixed the engine database elsewhere first.
    auto store = server::_get_conn();
    store.exec_script("DELETE FROM projects;");
    // The save drops a spoken "um", so undo can show what the policy rewrote.
    json rules = json::array({{{"id", "um"}, {"kind", "regex"}, {"pattern", "\\bum\\b,? ?"},
                               {"replacement", nullptr}, {"severity", "block"}, {"scope", {"speech"}}}});
    server::refresh_text_policy_cache([&]() -> std::optional<json> { return json{{"version", "t"}, {"rules", rules}}; },
                                      &store);
    base::env::set_overlay("NIMBREL_ENGINE_URL", peer_.url());
    app_.include_router(api::projects_router(queue_), "/api");
    tessarine_shared::install_error_responses(app_, {});
    project_id_ = make_project();
  }
  void TearDown() override {
    base::env::set_overlay("NIMBREL_ENGINE_URL", "");
    // The "um" rule would rewrite what later tests of the process save.
    server::_get_conn().execute("DELETE FROM text_policy_cache");
  }

  // Sends a request below the current project's path. project_id_ is read on every call, so a test
  // can aim at another project by assigning it. With no body given, a JSON null is passed on.
  api_tests::JsonAnswer call(const std::string& method, const std::string& path, const json& body = nullptr) {
    return call_app(app_, method, "/api/projects/" + project_id_ + path, body);
  }

  // Creates a project and fills it with one item of each sort the tests tell apart: spoken text
  // that contracts (vo, th), spoken text that does not (pip), a scene without text (sc), and a
  // composition clip whose text would contract but is not speech (comp). The checks are EXPECT
  // because gtest's ASSERT macros need a function returning void.
  std::string make_project() {
    auto created = call_app(app_, "POST", "/api/projects", {{"name", "Copy"}});
    EXPECT_EQ(created.status, 201) << created.body;
    const std::string id = created.body["meta"]["id"];
    json change = {
        {"scenes", {{{"id", "th"}, {"type", "talking_head"}, {"text", "It is the head."}, {"duration", 4}},
                    {{"id", "sc"}, {"type", "screen"}, {"duration", 4}}}},
        {"effects_tracks", {{{"id", "vo"}, {"kind", "voiceover"}, {"text", "It is 3 times faster."}, {"start", 0}, {"duration", 4}},
                            {{"id", "pip"}, {"kind", "talking_head_pip"}, {"text", "Plain words."}, {"start", 4}, {"duration", 4}},
                            {{"id", "comp"}, {"kind", "composition"}, {"composition", "TitleCard"}, {"text", "It is a card."},
                             {"start", 0}, {"duration", 4}}}}};
    auto saved = call_app(app_, "PUT", "/api/projects/" + id, change);
    EXPECT_EQ(saved.status, 200) << saved.body;
    return id;
  }

  json project() { return call("GET", "").body; }
  // Gives an empty string for an item that has no text and "<missing>" for an id that is not
  // found, so a lost item cannot pass for a blank one. The list key must exist, since operator[]
  // on a const json does not insert it.
  static std::string text_of(const json& project, const char* list, const std::string& id) {
    for (const auto& item : project[list])
      if (item["id"] == id) return item.value("text", "");
    return "<missing>";
  }
  size_t batch_calls() {
    size_t n = 0;
    for (const auto& r : peer_.requests()) n += r["path"] == PROJECT_COPY_ROUTES_BATCH;
    return n;
  }
  // The default source is one the route sends to the engine; "human_authored" lines are held back.
  static json line(const std::string& id, const std::string& text, const std::string& source = "ai_generated") {
    return {{"id", id}, {"text", text}, {"source", source}};
  }

  // Members are destroyed in reverse order, so queue_ must stay above app_, whose router was built
  // with it.
  e2e::PeerStandin peer_{{.role = "assistant"}};
  server::queue_runtime::QueueRuntime queue_;
  tessarine_shared::HttpApp app_{"test", "0"};
  std::string project_id_;
};

TEST_F(ProjectCopyRoutes, LinesThatNeedNoRewriteCostNoCall) {
  // "It is human." would be contracted if it were sent, so only its source holds it back; the
  // second line is held back for being blank. The empty array must give the same answer.
  for (const json& lines : {json::array({line("vo", "It is human.", "human_authored"), line("pip", " ")}), json::array()}) {
    auto answer = call("POST", "/copy/naturalize", {{"lines", lines}});
    EXPECT_EQ(answer.status, 200) << answer.body;
    // The outer parentheses keep the preprocessor from splitting the braced JSON at its commas.
    EXPECT_EQ(answer.body, (json{{"project", nullptr}, {"revisions", json::array()}}));
  }
  EXPECT_EQ(batch_calls(), 0u);
  // An empty object is refused although an empty array is accepted: the type is checked, not just
  // whether there is anything to do.
  for (const json& lines : {json(nullptr), json("vo"), json::object()}) {
    auto answer = call("POST", "/copy/naturalize", {{"lines", lines}});
    EXPECT_EQ(answer.status, 422);
    EXPECT_EQ(answer.body["detail"], "lines must be an array");
  }
  EXPECT_EQ(call("GET", "/copy/revisions").body, json::array());
}

TEST_F(ProjectCopyRoutes, ChangedLinesAreWrittenIntoSpeechItemsOnlyAndStored) {
  auto answer = call("POST", "/copy/naturalize",
                     {{"lines", {line("vo", "It is 3 times faster."), line("th", "It is the head."),
                                 line("pip", "Plain words."), line("comp", "It is a card."), line("sc", "It is a screen.")}},
                      {"brandVoice", "calm"}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  const json& saved = answer.body["project"];
  EXPECT_EQ(text_of(saved, "effects_tracks", "vo"), "It's 3 times faster.");
  EXPECT_EQ(text_of(saved, "scenes", "th"), "It's the head.");
  EXPECT_EQ(text_of(saved, "effects_tracks", "comp"), "It is a card.");  // a composition clip is no speech item
  // Four lines changed (the plain one did not), every changed one stored in short form.
  ASSERT_EQ(answer.body["revisions"].size(), 4u);
  const json& first = answer.body["revisions"][0];
  EXPECT_EQ(first["lineId"], "vo");
  EXPECT_EQ(first["originalText"], "It is 3 times faster.");
  EXPECT_EQ(first["appliedText"], "It's 3 times faster.");
  EXPECT_EQ(first["id"].get<std::string>().size(), 32u);
  // Pins the short form to id, lineId, originalText, appliedText and findings. The runId appears
  // only in the listing, so adding a field to this answer fails here.
  EXPECT_EQ(first.size(), 5u);
  EXPECT_TRUE(first["findings"].is_array());
  auto listed = call("GET", "/copy/revisions").body;
  ASSERT_EQ(listed.size(), 4u);
  // The revisions of one request share a single runId.
  std::set<std::string> runs;
  for (const auto& r : listed) runs.insert(r["runId"].get<std::string>());
  EXPECT_EQ(runs.size(), 1u);
  // One engine call per line: the unchanged pip and the non-speech comp and sc are sent too,
  // giving 5 calls for 4 revisions.
  EXPECT_EQ(batch_calls(), 5u);

  // apply false: stored, project untouched.
  auto unapplied = call("POST", "/copy/naturalize", {{"lines", {line("pip", "Do not wait.")}}, {"apply", false}});
  EXPECT_EQ(unapplied.body["project"], nullptr);
  EXPECT_EQ(unapplied.body["revisions"].size(), 1u);
  EXPECT_EQ(text_of(project(), "effects_tracks", "pip"), "Plain words.");
  EXPECT_EQ(call("GET", "/copy/revisions").body.size(), 5u);
}

TEST_F(ProjectCopyRoutes, TheGateOpensWhenEveryRevisionIsAccepted) {
  // With no revisions the gate stays shut, so "all accepted" does not hold for an empty set.
  auto gate = call("GET", "/copy/rollout-gate");
  EXPECT_EQ(gate.status, 409);
  EXPECT_EQ(gate.body["detail"], (json{{"code", "copy_review_required"}, {"reason", "No naturalization revisions exist."}}));
  call("POST", "/copy/naturalize", {{"lines", {line("vo", "It is 3 times faster."), line("th", "It is the head.")}}});
  auto revisions = call("GET", "/copy/revisions").body;
  ASSERT_EQ(revisions.size(), 2u);
  auto review = [&](const json& id, const json& body) {
    return call("POST", "/copy/revisions/" + id.get<std::string>() + "/review", body);
  };
  auto first = review(revisions[0]["id"], {{"review_status", "accepted"}, {"review_note", "good"}});
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body["reviewStatus"], "accepted");
  EXPECT_EQ(first.body["reviewNote"], "good");
  gate = call("GET", "/copy/rollout-gate");
  EXPECT_EQ(gate.status, 409);
  EXPECT_EQ(gate.body["detail"]["reason"], "1 revision(s) still need acceptance.");

  struct Bad {
    json id, body;
    int status;
    std::string detail;
  };
  // A value of the wrong type counts as missing, while an unknown word gets its own message. The
  // last case has a valid body, so only the unknown id can cause its 404.
  const Bad bad[] = {{revisions[1]["id"], {{"review_status", 3}}, 422, "review_status is required"},
                     {revisions[1]["id"], json::object(), 422, "review_status is required"},
                     {revisions[1]["id"], {{"review_status", "approved"}}, 422,
                      "review_status must be accepted, rejected, or edited"},
                     {"0123", {{"review_status", "accepted"}}, 404, "Copy revision not found"}};
  for (const auto& b : bad) {
    auto answer = review(b.id, b.body);
    EXPECT_EQ(answer.status, b.status) << b.body;
    EXPECT_EQ(answer.body["detail"], b.detail);
  }

  // The refused reviews above left this revision open to acceptance. Which of the two is listed
  // first does not matter, as both end up accepted.
  review(revisions[1]["id"], {{"review_status", "accepted"}});
  gate = call("GET", "/copy/rollout-gate");
  ASSERT_EQ(gate.status, 200) << gate.body;
  EXPECT_EQ(gate.body["ready"], true);
  EXPECT_EQ(gate.body["summary"]["accepted"], 2);
  EXPECT_EQ(call("GET", "/copy/review-summary").body["gateReason"], "Every naturalization revision is accepted.");
}

TEST_F(ProjectCopyRoutes, UndoRestoresTheOriginalAndFindsMissingLines) {
  // The original holds an "um" that the save's text policy removes.
  auto stored = call("POST", "/copy/naturalize", {{"lines", {line("vo", "It is um 3 times faster.")}}});
  const std::string revision = stored.body["revisions"][0]["id"];
  auto undone = call("POST", "/copy/revisions/" + revision + "/undo");
  ASSERT_EQ(undone.status, 200) << undone.body;
  // The answer carries the stored original, "um" included, but the project is saved through the
  // policy: the pattern takes "um" and the space after it, so the clip reads "It is 3 times
  // faster."
  EXPECT_EQ(undone.body, (json{{"revisionId", revision}, {"lineId", "vo"}, {"text", "It is um 3 times faster."}}));
  EXPECT_EQ(text_of(project(), "effects_tracks", "vo"), "It is 3 times faster.");
  EXPECT_EQ(call("GET", "/copy/revisions").body.size(), 1u);  // the revision itself stays

  // The clip is deleted from the project: its line is gone.
  auto current = project();
  // The PUT replaces the whole list, so the clips to keep have to be sent back with it.
  json effects = json::array();
  for (const auto& clip : current["effects_tracks"])
    if (clip["id"] != "vo") effects.push_back(clip);
  ASSERT_EQ(call("PUT", "", {{"effects_tracks", effects}}).status, 200);
  auto missing = call("POST", "/copy/revisions/" + revision + "/undo");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body["detail"], "Copy line not found");
  // An unknown revision has a different detail from a known revision whose line is gone.
  EXPECT_EQ(call("POST", "/copy/revisions/feed/undo").body["detail"], "Copy revision not found");
}

TEST_F(ProjectCopyRoutes, RerunStoresOnlyAChangedRewrite) {
  auto stored = call("POST", "/copy/naturalize", {{"lines", {line("vo", "It is 3 times faster.")}}});
  const std::string revision = stored.body["revisions"][0]["id"];
  // The line now reads "It's 3 times faster.", which the stand-in leaves as it is.
  auto unchanged = call("POST", "/copy/revisions/" + revision + "/rerun");
  ASSERT_EQ(unchanged.status, 200) << unchanged.body;
  EXPECT_EQ(unchanged.body, (json{{"revisionId", revision}, {"lineId", "vo"}, {"text", "It's 3 times faster."}}));
  EXPECT_EQ(call("GET", "/copy/revisions").body.size(), 1u);

  // After an undo the formal text is back, and a rerun rewrites it again.
  call("POST", "/copy/revisions/" + revision + "/undo");
  auto changed = call("POST", "/copy/revisions/" + revision + "/rerun");
  ASSERT_EQ(changed.status, 200);
  // A changed rerun adds a revision under a new id and keeps the old one, hence 2 in the list. It
  // also writes the new text into the project.
  EXPECT_NE(changed.body["revisionId"], revision);
  EXPECT_EQ(changed.body["text"], "It's 3 times faster.");
  EXPECT_EQ(call("GET", "/copy/revisions").body.size(), 2u);
  EXPECT_EQ(text_of(project(), "effects_tracks", "vo"), "It's 3 times faster.");
}

TEST_F(ProjectCopyRoutes, AnEngineFailureWritesNothing) {
  peer_.script(PROJECT_COPY_ROUTES_BATCH, json{{"status", 500}, {"json", {{"detail", "boom"}}}});
  auto answer = call("POST", "/copy/naturalize", {{"lines", {line("vo", "It is 3 times faster.")}}});
  EXPECT_EQ(answer.status, 500);
  // rfind with position 0 can match only at the start, so this checks the prefix without fixing
  // the rest of the message.
  EXPECT_EQ(answer.body["detail"].get<std::string>().rfind("AssistantEngineError: ", 0), 0u) << answer.body;
  EXPECT_EQ(text_of(project(), "effects_tracks", "vo"), "It is 3 times faster.");
  EXPECT_EQ(call("GET", "/copy/revisions").body, json::array());
}

TEST_F(ProjectCopyRoutes, AnUnknownProjectIsNotFound) {
  const std::pair<std::string, std::string> routes[] = {
      {"POST", "/copy/naturalize"}, {"GET", "/copy/revisions"}, {"GET", "/copy/review-summary"},
      {"GET", "/copy/rollout-gate"}};
  // SetUp's project still exists; only the id in the path is wrong.
  project_id_ = "nope";
  for (const auto& [method, path] : routes) {
    // The POST body is a valid empty list, so the 404 cannot be confused with a 422. The project
    // is looked up even when there are no lines to rewrite.
    auto answer = call(method, path, method == "POST" ? json{{"lines", json::array()}} : json());
    EXPECT_EQ(answer.status, 404) << path;
    EXPECT_EQ(answer.body["detail"], "Project not found") << path;
  }
}

}  // namespace
