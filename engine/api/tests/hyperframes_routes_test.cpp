// The HyperFrames catalogue, sound-effect, brand and composition routes and
// the renderer fonts, served over the test store.
#include <gmock/gmock.h>

#include <fstream>
#include <regex>

#include "base/env_testing.h"
#include "base/files.h"
#include "base/process.h"
#include "marketing/hyperframes/render_folders.h"
#include "server/hyperframes_fonts.h"
#include "server/hyperframes_fonts_testing.h"
#include "server/hyperframes_render_store.h"
#include "server/hyperframes_store.h"
#include "hyperframes_routes_support.h"
#include "support/build_paths.h"

namespace hyperframes_test {
namespace {

namespace fs = std::filesystem;
namespace hf = marketing::hyperframes;
namespace fonts = server::hyperframes_fonts;
using nlohmann::json;

// The page a catalogue entry is read from. Of its two variables, "title" has no options and "tone"
// has neither label nor default, so the listing has gaps to fill. The attribute is in single
// quotes so that the JSON's double quotes need no escaping.
const char* const kSchemaPage =
    R"(<html data-composition-variables='[{"id": "title", "type": "string", "label": "Title", "default": "Hi"},)"
    R"( {"id": "tone", "type": "select", "options": ["a", "b"]}]'><body></body></html>)";

// The folder must exist before the call, since an ofstream creates no directories and a failed
// open stays silent here. The temporary stream is closed at the end of the statement, so the page
// is complete on disk before the next request.
void write_block(const std::string& name, const std::string& page) {
  std::ofstream(hf::BLOCKS_DIR() / "compositions" / name) << page;
}

// A fc-list that answers `format_output` to the list of files and
// `families_output` to ": family".
fonts::FcListRunner fake_fc_list(std::string format_output, std::string families_output = "") {
  // Both strings are captured by value, because the runner is kept and called after this function
  // has returned.
  return [=](const std::vector<std::string>& argv, std::chrono::milliseconds) {
    base::ProcessResult r;
    r.exit_code = 0;
    // The second argument tells the two queries apart: "--format" asks for the files, while
    // {"fc-list", ":", "family"} gets the families. A command line of fewer than two words throws
    // from at().
    r.output = argv.at(1) == "--format" ? format_output : families_output;
    return r;
  };
}

// Puts a fake fc-list behind the font routes, which take no runner of their own, for as long as
// the object lives. The destructor sets an empty runner and does not bring back an earlier one, so
// two of these must not overlap: the first to end would clear the other.
class FontRunner {
 public:
  explicit FontRunner(fonts::FcListRunner runner) { fonts::testing::set_default_runner(std::move(runner)); }
  ~FontRunner() { fonts::testing::set_default_runner({}); }
};

// ---- Catalogue and checks -------------------------------------------------------

TEST_F(HyperframesRoutes, CatalogueListsPagesByNameAndGuardsNames) {
  // The folder itself goes, not just its pages, so that the first request meets a missing
  // directory. It has to be made again before write_block can store anything.
  fs::remove_all(hf::BLOCKS_DIR() / "compositions");
  EXPECT_EQ(get("/api/hyperframes/blocks").body, json::array());  // no folder: an empty catalogue
  fs::create_directories(hf::BLOCKS_DIR() / "compositions");
  write_block("b-title.html", kSchemaPage);
  // A variables attribute that is no JSON must not drop the page or fail the listing; the page is
  // expected below with an empty variables array.
  write_block("a-broken.html", "<html data-composition-variables='[not json]'></html>");
  write_block("notes.txt", "not a page");
  // A directory whose name ends in .html: the suffix alone must not make it a page. With notes.txt
  // also left out, two entries remain.
  fs::create_directories(hf::BLOCKS_DIR() / "compositions" / "dir.html");

  auto list = get("/api/hyperframes/blocks");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.body.size(), 2u) << list.body;
  // Written second but listed first, so the order comes from the name and not from creation.
  EXPECT_EQ(list.body[0], json({{"name", "a-broken.html"}, {"variables", json::array()}}));
  EXPECT_EQ(list.body[1]["name"], "b-title.html");
  // Absent fields are filled in: "title" gets null options, "tone" gets a null default and its id
  // as the label.
  EXPECT_EQ(list.body[1]["variables"],
            json::parse(R"([{"id": "title", "type": "string", "label": "Title", "default": "Hi", "options": null},
                            {"id": "tone", "type": "select", "label": "tone", "default": null, "options": ["a", "b"]}])"));

