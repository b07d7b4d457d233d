// The media library and media file streaming over a served application.
#include <gtest/gtest.h>

#include <httplib.h>

#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/hashing.h"
#include "base/process.h"
#include "server/tests/engine_data.h"
#include "http_answer.h"
#include "server/auth.h"
#include "server/db.h"
#include "api/media.h"
#include "api/media_assets.h"
#include "api/settings.h"
#include "tessarine_shared/http_app.h"
#include "tessarine_shared/tests/test_support.h"

namespace {

namespace fs = std::filesystem;
using api::MediaAssetInvalid;
using nlohmann::json;

// Reads in binary mode so that comparisons with uploaded or streamed bytes are exact. A path that
// cannot be opened gives an empty string instead of an error, so a missing file shows up as a
// mismatch against non-empty expected content.
std::string media_library_read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An absent header reads as "", so an expectation on it fails as a plain mismatch. The template
// accepts any answer type whose `headers` member offers find() and end().
template <class A>
std::string header(const A& answer, const std::string& name) {
  auto it = answer.headers.find(name);
  return it == answer.headers.end() ? "" : it->second;
}

// The error_code overload matters: the fixture removes the library folder, and until something is
// imported the iterator may find no directory. It then yields nothing instead of throwing, and the
// result is an empty set.
std::set<std::string> library_files() {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(api::media_library_dir(), ec)) names.insert(e.path().filename().string());
  return names;
}

// Gives each test a served application on a local port with an empty library folder and emptied
// tables. Tests reach the same state from two sides: over HTTP through `client_`, and directly
// through `api::` calls and `sql()`. That lets them set up rows the routes would not create, then
// check what the routes answer.
class MediaLibrary : public ::testing::Test {
 protected:
  MediaLibrary() {
    server_tests::data_root();
    // Other suites of this binary import into the same library folder
    // (avatar clips, compositions); these tests count its files.
    fs::remove_all(api::media_library_dir());
    ::unsetenv("QUORVANE_HOSTED");
    // Both routers go in before the server starts below. The first serves /api/media-assets, the
    // second the /api/media/audio and /api/media/video streams.
    app_.include_router(api::media_assets_router(), "/api");
    app_.include_router(api::media_router(), "/api");
    auto db = api::settings_db();
    // Projects, compositions and SFX mappings are cleared along with the assets because a leftover
    // row in them could name an asset and block its deletion. A leftover settings row could still
    // carry the `browse_roots` that the confinement test stores. Table names cannot be bound as
    // SQL parameters, hence the concatenation of literals.
    for (const char* table : {"hyperframes_sfx_mappings", "media_assets", "projects", "compositions", "settings"})
      db.exec_script(std::string("DELETE FROM ") + table);
    serving_ = std::make_unique<test_support::Serving>(app_);
    client_ = std::make_unique<httplib::Client>("127.0.0.1", serving_->port());
  }
  // The client goes before the server it talks to, and the folder is removed last, once the server
  // object is gone.
  ~MediaLibrary() override {
    client_.reset();
    serving_.reset();
    fs::remove_all(api::media_library_dir());
  }

  using Answer = api_tests::Answer;
  static Answer answer(const httplib::Result& res) { return api_tests::answer(res); }
  // Sends the content as the multipart part named "file", the name the route requires. `query` is
  // appended to the path as it stands, so callers pass it with its leading "?" and already
  // percent-encoded.
  Answer upload(const std::string& filename, const std::string& content, const std::string& type = "",
                const std::string& query = "") {
    httplib::MultipartFormDataItems items = {{"file", content, filename, type}};
    return answer(client_->Post(("/api/media-assets" + query).c_str(), items));
  }
  Answer get(const std::string& target, const httplib::Headers& headers = {}) {
    return answer(client_->Get(target.c_str(), headers));
  }
  Answer patch(const std::string& id, const std::string& body) {
    return answer(client_->Patch(("/api/media-assets/" + id).c_str(), body, "application/json"));
  }
  Answer del(const std::string& id) { return answer(client_->Delete(("/api/media-assets/" + id).c_str())); }
  void sql(const std::string& statement, const base::SqlParams& params = {}) {
    auto db = api::settings_db();
    db.execute(statement, params);
  }
  // `scenes` is raw JSON text. REPLACE drops an existing row with the same id, so calling this
  // again for p1 also discards the asset references the old row held.
  void put_project(const std::string& id, const std::string& scenes) {
    sql("INSERT OR REPLACE INTO projects (id, name, created_at, scenes) VALUES (?, 'P', '2026-01-01', ?)", {id, scenes});
  }

