// The campaigns router end to end in process: compile (dry run and commit),
// storyboard naturalisation through the assistant-engine stand-in, the
// refusals, the commit's tidying, regeneration, the background worker and
// the media requests against the media-engine stand-in.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <map>

#include <nlohmann/json.hpp>

#include "server/queue_runtime.h"
#include "base/env.h"
#include "jobs/tests/campaign_fixture.h"
#include "peer_standin.h"
#include "server/connections/media_client.h"
#include "server/connections/registry.h"
#include "server/db.h"
#include "server/hyperframes_store.h"
#include "server/media_generation_jobs.h"
#include "server/projects.h"
#include "api/projects.h"
#include "jobs/campaign/background_pool.h"
#include "jobs/campaign/campaign_media.h"
#include "api/campaigns.h"
#include "api/campaigns_testing.h"
#include "support/temp_dir.h"
#include "tessarine_shared/error_responses.h"
#include "tessarine_shared/http_app.h"
#include "tessarine_shared/http_error.h"

namespace {

namespace fs = std::filesystem;
namespace campaign = jobs::campaign;
using nlohmann::json;

// The initialiser calls a function, so it runs during static initialisation, before any fixture in
// this program is constructed. Moving the call into a test body would let earlier setup run
// without that environment.
const bool env_registered = campaign_test::use_campaign_environment();
const char* const BATCH = "/v1/generate/content/batch";

// Builds one storyboard panel with a closing newline, so panels can be joined by plain
// concatenation. Number and title together decide the scene id the compile gives: panel(1, "Demo",
// ...) is later expected as "p01-demo".
std::string panel(int number, const std::string& title, const std::string& bullets) {
  return "## Panel " + std::to_string(number) + " — " + title + "\n" + bullets + "\n";
}

// The front matter shared by boards that need only a voice. Tests that need a brand or a format
// write their own block instead of extending this one.
const std::string kFront = "---\nvoice: v\n---\n";

// Waits until every background job submitted so far has run.
void drain_background(jobs::campaign::BackgroundPool& pool) {
  // The marker job below completes this promise, and because the worker runs jobs in order, its
  // completion means the earlier ones are done. The promise is shared since the lambda must be
  // copyable while a promise is not, and since the job may still be queued if the wait below gives
  // up.
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  jobs::campaign::submit_background_job(pool, [done] { done->set_value(); });
  // The 120 second limit turns a stuck worker into a failure instead of a hang. ASSERT leaves only
  // this helper, so a caller carries on after a timeout and its own expectations run against
  // unfinished work.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(120)), std::future_status::ready);
}

// The table name is pasted into the SQL because a name cannot be a bound parameter, so pass only
// literals from the tests. COUNT(*) yields a row even for an empty table, which is why the result
// is dereferenced without a check.
int64_t count(const std::string& table) {
  return *server::_get_conn().query_one("SELECT COUNT(*) AS n FROM " + table)->integer("n");
}

// The body is JSON null when the response had none, and a discarded value when the text did not
// parse, so a malformed answer shows up as a failed expectation and not as an exception.
struct Answer {
  int status;
  json body;
};

class CampaignApi : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = server::_get_conn();
    // Rows left by an earlier test would break the exact counts used below, so a test that writes
    // to or counts another table must add it to this list.
    db.exec_script("DELETE FROM projects; DELETE FROM hyperframes_compositions; DELETE FROM copy_naturalization_revisions; "
                   "DELETE FROM nimbrel_proposals; DELETE FROM hyperframes_drafts; DELETE FROM media_provider_jobs;");
    base::env::set_overlay("NIMBREL_ENGINE_URL", assistant_.url());
    base::env::set_overlay("TESSARINE_MODE", "dev");
    server::connections::set_base_url(server::connections::media_client::CONNECTION_ID, media_.url() + "/");
    // Replaces one tier of the generation checks with a function that reports no problems, so
    // generated blocks are not turned down by it. The setting outlives the fixture, hence the
    // reset in TearDown.
    api::campaigns_testing::set_generation_problem_tier([](std::string_view) { return std::vector<std::string>{}; });
    app_.include_router(api::projects_router(queue_), "/api");
    app_.include_router(api::campaigns_router(*pool_), "/api");
    tessarine_shared::install_error_responses(app_, {});
  }
  void TearDown() override {
    // Draining comes before the resets because queued jobs still use the replaced tier and the
    // assistant address. With the order reversed, a late job would run under the settings of no
    // test at all.
    drain_background(*pool_);
    api::campaigns_testing::set_generation_problem_tier({});
    base::env::set_overlay("NIMBREL_ENGINE_URL", "");
  }

  // Sends a request straight to the app without a socket. A null body means that no body is sent,
  // so a literal JSON null cannot be posted through this helper.
  Answer call(const std::string& method, const std::string& target, const json& body = nullptr) {
    tessarine_shared::Request r;
    r.method = method;
    tessarine_shared::set_target(r, target);
    if (!body.is_null()) r.body = body.dump();
    auto res = app_.handle(r);
    // Key order matters to the compile answer: kept as sent.
    return {res.status, res.body.empty() ? json() : json::parse(res.body, nullptr, false)};
  }
  Answer compile(json body) { return call("POST", "/api/campaigns/compile", body); }
  // Takes the raw response text because order is lost once it is parsed as plain json, whose
  // objects sort their keys. The ordered variant keeps the keys in the sequence in which they were
  // sent.
  std::vector<std::string> keys(const std::string& body_text) {
    std::vector<std::string> out;
    const auto parsed = nlohmann::ordered_json::parse(body_text);
    for (const auto& [k, v] : parsed.items()) out.push_back(k);
    return out;
  }
  // Counts over the whole test so far, not since the last call. A later expectation of the same
  // number therefore means that nothing new was sent. The path is compared first so that only
  // batch bodies are parsed.
  size_t batch_calls(const std::string& task) {
    size_t n = 0;
    for (const auto& r : assistant_.requests())
      if (r["path"] == BATCH && json::parse(r["body"].get<std::string>())["taskClass"] == task) ++n;
    return n;
  }
  // Reads through the project route, so expectations see what was saved and loaded again, not what
  // the compile answer claimed.
  json stored_project(const std::string& id) { return call("GET", "/api/projects/" + id).body; }

  e2e::PeerStandin assistant_{{.role = "assistant"}};
  e2e::PeerStandin media_{{.role = "media"}};
  // The campaign worker of this test's engine.
  std::shared_ptr<jobs::campaign::BackgroundPool> pool_ = jobs::campaign::new_background_pool();
  server::queue_runtime::QueueRuntime queue_;
  tessarine_shared::HttpApp app_{"test", "0"};
};