  auto one = get("/api/hyperframes/blocks/b-title.html");
  EXPECT_EQ(one.body, list.body[1]);
  auto source = get("/api/hyperframes/blocks/b-title.html/source");
  EXPECT_EQ(source.status, 200);
  EXPECT_EQ(source.text, kSchemaPage);
  // rfind with position 0 can match only at the start, so this is a prefix test and leaves room
  // for a charset after the type.
  EXPECT_EQ(source.header("Content-Type").rfind("text/html", 0), 0u);

  // Four names by three tails make twelve requests with one and the same refusal: a name without
  // its suffix, an existing file of another type, a page that does not exist, and a directory.
  for (const std::string name : {"b-title", "notes.txt", "missing.html", "dir.html"}) {
    for (const std::string tail : {"", "/source", "/poster"}) {
      auto refused = get("/api/hyperframes/blocks/" + name + tail);
      EXPECT_EQ(refused.status, 404) << name << tail;
      EXPECT_EQ(refused.body["detail"], "Block '" + name + "' not found") << name << tail;
    }
  }
  // The encoded slash keeps the name in one segment of the request path; decoded, it would lead
  // out of the compositions folder.
  for (const std::string tail : {"/source", "/poster"})
    EXPECT_EQ(get("/api/hyperframes/blocks/..%2Fb-title.html" + tail).status, 404) << tail;
}

TEST_F(HyperframesRoutes, ChecksOfAPageAnswerTheirProblems) {
  // Both routes treat a missing html and a blank one as nothing to check, with no problems to
  // report. A body that is an array and not an object is refused instead.
  for (const std::string path : {"/api/hyperframes/qa", "/api/hyperframes/check"}) {
    EXPECT_EQ(post(path, json::object()).body, json({{"problems", json::array()}})) << path;
    EXPECT_EQ(post(path, {{"html", "  \n "}}).body, json({{"problems", json::array()}})) << path;
    EXPECT_EQ(post(path, json::array()).status, 422) << path;
  }
  // A duration that is no number fails the browser check before any browser
  // starts: the route still answers 200, with the outage as a problem and
  // one engine error naming its kind.
  const std::string page =
      R"(<html><body><div data-composition-id="c" data-start="0" data-duration="1.2.3"></div></body></html>)";
  auto qa = post("/api/hyperframes/qa", {{"html", page}});
  ASSERT_EQ(qa.status, 200) << qa.body;
  EXPECT_EQ(qa.body["problems"],
            json::array({"Visual QA unavailable: HyperFrames timeline/browser check failed (unknown failure)"}));
  // The count is asserted first because the next line indexes into the array.
  ASSERT_EQ(qa.body["engine_errors"].size(), 1u);
  EXPECT_EQ(qa.body["engine_errors"][0]["kind"], "WorkerError");
  auto check = post("/api/hyperframes/check", {{"html", page}});
  ASSERT_EQ(check.status, 200) << check.body;
  // Unlike the qa answer, whose text is compared exactly, this one needs only to report some
  // problem for the same page.
  EXPECT_FALSE(check.body["problems"].empty());
}

// ---- Sound effects -----------------------------------------------------------------

TEST_F(HyperframesRoutes, SoundEffectMappingsTakeTheKeyFromThePath) {
  EXPECT_EQ(get("/api/hyperframes/sfx").body, json::array());
  // One asset of the right kind and one of the wrong kind, so that "picture" fails for its kind
  // and "nope" for not existing.
  add_asset("whoosh", "audio");
  add_asset("picture", "image");
  struct Case {
    json body;
    std::string detail;
  };
  // Each body breaks one rule. The last pairs a start of 2 with an end of 1: each value is fine
  // alone, and only their order is refused.
  const Case refused[] = {
      {{{"asset_id", "nope"}}, "asset_id does not reference a media asset"},
      {{{"asset_id", "picture"}}, "SFX mappings require an audio media asset"},
      {{{"asset_id", "whoosh"}, {"gain_db", "loud"}}, "gain_db must be a number or null"},
      {{{"asset_id", "whoosh"}, {"fade_in_sec", -1}}, "fade_in_sec cannot be negative"},
      {{{"asset_id", "whoosh"}, {"trim_start_sec", 2}, {"trim_end_sec", 1}}, "trim_end_sec must be greater than trim_start_sec"},
  };
  // The refusals share one key, so a mapping stored by any of them would show up in the listing
  // after the loop.
  for (const auto& c : refused) {
    auto a = put("/api/hyperframes/sfx/swoosh", c.body);
    EXPECT_EQ(a.status, 422) << c.body;
    EXPECT_EQ(a.body["detail"], c.detail) << c.body;
  }
  EXPECT_EQ(get("/api/hyperframes/sfx").body, json::array());  // nothing stored by a refusal

  // The body's own event_key "other" loses to "swoosh" from the path. "enabled" is not sent and
  // comes back true.
  auto stored = put("/api/hyperframes/sfx/swoosh", {{"event_key", "other"}, {"asset_id", "whoosh"}, {"gain_db", -3}});
  ASSERT_EQ(stored.status, 200) << stored.body;
  EXPECT_EQ(stored.body["event_key"], "swoosh");
  // nlohmann compares numbers by value, so the integer -3 that was sent and a stored -3.0 both
  // satisfy this.
  EXPECT_EQ(stored.body["gain_db"], -3.0);
  EXPECT_EQ(stored.body["enabled"], true);
  // The answer also carries the name of the asset, which the request gave only by id.
  EXPECT_EQ(stored.body["asset_name"], "whoosh name");
  EXPECT_EQ(get("/api/hyperframes/sfx").body.size(), 1u);
  EXPECT_EQ(del("/api/hyperframes/sfx/swoosh").status, 204);
  // Deleting a mapping that is already gone answers 204 again, so a client can repeat the call
  // without harm.
  EXPECT_EQ(del("/api/hyperframes/sfx/swoosh").status, 204);
  EXPECT_EQ(get("/api/hyperframes/sfx").body, json::array());
}

// ---- Brands ------------------------------------------------------------------------

TEST_F(HyperframesRoutes, BrandTreeCreationAndDeletion) {
  // A fresh store already holds the root brand, which is why the counts further down are one
  // higher than the brands created here.
  auto tree = get("/api/hyperframes/brands/tree");
  ASSERT_EQ(tree.body.size(), 1u);
  EXPECT_EQ(tree.body[0]["id"], "tessarine");
  EXPECT_EQ(tree.body[0]["children"], json::array());

  // A name of spaces counts as empty, because names are trimmed before they are judged; " Acme "
  // below is stored as "Acme".
  EXPECT_EQ(post("/api/hyperframes/brands", {{"name", "  "}}).body["detail"], "name must be a non-empty string");
  EXPECT_EQ(post("/api/hyperframes/brands", {{"name", "A"}, {"parent_id", 3}}).body["detail"],
            "parent_id must be a string or null");
  // A parent that does not exist is a fault of the body, hence 422; the same unknown id in the
  // path gives 404 further down.
  auto unknown_parent = post("/api/hyperframes/brands", {{"name", "A"}, {"parent_id", "ghost"}});
  EXPECT_EQ(unknown_parent.status, 422);
  EXPECT_EQ(unknown_parent.body["detail"], "Unknown parent brand 'ghost'");

  auto acme = post("/api/hyperframes/brands", {{"name", " Acme "}, {"parent_id", "tessarine"}});
  ASSERT_EQ(acme.status, 201) << acme.body;
  EXPECT_EQ(acme.body["name"], "Acme");
  const std::string acme_id = acme.body["id"];
  EXPECT_EQ(acme_id.rfind("brand_", 0), 0u);
  tree = get("/api/hyperframes/brands/tree");
  ASSERT_EQ(tree.body[0]["children"].size(), 1u);
  EXPECT_EQ(tree.body[0]["children"][0]["id"], acme_id);
  EXPECT_EQ(tree.body[0]["children"][0]["children"], json::array());

  EXPECT_EQ(get("/api/hyperframes/brands/" + acme_id).body["name"], "Acme");
  EXPECT_EQ(get("/api/hyperframes/brands/ghost").body["detail"], "Unknown brand 'ghost'");
  EXPECT_EQ(get("/api/hyperframes/brands/ghost/resolved").status, 404);
  // The chain runs from the root down to the brand asked for. Two plain strings in braces make a
  // JSON array here, since nlohmann builds an object only when each element is itself a pair.
  EXPECT_EQ(get("/api/hyperframes/brands/" + acme_id + "/resolved").body["chain"], json({"tessarine", acme_id}));
  EXPECT_EQ(get("/api/hyperframes/brands").body.size(), 2u);

  struct Case {
    std::string id;
    int status;
    std::string detail;
  };
  // The root exists but may not go, so it answers 422; an unknown id answers 404.
  const Case deletions[] = {
      {"tessarine", 422, "Cannot delete the tessarine root brand"},
      {"ghost", 404, "Unknown brand 'ghost'"},
  };
  for (const auto& c : deletions) {
    auto a = del("/api/hyperframes/brands/" + c.id);
    EXPECT_EQ(a.status, c.status) << c.id;
    EXPECT_EQ(a.body["detail"], c.detail) << c.id;
  }
  std::string sub_id;
  {
    base::env::testing::ScopedClock later([] { return 4102444800.0; });  // not the millisecond of acme
    sub_id = post("/api/hyperframes/brands", {{"name", "Sub"}, {"parent_id", acme_id}}).body["id"];
  }
  // Acme now has Sub below it and is refused, and the tree still shows both. Deleting has to go
  // from the leaf upwards: Sub first, then Acme, which leaves the root alone.
  auto with_children = del("/api/hyperframes/brands/" + acme_id);
  EXPECT_EQ(with_children.status, 422);
  EXPECT_EQ(with_children.body["detail"], "Cannot delete a brand that still has child brands");
  EXPECT_EQ(get("/api/hyperframes/brands/tree").body[0]["children"][0]["children"][0]["id"], sub_id);
  EXPECT_EQ(del("/api/hyperframes/brands/" + sub_id).status, 204);
  EXPECT_EQ(del("/api/hyperframes/brands/" + acme_id).status, 204);
  EXPECT_EQ(get("/api/hyperframes/brands").body.size(), 1u);
}

TEST_F(HyperframesRoutes, BrandUpdatesRefuseBadBodiesAndChangeNothing) {
  // Fixes the installed families to Inter, so the typography update at the end does not depend on
  // the fonts of the machine.
  FontRunner fc(fake_fc_list("", "Inter\n"));
  const std::string parent = post("/api/hyperframes/brands", {{"name", "Parent"}}).body["id"];
  base::env::testing::ScopedClock later([] { return 4102444800.0; });  // a later millisecond
  const std::string child =
      post("/api/hyperframes/brands", {{"name", "Child"}, {"parent_id", parent}}).body["id"];
  // Taken before the table runs and compared once after it, so a partial write by any of the
  // refused bodies would show.
  const json before = get("/api/hyperframes/brands/" + parent).body;

  struct Case {
    json body;
    std::string detail;
  };
  // The unknown typography fields are named in alphabetical order, and the known title_font is not
  // among them. The two cycle cases put the parent below its own child and below itself. The last
  // case has a valid name beside a bad parent_id, so storing the name before checking the parent
  // would change the brand.
  const Case cases[] = {
      {{{"name", " "}}, "name must be a non-empty string"},
      {{{"name", 5}}, "name must be a non-empty string"},
      {{{"parent_id", 5}}, "parent_id must be a string or null"},
      {{{"typography", "Sora"}}, "typography must be an object"},
      {{{"typography", {{"weight", "700"}, {"title_font", "Sora"}, {"alpha", 1}}}}, "Unknown typography fields: alpha, weight"},
      {{{"typography", {{"title_font", "  "}}}}, "Typography values must be non-empty strings or null"},
      {{{"typography", {{"body_font", 3}}}}, "Typography values must be non-empty strings or null"},
      {{{"asset_rules", json::array()}}, "asset_rules must be an object"},
      {{{"asset_rules", {{" ", "asset_1"}}}}, "Asset rule keys must be non-empty strings"},
      {{{"asset_rules", {{"logo", ""}}}}, "Asset rule values must be non-empty strings or null"},
      {{{"parent_id", child}}, "Cannot assign a brand as its own descendant's child (cycle)"},
      {{{"parent_id", parent}}, "Cannot assign a brand as its own descendant's child (cycle)"},
      {{{"name", "New"}, {"parent_id", "ghost"}}, "Unknown parent brand 'ghost'"},
  };
  for (const auto& c : cases) {
    auto a = put("/api/hyperframes/brands/" + parent, c.body);
    EXPECT_EQ(a.status, 422) << c.body;
    EXPECT_EQ(a.body["detail"], c.detail) << c.body;
  }
  EXPECT_EQ(get("/api/hyperframes/brands/" + parent).body, before);
  EXPECT_EQ(put("/api/hyperframes/brands/ghost", {{"name", "x"}}).body["detail"], "Unknown brand 'ghost'");

  // Names, font values, rule keys and rule values are trimmed. An explicit null parent_id detaches
  // the child, and a rule set to null is left out of the stored rules, so "gone" does not appear.
  auto updated = put("/api/hyperframes/brands/" + child,
                     {{"name", " Kid "},
                      {"parent_id", nullptr},
                      {"typography", {{"body_font", " Inter "}}},
                      {"asset_rules", {{" logo ", " asset_1 "}, {"gone", nullptr}}}});
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(updated.body["name"], "Kid");
  EXPECT_EQ(updated.body["parent_id"], nullptr);
  EXPECT_EQ(updated.body["body_font"], "Inter");
  EXPECT_EQ(updated.body["asset_rules"], json({{"logo", "asset_1"}}));
  // The key itself is absent when there is nothing to warn about; it is not an empty list.
  EXPECT_FALSE(updated.body.contains("font_warnings"));  // Inter is installed
}

TEST_F(HyperframesRoutes, FontWarningsAfterATypographyUpdate) {
  const std::string missing =
      "'Orbitron' is not installed in the render environment -- add its font file to "
      "/usr/local/share/fonts/quorvane, then restart the engine. Renders will silently fall back to a generic "
      "typeface until then.";
  {
    // One line of output can carry several names of a family, separated by commas.
    FontRunner fc(fake_fc_list("", "Inter,Inter Display\n"));
    // The first spelling of a family names it: the request's order counts.
    auto a = put_raw("/api/hyperframes/brands/tessarine",
                     R"({"typography": {"title_font": " Orbitron ", "display_font": "orbitron", "body_font": "inter"}})",
                     "application/json");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body["title_font"], "Orbitron");
    EXPECT_EQ(a.body["font_warnings"], json({missing}));
    // An update without typography checks nothing.
    EXPECT_FALSE(put("/api/hyperframes/brands/tessarine", {{"name", "Root"}}).body.contains("font_warnings"));
  }
  {
    // Stands for an fc-list that cannot be started. The update must still succeed, with one
    // general warning in place of a warning for each family.
    FontRunner fc([](const std::vector<std::string>&, std::chrono::milliseconds) -> base::ProcessResult {
      throw base::ProcessError("fc-list: not found");
    });
    auto a = put("/api/hyperframes/brands/tessarine", {{"typography", {{"mono_font", "Fira Code"}}}});
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body["mono_font"], "Fira Code");  // kept all the same
    // The text is nested: the ProcessError message sits after "fc-list unavailable: ", and the
    // route wraps the whole in its own sentence.
    EXPECT_EQ(a.body["font_warnings"],
              json({"Font availability could not be verified: fc-list unavailable: fc-list: not found. Install "
                    "fontconfig or verify fonts before rendering."}));
  }
}

