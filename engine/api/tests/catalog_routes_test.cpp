// The catalog routes in process against the engine database, with the
// avatar-engine stand-in on a free loopback port adding its voices and
// calibration (or failing to).
#include "api/catalog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <tuple>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "peer_standin.h"
#include "server/tests/peer_test_support.h"
#include "pellowin_core/catalog.h"
#include "api/auth_gate.h"
#include "server/auth.h"
#include "server/connections/pellowin_client_testing.h"
#include "server/connections/registry.h"
#include "server/db.h"
#include "support.h"
#include "server/tests/temp_db.h"
#include "tessarine_shared/http_app.h"

namespace {

namespace fs = std::filesystem;
namespace pc = server::connections::pellowin_client;
using e2e::PeerStandin;
using nlohmann::json;
using tessarine_shared::Request;

// Runs during static initialisation, so the temporary database is chosen before a test opens a
// connection. The value is not read anywhere, hence the attribute.
[[maybe_unused]] const bool catalog_routes_temp_db = server_tests::use_temp_db();

// The raw response is kept next to the parsed body because file answers have no JSON, and their
// headers, path and range can only be read from it.
struct CatalogRoutesAnswer {
  int status;
  json body;
  tessarine_shared::Response raw;
};

PeerStandin avatar_standin(const json& script = json::object()) {
  e2e::PeerStandinOptions options;
  options.role = "avatar";
  options.script = script;
  return PeerStandin(options);
}

// Reads the column as plain text and not through load_catalog, so tests can compare the row byte
// for byte and can look at rows that do not parse. It is empty when there is no row.
std::optional<std::string> stored_row() {
  auto db = server::get_db();
  auto row = db.query_one("SELECT data FROM catalog_state WHERE id = 1");
  return row ? row->text("data") : std::nullopt;
}

// Bypasses save_catalog on purpose, because that is the only way here to store text that is not a
// catalog. The whole catalog lives in the single row with id 1.
void store_row(const std::string& text) {
  server::get_db().execute("INSERT OR REPLACE INTO catalog_state (id, data) VALUES (1, ?)", {text});
}

std::vector<std::string> names_of(const json& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e["name"]);
  return names;
}

class CatalogRoutes : public ::testing::Test {
 protected:
  // The connection registry is cleared as well, so a test that does not call point_at has no
  // avatar engine to ask and sees local entries alone.
  void SetUp() override {
    auto db = server::get_db();
    db.execute("DELETE FROM catalog_state");
    db.execute("DELETE FROM connection_registry");
    app_.include_router(api::catalog_router(), "/api");
  }

  CatalogRoutesAnswer call(const std::string& method, const std::string& target, const json& body = nullptr,
              tessarine_shared::Headers headers = {}) const {
    Request r;
    r.method = method;
    tessarine_shared::set_target(r, target);
    if (!body.is_null()) r.body = body.dump();
    r.headers = std::move(headers);
    auto res = app_.handle(r);
    // A file answer is left unparsed, and bad JSON becomes a discarded value instead of an
    // exception. In the return below, braces evaluate from left to right, so the status is read
    // before the response is moved.
    json parsed = res.file || res.body.empty() ? json() : json::parse(res.body, nullptr, false);
    return {res.status, parsed, std::move(res)};
  }

  void save(const json& catalog) const {
    auto db = server::get_db();
    pellowin_core::save_catalog(catalog, db);
  }
  void point_at(const PeerStandin& peer) const { server::connections::set_base_url("pellowin", peer.url()); }

  e2e::TempDir dir;
  tessarine_shared::HttpApp app_{"test", "0"};
};

// The gaps are deliberate: an empty ref_audio, a source without a type, a profile with a null
// speed. The listing test uses them to fix how absent and empty values are filled in.
const json LOCAL = {{"version", 1},
                    {"defaults", {{"voice", "espeak-en"}, {"face", nullptr}}},
                    {"voices",
                     {{"espeak-en", {{"checkpoint", "local/en.pt"}, {"ref_audio", ""}}},
                      {"alpha", {{"checkpoint", "a.pt"}, {"ref_audio", "a.wav"}, {"settings", {{"speed", 1.1}}}}}}},
                    {"faces", {{"still", {{"unet", "u.pth"}}}}},
                    {"sources", {{"shot", {{"path", "shot.png"}, {"type", "photo"}}}, {"untyped", {{"path", "x.mp4"}}}}},
                    {"avatar_profiles", {{"host", {{"voice", "alpha"}, {"speed", nullptr}}}}}};