  // A project's folder of its own files.
  static fs::path serving_dir() {
    fs::path d = server_tests::data_root() / "projects" / "p1" / "assets";
    fs::create_directories(d);
    return d;
  }

  // Declared before `serving_`, which is built on it: members are destroyed in reverse order, so
  // the application outlives the server.
  tessarine_shared::HttpApp app_{"test", "0"};
  std::unique_ptr<test_support::Serving> serving_;
  std::unique_ptr<httplib::Client> client_;
};

// Each case uploads one file. An accepted one is checked field by field against its row in the
// table, a refused one by its message and by the library folder staying as it was.
TEST_F(MediaLibrary, UploadsBecomeAssetsByTheirSuffix) {
  struct Case {
    std::string filename, part_type, query;
    int status;
    std::string media_type, mime_type, name, detail;
  };
  const std::vector<Case> cases = {
      {"photo.JPG", "image/jpeg", "", 201, "image", "image/jpeg", "photo", ""},
      {"clip.mkv", "", "?tags=%5B%22b-roll%22%5D", 201, "video", "video/x-matroska", "clip", ""},
      {"dir/voice.wav", "", "?name=Narration", 201, "audio", "audio/wav", "Narration", ""},
      {"notes.txt", "text/plain", "", 400, "", "", "", "Only supported image, video, and audio files can be imported"},
      {"noext", "", "", 400, "", "", "", "Only supported image, video, and audio files can be imported"},
      {"a.png", "", "?tags=not%20json", 400, "", "", "", "tags must be a JSON string array"},
      {"a.png", "", "?tags=%5B1%5D", 400, "", "", "", "tags must be a JSON string array"},
  };
  for (const auto& c : cases) {
    // Taken anew for each case, since the accepted cases before it left files behind. The last two
    // cases have an acceptable suffix and fail only on their tags: "%5B1%5D" decodes to [1], valid
    // JSON whose element is not a string. Even then no stored file may remain.
    const auto before = library_files();
    auto got = upload(c.filename, "bytes of " + c.filename, c.part_type, c.query);
    ASSERT_EQ(got.status, c.status) << c.filename << " " << got.text;
    if (c.status != 201) {
      EXPECT_EQ(got.body["detail"], c.detail) << c.filename;
      EXPECT_EQ(library_files(), before) << c.filename;
      continue;
    }
    const json& item = got.body;
    const std::string id = item["id"];
    // rfind with position 0 can match only at the start, so this is a prefix check. The length of
    // 18 is the 6 characters of "asset_" plus 12 more.
    EXPECT_EQ(id.rfind("asset_", 0), 0u);
    EXPECT_EQ(id.size(), 18u);
    EXPECT_EQ(item["media_type"], c.media_type);
    EXPECT_EQ(item["mime_type"], c.mime_type);
    EXPECT_EQ(item["name"], c.name);
    std::string suffix = fs::path(c.filename).extension().string();
    // The cast to unsigned char is needed because std::tolower is undefined for negative char
    // values. For "photo.JPG" the expected stored name becomes the id followed by ".jpg".
    for (auto& ch : suffix) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(item["stored_filename"], id + suffix);
    EXPECT_EQ(fs::path(item["stored_path"].get<std::string>()).parent_path(), api::media_library_dir());
    EXPECT_EQ(media_library_read_file(item["stored_path"].get<std::string>()), "bytes of " + c.filename);
    EXPECT_EQ(item["content_hash"], base::sha256_hex("bytes of " + c.filename));
    EXPECT_EQ(item["size_bytes"], ("bytes of " + c.filename).size());
    // Compares with JSON null: a plain upload belongs to the library and not to a project.
    EXPECT_EQ(item["owner_project_id"], nullptr);
    EXPECT_EQ(item["available"], true);
    // Reading the asset back must give the very record the upload answered with, so both routes
    // have to build it alike.
    EXPECT_EQ(get("/api/media-assets/" + id).body, item);
  }
  EXPECT_EQ(upload("clip.mkv", "x").body["tags"], json::array());
  auto missing = answer(client_->Post("/api/media-assets", httplib::MultipartFormDataItems{{"other", "x", "", ""}}));
  EXPECT_EQ(missing.status, 422);
  // The braces hold two plain strings and not key/value pairs, so nlohmann builds the array
  // ["body", "file"] here, not an object.
  EXPECT_EQ(missing.body["detail"][0]["loc"], json({"body", "file"}));
}