TEST_F(HyperframesRoutes, DesignAndFrameImports) {
  const std::string base_url = "/api/hyperframes/brands/tessarine";
  // A text body is taken as it is, while a JSON body is unwrapped from its "content" field.
  EXPECT_EQ(put_raw(base_url + "/design", "# Colours\nteal", "text/markdown").body["design_content"], "# Colours\nteal");
  // The charset parameter must not keep the type from being recognised as JSON; otherwise the
  // whole object would be stored as the text.
  EXPECT_EQ(put_raw(base_url + "/frame", R"({"content": "slow pans"})", "application/json; charset=utf-8")
                .body["frame_content"],
            "slow pans");
  // An empty JSON body counts as one without content, and so gets a different message from the
  // cut-off JSON in the table below.
  EXPECT_EQ(put_raw(base_url + "/frame", "", "application/json").body["detail"], "content must be a string");
  struct Case {
    std::string body, type, detail;
  };
  // In the last case the byte e9 opens a three-byte UTF-8 sequence that nothing follows, so the
  // body is no valid UTF-8.
  const Case refused[] = {
      {R"({"content": 5})", "application/json", "content must be a string"},
      {R"(["x"])", "application/json", "content must be a string"},
      {R"({"content": )", "application/json", "The body must be valid JSON"},
      {"caf\xe9", "text/plain", "The body must be UTF-8 text"},
  };
  for (const auto& c : refused) {
    auto a = put_raw(base_url + "/design", c.body, c.type);
    EXPECT_EQ(a.status, 422) << c.body;
    EXPECT_EQ(a.body["detail"], c.detail) << c.body;
  }
  // The first import is still there: neither the frame imports nor the refused design bodies
  // touched it.
  EXPECT_EQ(get(base_url).body["design_content"], "# Colours\nteal");
  EXPECT_EQ(put_raw("/api/hyperframes/brands/ghost/design", "x", "text/plain").body["detail"], "Unknown brand 'ghost'");
}