TEST_F(CatalogRoutes, ListingMergesTheAvatarEnginesVoicesAndCalibration) {
  save(LOCAL);
  // Only three of the six entries can be used. An empty name, a missing name and a plain string
  // have to be dropped without losing the rest, and "espeak-en" collides with a local voice.
  json remote_voices = json::array({
      {{"name", "zed"}, {"checkpoint", "z/ckpt"}, {"metadata", json::object()}, {"settings", json::object()}},
      {{"name", "espeak-en"}, {"checkpoint", "remote/en"}, {"metadata", {{"engine", "espeak-ng"}}}},
      {{"name", ""}},
      {{"checkpoint", "nameless"}},
      "not a voice",
      {{"name", "beta"}, {"checkpoint", 7}, {"ref_audio", "b.wav"}, {"metadata", {{"lang", "de"}}}},
  });
  json calibration = json::array({
      {{"voice_id", "zed"}, {"checkpoint", "z"}, {"words_per_second", 2.5}, {"sample_count", 3},
       {"updated_at", "2026-01-01T00:00:00+00:00"}},
      {{"voice_id", "broken"}, {"checkpoint", "b"}},  // no words_per_second: left out, the others kept
      {{"voice_id", "beta"}, {"checkpoint", "b"}, {"words_per_second", 2.0}, {"sample_count", 1},
       {"updated_at", "2026-01-02T00:00:00+00:00"}, {"seconds_per_char", 0.07}, {"char_sample_count", 4}},
  });
  auto peer = avatar_standin({{"/catalog", {{"json", {{"voices", remote_voices}}}}},
                              {"/tts/calibration", {{"json", calibration}}}});
  point_at(peer);

  auto got = call("GET", "/api/catalog");
  ASSERT_EQ(got.status, 200) << got.raw.body;
  const json& voices = got.body["voices"];
  // Local voices come first, in the sorted key order of a JSON object. The remote ones follow in
  // the order the engine sent them, which is why "zed" stands before "beta".
  EXPECT_EQ(names_of(voices), (std::vector<std::string>{"alpha", "espeak-en", "zed", "beta"}));
  EXPECT_EQ(voices[0], (json{{"name", "alpha"}, {"checkpoint", "a.pt"}, {"ref_audio", "a.wav"},
                             {"settings", {{"speed", 1.1}}}, {"metadata", nullptr}, {"remote_only", false}}));
  // The local entry wins the collision: its checkpoint stays and remote_only is false, and the
  // remote metadata is not merged in. The empty ref_audio is answered as null.
  EXPECT_EQ(voices[1], (json{{"name", "espeak-en"}, {"checkpoint", "local/en.pt"}, {"ref_audio", nullptr},
                             {"settings", json::object()}, {"metadata", nullptr}, {"remote_only", false}}));
  // Empty metadata is turned into null while empty settings stay an object, so clients can index
  // settings without a check but not metadata.
  EXPECT_EQ(voices[2], (json{{"name", "zed"}, {"checkpoint", "z/ckpt"}, {"ref_audio", nullptr},
                             {"settings", json::object()}, {"metadata", nullptr}, {"remote_only", true}}));
  // The numeric checkpoint 7 arrives as the string "7": a scalar of the wrong type is converted
  // and does not cost the whole entry.
  EXPECT_EQ(voices[3], (json{{"name", "beta"}, {"checkpoint", "7"}, {"ref_audio", "b.wav"},
                             {"settings", json::object()}, {"metadata", {{"lang", "de"}}}, {"remote_only", true}}));

  EXPECT_EQ(got.body["faces"], (json{{{"name", "still"}, {"unet", "u.pth"}, {"settings", json::object()}}}));
  // A source stored without a type is listed as video, and the stored key "type" appears as
  // "media_type" in the answer.
  EXPECT_EQ(got.body["sources"], (json{{{"name", "shot"}, {"path", "shot.png"}, {"media_type", "photo"}},
                                       {{"name", "untyped"}, {"path", "x.mp4"}, {"media_type", "video"}}}));
  // The stored profile has only a voice and a null speed. The rest are defaults of the listing,
  // such as 0.22 for pip_size and "fade" for both animations.
  EXPECT_EQ(got.body["avatar_profiles"],
            (json{{{"name", "host"}, {"voice", "alpha"}, {"face", nullptr}, {"source", nullptr}, {"pip_size", 0.22},
                   {"pip_background", nullptr}, {"speed", nullptr}, {"animation_in", "fade"},
                   {"animation_out", "fade"}, {"layout_overrides", json::object()}, {"thumbnail", nullptr}}}));
  EXPECT_EQ(got.body["defaults"], (json{{"voice", "espeak-en"}, {"face", nullptr}}));
  ASSERT_EQ(got.body["calibration"].size(), 2u);
  EXPECT_EQ(got.body["calibration"][0]["voice_id"], "zed");
  // The row came without character figures. The count falls back to 0 but the rate to null, so an
  // unknown rate cannot be mistaken for a measured zero.
  EXPECT_EQ(got.body["calibration"][0]["char_sample_count"], 0);
  EXPECT_TRUE(got.body["calibration"][0]["seconds_per_char"].is_null());
  EXPECT_EQ(got.body["calibration"][1]["seconds_per_char"], 0.07);

  // The stand-in's own answers: two voices, one without char counts.
  peer.script("/catalog", {{"pass", true}});
  peer.script("/tts/calibration", {{"pass", true}});
  got = call("GET", "/api/catalog");
  EXPECT_EQ(names_of(got.body["voices"]), (std::vector<std::string>{"alpha", "espeak-en", "espeak-en-us"}));
  EXPECT_EQ(got.body["calibration"][1]["char_sample_count"], 0);
  EXPECT_TRUE(got.body["calibration"][1]["seconds_per_char"].is_null());
}