TEST_F(CampaignApi, AStoryboardAloneIsADryRunWithItsMachineCopyNaturalised) {
  const std::string board = kFront +
                            panel(1, "Hi", "- duration: 4\n- renderer: talking_head\n- voiceover: It is fast.\n"
                                           "- voiceover_source: ai_generated") +
                            panel(2, "Bye", "- duration: 4\n- renderer: talking_head\n- voiceover: It is yours.");
  // The request is built by hand because the key order check needs the raw text, which Answer does
  // not keep.
  tessarine_shared::Request r;
  r.method = "POST";
  tessarine_shared::set_target(r, "/api/campaigns/compile");
  r.body = json{{"storyboard", board}}.dump();
  auto res = app_.handle(r);
  ASSERT_EQ(res.status, 200) << res.body;
  // Compares the full list in order, so adding, dropping or moving a key in the compile answer
  // fails here. The flag for the commit comes last.
  EXPECT_EQ(keys(res.body),
            (std::vector<std::string>{"ok", "project_name", "brand", "voice", "output_resolution", "render_profiles",
                                      "total_duration", "scenes", "effects_tracks", "audio_tracks", "capture_documents",
                                      "hyperframes_scenes", "generation_requests", "narration_rewrite_requests",
                                      "voice_lines", "commit_blockers", "warnings", "errors", "summary",
                                      "copy_naturalization", "committed"}));
  json answer = json::parse(res.body);
  EXPECT_EQ(answer["committed"], false);
  EXPECT_EQ(batch_calls("copy_naturalization"), 1u);  // only the machine-written line
  EXPECT_EQ(answer["copy_naturalization"]["changed"], 1);
  // Two revisions with one change: the line that was not marked as machine written still gets an
  // entry, it just keeps its text. Code that reads this list cannot take its length as the number
  // of rewrites.
  ASSERT_EQ(answer["copy_naturalization"]["revisions"].size(), 2u);
  EXPECT_EQ(answer["copy_naturalization"]["revisions"][0]["id"], "panel-1-voiceover");
  EXPECT_EQ(answer["scenes"][0]["text"], "It's fast.");  // the compile took the rewrite
  EXPECT_EQ(answer["scenes"][1]["text"], "It is yours.");
  EXPECT_EQ(count("projects"), 0);

  // naturalize_copy false: no call, the machine copy as written.
  answer = compile({{"storyboard", board}, {"naturalize_copy", 0}}).body;
  // The count is cumulative, so 1 here is the call of the first compile and the second made none.
  // The option was sent as the number 0, which shows that it is read by truthiness and not only as
  // a JSON boolean.
  EXPECT_EQ(batch_calls("copy_naturalization"), 1u);
  EXPECT_EQ(answer["scenes"][0]["text"], "It is fast.");

  // Not ok is still a dry run's 200.
  answer = compile({{"storyboard", kFront + panel(1, "A", "- renderer: hyperframes")}}).body;
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["committed"], false);
}