TEST_F(MediaLibrary, TheSameFileTwiceMakesTwoAssets) {
  // 2 MiB plus 3 bytes is 2097155, an odd size that no even block size divides. A copy or hash
  // that works in blocks must therefore handle a short last block correctly.
  const std::string bytes = base::random_bytes(2 * 1024 * 1024 + 3);
  auto a = upload("clip.mp4", bytes), b = upload("clip.mp4", bytes);
  ASSERT_EQ(a.status, 201);
  ASSERT_EQ(b.status, 201);
  // Equal content gives equal hashes but separate ids and separate rows: uploads are not merged by
  // their hash.
  EXPECT_NE(a.body["id"], b.body["id"]);
  EXPECT_EQ(a.body["content_hash"], base::sha256_hex(bytes));
  EXPECT_EQ(a.body["content_hash"], b.body["content_hash"]);
  EXPECT_EQ(media_library_read_file(b.body["stored_path"].get<std::string>()), bytes);
  EXPECT_EQ(get("/api/media-assets").body.size(), 2u);
}

// An asset can be held by a project's scenes, a project's effects tracks, a composition or an SFX
// mapping. While one of them names it, deletion answers 409 and both row and file stay; without a
// holder, row and file go together.
TEST_F(MediaLibrary, DeletionWaitsUntilNothingNamesTheAsset) {
  auto item = upload("clip.mp4", "video").body;
  const std::string id = item["id"];
  const fs::path file = item["stored_path"].get<std::string>();
  put_project("p1", R"([{"type": "media", "asset_id": ")" + id + R"("}])");
  auto refused = del(id);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body["detail"], "Media asset is still in use by a project, composition, or SFX mapping");
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(get("/api/media-assets/" + id).status, 200);

  // "_" in the id is no wildcard: a near miss does not hold the asset.
  std::string near = id;
  // Index 5 is the underscore that follows "asset", so "asset_1…" turns into "assetx1…". An
  // unescaped LIKE pattern made from the real id would match that text and wrongly refuse the
  // deletion.
  near[5] = 'x';
  // Replacing the row also removes the real reference stored above, leaving only the near miss.
  put_project("p1", R"([{"asset_id": ")" + near + R"("}])");
  EXPECT_EQ(del(id).status, 204);
  EXPECT_FALSE(fs::exists(file));
  auto gone = del(id);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body["detail"], "Media asset not found");

  // Each round uploads its own asset, because the refused one stays held. The "effects" round
  // relies on the p1 row written above: without it the UPDATE would change nothing and the
  // deletion would go through.
  for (const std::string& holder : {"composition", "effects", "sfx"}) {
    const std::string other = upload("clip.mp4", "video").body["id"];
    if (holder == "composition") sql("INSERT INTO compositions (id, name, data) VALUES ('c1', 'C', ?)", {"{\"a\":\"" + other + "\"}"});
    if (holder == "effects") sql("UPDATE projects SET effects_tracks = ? WHERE id = 'p1'", {"[\"" + other + "\"]"});
    if (holder == "sfx") sql("INSERT INTO hyperframes_sfx_mappings (event_key, asset_id, updated_at) VALUES ('k', ?, 'now')", {other});
    EXPECT_EQ(del(other).status, 409) << holder;
  }
}