TEST_F(CatalogRoutes, AFailingAvatarEngineLeavesTheLocalCatalog) {
  // Shortens the client's limit to one second for this scope, otherwise the stalled case would
  // wait for the usual one.
  pc::testing::ScopedTimeLimit time_limit(1);
  save(LOCAL);
  struct Case {
    const char* what;
    json catalog_answer;
    json calibration_answer;
  };
  // Each case breaks both endpoints, as each is parsed on its own. In "wrong shape" the containers
  // are swapped: a list where the catalogue should be an object, and an object where calibration
  // should be a list.
  const std::vector<Case> cases = {
      {"error status", {{"status", 500}, {"body", "boom"}}, {{"status", 500}, {"body", "boom"}}},
      {"not JSON", {{"body", "<html>"}}, {{"body", "<html>"}}},
      {"wrong shape", {{"json", json::array({{{"name", "x"}}})}}, {{"json", {{"voice_id", "x"}}}}},
      {"voices not a list", {{"json", {{"voices", {{"name", "x"}}}}}}, {{"json", json::array({1, "x"})}}},
      {"stalled", {{"stall", true}}, {{"stall", true}}},
  };
  auto peer = avatar_standin();
  point_at(peer);
  for (const auto& c : cases) {
    peer.script("/catalog", c.catalog_answer);
    peer.script("/tts/calibration", c.calibration_answer);
    auto got = call("GET", "/api/catalog");
    EXPECT_EQ(got.status, 200) << c.what;
    EXPECT_EQ(names_of(got.body["voices"]), (std::vector<std::string>{"alpha", "espeak-en"})) << c.what;
    EXPECT_EQ(got.body["calibration"], json::array()) << c.what;
  }
  peer.stop();
  auto got = call("GET", "/api/catalog");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(names_of(got.body["voices"]), (std::vector<std::string>{"alpha", "espeak-en"}));
  EXPECT_EQ(got.body["calibration"], json::array());

  server::connections::clear_base_url("pellowin");  // never discovered
  EXPECT_EQ(call("GET", "/api/catalog").body["calibration"], json::array());
}

