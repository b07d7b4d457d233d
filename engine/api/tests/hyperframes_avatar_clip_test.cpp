// The talking-head clip composition against the avatar-engine stand-in.
#include <gmock/gmock.h>

#include <fstream>

#include "marketing/hyperframes/blocks_folder.h"
#include "marketing/hyperframes/render_folders.h"
#include "peer_standin.h"
#include "server/tests/peer_test_support.h"
#include "server/connections/registry.h"
#include "server/hyperframes_store.h"
#include "server/tests/hyperframes_real_cli.h"
#include "hyperframes_routes_support.h"
#include "server/hyperframes_runtime.h"
#include "support/build_paths.h"

namespace hyperframes_test {
namespace {

namespace fs = std::filesystem;
namespace hf = marketing::hyperframes;
using nlohmann::json;

// The catalogue page the clip composition is made from (the shipped one
// comes with the catalogue).
const char* const kEmbedPage =
    R"(<html><body><div id="root" data-composition-id="talking-head" data-duration="12">)"
    R"(<video class="clip" data-duration="12"></video><div data-duration="120"></div></div></body></html>)";

// Rows in the media library's table. COUNT(*) without grouping yields one row even for an empty
// table, so the result can be dereferenced without a check.
size_t asset_count() {
  return static_cast<size_t>(server::_get_conn().query_one("SELECT COUNT(*) AS n FROM media_assets")->integer("n").value_or(0));
}

class AvatarClip : public HyperframesRoutes {
 protected:
  // The embed page is written again before every test, since one test overwrites it with the
  // shipped page and another deletes it. The source video costs an ffmpeg run, so it is made once
  // and reused while the file exists.
  void SetUp() override {
    HyperframesRoutes::SetUp();
    std::ofstream(hf::catalogue_block_path("talking-head-embed.html")) << kEmbedPage;
    source_ = store_test::data_root() / "desk.mp4";
    if (!fs::exists(source_)) {
      // One second of plain blue: the render test later recognises the clip by that colour.
      base::ProcessSpec spec;
      spec.argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=blue:s=64x64:d=1", "-pix_fmt",
                   "yuv420p", source_.string()};
      // A fatal failure here in SetUp keeps the test body from running, so no test goes on without
      // its source video.
      ASSERT_EQ(base::run_process(spec, std::chrono::seconds(60)).exit_code, 0);
    }
  }

  // The catalogue maps the names a request uses to what generation needs: voice "espeak-en"
  // becomes the model "espeak-ng/en", face "still" becomes "standin-unet", and source "desk"
  // becomes the path of the video. The defaults apply when a request gives no ids. "photo" is
  // there to be refused for its media type, so its path need not exist.
  json catalog() const {
    return {{"voices", {{{"name", "espeak-en"}, {"checkpoint", "espeak-ng/en"}, {"ref_audio", nullptr}}}},
            {"faces", {{{"name", "still"}, {"unet", "standin-unet"}}}},
            {"sources",
             {{{"name", "desk"}, {"path", source_.string()}, {"media_type", "video"}},
              {{"name", "photo"}, {"path", "/x/photo.png"}, {"media_type", "image"}}}},
            {"defaults", {{"voice", "espeak-en"}, {"face", "still"}, {"source", "desk"}}}};
  }

  // An avatar engine answering `catalog` and running its jobs at submission.
  std::unique_ptr<e2e::PeerStandin> engine(const json& catalog_answer, json script = json::object()) {
    e2e::PeerStandinOptions options;
    options.role = "avatar";
    // The catalogue answer replaces any "/catalog" entry in `script`, while the two generate
    // entries below are filled in only where the test has not scripted its own.
    script["/catalog"] = catalog_answer;
    if (!script.contains("/tts/generate")) script["/tts/generate"] = {{"pass", true}, {"final_at_submit", true}};
    if (!script.contains("/lipsync/generate")) script["/lipsync/generate"] = {{"pass", true}, {"final_at_submit", true}};
    options.script = script;
    auto peer = std::make_unique<e2e::PeerStandin>(options);
    server::connections::set_base_url("pellowin", peer->url());
    return peer;
  }