// ---- Compositions ------------------------------------------------------------------

TEST_F(HyperframesRoutes, CompositionBodiesAndTheirRefusals) {
  struct Case {
    json body;
    int status;
    std::string detail;
  };
  // Faults in locking a draft answer 400, the other refusals 422. In the third case the number 1
  // counts as allowing an invalid draft, so the complaint is about the empty selected_draft_id. In
  // "tab\there" the escape is a real tab followed by "here", and the message repeats it unchanged.
  const Case refused[] = {
      {{{"name", "x"}, {"selected_draft_id", "d1"}}, 400, "selected_draft_id requires allow_invalid_draft"},
      {{{"name", "x"}, {"allow_invalid_draft", true}, {"selected_draft_id", "d1"}}, 400,
       "selected_draft_id does not belong to this composition"},
      {{{"name", "x"}, {"allow_invalid_draft", 1}, {"selected_draft_id", ""}}, 400,
       "Locking an invalid draft requires selected_draft_id"},
      {{{"name", "x"}, {"draft_block_html", "<html></html>"}}, 422,
       "Draft failed the HyperFrames preflight check: "},
      {{{"id", "a/b"}, {"name", "x"}}, 422, "Composition id is not a usable file name: 'a/b'"},
      {{{"id", "tab\there"}, {"name", "x"}}, 422, "Composition id is not a usable file name: 'tab\there'"},
      {{{"name", nullptr}}, 422, "name must not be null"},
  };
  for (const auto& c : refused) {
    auto a = post("/api/hyperframes/compositions", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    // A failed preflight names its problems after the fixed opening.
    EXPECT_EQ(a.body["detail"].get<std::string>().substr(0, c.detail.size()), c.detail) << c.body;
  }
  // A body that is no object is refused too, and after all the refusals the list is still empty.
  EXPECT_EQ(post("/api/hyperframes/compositions", json::array()).status, 422);
  EXPECT_EQ(get("/api/hyperframes/compositions").body, json::array());

  // A blank draft needs no check; "allow_invalid_draft" false is no lock.
  auto made = post("/api/hyperframes/compositions", {{"id", "c1"},
                                                     {"name", "One"},
                                                     {"block_name", "title-card.html"},
                                                     {"draft_block_html", "  "},
                                                     {"allow_invalid_draft", false},
                                                     {"selected_draft_id", nullptr}});
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(made.body["id"], "c1");
  auto doc = get("/api/hyperframes/compositions/c1").body;
  // Both lock fields steer the request and are not kept in the stored document.
  EXPECT_FALSE(doc.contains("allow_invalid_draft"));
  EXPECT_FALSE(doc.contains("selected_draft_id"));
  EXPECT_EQ(doc["name"], "One");

  // A catalogue page without its loader element (the render runtime provides
  // GSAP to drafts) passes the preflight and is kept as the draft.
  auto good = base::read_text(fs::path(Q_SOURCE_DIR) /
                              "engine/marketing/hyperframes/blocks/compositions/title-card.html");
  // Stops the test here if the page could not be read, since the next line dereferences the
  // result.
  ASSERT_TRUE(good);
  // Removes a script element whose src contains "gsap", along with one line break after it. The
  // [^"]* parts keep the match inside the attribute's quotes, so it cannot run on into a later
  // element.
  good = std::regex_replace(*good, std::regex(R"(<script src="[^"]*gsap[^"]*"[^>]*></script>\n?)"), "");
  auto drafted = post("/api/hyperframes/compositions", {{"id", "c2"}, {"name", "Two"}, {"draft_block_html", *good}});
  ASSERT_EQ(drafted.status, 201) << drafted.body;
  // The draft comes back exactly as sent; the preflight only judges the page and does not rewrite
  // it.
  EXPECT_EQ(get("/api/hyperframes/compositions/c2").body["draft_block_html"], *good);

  auto replaced = put("/api/hyperframes/compositions/c1", {{"name", "Uno"}});
  ASSERT_EQ(replaced.status, 200);
  doc = get("/api/hyperframes/compositions/c1").body;
  EXPECT_FALSE(doc.contains("block_name"));  // replaced whole
  EXPECT_EQ(get("/api/hyperframes/compositions/ghost").body["detail"], "Composition 'ghost' not found");
  EXPECT_EQ(get("/api/hyperframes/compositions/ghost/resolved-brand").body["detail"], "Composition 'ghost' not found");
  // This composition was saved without a brand, so it resolves to the root brand.
  EXPECT_EQ(get("/api/hyperframes/compositions/c1/resolved-brand").body["brand_id"], "tessarine");
}

TEST_F(HyperframesRoutes, NewCompositionsInOneMillisecondAreBothKept) {
  // The clock gives seconds and ids count milliseconds: 1700000000.123 becomes hf_1700000000123.
  // Time stands still for the whole test, so the second composition finds that id taken and moves
  // on to ...124 instead of overwriting the first.
  base::env::testing::ScopedClock frozen([] { return 1700000000.123; });
  auto first = post("/api/hyperframes/compositions", {{"name", "First"}});
  auto second = post("/api/hyperframes/compositions", {{"name", "Second"}});
  ASSERT_EQ(first.status, 201);
  ASSERT_EQ(second.status, 201);
  EXPECT_EQ(first.body["id"], "hf_1700000000123");
  EXPECT_EQ(second.body["id"], "hf_1700000000124");
  auto list = get("/api/hyperframes/compositions").body;
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["name"], "First");
  EXPECT_EQ(list[1]["name"], "Second");
}