TEST_F(CatalogRoutes, AHungAvatarEngineHoldsTheListingForOneDeadline) {
  pc::testing::ScopedTimeLimit time_limit(2);
  save(LOCAL);
  // The catalogue trickles without end, the calibration never answers.
  auto peer = avatar_standin({{"/catalog", {{"trickle", true}, {"interval_seconds", 0.1}}},
                              {"/tts/calibration", {{"stall", true}}}});
  // The trickling answer keeps sending bytes, so a limit on the gap between reads would not trip.
  // Only a limit on the total time ends that request.
  point_at(peer);
  auto start = std::chrono::steady_clock::now();
  auto got = call("GET", "/api/catalog");
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(names_of(got.body["voices"]), (std::vector<std::string>{"alpha", "espeak-en"}));
  EXPECT_EQ(got.body["calibration"], json::array());
  // The bound lies between one deadline of 2 seconds and two of them, 4 seconds. Separate limits
  // for the two requests would push the time past it.
  EXPECT_LT(took, 3.5) << "one deadline of 2 s, not one per request";
  EXPECT_TRUE(server_tests::requests_to(peer, "GET", "/tts/calibration").empty())
      << "a peer that ran out of time is not asked again";
}

TEST_F(CatalogRoutes, RemoteContributionsTakeTheCallersTimeouts) {
  auto peer = avatar_standin({{"/catalog", {{"pass", true}, {"delay_seconds", 3}}},
                              {"/tts/calibration", {{"pass", true}, {"delay_seconds", 3}}}});
  point_at(peer);
  // Each limit is one second against answers delayed by three, so both calls have to give up. The
  // functions take these values directly and do not rely on the scoped limit used in the tests
  // above.
  const pc::Timeouts short_limits{1.0, 1.0, 1.0};
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(api::_remote_calibration(short_limits).empty());
  EXPECT_TRUE(api::_remote_voice_entries({}, short_limits).empty());
  // Waiting out both delays would take 3 + 3 = 6 seconds, so staying below 5 shows that the limits
  // passed in were applied.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5000));

  peer.script("/catalog", {{"pass", true}});
  peer.script("/tts/calibration", {{"pass", true}});
  // The limits are unchanged and only the delay is gone, which ties the empty results above to the
  // timeouts and not to a wrong address or an unreadable answer.
  EXPECT_EQ(api::_remote_calibration(short_limits).size(), 2u);
  auto voices = api::_remote_voice_entries({"espeak-en"}, short_limits);
  ASSERT_EQ(voices.size(), 1u);
  EXPECT_EQ(voices[0].name, "espeak-en-us");
  EXPECT_TRUE(voices[0].remote_only);
}

TEST_F(CatalogRoutes, ReadsNeverWriteAndAnUnreadableRowSurvives) {
  auto got = call("GET", "/api/catalog");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body["voices"], json::array());
  EXPECT_EQ(got.body["defaults"], json::object());
  // Listing without a stored catalog must not create a row. The check is repeated after the source
  // route, which reads the catalog too.
  EXPECT_FALSE(stored_row());
  EXPECT_EQ(call("GET", "/api/catalog/sources/x/video").status, 404);
  EXPECT_FALSE(stored_row());

  // A damaged row is listed as empty, and every change over it is refused
  // with the row named, so what can still be read by hand is never replaced.
  const std::vector<std::pair<std::string, std::string>> damaged = {
      {R"({"voices": {"alpha": {"checkpoint": "a.pt"}}, "faces": {"still": )", "it is not JSON"},
      {R"([{"voices": {}}])", "it is not a JSON object"},
      {R"({"voices": {"alpha": {"checkpoint": "a.pt"}}, "avatar_profiles": ["host"]})",
       "its \"avatar_profiles\" is not an object"},
      {R"({"defaults": "alpha", "voices": {"alpha": {"checkpoint": "a.pt"}}})", "its \"defaults\" is not an object"},
  };
  // Reading stays possible over a damaged row, with status 200, while each of the three changes is
  // refused with 409. The refusal has to come before saving, because a save would replace the text
  // with a catalog built from nothing.
  for (const auto& [row, why] : damaged) {
    SCOPED_TRACE(row);
    store_row(row);
    EXPECT_EQ(call("GET", "/api/catalog").status, 200);
    const std::string detail = "The stored catalog (row 1 of catalog_state) cannot be read: " + why +
                               ". It is kept as it is; mend or remove that row before changing the catalog.";
    for (const auto& [method, target, body] : std::vector<std::tuple<std::string, std::string, json>>{
             {"PUT", "/api/catalog/defaults", {{"kind", "voice"}, {"name", "alpha"}}},
             {"PUT", "/api/catalog/avatar-profiles", {{"name", "p"}}},
             {"DELETE", "/api/catalog/avatar-profiles/host", nullptr}}) {
      auto got = call(method, target, body);
      EXPECT_EQ(got.status, 409) << method << " " << target;
      EXPECT_EQ(got.body["detail"], detail) << method << " " << target;
    }
    EXPECT_EQ(stored_row(), row) << "kept byte for byte";
  }
  // A body the validation refuses is refused before the row is looked at.
  EXPECT_EQ(call("PUT", "/api/catalog/avatar-profiles", {{"name", "p"}, {"animation_in", "spin"}}).status, 422);
}