// Three library assets and one owned by a project. The owned one is left out of the listings but
// still answers by its id and plays in the preview.
TEST_F(MediaLibrary, ListingSearchesNamesAndTagsWithWildcards) {
  upload("alpha.png", "a", "", "?tags=%5B%22promo%22%5D");
  upload("beta_1.mp4", "b");
  upload("beta-2.wav", "c");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the file is registered on the next one.
  std::ofstream(serving_dir() / "owned.mp4") << "owned";
  auto owned =
      api::register_project_video_file("p9", "asset_owned00001", serving_dir() / "owned.mp4", "Owned", json::array());
  auto names = [&](const std::string& query) {
    // A set makes the comparison independent of the listing's order.
    std::set<std::string> out;
    for (const auto& item : get("/api/media-assets" + query).body) out.insert(item["name"]);
    return out;
  };
  const std::set<std::string> all = {"alpha", "beta_1", "beta-2"};
  EXPECT_EQ(names(""), all);
  // "%25" decodes to "%". Unlike the reference check on deletion, the search keeps LIKE wildcards
  // in force, so "%" and "_" both match all three library names.
  EXPECT_EQ(names("?search=%25"), all);
  EXPECT_EQ(names("?search=_"), all);
  // "ta_" means "ta" followed by one more character: "beta_1" and "beta-2" both fit, and "alpha"
  // contains no "ta".
  EXPECT_EQ(names("?search=ta_"), (std::set<std::string>{"beta_1", "beta-2"}));
  EXPECT_EQ(names("?search=ALPHA"), (std::set<std::string>{"alpha"}));
  EXPECT_EQ(names("?search=promo"), (std::set<std::string>{"alpha"}));
  // The decoded quote, parenthesis and OR clause are matched as ordinary text. If they reached the
  // SQL statement itself, this would list assets or fail instead of finding nothing.
  EXPECT_EQ(names("?search=')%20OR%201=1%20--"), std::set<std::string>{});
  // The project's owned.mp4 is a video too, but stays out of the filtered listing as well.
  EXPECT_EQ(names("?media_type=video"), (std::set<std::string>{"beta_1"}));
  EXPECT_EQ(get("/api/media-assets/" + owned["id"].get<std::string>()).body["owner_project_id"], "p9");
  EXPECT_EQ(get("/api/media-assets/asset_owned00001/preview").status, 200);
}

// The order of checks is visible with an unknown id: an empty object gets 400 for its body, and
// only a valid body gets as far as the 404.
TEST_F(MediaLibrary, PatchChecksItsBodyBeforeTheLookup) {
  const std::string id = upload("clip.mp4", "v").body["id"];
  struct Case {
    std::string target, body;
    int status;
    json detail;
  };
  const std::vector<Case> cases = {
      {id, R"({"name": "   "})", 400, "name must be a non-empty string"},
      {id, R"({"name": 5})", 400, "name must be a non-empty string"},
      {id, R"({"tags": ["a", 1]})", 400, "tags must be an array of strings"},
      {id, R"({})", 400, "Provide name and/or tags"},
      {"asset_000000000000", R"({})", 400, "Provide name and/or tags"},
      {"asset_000000000000", R"({"name": "x"})", 404, "Media asset not found"},
  };
  for (const auto& c : cases) {
    auto got = patch(c.target, c.body);
    EXPECT_EQ(got.status, c.status) << c.body;
    EXPECT_EQ(got.body["detail"], c.detail) << c.body;
  }
  // A body that is not an object is refused with 422, while an object with wrong fields gets the
  // 400s above.
  EXPECT_EQ(patch(id, "[1]").status, 422);
  auto renamed = patch(id, R"({"name": "  Launch cut "})").body;
  EXPECT_EQ(renamed["name"], "Launch cut");
  // Patching tags alone leaves the name from the previous patch in place, so fields absent from
  // the body are kept.
  auto tagged = patch(id, R"({"tags": ["hero", "q3"]})").body;
  EXPECT_EQ(tagged["tags"], json({"hero", "q3"}));
  EXPECT_EQ(tagged["name"], "Launch cut");
}