TEST_F(HyperframesRoutes, UsageNamesTheProjectsWithAClipOfTheComposition) {
  post("/api/hyperframes/compositions", {{"id", "c1"}, {"name", "One"}});
  // The clip refers to the composition by the id in its "composition" field, which is what the
  // usage route has to find inside a project.
  const json clip = {{"id", "e1"}, {"kind", "hyperframes"}, {"composition", "c1"}, {"start", 0}, {"duration", 2}};
  // p1 holds the clip in its timeline, passed as serialised JSON; p2 is added without one and must
  // stay out of the answer.
  add_project("p1", "Launch", json::array(), "2026-01-01T00:00:00Z", json::array({clip}).dump());
  add_project("p2", "Other", json::array(), "2026-01-01T00:00:00Z");
  auto usage = get("/api/hyperframes/compositions/c1/usage");
  ASSERT_EQ(usage.status, 200);
  EXPECT_EQ(usage.body, json({{"projects", {{{"id", "p1"}, {"name", "Launch"}}}}}));
  // No composition c2 was made, yet the route answers an empty list and not 404.
  EXPECT_EQ(get("/api/hyperframes/compositions/c2/usage").body, json({{"projects", json::array()}}));
}

// ---- Fonts ---------------------------------------------------------------------------

TEST(HyperframesFonts, ListAndFileFollowFontconfig) {
  qtest::TempDir dir;
  const fs::path woff2 = dir.path() / "Sora-Bold.woff2";
  std::ofstream(woff2) << "woff2 bytes";
  // Each good line is a family, a tab and a file. Four lines count: two for Sora, one of them with
  // a trailing space to trim, one for beta with an upper-case suffix, and one for Alpha. The .pcf
  // file, the blank family, the empty file name and the line without a tab are dropped.
  const std::string listing = std::string("Sora\t") + fonts::USER_FONT_DIR + "/sub/Sora-Regular.ttf\n" +
                              "Sora \t" + woff2.string() + "\n" +
                              "beta\t/x/beta.OTF\n"
                              "Bitmap\t/x/bitmap.pcf\n"
                              "  \t/x/blank.ttf\n"
                              "NoFile\t\n"
                              "no tab line\n"
                              "Alpha\t/x/alpha.ttc\n";
  auto runner = fake_fc_list(listing);
  auto entries = fonts::list_fonts(runner);
  ASSERT_EQ(entries.size(), 3u);
  // Sorting ignores case: by plain byte order "Sora" would come before "beta".
  EXPECT_EQ(entries[0].family, "Alpha");
  EXPECT_EQ(entries[1].family, "beta");
  EXPECT_EQ(entries[2].family, "Sora");
  EXPECT_EQ(entries[2].files, 2);
  // One of Sora's two files lies under USER_FONT_DIR, which is enough here to mark the family as
  // "user"; beta has no file there.
  EXPECT_EQ(entries[2].source, "user");
  EXPECT_EQ(entries[1].source, "system");

  // The user-folder file does not exist here: the first existing one goes out.
  EXPECT_EQ(fonts::font_file_for_family(" sora ", runner), woff2);
  // The listing names a file for Bitmap, but its .pcf type is not one that can be served, so the
  // family has none.
  EXPECT_EQ(fonts::font_file_for_family("Bitmap", runner), std::nullopt);
  EXPECT_EQ(fonts::font_media_type(woff2), "font/otf");
  EXPECT_EQ(fonts::font_media_type("/x/a.TTC"), "font/ttf");

  // The output looks usable on purpose: the exit code alone must make the listing empty. A runner
  // that throws gives the same empty list, whereas list_available_font_families below reports its
  // failures by throwing.
  base::ProcessResult failed;
  failed.exit_code = 1;
  failed.output = "Sora\t/x/s.ttf\n";
  EXPECT_TRUE(fonts::list_fonts([&](auto&&, auto) { return failed; }).empty());
  EXPECT_TRUE(fonts::list_fonts([](auto&&, auto) -> base::ProcessResult { throw base::ProcessError("gone"); }).empty());
}