TEST_F(CampaignApi, RefusalsNameEveryProblemAndWriteNothing) {
  // A capture panel without capture_steps is what the refusals call a stub. The same board is used
  // again at the end with allow_stubs, so only the flag differs between refusal and commit.
  const std::string stub = kFront + panel(1, "Demo", "- duration: 6\n- renderer: demo-capture");
  auto refused = compile({{"storyboard", stub}, {"dry_run", false}});
  ASSERT_EQ(refused.status, 422) << refused.body;
  EXPECT_EQ(refused.body["detail"]["message"], "compile refused");
  // The scene id is the panel number padded to two digits followed by the title in lower case, so
  // panel 1 titled "Demo" becomes p01-demo.
  EXPECT_EQ(refused.body["detail"]["errors"],
            json::array({"scene p01-demo has no capture steps — it would render black"}));
  EXPECT_TRUE(refused.body["detail"].contains("summary"));
  // The refusal carries the compile's summary but not the committed flag, so clients have to tell
  // a refusal by its status.
  EXPECT_FALSE(refused.body["detail"].contains("committed"));

  const std::string acme = "---\nvoice: v\nbrand: acme\n---\n" + panel(1, "Card", "- duration: 4\n- block: headline-card");
  const std::string brand_message = "brand 'acme' does not match any hyperframes brand node";
  // An empty string for dry_run counts as false and asks for a commit. Leaving the key out, as in
  // the dry run a few lines down, keeps the default of not writing.
  refused = compile({{"storyboard", acme}, {"dry_run", ""}});
  ASSERT_EQ(refused.status, 422);
  // On a commit the brand message stands last in both lists: it stays a warning and is added as an
  // error as well. The dry run answers with the warning and goes through.
  EXPECT_EQ(refused.body["detail"]["errors"].back(), brand_message);
  EXPECT_EQ(refused.body["detail"]["warnings"].back(), brand_message);
  EXPECT_EQ(compile({{"storyboard", acme}}).body["warnings"].back(), brand_message);  // the dry run shows it too

  // An explicit null also asks for a commit, unlike a missing key. A handler that treated the two
  // alike would answer 200 here, as the dry run of this same board does in the test above.
  refused = compile({{"storyboard", kFront + panel(1, "A", "- renderer: hyperframes")}, {"dry_run", nullptr}});
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(refused.body["detail"]["message"], "compile refused");
  // Three refused commits have run by now, so a single project row would mean that one of them
  // wrote before it refused.
  EXPECT_EQ(count("projects"), 0);

  // allow_stubs lets the stub through.
  auto committed = compile({{"storyboard", stub}, {"dry_run", false}, {"allow_stubs", true}});
  ASSERT_EQ(committed.status, 200) << committed.body;
  EXPECT_EQ(committed.body["committed"], true);
  EXPECT_EQ(count("projects"), 1);
}

TEST_F(CampaignApi, BadRequestsAreRefusedBeforeAnythingIsRead) {
  e2e::TempDir dir;
  // The file really exists one level above the campaign directory used below, so the "../notes.md"
  // case can only be refused for its name and not because nothing was found.
  std::ofstream(dir.path() / "notes.md") << "not a storyboard";
  // The directory has to exist, or the file name cases would stop at the 404 for a missing
  // directory and not reach the check they are for.
  fs::create_directories(dir.path() / "c");
  struct Case {
    json body;
    int status;
    json detail;
  };
  // In nlohmann's brace syntax a list of pairs that begin with a string becomes an object, so the
  // first case sends {"a": 1} where an array is due. A null detail means that only the status is
  // compared, as with the three file name cases.
  const Case cases[] = {
      {{{"media_requests", {{"a", 1}}}}, 422, "media_requests must be an array"},
      {json::object(), 422, "provide either `storyboard` markdown or a `campaign_dir`"},
      {{{"campaign_dir", (dir.path() / "missing").string()}}, 404,
       "no campaign directory at " + (dir.path() / "missing").string()},
      {{{"campaign_dir", (dir.path() / "c").string()}, {"storyboard_file", "../notes.md"}}, 422, nullptr},
      {{{"campaign_dir", (dir.path() / "c").string()}, {"script_file", ".."}}, 422, nullptr},
      {{{"campaign_dir", (dir.path() / "c").string()}, {"brief_file", "/etc/hostname"}}, 422, nullptr},
      // YAML aliases would expand without bound: refused, naming the line.
      {{{"storyboard", "---\nvoice: &v v\nbrand: *v\n---\n" + panel(1, "A", "- duration: 4")}}, 422,
       "storyboard line 3: YAML aliases (*name) are not accepted; write the value out in full"},
  };
  for (const auto& c : cases) {
    auto answer = compile(c.body);
    EXPECT_EQ(answer.status, c.status) << c.body;
    if (!c.detail.is_null()) EXPECT_EQ(answer.body["detail"], c.detail) << c.body;
  }
  // None of the refused bodies got as far as the assistant engine, which shows that checking comes
  // before the costly naturalisation step.
  EXPECT_EQ(batch_calls("copy_naturalization"), 0u);

  // An engine failure during naturalisation is the engine's error answer.
  assistant_.script(BATCH, json{{"status", 503}, {"json", {{"detail", "busy"}}}});
  auto failed = compile({{"storyboard", kFront + panel(1, "Hi", "- duration: 4\n- voiceover: It is.\n"
                                                                  "- voiceover_source: ai_generated")}});
  // The engine's 503 is not passed on: the caller sees 500 with a detail that begins with the
  // error type. Calling rfind with position 0 and comparing with 0 is a prefix test that leaves
  // the rest of the message open.
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body["detail"].get<std::string>().rfind("AssistantEngineError: ", 0), 0u);
}