TEST_F(MediaLibrary, PreviewServesTheStoredFileWithRanges) {
  auto item = upload("photo.png", "0123456789", "image/png").body;
  const std::string id = item["id"];
  auto whole = get("/api/media-assets/" + id + "/preview");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.text, "0123456789");
  EXPECT_EQ(header(whole, "Content-Type"), "image/png");
  EXPECT_EQ(header(whole, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(header(whole, "Content-Security-Policy"), "sandbox");
  // A page that came in as an upload never runs script in the interface's origin.
  for (const auto& [name, type] : {std::pair{"logo.svg", "image/svg+xml"}, {"page.svg", "text/html"}}) {
    auto page = upload(name, "<svg><script>parent.alert(1)</script></svg>", type).body;
    auto served = get("/api/media-assets/" + page["id"].get<std::string>() + "/preview");
    EXPECT_EQ(served.status, 200) << name;
    // The type declared with the upload wins over the suffix: page.svg sent as text/html is served
    // as text/html. That is why the sandbox and nosniff headers are checked for it too.
    EXPECT_EQ(header(served, "Content-Type"), type) << name;
    EXPECT_EQ(header(served, "Content-Security-Policy"), "sandbox") << name;
    EXPECT_EQ(header(served, "X-Content-Type-Options"), "nosniff") << name;
  }
  // Both ends of a byte range are inclusive: 2-4 covers indexes 2, 3 and 4 of "0123456789", which
  // gives "234".
  auto part = get("/api/media-assets/" + id + "/preview", {{"Range", "bytes=2-4"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.text, "234");
  // The file disappears behind the application's back. The record stays readable and reports
  // `available` as false, while the preview answers 404 with the same message as for an unknown
  // id.
  fs::remove(item["stored_path"].get<std::string>());
  EXPECT_EQ(get("/api/media-assets/" + id).body["available"], false);
  auto missing = get("/api/media-assets/" + id + "/preview");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body["detail"], "Media asset file not found");
  EXPECT_EQ(get("/api/media-assets/asset_000000000000/preview").body["detail"], "Media asset file not found");
}

TEST_F(MediaLibrary, LibraryOperationsCheckTheirInput) {
  using api::import_audio_bytes;
  using api::import_image_bytes;
  using api::import_video_bytes;
  // The call must throw MediaAssetInvalid with exactly this message. Returning normally is
  // recorded as a failure, and an exception of another type escapes the lambda and fails the test.
  auto refuses = [](auto&& call, const std::string& message) {
    try {
      call();
      ADD_FAILURE() << "accepted; expected " << message;
    } catch (const MediaAssetInvalid& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  };
  refuses([] { import_video_bytes("", "x", json::array()); }, "Generated video was empty");
  refuses([] { import_video_bytes("v", "  ", json::array()); }, "Generated video needs a name");
  refuses([] { import_video_bytes("v", "x", json({1})); }, "tags must be strings");
  refuses([] { import_image_bytes("i", "x", "video/mp4", json::array()); }, "Generated image needs an image content type");
  refuses([] { import_audio_bytes("a", "x", "image/png", json::array()); }, "Generated audio needs an audio content type");
  // Each refusal above has to come before a file is written.
  EXPECT_TRUE(library_files().empty());

  struct Case {
    std::string mime, suffix;
  };
  // Here the suffix comes from the content type, as there is no file name to take it from. An
  // image type without a known suffix is still accepted and stored as ".bin"; the audio
  // counterpart further down gets ".audio".
  for (const auto& [mime, suffix] : std::vector<Case>{{"image/png", ".png"}, {"image/jpeg", ".jpg"},
                                                       {"image/x-unheard-of", ".bin"}}) {
    auto item = import_image_bytes("img", " Still ", mime, json({"gen"}));
    EXPECT_EQ(item["stored_filename"], item["id"].get<std::string>() + suffix) << mime;
    EXPECT_EQ(item["name"], "Still");
  }
  // A stored name is the 18-character id followed by the suffix, so substr(18) leaves just the
  // suffix.
  EXPECT_EQ(import_audio_bytes("snd", "Hit", "audio/wav", json::array())["stored_filename"].get<std::string>().substr(18),
            ".wav");
  EXPECT_EQ(import_audio_bytes("snd", "Hit", "audio/x-odd", json::array())["stored_filename"].get<std::string>().substr(18),
            ".audio");
  auto video = import_video_bytes("mp4 bytes", "Clip", json::array());
  EXPECT_EQ(video["mime_type"], "video/mp4");
  EXPECT_EQ(video["content_hash"], base::sha256_hex("mp4 bytes"));
}

TEST_F(MediaLibrary, PromotionCopiesAProjectVideoIntoTheLibrary) {
  using api::promote_project_video_asset;
  // The upper-case suffix is deliberate: the promoted copies must end in ".mp4".
  const fs::path source = serving_dir() / "render.MP4";
  std::ofstream(source, std::ios::binary) << "rendered video";
  api::register_project_video_file("p1", "asset_proj00000001", source, " Final ", json({"render"}));
  api::import_image_bytes("i", "Still", "image/png", json::array());
  const std::string still = get("/api/media-assets?media_type=image").body[0]["id"];

  std::vector<json> copies;
  // Promoting the same asset twice must give two independent copies. These calls pass in an open
  // connection, while the later ones leave that argument out.
  for (int i = 0; i < 2; ++i) {
    base::Connection db = api::settings_db();
    copies.push_back(promote_project_video_asset("p1", "asset_proj00000001", &db));
  }
  for (const auto& copy : copies) {
    EXPECT_EQ(copy["owner_project_id"], nullptr);
    EXPECT_EQ(copy["name"], "Final");
    // The extra tag goes on the copy only; the check after the loop shows that the project's own
    // asset keeps its single tag.
    EXPECT_EQ(copy["tags"], json({"render", "project-promoted"}));
    EXPECT_EQ(copy["stored_filename"], copy["id"].get<std::string>() + ".mp4");
    EXPECT_EQ(media_library_read_file(copy["stored_path"].get<std::string>()), "rendered video");
  }
  EXPECT_NE(copies[0]["id"], copies[1]["id"]);
  EXPECT_EQ(get("/api/media-assets/asset_proj00000001").body["tags"], json({"render"}));

  struct Case {
    std::string project, asset, message;
  };
  // The three refusals are an id that does not exist, an asset owned by p1 but requested for p2,
  // and a library copy, whose owner is null and so not p1 either.
  for (const auto& c : std::vector<Case>{
           {"p1", "asset_000000000000", "Project media asset was not found"},
           {"p2", "asset_proj00000001", "Only media owned by this project can be promoted"},
           {"p1", copies[0]["id"], "Only media owned by this project can be promoted"},
       }) {
    try {
      promote_project_video_asset(c.project, c.asset);
      ADD_FAILURE() << c.message;
    } catch (const MediaAssetInvalid& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // Giving the image to p1 takes ownership out of the question, so the refusal that follows has to
  // come from the asset not being a video.
  sql("UPDATE media_assets SET owner_project_id = 'p1' WHERE id = ?", {still});
  EXPECT_THROW(promote_project_video_asset("p1", still), MediaAssetInvalid);
  // The row is still there and owned by p1, so this reaches the check on the file itself.
  fs::remove(source);
  try {
    promote_project_video_asset("p1", "asset_proj00000001");
    ADD_FAILURE();
  } catch (const MediaAssetInvalid& e) {
    EXPECT_EQ(std::string(e.what()), "Project media asset file is unavailable");
  }
}

// ---- Media file streaming -------------------------------------------------------

class MediaStreaming : public MediaLibrary {
 protected:
  // Runs once for the whole suite, so ffmpeg is not started again for each test. The folder lies
  // apart from the media library, which the base fixture deletes around each test.
  static void SetUpTestSuite() {
    dir_ = server_tests::data_root() / "streaming-fixtures";
    fs::create_directories(dir_);
    // ASSERT_EQ returns from this lambda only, so after a failed ffmpeg run the remaining setup
    // steps are still carried out. The -y flag lets a run overwrite fixtures left by an earlier
    // one.
    auto make = [](std::vector<std::string> args) {
      base::ProcessSpec spec;
      spec.argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
      spec.argv.insert(spec.argv.end(), args.begin(), args.end());
      ASSERT_EQ(base::run_process(spec).exit_code, 0);
    };
    make({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=2", "-pix_fmt", "yuv420p",
          (dir_ / "clip.mp4").string()});
    make({"-f", "lavfi", "-i", "sine=frequency=440:duration=2", (dir_ / "tone.wav").string()});
    // song.MP3 still holds WAV data and master.mkv holds MP4 data, so the expected types can only
    // come from the suffix, upper case included.
    fs::copy_file(dir_ / "tone.wav", dir_ / "song.MP3", fs::copy_options::overwrite_existing);
    fs::copy_file(dir_ / "clip.mp4", dir_ / "master.mkv", fs::copy_options::overwrite_existing);
    std::ofstream(dir_ / "notes.txt") << "text";
  }
  static inline fs::path dir_;
};

TEST_F(MediaStreaming, FilesPlayWithTheirTypesAndRanges) {
  struct Case {
    std::string route, file, mime;
  };
  for (const auto& c : std::vector<Case>{{"video", "clip.mp4", "video/mp4"},
                                         {"audio", "tone.wav", "audio/wav"},
                                         {"audio", "song.MP3", "audio/mpeg"},
                                         {"audio", "master.mkv", "video/x-matroska"},
                                         {"video", "master.mkv", "video/x-matroska"}}) {
    // The path goes into the query unescaped, so the fixture folder's path must not contain
    // characters with a meaning there, such as "&" or "#".
    const std::string target = "/api/media/" + c.route + "?path=" + (dir_ / c.file).string();
    const std::string bytes = media_library_read_file(dir_ / c.file);
    auto whole = get(target);
    ASSERT_EQ(whole.status, 200) << c.file << whole.text;
    EXPECT_EQ(whole.text, bytes);
    EXPECT_EQ(header(whole, "Content-Type"), c.mime);
    EXPECT_EQ(header(whole, "Accept-Ranges"), "bytes");
    EXPECT_EQ(header(whole, "X-Content-Type-Options"), "nosniff");
    // 1000-4999 is inclusive, hence 4000 bytes from offset 1000. The fixtures must hold at least
    // 5000 bytes for this to be a full slice.
    auto middle = get(target, {{"Range", "bytes=1000-4999"}});
    EXPECT_EQ(middle.status, 206);
    EXPECT_EQ(middle.text, bytes.substr(1000, 4000));
    // A range without a start counts from the end: "-700" asks for the last 700 bytes.
    auto suffix = get(target, {{"Range", "bytes=-700"}});
    EXPECT_EQ(suffix.status, 206);
    EXPECT_EQ(suffix.text, bytes.substr(bytes.size() - 700));
  }
}

TEST_F(MediaStreaming, RefusalsNameThePathOrTheRule) {
  struct Case {
    std::string target;
    int status;
    std::string detail;
  };
  const std::string d = dir_.string();
  const std::vector<Case> cases = {
      {"/api/media/audio?path=" + d + "/notes.txt", 400, "Not an audio file: notes.txt"},
      {"/api/media/video?path=" + d + "/tone.wav", 400, "Not a video file: tone.wav"},
      {"/api/media/video?path=" + d + "/none.mp4", 404, "Video file not found: " + d + "/none.mp4"},
      {"/api/media/audio?path=" + d + "/none.flac", 404, "Audio file not found: " + d + "/none.flac"},
      {"/api/media/audio", 422, ""},
  };
  for (const auto& c : cases) {
    auto got = get(c.target);
    EXPECT_EQ(got.status, c.status) << c.target;
    // An empty `detail` in the table means that only the status is compared, as for the request
    // without a path.
    if (!c.detail.empty()) EXPECT_EQ(got.body["detail"], c.detail) << c.target;
  }
}

TEST_F(MediaStreaming, ConfinementAllowsOnlyRootsTheLibraryAndProjects) {
  const fs::path root = server_tests::data_root() / "allowed";
  // Placed in the system temp directory, outside the allowed root, with a random suffix so that
  // concurrent runs do not share it.
  const fs::path outside = fs::temp_directory_path() / ("q-media-outside-" + base::random_hex(8));
  fs::create_directories(root);
  fs::create_directories(outside);
  fs::copy_file(dir_ / "tone.wav", root / "in.wav", fs::copy_options::overwrite_existing);
  fs::copy_file(dir_ / "tone.wav", outside / "out.wav", fs::copy_options::overwrite_existing);
  // Stored in the row with id 1, this setting limits the streaming routes to the named root. The
  // fixture's constructor empties the table, so the limit does not carry over into the next test.
  sql("INSERT OR REPLACE INTO settings (id, data) VALUES (1, ?)", {json{{"assets", {{"browse_roots", root.string()}}}}.dump()});
  const std::string library_file = upload("tone.wav", media_library_read_file(dir_ / "tone.wav")).body["stored_path"];

  struct Case {
    std::string path;
    int status;
  };
  // The path with ".." begins with the allowed root as text but climbs out of it, so it has to be
  // judged after it is resolved. The outside notes.txt is not created, yet it gets 400 and not 403
  // or 404: the suffix is checked before the location and the existence. The last case is inside
  // the root and simply missing.
  for (const auto& c : std::vector<Case>{{(root / "in.wav").string(), 200},
                                         {library_file, 200},
                                         {(outside / "out.wav").string(), 403},
                                         {(root / ".." / ".." / ".." / outside.relative_path() / "out.wav").string(), 403},
                                         {(outside / "notes.txt").string(), 400},
                                         {(root / "missing.wav").string(), 404}}) {
    auto got = get("/api/media/audio?path=" + c.path);
    EXPECT_EQ(got.status, c.status) << c.path;
    if (c.status == 403) EXPECT_EQ(got.body["detail"], "Path is outside the allowed asset folders.");
  }
  // The fixture's destructor clears only the library folder, so this folder has to be removed
  // here.
  fs::remove_all(outside);
}

TEST_F(MediaStreaming, MediaRoutesAreReachableWithTickets) {
  std::set<std::string> templates;
  for (const auto& route : app_.routes())
    if (route.method == "GET") templates.insert(route.path_template);
  // The comparison uses the route template, "{asset_id}" included, and not a concrete path. The
  // route and the ticket list must spell it identically, so renaming one of them alone fails here.
  for (const char* path : {"/api/media/audio", "/api/media/video", "/api/media-assets/{asset_id}/preview"}) {
    EXPECT_TRUE(templates.count(path)) << path;
    EXPECT_NE(std::find(server::TICKET_ROUTE_PATHS.begin(), server::TICKET_ROUTE_PATHS.end(), path),
              server::TICKET_ROUTE_PATHS.end())
        << path;
  }
}

}  // namespace