TEST_F(CatalogRoutes, DefaultsAndAvatarProfiles) {
  save(LOCAL);
  // The exact text is kept, not the parsed catalog, so even a rewrite with equal content but other
  // formatting would be noticed below.
  const std::string before = *stored_row();
  struct Refusal {
    std::string method, target;
    json body;
    int status;
    std::string detail;  // for a 404
  };
  // The 404 cases need a kind the route knows and a name it does not. "host" exists as a profile
  // but not as a face, so names are looked up within their kind. An empty detail skips the text
  // comparison.
  const std::vector<Refusal> refusals = {
      {"PUT", "/api/catalog/defaults", {{"kind", "avatar_profile"}, {"name", "x"}}, 404,
       "No avatar_profile named 'x' is registered"},
      {"PUT", "/api/catalog/defaults", {{"kind", "face"}, {"name", "host"}}, 404, "No face named 'host' is registered"},
      {"PUT", "/api/catalog/defaults", {{"kind", "profile"}, {"name", "host"}}, 422, ""},
      {"PUT", "/api/catalog/defaults", {{"kind", "voice"}}, 422, ""},
      {"PUT", "/api/catalog/avatar-profiles", {{"name", "p"}, {"animation_in", "spin"}}, 422, ""},
      {"PUT", "/api/catalog/avatar-profiles", {{"voice", "alpha"}}, 422, ""},
      // A name that cannot be one segment of the deleting URL is never created.
      {"PUT", "/api/catalog/avatar-profiles", {{"name", "a/b"}}, 422, ""},
      {"PUT", "/api/catalog/avatar-profiles", {{"name", "a\\b"}}, 422, ""},
      {"PUT", "/api/catalog/avatar-profiles", {{"name", ".."}}, 422, ""},
      {"PUT", "/api/catalog/avatar-profiles", {{"name", "."}}, 422, ""},
      {"PUT", "/api/catalog/avatar-profiles", {{"name", ""}}, 422, ""},
      {"DELETE", "/api/catalog/avatar-profiles/x", nullptr, 404, "No avatar profile named 'x' is registered"},
      // The router's guard refuses these names before any handler.
      {"DELETE", "/api/catalog/avatar-profiles/..", nullptr, 404, ""},
      {"DELETE", "/api/catalog/avatar-profiles/a%2Fb", nullptr, 404, ""},
      {"DELETE", "/api/catalog/avatar-profiles/a%5Cb", nullptr, 404, ""},
  };
  for (const auto& r : refusals) {
    auto got = call(r.method, r.target, r.body);
    EXPECT_EQ(got.status, r.status) << r.target << " " << r.body;
    if (!r.detail.empty()) EXPECT_EQ(got.body["detail"], r.detail) << r.target;
  }
  EXPECT_EQ(stored_row(), before) << "a refused change saves nothing";
  auto slash = call("PUT", "/api/catalog/avatar-profiles", {{"name", "a/b"}});
  // A validation error answers with a list of problems, each giving the path to the field and the
  // value received, unlike the plain string detail of a 404.
  EXPECT_EQ(slash.body["detail"][0]["loc"], (json{"body", "name"}));
  EXPECT_EQ(slash.body["detail"][0]["input"], "a/b");
  // Any other name can be deleted by its URL.
  ASSERT_EQ(call("PUT", "/api/catalog/avatar-profiles", {{"name", "on stage #1"}}).status, 200);
  // The space and the # are percent encoded in the URL. An unencoded # would begin a fragment, so
  // the route has to decode the segment before it looks the name up.
  EXPECT_EQ(call("DELETE", "/api/catalog/avatar-profiles/on%20stage%20%231").status, 200);
  // Adding a profile and deleting it again gives back the same bytes, so saving is deterministic
  // and neither step touches the defaults unless asked to.
  EXPECT_EQ(stored_row(), before);

  auto got = call("PUT", "/api/catalog/defaults", {{"kind", "avatar_profile"}, {"name", "host"}});
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.body["defaults"]["avatar_profile"], "host");

  got = call("PUT", "/api/catalog/avatar-profiles",
             {{"name", "guest"},
              {"voice", "alpha"},
              {"pip_size", 0.3},
              {"speed", 1.2},
              {"animation_in", "slide_right"},
              {"layout_overrides", {{"16:9", {{"pos_x", 0.1}, {"pos_y", 0.2}, {"pip_size", nullptr}}},
                                    {"9:16", {{"pos_x", 0.5}, {"pos_y", 0.6}, {"pip_size", 0.4}}}}},
              {"make_default", true}});
  ASSERT_EQ(got.status, 200) << got.raw.body;
  EXPECT_EQ(got.body["defaults"]["avatar_profile"], "guest");
  // Profiles are listed in sorted name order, so "guest" comes before "host" although it was added
  // later. The index 0 used below depends on that.
  EXPECT_EQ(names_of(got.body["avatar_profiles"]), (std::vector<std::string>{"guest", "host"}));
  auto db = server::get_db();
  json stored = pellowin_core::load_catalog(db)["avatar_profiles"]["guest"];
  // The null pip_size is dropped when the profile is stored, and the listing fills it in again as
  // null. Stored and listed forms therefore differ, and both are checked.
  EXPECT_EQ(stored["layout_overrides"], (json{{"16:9", {{"pos_x", 0.1}, {"pos_y", 0.2}}},
                                              {"9:16", {{"pos_x", 0.5}, {"pos_y", 0.6}, {"pip_size", 0.4}}}}));
  EXPECT_EQ(got.body["avatar_profiles"][0]["layout_overrides"]["16:9"]["pip_size"], nullptr);

  // A second upsert replaces the entry whole.
  got = call("PUT", "/api/catalog/avatar-profiles", {{"name", "guest"}, {"face", "still"}});
  ASSERT_EQ(got.status, 200);
  // A reference into got.body, so every use has to come before got is assigned again by the DELETE
  // below.
  const json& guest = got.body["avatar_profiles"][0];
  EXPECT_EQ(guest["voice"], nullptr);
  EXPECT_EQ(guest["speed"], nullptr);
  EXPECT_EQ(guest["pip_size"], 0.22);
  EXPECT_EQ(guest["animation_in"], "fade");
  EXPECT_EQ(guest["layout_overrides"], json::object());
  // The second upsert did not send make_default. Leaving it out keeps the current default and does
  // not clear it.
  EXPECT_EQ(got.body["defaults"]["avatar_profile"], "guest");

  got = call("DELETE", "/api/catalog/avatar-profiles/guest");
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(names_of(got.body["avatar_profiles"]), (std::vector<std::string>{"host"}));
  // Deleting the profile that was the default leaves the key in place with null. The name must not
  // stay behind, or the default would point to a profile that no longer exists.
  EXPECT_TRUE(got.body["defaults"].contains("avatar_profile"));
  EXPECT_TRUE(got.body["defaults"]["avatar_profile"].is_null());
}