TEST_F(CampaignApi, AnAllHyperFramesCommitSavesOneCompositionPerPanel) {
  const std::string board = kFront + panel(1, "Hook", "- duration: 5\n- block: headline-card\n- on_screen: Big") +
                            panel(2, "Proof", "- duration: 5\n- block: title-card\n- on_screen: Fast");
  auto answer = compile({{"storyboard", board}, {"dry_run", false}, {"project_name", "Launch"}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  const std::string id = answer.body["project_id"];
  // Panels made from blocks produce no entries in scenes. Their pictures are clips on
  // effects_tracks, which is why the loop below looks there.
  EXPECT_EQ(answer.body["scenes"], json::array());
  for (const auto& clip : answer.body["effects_tracks"]) {
    // The composition id is the project id, a dash and the scene id. Putting the project first
    // keeps two commits of one board apart, because their scene ids are the same.
    const std::string expected = id + "-" + clip["scene_id"].get<std::string>();
    EXPECT_EQ(clip["composition"], expected);
    auto saved = server::hyperframes_store::get_hyperframes_composition(expected);
    ASSERT_TRUE(saved);
    EXPECT_EQ((*saved)["name"], "Launch — " + clip["scene_id"].get<std::string>());
  }
  auto storyboard = call("GET", "/api/campaigns/" + id + "/storyboard").body;
  // The stored source equals the posted text including its front matter, so a client can load it,
  // edit it and compile it again.
  EXPECT_EQ(storyboard, (json{{"project_id", id}, {"storyboard_source", board}}));
  EXPECT_FALSE(answer.body.contains("generation"));  // generate not set

  auto editor = call("POST", "/api/projects", {{"name", "Editor"}}).body;
  // A project that was not made from a campaign answers with an empty source and not with 404.
  // That status is kept for an id that has no project.
  EXPECT_EQ(call("GET", "/api/campaigns/" + editor["meta"]["id"].get<std::string>() + "/storyboard").body["storyboard_source"], "");
  auto missing = call("GET", "/api/campaigns/nope/storyboard");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body["detail"], "no project with that id");
}

TEST_F(CampaignApi, ShortVerticalCutsGetCaptions) {
  struct Case {
    std::string format;
    int first, second;
    bool captions;
  };
  // The first case adds up to 12 + 16 = 28 seconds in a vertical frame and gets captions. The
  // second is 36 + 39 = 75 seconds in a wide frame and gets none. Shape and length both change
  // between the cases.
  for (const Case& c : {Case{"1080x1920", 12, 16, true}, Case{"1920x1080", 36, 39, false}}) {
    const std::string board = "---\nvoice: v\nformat: " + c.format + "\n---\n" +
                              panel(1, "A", "- duration: " + std::to_string(c.first) + "\n- block: headline-card") +
                              panel(2, "B", "- duration: " + std::to_string(c.second) + "\n- block: title-card");
    auto answer = compile({{"storyboard", board}, {"dry_run", false}});
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.body["total_duration"].get<double>(), c.first + c.second) << c.format;
    json project = stored_project(answer.body["project_id"]);
    EXPECT_EQ(project["captions"], c.captions) << c.format;
    // The caption style is stored in both cases, so it says nothing about whether captions are on;
    // only the flag does.
    EXPECT_EQ(project["caption_style"], "word_pop");
    EXPECT_EQ(project["output_resolution"], c.format);
    // The lane the compile laid end to end stays closed.
    EXPECT_EQ(project["effects_tracks"][1]["start"].get<double>(), c.first) << c.format;
  }
}