  // The video that the catalogue's "desk" source names; set in SetUp, so catalog() is called after
  // it.
  fs::path source_;
};

// Follows one successful request through the answer, the stored composition, the two jobs sent to
// the engine and the rewritten page. The request gives no voice, face or source id, so the
// catalogue's defaults must appear in all of them.
TEST_F(AvatarClip, MakesAnAssetAndADraftComposition) {
  auto peer = engine({{"json", catalog()}});
  // The spaces around the script and the name are deliberate: both must come back trimmed, and the
  // trimmed script is also what the engine is asked to speak.
  auto made = post("/api/hyperframes/avatar-clip",
                   {{"script", "  Hello there.  "}, {"name", " Intro "}, {"variant", "full"}, {"lower_third", "Ana"}});
  ASSERT_EQ(made.status, 201) << made.body;
  const json asset = made.body["asset"];
  EXPECT_EQ(asset["name"], "Intro");
  EXPECT_EQ(asset["media_type"], "video");
  EXPECT_EQ(asset["tags"], json({"pellowin", "hyperframes"}));
  const std::string comp_id = made.body["composition"]["id"];
  EXPECT_EQ(comp_id.rfind("hf_", 0), 0u);

  auto doc = get("/api/hyperframes/compositions/" + comp_id).body;
  EXPECT_EQ(doc["block_name"], "talking-head-embed.html");
  EXPECT_EQ(doc["name"], "Intro");
  // Whole objects are compared here and for avatar_generation, so an additional key fails the test
  // just as a missing one does.
  EXPECT_EQ(doc["variables"], json({{"mediaAssetId", asset["id"]}, {"variant", "full"}, {"lowerThird", "Ana"}}));
  EXPECT_EQ(doc["avatar_generation"],
            json({{"voice_id", "espeak-en"}, {"face_id", "still"}, {"source_id", "desk"}, {"script", "Hello there."}}));

  // What the avatar engine was asked.
  auto tts = server_tests::requests_to(*peer, "POST", "/tts/generate");
  ASSERT_EQ(tts.size(), 1u);
  json speech = json::parse(tts[0]["body"].get<std::string>());
  EXPECT_EQ(speech["model"], "espeak-ng/en");
  EXPECT_EQ(speech["device"], "cuda");
  EXPECT_EQ(speech["batch"][0]["text"], "Hello there.");
  EXPECT_EQ(speech["batch"][0]["nfe_steps"], 32);
  EXPECT_EQ(speech["batch"][0]["voice_id"], "espeak-en");
  const std::string wav = speech["batch"][0]["output_path"];
  EXPECT_THAT(wav, ::testing::MatchesRegex("outputs/quorvane-hyperframes/[0-9a-f]{32}\\.wav"));
  // at(0) throws when no lip-sync request was made, which fails the test instead of reading past
  // the end.
  auto lip = json::parse(server_tests::requests_to(*peer, "POST", "/lipsync/generate").at(0)["body"].get<std::string>());
  EXPECT_EQ(lip["mode"], "video");
  EXPECT_EQ(lip["audio_path"], wav);
  EXPECT_EQ(lip["video_path"], source_.string());
  EXPECT_EQ(lip["unet_model"], "standin-unet");
  EXPECT_EQ(lip["parsing_mode"], "jaw");
  // Speech and video share one stem: dropping the four characters of ".wav" and adding ".mp4"
  // gives the lip-sync output. The lip-sync job must also read exactly the file the speech job
  // wrote.
  EXPECT_EQ(lip["output_path"], wav.substr(0, wav.size() - 4) + ".mp4");

  // The page's twelve-second durations became the clip's own.
  const std::string page = doc["draft_block_html"];
  // The closing quote matters in this pattern: data-duration="120" does not contain
  // data-duration="12" with its quote. The pair of checks therefore shows that both twelves were
  // replaced and that a longer number starting with the same digits was left alone.
  EXPECT_THAT(page, ::testing::Not(::testing::HasSubstr("data-duration=\"12\"")));
  EXPECT_THAT(page, ::testing::HasSubstr("data-duration=\"120\""));
}

TEST_F(AvatarClip, DurationOfThePageComesFromTheLipSync) {
  struct Case {
    json result;
    std::string duration;
  };
  // Durations are written with at most three decimals and no trailing zeros, so 3.0 gives "3".
  // 2.0625 is exactly representable in binary and so a true tie between 2.062 and 2.063. A
  // duration of zero, or none in the result, leaves the page's own 12 standing.
  const Case cases[] = {
      {{{"duration_sec", 7.25}}, "7.25"},
      {{{"duration_sec", 3.0}}, "3"},
      {{{"duration_sec", 2.0625}}, "2.062"},  // half to even on the exact value
      {{{"duration_sec", 0}}, "12"},
      {json::object(), "12"},
  };
  for (const auto& c : cases) {
    // The scripted lip-sync answer is already done, so no video is really made; "/media/video"
    // supplies fixed bytes for the import to fetch.
    auto peer = engine({{"json", catalog()}},
                       {{"/lipsync/generate", {{"json", {{"job_id", "l1"}, {"status", "done"}, {"result", c.result}}}}},
                        {"/media/video", {{"body", "mp4 bytes"}, {"content_type", "video/mp4"}}}});
    auto made = post("/api/hyperframes/avatar-clip", {{"script", "Hi"}});
    ASSERT_EQ(made.status, 201) << made.body;
    auto doc = get("/api/hyperframes/compositions/" + made.body["composition"]["id"].get<std::string>()).body;
    const std::string page = doc["draft_block_html"];
    // The root element and the video element are matched separately, because a page with just one
    // of them changed would still contain the new number.
    EXPECT_THAT(page, ::testing::HasSubstr("data-composition-id=\"talking-head\" data-duration=\"" + c.duration + "\""))
        << c.result;
    EXPECT_THAT(page, ::testing::HasSubstr("<video class=\"clip\" data-duration=\"" + c.duration + "\""));
    EXPECT_EQ(doc["name"], "Pellowin clip");
    EXPECT_EQ(doc["variables"]["variant"], "pip");
    // Without a lower third the strap names the clip: a blank one would
    // fail the render's pre-flight.
    EXPECT_EQ(doc["variables"]["lowerThird"], "Pellowin clip");
  }
}

TEST_F(AvatarClip, AClipWithoutALowerThirdIsReadyToRender) {
  // The shipped page declares its lower third a required text.
  fs::copy_file(fs::path(Q_SOURCE_DIR) / "engine/marketing/hyperframes/blocks/compositions/talking-head-embed.html",
                hf::catalogue_block_path("talking-head-embed.html"), fs::copy_options::overwrite_existing);
  auto peer = engine({{"json", catalog()}});
  // Null here means the field is left out of the request altogether; the empty and the blank text
  // are sent as they are. All three must fall back to the clip's name.
  for (const json& lower_third : {json(nullptr), json(""), json("  ")}) {
    json body = {{"script", "Hi"}, {"name", "Launch note"}};
    if (!lower_third.is_null()) body["lower_third"] = lower_third;
    auto made = post("/api/hyperframes/avatar-clip", body);
    ASSERT_EQ(made.status, 201) << made.body;
    auto doc = get("/api/hyperframes/compositions/" + made.body["composition"]["id"].get<std::string>()).body;
    EXPECT_EQ(doc["variables"]["lowerThird"], "Launch note") << lower_third;
    // The pre-flight's own check is run on the stored composition; an empty list means that no
    // required variable is missing.
    EXPECT_EQ(server::hyperframes_runtime::collect_missing_render_variables(
                  doc["block_name"].get<std::string>(), doc["variables"], doc["draft_block_html"].get<std::string>(), json()),
              std::vector<std::string>{})
        << lower_third;
  }
}

TEST_F(AvatarClip, TheClipRendersWithItsVideoThroughTheRealCommandLine) {
  if (!real_cli_present()) GTEST_SKIP() << "the Node tools of scripts/setup or Chromium are not installed";
  RealCli real;
  real.install_block("talking-head-embed.html");
  auto peer = engine({{"json", catalog()}});
  // No lower third: the route's default output must render.
  auto made = post("/api/hyperframes/avatar-clip",
                   {{"script", "Hello there, and welcome to the tour."}});
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string comp_id = made.body["composition"]["id"];
  // The engine keeps the media library and the render records in one
  // database; a test process may have two files (when the first test fixed
  // them apart), so the render's side gets the imported clip's row as well.
  const json& asset = made.body["asset"];
  // OR IGNORE makes this a no-op where both sides share one database and the imported row is
  // already there.
  server::_get_conn().execute(
      "INSERT OR IGNORE INTO media_assets (id, name, media_type, mime_type, stored_filename, stored_path, size_bytes, "
      "content_hash, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, 'h', 't', 't')",
      {asset["id"].get<std::string>(), asset["name"].get<std::string>(), "video", "video/mp4", "clip.mp4",
       asset["stored_path"].get<std::string>(), asset["size_bytes"].get<int64_t>()});
  auto answer = stream("/api/hyperframes/compositions/" + comp_id + "/render");
  ASSERT_FALSE(answer.events.empty()) << answer.status << " " << answer.text;
  std::string log;
  for (const auto& e : answer.events) log += e.data + "\n";
  // On failure just the last 4000 characters of the events are printed, where the reason for a
  // failed render is most likely to be.
  ASSERT_EQ(answer.events.back().event, "done") << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
  const fs::path mp4 = answer.events.back().data;

  // The page lasts as long as the clip; look once the panel has faded in.
  const std::string page = get("/api/hyperframes/compositions/" + comp_id).body["draft_block_html"];
  const auto at = page.find("data-duration=\"");
  ASSERT_NE(at, std::string::npos);
  // 15 is the length of the text searched for, up to and including its opening quote; stod then
  // reads the number and stops at the closing quote.
  const double seconds = std::stod(page.substr(at + 15));
  // The picture is taken at 1.5 seconds, or 0.3 seconds before the end of a shorter clip: a 1.6
  // second clip is sampled at 1.3. This lower bound keeps the sample later than 0.9 seconds.
  ASSERT_GT(seconds, 1.2);
  // The picture-in-picture panel shows the clip's blue, not the slate panel
  // the page shows without a video, nor a blank frame.
  const auto pip = mean_colour(mp4, std::min(1.5, seconds - 0.3), 1200, 180, 560, 720);
  // High blue alone would also fit a white frame, so red and green must be low as well.
  EXPECT_GT(pip[2], 150) << ::testing::PrintToString(pip);
  EXPECT_LT(pip[0], 80) << ::testing::PrintToString(pip);
  EXPECT_LT(pip[1], 80) << ::testing::PrintToString(pip);
  // The video placed for the command line went with the render.
  std::error_code ec;
  // A missing folder sets `ec` and ends the loop at once, which counts as nothing left behind.
  // increment(ec) reports errors the same way instead of throwing.
  for (fs::directory_iterator it(hf::RENDER_PROJECT_DIR() / ".media", ec), end; !ec && it != end; it.increment(ec))
    EXPECT_FALSE(it->path().filename().string().starts_with(comp_id)) << it->path();
}

// Each case must be turned down before any speech is requested. Bad input from the client answers
// 422, while a catalogue that is malformed or fails answers 502.
TEST_F(AvatarClip, RefusalsCostNoAsset) {
  json no_voice = catalog();
  no_voice["defaults"]["voice"] = nullptr;
  json bad_faces = catalog();
  // This braced pair builds an object, {"name": "still"}, and not a list holding one face, which
  // is the malformed shape the case needs.
  bad_faces["faces"] = {{"name", "still"}};
  struct Case {
    const char* name;
    json catalog_answer;
    json body;
    int status;
    std::string detail;
  };
  const Case cases[] = {
      {"blank script", {{"json", catalog()}}, {{"script", " "}}, 422, "script must be a non-empty string"},
      {"variant", {{"json", catalog()}}, {{"script", "Hi"}, {"variant", "wide"}}, 422, "variant must be 'pip' or 'full'"},
      {"no voice", {{"json", no_voice}}, {{"script", "Hi"}}, 422, "Choose an Pellowin voice"},
      {"unknown voice", {{"json", catalog()}}, {{"script", "Hi"}, {"voice_id", "nobody"}}, 422,
       "Pellowin voice 'nobody' was not found"},
      {"unknown face", {{"json", catalog()}}, {{"script", "Hi"}, {"face_id", "ghost"}}, 422,
       "Pellowin face 'ghost' was not found"},
      {"picture source", {{"json", catalog()}}, {{"script", "Hi"}, {"source_id", "photo"}}, 422,
       "Pellowin source must be a video"},
      {"faces not a list", {{"json", bad_faces}}, {{"script", "Hi"}}, 502, "Pellowin catalog has invalid faces"},
      {"catalogue down", {{"status", 500}, {"body", "boom"}}, {{"script", "Hi"}}, 502,
       "Pellowin generation failed: HTTP 500: boom"},
  };
  for (const auto& c : cases) {
    auto peer = engine(c.catalog_answer);
    auto refused = post("/api/hyperframes/avatar-clip", c.body);
    EXPECT_EQ(refused.status, c.status) << c.name;
    EXPECT_EQ(refused.body["detail"], c.detail) << c.name;
    EXPECT_TRUE(server_tests::requests_to(*peer, "POST", "/tts/generate").empty()) << c.name;
  }
  // Checked once after the loop: an asset or composition kept by any of the cases would still be
  // there. Both checks rely on the test starting with none.
  EXPECT_EQ(asset_count(), 0u);
  EXPECT_EQ(get("/api/hyperframes/compositions").body, json::array());
}

// Breaks the work at three points: the speech job, the import of the finished video, and the
// lookup of the page. None of them may leave an asset or a composition behind.
TEST_F(AvatarClip, FailuresOfGenerationAndImport) {
  {
    auto peer = engine({{"json", catalog()}},
                       {{"/tts/generate", {{"pass", true}, {"final_at_submit", true}, {"fail", "no voice model"}}}});
    auto failed = post("/api/hyperframes/avatar-clip", {{"script", "Hi"}});
    EXPECT_EQ(failed.status, 502);
    // The job's id in the middle of the message differs from run to run, so just its start and its
    // end are compared.
    EXPECT_THAT(failed.body["detail"].get<std::string>(),
                ::testing::StartsWith("Pellowin generation failed: job "));
    EXPECT_THAT(failed.body["detail"].get<std::string>(), ::testing::EndsWith(": no voice model"));
  }
  {
    // Both jobs succeed here; the override affects only the download, so the failure comes from
    // the import and carries its own message.
    auto peer = engine({{"json", catalog()}}, {{"/media/video", {{"body", ""}, {"content_type", "video/mp4"}}}});
    auto refused = post("/api/hyperframes/avatar-clip", {{"script", "Hi"}});
    EXPECT_EQ(refused.status, 502);
    EXPECT_EQ(refused.body["detail"], "Pellowin output could not be imported: Generated video was empty");
  }
  {
    // Without its page the clip is refused before the avatar engine works.
    fs::remove(hf::catalogue_block_path("talking-head-embed.html"));
    // This block stays last, because the page it removed is not restored until the next test's
    // SetUp and any later request here would answer 404.
    auto peer = engine({{"json", catalog()}});
    auto refused = post("/api/hyperframes/avatar-clip", {{"script", "Hi"}});
    EXPECT_EQ(refused.status, 404);
    EXPECT_EQ(refused.body["detail"], "Block 'talking-head-embed.html' not found");
    EXPECT_TRUE(server_tests::requests_to(*peer, "POST", "/tts/generate").empty());
  }
  EXPECT_EQ(asset_count(), 0u);
  EXPECT_EQ(get("/api/hyperframes/compositions").body, json::array());
}

}  // namespace
}  // namespace hyperframes_test