TEST_F(CatalogRoutes, ConcurrentProfileUpsertsAllSurvive) {
  std::vector<std::thread> clients;
  std::atomic<int> refused{0};
  // All profiles share one stored row, so each upsert reads, changes and writes the same text.
  // Without one lock or transaction around those steps, two clients could start from the same
  // version and one change would be lost.
  for (int i = 0; i < 20; ++i)
    clients.emplace_back([&, i] {
      auto got = call("PUT", "/api/catalog/avatar-profiles", {{"name", "p" + std::to_string(i)}});
      // Failures are counted in an atomic and checked after the join, which keeps the assertions
      // on the main thread.
      if (got.status != 200) ++refused;
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(refused, 0);
  // A lost update would still have answered 200, so the count of refusals is not enough. All 20
  // names have to be in the final listing.
  EXPECT_EQ(call("GET", "/api/catalog").body["avatar_profiles"].size(), 20u);
}

TEST_F(CatalogRoutes, SourceVideoIsServedWithRangesAndTickets) {
  const fs::path mov = dir.path() / "media" / "face.MOV";
  const fs::path mkv = dir.path() / "clip.mkv";
  base::atomic_write(mov, "0123456789");
  base::atomic_write(mkv, "matroska");
  json catalog = LOCAL;
  // The extension is upper case here, so choosing the content type must ignore case. "nowhere" is
  // a relative path and "folder" exists but is not a file, two ways of passing a careless
  // existence check.
  catalog["sources"] = {{"face", {{"path", mov.string()}, {"type", "video"}}},
                        {"clip", {{"path", mkv.string()}}},
                        {"gone", {{"path", (dir.path() / "gone.mp4").string()}}},
                        {"folder", {{"path", dir.path().string()}}},
                        {"nowhere", {{"path", "media/q-no-such-source.mp4"}}},
                        {"empty", json::object()}};
  save(catalog);

  struct Case {
    std::string name;
    int status;
    std::string type_or_detail;
  };
  // An entry without a path answers just like an unknown name, with "Source not found". An entry
  // whose path leads to no file names that path instead.
  const std::vector<Case> cases = {
      {"face", 200, "video/mp4"},
      {"clip", 200, "video/x-matroska"},
      {"gone", 404, "Source file not found: " + (dir.path() / "gone.mp4").string()},
      {"folder", 404, "Source file not found: " + dir.path().string()},
      {"nowhere", 404, "Source file not found: media/q-no-such-source.mp4"},
      {"empty", 404, "Source not found: empty"},
      {"unknown", 404, "Source not found: unknown"},
  };
  for (const auto& c : cases) {
    auto got = call("GET", "/api/catalog/sources/" + c.name + "/video");
    EXPECT_EQ(got.status, c.status) << c.name;
    if (c.status == 200)
      EXPECT_EQ(got.raw.header("Content-Type").value_or(""), c.type_or_detail) << c.name;
    else
      EXPECT_EQ(got.body["detail"], c.type_or_detail) << c.name;
  }

  auto ranged = call("GET", "/api/catalog/sources/face/video", nullptr, {{"Range", "bytes=2-5"}});
  EXPECT_EQ(ranged.status, 206);
  ASSERT_TRUE(ranged.raw.file);
  // Both ends of a byte range are inclusive, so bytes=2-5 means offset 2 and length 5 - 2 + 1 = 4.
  EXPECT_EQ(ranged.raw.file->offset, 2u);
  EXPECT_EQ(ranged.raw.file->length, 4u);
  // The response only describes a slice of the file and carries no bytes, so the test cuts the
  // slice itself: four characters from offset 2 of "0123456789" are "2345".
  std::ifstream in(ranged.raw.file->path, std::ios::binary);
  std::string bytes(10, '\0');
  in.read(bytes.data(), 10);
  EXPECT_EQ(bytes.substr(ranged.raw.file->offset, ranged.raw.file->length), "2345");

  // Behind the engine's gate a media element passes a stream ticket instead
  // of the Authorization header; the listing does not take one.
  tessarine_shared::HttpApp gated{"test", "0"};
  // A second app with the gate in front of the same router. The fixture's app has no gate, so the
  // other tests can leave authentication out.
  gated.include_router(api::catalog_router(), "/api", api::require_auth_or_ticket);
  const std::string ticket = server::mint_ticket(server::AuthedUser{.id = "u1"});
  auto handle = [&](const std::string& target) {
    Request r;
    r.method = "GET";
    tessarine_shared::set_target(r, target);
    return gated.handle(r).status;
  };
  EXPECT_EQ(handle("/api/catalog/sources/clip/video?ticket=" + ticket), 200);
  EXPECT_EQ(handle("/api/catalog/sources/clip/video"), 401);
  EXPECT_EQ(handle("/api/catalog/sources/clip/video?ticket=forged"), 401);
  // The ticket is a genuine one, so the 401 comes from the route and not from the ticket: it opens
  // the video stream but not the listing.
  EXPECT_EQ(handle("/api/catalog?ticket=" + ticket), 401);
}

}  // namespace