TEST_F(CampaignApi, ClosingTheLaneLeavesAuthoredDecorationWhereItWasWritten) {
  // A short cut: the lane is closed after the commit. The badge decorates
  // the second panel one second in; it is no part of the lane.
  const std::string board = kFront + panel(1, "A", "- duration: 4\n- block: title-card") +
                            panel(2, "B", "- duration: 4\n- block: title-card\n- effects: badge@1");
  auto answer = compile({{"storyboard", board}, {"dry_run", false}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  json project = stored_project(answer.body["project_id"]);
  // Clips are looked up by id so that the test does not depend on their order in the track list.
  std::map<std::string, json> by_id;
  for (const auto& clip : project["effects_tracks"]) by_id[clip["id"]] = clip;
  // Two panel pictures and one badge make three. This is an ASSERT because the lookups below use
  // at(), which throws when an id is missing.
  ASSERT_EQ(by_id.size(), 3u) << project["effects_tracks"];
  const json badge = by_id.at("p02-b-fx0");
  // Panel 2 starts after the 4 seconds of panel 1, and badge@1 asks for one second into its own
  // panel: 4 + 1 = 5 on the project's timeline.
  EXPECT_EQ(badge["start"].get<double>(), 5.0) << badge;
  EXPECT_EQ(badge["composition"], "badge");
  // The default given to value() makes a missing key and a stored null look the same, and either
  // one marks the clip as being outside the lane.
  EXPECT_TRUE(badge.value("lane", json()).is_null()) << badge;
  // The panels' own pictures keep the keys the compile gave them.
  for (const char* scene : {"p01-a", "p02-b"}) {
    const json& visual = by_id.at(std::string(scene) + "-visual");
    EXPECT_EQ(visual["lane"], "visual") << visual;
    EXPECT_EQ(visual["scene_id"], scene) << visual;
  }
  EXPECT_EQ(by_id.at("p02-b-visual")["start"].get<double>(), 4.0);
}

TEST_F(CampaignApi, ACommitThatFailsHalfWayLeavesNoProject) {
  // The project store cannot load a resolution outside its list, so the
  // commit's tidying step fails after the project and its composition exist.
  const std::string board = "---\nvoice: v\nformat: 1080.5x1920\n---\n" +
                            panel(1, "A", "- duration: 4\n- block: headline-card");
  auto answer = compile({{"storyboard", board}, {"dry_run", false}});
  // Only the failure is fixed here, not which status it gets. What matters is the pair of counts
  // below: both rows written before the failure have to be gone again.
  EXPECT_NE(answer.status, 200) << answer.body;
  EXPECT_EQ(count("projects"), 0);
  EXPECT_EQ(count("hyperframes_compositions"), 0);
}

TEST_F(CampaignApi, RegenerateKeepsTheNamedPendingPanels) {
  e2e::TempDir dir;
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before any request reads it. Requests name only the directory, so the route has to find the
  // storyboard by its file name.
  std::ofstream(dir.path() / "STORYBOARD.16x9.md")
      << kFront + panel(1, "A", "- duration: 4\n- generate: brainstorm\n- brief: first") +
             panel(2, "B", "- duration: 4\n- generate: brainstorm\n- brief: second");
  // An ordinary project without panels of its own is enough, because the route reads the pending
  // panels from the campaign directory and takes only the id from the project.
  const std::string id = call("POST", "/api/projects", {{"name", "P"}}).body["meta"]["id"];
  const std::string url = "/api/campaigns/" + id + "/regenerate";
  struct Case {
    std::string target;
    json body;
    int status;
    std::string detail;
  };
  // The last case asks for "zz" and then "it's" but expects them sorted. The quoting changes as
  // well: a name that contains an apostrophe is shown in double quotes, the others in single
  // quotes. Clients see this text, so changing the formatter changes the answer.
  const Case cases[] = {
      {"/api/campaigns/nope/regenerate", {{"campaign_dir", dir.path().string()}, {"scene_ids", {"p01-a"}}}, 404,
       "no project with that id"},
      {url, {{"campaign_dir", dir.path().string()}, {"scene_ids", json::array()}}, 422,
       "provide both `campaign_dir` and a non-empty `scene_ids` list"},
      {url, {{"scene_ids", {"p01-a"}}}, 422, "provide both `campaign_dir` and a non-empty `scene_ids` list"},
      {url, {{"campaign_dir", (dir.path() / "x").string()}, {"scene_ids", {"p01-a"}}}, 404,
       "no campaign directory at " + (dir.path() / "x").string()},
      {url, {{"campaign_dir", dir.path().string()}, {"scene_ids", {"zz", "it's"}}}, 422,
       "none of [\"it's\", 'zz'] match a generate-pending panel; available: ['p01-a', 'p02-b']"},
  };
  for (const auto& c : cases) {
    auto answer = call("POST", c.target, c.body);
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_EQ(answer.body["detail"], c.detail) << c.body;
  }
  auto answer = call("POST", url, {{"campaign_dir", dir.path().string()}, {"scene_ids", {"p02-b"}}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  // The answer lists the target with the composition id the result will be saved under. At this
  // point the work is only handed over, not finished.
  EXPECT_EQ(answer.body, (json{{"status", "dispatched"}, {"project_id", id},
                               {"targets", {{{"scene_id", "p02-b"}, {"composition_id", id + "-p02-b"}}}}}));
  drain_background(*pool_);
  // Both panels are pending but only p02-b was named, so exactly one generation call may arrive.
  // The drain above is needed because the call is made by the worker after the request has been
  // answered.
  EXPECT_EQ(batch_calls("hyperframes_generation"), 1u);
}

TEST_F(CampaignApi, ABadMediaRequestCreatesNoProject) {
  const std::string board = kFront + panel(1, "Card", "- duration: 4\n- block: headline-card");
  // A request with nothing wrong in it. It goes first in each list below, so a loop that submitted
  // items while still checking them would leave a media job behind.
  const json image = {{"scene_id", "s1"}, {"prompt", "a sunrise"}, {"output_type", "image"}};
  for (const auto& [bad, message] : std::vector<std::pair<json, std::string>>{
           {{{"scene_id", "s1"}, {"prompt", "x"}, {"output_type", "animation"}}, "animation requests require source_job_id"},
           {json("s1"), "media requests must be objects"},
           {{{"scene_id", "s1"}, {"prompt", "x"}, {"output_type", "image"}, {"provider_options", 3}},
            "provider_options must be an object"}}) {
    auto answer = compile({{"storyboard", board}, {"dry_run", false}, {"generate", true},
                           {"media_requests", {image, bad}}});
    EXPECT_EQ(answer.status, 422);
    EXPECT_EQ(answer.body["detail"], message);
  }
  // The whole list is checked before the first write. The compile route therefore refuses all or
  // nothing, while a direct dispatch, tested further down, keeps what it submitted before the bad
  // entry.
  EXPECT_EQ(count("projects"), 0);
  EXPECT_EQ(count("media_provider_jobs"), 0);

  // Without generate the requests are only echoed.
  auto echoed = compile({{"storyboard", board}, {"dry_run", false}, {"media_requests", {image}}});
  ASSERT_EQ(echoed.status, 200);
  EXPECT_EQ(echoed.body["media_requests"], json::array({image}));
  EXPECT_FALSE(echoed.body.contains("media_generation"));
  EXPECT_EQ(count("media_provider_jobs"), 0);
}

TEST_F(CampaignApi, GenerateHandsTheSlowWorkToTheBackground) {
  // A fixed demo picture with a short line asks for a rewrite; panel 2 wants
  // a generated block.
  const std::string board =
      kFront + panel(1, "Demo", "- duration: 6\n- renderer: demo-capture\n- capture_steps: [{wait: 1}]") +
      panel(2, "Make", "- duration: 4\n- generate: brainstorm\n- brief: make it pop");
  const json image = {{"scene_id", "p02-make"}, {"prompt", "a sunrise"}, {"output_type", "image"}};
  auto answer = compile({{"storyboard", board}, {"script", "**Voice:** v\n## Line 1\n    Hi.\n"},
                         {"dry_run", false}, {"generate", true}, {"media_requests", {image}}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  const std::string id = answer.body["project_id"];
  // Only the panel with a generate bullet becomes a target. The demo panel has capture steps and
  // appears under the narration rewrites instead.
  EXPECT_EQ(answer.body["generation"],
            (json{{"status", "dispatched"}, {"project_id", id},
                  {"targets", {{{"scene_id", "p02-make"}, {"composition_id", id + "-p02-make"}}}}}));
  EXPECT_EQ(answer.body["narration_rewrites"],
            (json{{"status", "dispatched"}, {"project_id", id}, {"clip_ids", {"p01-demo-voiceover"}}}));
  const json& target = answer.body["media_generation"]["targets"][0];
  EXPECT_EQ(target["composition_id"], id + "-p02-make");
  EXPECT_TRUE(target["job_id"].is_string());
  // Counted before the drain: media jobs are recorded during the request itself, so the answer can
  // already carry a job_id. Block generation and rewrites are left to the worker.
  EXPECT_EQ(count("media_provider_jobs"), 1);

  drain_background(*pool_);
  // Lower bounds are used because one panel may yield several candidates, and their number is not
  // what this test is about.
  EXPECT_GE(count("hyperframes_drafts"), 1);
  EXPECT_GE(count("nimbrel_proposals"), 2);  // the panel's candidates and the rewrite
}

TEST_F(CampaignApi, BackgroundJobsOfTwoCommitsRunInOrder) {
  // The first commit's job holds the worker, so the second's waits behind it.
  std::promise<void> release;
  // A shared future can be copied into the job's lambda, which a plain one cannot. Should an
  // ASSERT leave the test early, destroying the promise makes the future ready, so the worker is
  // released and the drain in TearDown does not hang.
  auto gate = release.get_future().share();
  jobs::campaign::submit_background_job(*pool_, [gate] { gate.wait(); });
  for (const char* brief : {"first brief", "second brief"}) {
    auto answer = compile({{"storyboard", kFront + panel(1, "Make", std::string("- duration: 4\n- generate: brainstorm\n- brief: ") + brief)},
                           {"dry_run", false}, {"generate", true}});
    ASSERT_EQ(answer.status, 200) << answer.body;
  }
  // The worker is still blocked by the gate, so a call counted here would have been made inside
  // one of the two requests.
  EXPECT_EQ(batch_calls("hyperframes_generation"), 0u);  // nothing ran in the requests
  release.set_value();
  drain_background(*pool_);
  std::vector<std::string> briefs;
  for (const auto& r : assistant_.requests())
    if (r["path"] == BATCH) briefs.push_back(json::parse(r["body"].get<std::string>())["brief"]);
  // An ASSERT, because front() and back() on an empty vector are undefined behaviour.
  ASSERT_GE(briefs.size(), 2u);
  EXPECT_NE(briefs.front().find("first brief"), std::string::npos);
  EXPECT_NE(briefs.back().find("second brief"), std::string::npos);
}

TEST_F(CampaignApi, ACommittedRevisionIsUndoneThroughTheCopyRoute) {
  const std::string board = kFront + panel(1, "Hi", "- duration: 4\n- renderer: talking_head\n- voiceover: It is fast.\n"
                                                    "- voiceover_source: ai_generated") +
                            panel(2, "Pip", "- duration: 4\n- block: headline-card\n- avatar: card\n"
                                            "- voiceover: You will see.\n- voiceover_source: ai_generated");
  auto answer = compile({{"storyboard", board}, {"dry_run", false}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  const std::string id = answer.body["project_id"];
  // A reference into answer, which must not be reassigned while this is in use. The undo result
  // goes into a variable of its own for that reason.
  const json& stored = answer.body["copy_naturalization"]["stored"];
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0]["line_id"], "p01-hi");        // the talking-head scene
  // The presenter clip's id is its scene id, p02-pip, with another "-pip" added. The doubled
  // ending comes from the panel's title and is not a rule for titles.
  EXPECT_EQ(stored[1]["line_id"], "p02-pip-pip");   // the presenter clip
  auto undone = call("POST", "/api/projects/" + id + "/copy/revisions/" + stored[1]["revision_id"].get<std::string>() + "/undo");
  ASSERT_EQ(undone.status, 200) << undone.body;
  // Undoing brings back the text from before naturalisation. Only the presenter clip's revision is
  // undone here, so the route works on one line and not on the whole commit.
  EXPECT_EQ(undone.body["text"], "You will see.");
  for (const auto& clip : stored_project(id)["effects_tracks"])
    if (clip["id"] == "p02-pip-pip") EXPECT_EQ(clip["text"], "You will see.");
}

TEST_F(CampaignApi, CopyRoutesOfTheRouter) {
  auto natural = call("POST", "/api/campaigns/naturalize-copy",
                      {{"lines", {{{"id", "a"}, {"text", "It is here."}, {"source", "ai_generated"}},
                                  {{"id", "b"}, {"text", "Plain."}, {"source", "ai_generated"}}}}});
  ASSERT_EQ(natural.status, 200);
  // The second line is marked as machine written too, yet it has nothing to contract, so only one
  // of the two counts as changed.
  EXPECT_EQ(natural.body["changed"], 1);
  EXPECT_EQ(natural.body["lines"][0]["applied_text"], "It's here.");
  // The entries mix snake case and camel case keys on purpose, since the route accepts either
  // spelling, even within one line.
  auto evaluated = call("POST", "/api/campaigns/evaluate-copy",
                        {{"lines", {{{"id", "x"}, {"original_text", "Save 50%."}, {"candidateText", "Save 50% now."}},
                                    7,
                                    {{"originalText", "Save 50%."}, {"candidate_text", nullptr}}}}});
  ASSERT_EQ(evaluated.status, 200) << evaluated.body;
  // The bare 7 is skipped without an error, so three entries give two evaluations. Callers should
  // match results by id and not by position.
  ASSERT_EQ(evaluated.body["evaluations"].size(), 2u);
  EXPECT_EQ(evaluated.body["evaluations"][0]["id"], "x");
  EXPECT_EQ(evaluated.body["evaluations"][0]["valid"], true);
  // A missing id is answered as an empty string, so the result keeps its place and its type.
  EXPECT_EQ(evaluated.body["evaluations"][1]["id"], "");
  EXPECT_EQ(evaluated.body["evaluations"][1]["valid"], false);  // null candidate reads as empty
  // One valid line out of the two evaluated gives 0.5. The skipped entry does not count in the
  // divisor; with it the rate would be a third.
  EXPECT_EQ(evaluated.body["summary"]["valid_rate"], 0.5);
  for (const char* path : {"/api/campaigns/naturalize-copy", "/api/campaigns/evaluate-copy"}) {
    auto bad = call("POST", path, {{"lines", "x"}});
    EXPECT_EQ(bad.status, 422);
    EXPECT_EQ(bad.body["detail"], "lines must be an array");
  }
}

class CampaignMedia : public CampaignApi {
 protected:
  json provider_bodies() {
    json out = json::array();
    for (const auto& r : media_.requests())
      if (r["path"] == "/api/v1/media/images") out.push_back(json::parse(r["body"].get<std::string>()));
    return out;
  }
};

TEST_F(CampaignMedia, RequestsBecomeJobsWithTheirIntent) {
  // Calls the dispatcher directly, without the route. No project "p-1" exists, so the dispatcher
  // uses the id only to build names and context and does not look the project up.
  auto targets = campaign::dispatch_media_requests(
      "p-1", json::array({{{"scene_id", "s1"}, {"prompt", "a sunrise"}, {"output_type", "image"}, {"layer_id", nullptr}},
                          {{"scene_id", "s2"}, {"prompt", "a dusk"}, {"output_type", "image"}, {"layer_id", "bg"},
                           {"provider_options", {{"prompt", "x"}, {"seed", 7}}}, {"composition_id", "own"}}}));
  ASSERT_EQ(targets.size(), 2u);
  // Without a composition_id the default is project id, dash, scene id. The second request names
  // its own and keeps it.
  EXPECT_EQ(targets[0]["composition_id"], "p-1-s1");
  EXPECT_TRUE(targets[0]["layer_id"].is_null());
  EXPECT_EQ(targets[0]["asset_role"], "visual");
  EXPECT_EQ(targets[1]["composition_id"], "own");
  auto db = server::_get_conn();
  auto job = db.query_one("SELECT * FROM media_provider_jobs WHERE id = ?", {targets[0]["job_id"].get<std::string>()});
  ASSERT_TRUE(job);
  EXPECT_EQ(job->text("composition_id"), "p-1-s1");
  const json request = json::parse(*job->text("request"));
  // The stored context is compared whole. Values that were left out are written explicitly, with
  // asset_role as "visual" and provider_options as an empty object, so a reader of the row need
  // not know the defaults.
  EXPECT_EQ(request["quorvane_context"],
            (json{{"project_id", "p-1"}, {"scene_id", "s1"}, {"layer_id", nullptr}, {"asset_role", "visual"},
                  {"output_type", "image"}, {"prompt", "a sunrise"}, {"provider_options", json::object()}}));
  const json sent = provider_bodies();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["prompt"], "x");  // an option named prompt replaces the prompt
  EXPECT_EQ(sent[1]["seed"], 7);

  // An animation without its source fails after the image before it was submitted.
  try {
    campaign::dispatch_media_requests("p-1", json::array({{{"scene_id", "s3"}, {"prompt", "p"}, {"output_type", "image"}},
                                                          {{"scene_id", "s3"}, {"prompt", "p"}, {"output_type", "animation"}}}));
    ADD_FAILURE();
  } catch (const campaign::MediaRequestRefused& e) {
    EXPECT_STREQ(e.what(), "animation requests require source_job_id");
  }
  // Two jobs from the first dispatch and the one image submitted before the bad animation make 3.
  // That job is not rolled back, so a caller who wants all or nothing has to check the list
  // beforehand.
  EXPECT_EQ(count("media_provider_jobs"), 3);

  // An animation of an existing image job, and an empty layer refused.
  const std::string provider_job = *job->text("provider_job_id");
  auto animated = campaign::dispatch_media_requests(
      "p-1", json::array({{{"scene_id", "s1"}, {"prompt", "move"}, {"output_type", "animation"}, {"source_job_id", provider_job}}}));
  EXPECT_EQ(animated[0]["output_type"], "animation");
  // An empty layer_id is refused although null is accepted, as the first request of this test
  // shows. The two are not interchangeable ways of saying that there is no layer.
  EXPECT_THROW(campaign::dispatch_media_requests(
                   "p-1", json::array({{{"scene_id", "s1"}, {"prompt", "p"}, {"output_type", "image"}, {"layer_id", ""}}})),
               campaign::MediaRequestRefused);
}

TEST_F(CampaignMedia, TheMediaRoutesStatusesPassThrough) {
  e2e::PeerStandin incompatible{{.role = "media", .contract_version = "9"}};
  e2e::PeerStandin stopped{{.role = "media"}};
  stopped.stop();
  using server::media_generation_jobs::MediaJobError;
  struct Case {
    e2e::PeerStandin* peer;
    MediaJobError::Kind kind;
    std::string code;
  };
  for (const Case& c : {Case{&incompatible, MediaJobError::Kind::Incompatible, "media_provider_incompatible"},
                        Case{&stopped, MediaJobError::Kind::ProviderFailed, "media_provider_request_failed"}}) {
    // This replaces the address set in SetUp. The next test's SetUp writes it again, so nothing is
    // restored here.
    server::connections::set_base_url(server::connections::media_client::CONNECTION_ID, c.peer->url() + "/");
    try {
      campaign::dispatch_media_requests("p-1", json::array({{{"scene_id", "s1"}, {"prompt", "p"}, {"output_type", "image"}}}));
      ADD_FAILURE() << c.code;
    } catch (const MediaJobError& e) {
      // Both the kind and the code are checked: the kind is for C++ callers, the code for whoever
      // reads the JSON detail.
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_EQ(e.detail()["code"], c.code);
    }
  }
  // Neither failure may leave a job row, since no provider job exists that such a row could refer
  // to.
  EXPECT_EQ(count("media_provider_jobs"), 0);
}

}  // namespace