TEST(HyperframesFonts, InstalledFamiliesAndTheMissingOnes) {
  std::vector<std::string> argv_seen;
  std::chrono::milliseconds limit{0};
  auto families = fonts::list_available_font_families([&](const std::vector<std::string>& argv, auto timeout) {
    argv_seen = argv;
    limit = timeout;
    base::ProcessResult r;
    r.exit_code = 0;
    // Names are split at commas, trimmed and lower-cased, and empty pieces are dropped. The blank
    // line and the piece after the last comma vanish, which leaves three names.
    r.output = "Inter,Inter Display\n\n DejaVu Sans ,  \n";
    return r;
  });
  EXPECT_EQ(argv_seen, (std::vector<std::string>{"fc-list", ":", "family"}));
  // chrono compares across units, so the limit received as 10000 milliseconds equals 10 seconds.
  EXPECT_EQ(limit, std::chrono::seconds(10));
  EXPECT_EQ(families, (std::set<std::string>{"inter", "inter display", "dejavu sans"}));

  struct Case {
    const char* name;
    fonts::FcListRunner runner;
    std::string error;
  };
  // Three ways for the query to fail, each turned into a FontAvailabilityError with its own text,
  // so that a caller can tell "could not check" from "not installed".
  const Case failures[] = {
      {"cannot start", [](auto&&, auto) -> base::ProcessResult { throw base::ProcessError("No such file"); },
       "fc-list unavailable: No such file"},
      {"fails", [](auto&&, auto) { base::ProcessResult r; r.exit_code = 2; return r; },
       "fc-list could not inspect the render environment"},
      {"times out", [](auto&&, auto) { base::ProcessResult r; r.timed_out = true; return r; },
       "fc-list unavailable: timed out after 10 seconds"},
  };
  for (const auto& c : failures) {
    try {
      fonts::list_available_font_families(c.runner);
      // Reached only if nothing was thrown. It records a failure without ending the loop, so the
      // remaining cases still run.
      ADD_FAILURE() << c.name;
    } catch (const fonts::FontAvailabilityError& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.name;
    }
  }

  auto installed = [] { return std::set<std::string>{"inter"}; };
  // The absent and empty entries are skipped, "orbitron" repeats the first name in another case,
  // and " Inter " is installed once trimmed. The rest keep the order and first spelling of the
  // request.
  EXPECT_EQ(fonts::check_font_availability({"Orbitron", std::nullopt, "", "orbitron", " Inter ", " Sora "}, installed),
            (std::vector<std::string>{"Orbitron", "Sora"}));
  // An empty set of installed families is taken as no knowledge, not as everything missing, so no
  // family is reported.
  EXPECT_TRUE(fonts::check_font_availability({"Orbitron"}, [] { return std::set<std::string>{}; }).empty());
}

TEST_F(HyperframesRoutes, FontRoutesServeOnlyFilesFontconfigNames) {
  const fs::path woff2 = store_test::data_root() / "Sora-Bold.woff2";
  std::ofstream(woff2) << "woff2 bytes";
  // Of Sora's two files only the second exists. The list still counts 2, as it goes by
  // fontconfig's answer, while the file route passes over the missing one and sends the other.
  FontRunner fc(fake_fc_list("Sora\t/nowhere/Sora.ttf\nSora\t" + woff2.string() + "\nInter\t/x/Inter.otf\n"));
  auto list = get("/api/fonts");
  EXPECT_EQ(list.body, json::parse(R"({"fonts": [{"family": "Inter", "source": "system", "files": 1},
                                                  {"family": "Sora", "source": "system", "files": 2}]})"));
  auto file = get("/api/fonts/file?family=%20sora%20");
  ASSERT_EQ(file.status, 200);
  EXPECT_EQ(file.text, "woff2 bytes");
  EXPECT_EQ(file.header("Content-Type"), "font/otf");
  // Inter is listed with a file of a servable type, but that file is not on disk, so there is
  // nothing to send.
  auto none = get("/api/fonts/file?family=Inter");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body["detail"], "No web-loadable font file for family 'Inter'");
  // An empty family is refused like an absent one, with 422, and is not looked up as an unknown
  // family.
  EXPECT_EQ(get("/api/fonts/file?family=").status, 422);
  EXPECT_EQ(get("/api/fonts/file").status, 422);
}

TEST_F(HyperframesRoutes, RealFontconfigListsWhatItKnows) {
  // No FontRunner is set in this test, so the routes run the real fc-list, and a machine without
  // it has to skip.
  if (!base::which("fc-list")) GTEST_SKIP() << "fontconfig is not installed";
  auto list = get("/api/fonts");
  ASSERT_EQ(list.status, 200);
  ASSERT_FALSE(list.body["fonts"].empty());
  const std::string family = list.body["fonts"][0]["family"];
  // The family is passed as a parameter so that httplib encodes it; names often contain spaces.
  auto file = client()->Get("/api/fonts/file", httplib::Params{{"family", family}}, httplib::Headers{});
  // The result is empty when the request itself failed, so it has to be checked before it is
  // dereferenced.
  ASSERT_TRUE(file);
  EXPECT_EQ(file->status, 200);
  // Which font comes first depends on the machine, so only the start of the type can be expected.
  EXPECT_THAT(file->get_header_value("Content-Type"), ::testing::StartsWith("font/"));
}

}  // namespace
}  // namespace hyperframes_test
