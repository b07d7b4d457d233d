/*
 * Drives the compositions routes in process, handing each request straight to an HttpApp. What a
 * request did is checked in its answer, in the document the store gives back and in the raw table
 * row, because the document and the row's columns can differ. The attach tests call the store
 * directly and expect typed exceptions instead of status codes. Several tests count all rows or
 * compare the whole list, so every test needs to start from an empty store.
 */
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/time_text.h"
#include "server/compositions_store.h"
#include "api/compositions.h"
#include "server/tests/store_fixture.h"
#include "tessarine_shared/http_app.h"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using server::InvalidInputError;
using server::NotFoundError;
namespace store = server::compositions_store;

struct CompositionsAnswer {
  int status;
  std::string text;
  // An empty text becomes a null value instead of a parse error. The ordered type keeps keys as
  // they were sent, which the dump comparison in the list test relies on.
  ordered_json body() const { return text.empty() ? ordered_json() : ordered_json::parse(text); }
};

class CompositionsTest : public store_test::StoreTest {
 protected:
  CompositionsAnswer call(const std::string& method, const std::string& target, const std::string& body = "") {
    tessarine_shared::Request r;
    r.method = method;
    tessarine_shared::set_target(r, target);
    r.body = body;
    auto res = app_.handle(r);
    return {res.status, res.body};
  }

  // Reads the table without going through the store, so columns can be compared with the JSON
  // document. The result is empty when no row has the id.
  static std::optional<base::Row> row(const std::string& id) {
    auto db = server::_get_conn();
    return db.query_one("SELECT * FROM compositions WHERE id = ?", {id});
  }

  // COUNT(*) yields a row even for an empty table, so the result can be dereferenced without a
  // check.
  static int64_t rows() {
    auto db = server::_get_conn();
    return *db.query_one("SELECT COUNT(*) AS n FROM compositions")->integer("n");
  }

  void SetUp() override {
    StoreTest::SetUp();
    app_.include_router(api::compositions_router(), "/api");
  }

  tessarine_shared::HttpApp app_{"test", "0"};
};

// regex_match has to cover the whole string, so fractional seconds or an offset such as +00:00 in
// place of the Z would fail.
const std::regex UTC_Z(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");

TEST_F(CompositionsTest, PostWithoutIdMakesCompIdAndKeepsTheDocumentAsSent) {
  // The generated id carries a millisecond time, so clock readings on both sides of the request
  // give its allowed range without a fake clock.
  int64_t before = base::epoch_ms();
  auto posted =
      call("POST", "/api/compositions",
           R"({"zeta": 1, "name": "Intro", "layers": [{"id": "l1", "x": 2}], "updated_at": "1999-01-01T00:00:00Z"})");
  int64_t after = base::epoch_ms();
  ASSERT_EQ(posted.status, 201) << posted.text;
  auto summary = posted.body();
  std::string id = summary["id"];
  ASSERT_EQ(id.rfind("comp_", 0), 0u);
  // The prefix "comp_" is five characters long, so "comp_1700000000000" leaves 1700000000000.
  int64_t ms = std::stoll(id.substr(5));
  EXPECT_GE(ms, before);
  EXPECT_LE(ms, after);
  EXPECT_EQ(summary["name"], "Intro");
  // The body has neither duration nor background. The summary fills in 5 and "#09090b", while the
  // stored text compared below must not gain them.
  EXPECT_EQ(summary["duration"], 5);
  EXPECT_EQ(summary["background"], "#09090b");
  std::string updated = summary["updated_at"];
  EXPECT_TRUE(std::regex_match(updated, UTC_Z)) << updated;
  EXPECT_NE(updated, "1999-01-01T00:00:00Z");

  // The stored document keeps the editor's key order; id is appended, the
  // body's updated_at is overwritten in place.
  auto got = call("GET", "/api/compositions/" + id);
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.text, R"({"zeta":1,"name":"Intro","layers":[{"id":"l1","x":2}],"updated_at":")" + updated +
                          R"(","id":")" + id + R"("})");
}

TEST_F(CompositionsTest, WritesReplaceWholeDocumentsAndThePathIdWins) {
  auto first = call("POST", "/api/compositions", R"({"id": "c1", "name": "One", "duration": 3, "extra": true})");
  ASSERT_EQ(first.status, 201);
  // Posting an id that exists already is not a conflict: it answers 201 again and the row count
  // stays at one.
  auto second = call("POST", "/api/compositions", R"({"id": "c1", "background": "#fff"})");
  ASSERT_EQ(second.status, 201);
  EXPECT_EQ(rows(), 1);
  // Nothing of the first version survives: no merge.
  auto doc = *store::get_composition("c1");
  EXPECT_FALSE(doc.contains("extra"));
  EXPECT_FALSE(doc.contains("name"));
  // A nameless document lists with "" while its row's name column holds the id.
  EXPECT_EQ(second.body()["name"], "");
  EXPECT_EQ(row("c1")->text("name"), "c1");
  // The first version had 3 here. The second leaves duration out, so the column goes back to the
  // default instead of keeping the old value.
  EXPECT_EQ(row("c1")->real("duration"), 5.0);
  EXPECT_EQ(row("c1")->text("background"), "#fff");

  // The body's id differs from the path's on purpose: the document must be stored as "c2" with its
  // id rewritten, and no "other" may appear.
  auto put = call("PUT", "/api/compositions/c2", R"({"id": "other", "name": "Two", "duration": 7.5})");
  ASSERT_EQ(put.status, 200) << put.text;
  EXPECT_EQ(put.body()["id"], "c2");
  EXPECT_EQ(store::get_composition("c2")->at("id"), "c2");
  EXPECT_FALSE(store::get_composition("other"));
  EXPECT_EQ(row("c2")->real("duration"), 7.5);
  EXPECT_EQ(row("c2")->text("updated_at"), put.body()["updated_at"].get<std::string>());
}

TEST_F(CompositionsTest, BadBodiesAreRefusedAndWriteNothing) {
  // An empty detail means that only the status is checked, as for bodies that are not JSON
  // objects.
  struct Case {
    std::string body;
    int status;
    std::optional<std::string> detail;
  };
  const std::vector<Case> cases = {
      {R"({"id": "c", "name": null})", 422, "name must not be null"},
      {R"({"id": "c", "duration": null})", 422, "duration must not be null"},
      {R"({"id": "c", "background": null})", 422, "background must not be null"},
      {R"([{"id": "c"}])", 422, std::nullopt},
      {R"("text")", 422, std::nullopt},
      {"not json", 422, std::nullopt},
      {"", 422, std::nullopt},
  };
  for (const auto& c : cases) {
    // Both writing routes get every body, so the seven cases make fourteen requests. The row count
    // after the loops would reveal a write by any of them.
    for (const auto& [method, target] : {std::pair{"POST", "/api/compositions"}, {"PUT", "/api/compositions/c"}}) {
      auto answer = call(method, target, c.body);
      EXPECT_EQ(answer.status, c.status) << method << " " << c.body << " -> " << answer.text;
      if (c.detail) EXPECT_EQ(answer.body()["detail"], *c.detail) << c.body;
    }
  }
  EXPECT_EQ(rows(), 0);
}

TEST_F(CompositionsTest, GetAndDeleteById) {
  auto missing = call("GET", "/api/compositions/nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body()["detail"], "Composition 'nope' not found");

  store::upsert_composition(ordered_json{{"name", "X"}}, "c1");
  EXPECT_EQ(call("DELETE", "/api/compositions/c1").status, 204);
  EXPECT_EQ(call("DELETE", "/api/compositions/c1").status, 204);  // unknown: still 204
  EXPECT_EQ(call("GET", "/api/compositions/c1").status, 404);
}

TEST_F(CompositionsTest, ListGivesUsedInAndPlaceholdersForMissingCompositions) {
  // Written as b, a, u but expected back as a, b, u, so the list does not simply follow insertion
  // order.
  store::upsert_composition(ordered_json{{"name", "Bravo"}}, "b");
  store::upsert_composition(ordered_json{{"name", "Alpha"}, {"duration", 2}}, "a");
  store::upsert_composition(ordered_json{{"name", "Unused"}}, "u");
  auto custom = [](const std::string& id, const std::string& comp) {
    return json{{"type", "custom"}, {"id", id}, {"composition", comp}, {"duration", 3}};
  };
  // Listed newest first: Newer, then Older; the broken project is skipped.
  store_test::StoreTest::add_project("p-old", "Older",
                                     json::array({custom("s1", "a"), custom("s2", "ghost-2"), custom("s3", "ghost-1")}),
                                     "2026-01-01T00:00:00+00:00");
  // Newer uses "a" twice but must appear once in its "used_in". The empty composition in s4 must
  // not yield a placeholder, and s5 does not count as a use of "b" because its type is not
  // "custom".
  store_test::StoreTest::add_project(
      "p-new", "Newer",
      json::array({custom("s1", "ghost-1"), custom("s2", "a"), custom("s3", "a"), custom("s4", ""),
                   json{{"type", "screen"}, {"id", "s5"}, {"composition", "b"}}}),
      "2026-06-01T00:00:00+00:00",
      // An overlay clip does not put its project into "used_in".
      R"([{"id": "fx", "kind": "composition", "composition": "b", "start": 0}])");
  // A JSON string stands where the other projects pass an array. With the latest date it sorts
  // ahead of them, so a listing that stopped at it would lose both good projects.
  store_test::StoreTest::add_project("p-bad", "Broken", json("not a list ["), "2026-09-01T00:00:00+00:00");

  auto listed = call("GET", "/api/compositions");
  ASSERT_EQ(listed.status, 200) << listed.text;
  auto body = listed.body();
  ASSERT_EQ(body.size(), 5u) << listed.text;
  std::vector<std::string> ids;
  for (const auto& item : body) ids.push_back(item["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "u", "ghost-1", "ghost-2"}));
  // Two plain strings in braces build a JSON array; nlohmann makes an object only when every
  // element is itself a pair starting with a string.
  EXPECT_EQ(body[0]["used_in"], (json{"Newer", "Older"}));
  EXPECT_EQ(body[0]["duration"], 2);
  EXPECT_EQ(body[1]["used_in"], json::array());
  EXPECT_FALSE(body[1].contains("missing"));
  // A placeholder takes its id as name, the default duration and background, and a null time.
  // Comparing the dump checks the key order too.
  EXPECT_EQ(body[3].dump(), R"({"id":"ghost-1","name":"ghost-1","duration":5,"background":"#09090b","updated_at":null,)"
                            R"("used_in":["Newer","Older"],"missing":true})");
  EXPECT_EQ(body[4]["used_in"], (json{"Older"}));
}

TEST_F(CompositionsTest, AttachAssetSetsTheFirstMatchingLayer) {
  add_asset("asset_img", "image");
  // Two layers share the id "logo", at indexes 1 and 2. Only index 1 may receive the asset.
  store::upsert_composition(
      ordered_json::parse(
          R"({"name": "L", "layers": [{"id": "bg"}, {"id": "logo", "type": "image"}, {"id": "logo"}]})"),
      "c1");
  auto doc = store::attach_asset("c1", "logo", "asset_img");
  EXPECT_EQ(doc["layers"][1]["asset_id"], "asset_img");
  EXPECT_FALSE(doc["layers"][2].contains("asset_id"));
  // The returned document must equal a fresh read, so callers can use it without loading the
  // composition again.
  EXPECT_EQ(*store::get_composition("c1"), doc);
  EXPECT_EQ(row("c1")->text("updated_at"), doc["updated_at"].get<std::string>());
}

TEST_F(CompositionsTest, RefusedAttachesLeaveTheRowByteForByte) {
  add_asset("asset_img", "image");
  store::upsert_composition(ordered_json::parse(R"({"layers": [{"id": "bg"}]})"), "c1");
  store::upsert_composition(ordered_json::parse(R"({"layers": {"bg": {}}})"), "flat");
  struct Case {
    std::string comp, layer, asset;
    bool not_found;
    std::string message;
  };
  // An unknown composition or layer is a NotFoundError, but an unknown asset is an
  // InvalidInputError, as is a "layers" value that is an object instead of an array.
  const std::vector<Case> cases = {
      {"nope", "bg", "asset_img", true, "Composition 'nope' not found"},
      {"c1", "bg", "asset_none", false, "Media asset 'asset_none' not found"},
      {"flat", "bg", "asset_img", false, "Composition does not expose editable layers"},
      {"c1", "logo", "asset_img", true, "Composition layer 'logo' not found"},
  };
  for (const auto& c : cases) {
    auto before = row(c.comp);
    try {
      store::attach_asset(c.comp, c.layer, c.asset);
      // Reached only when the attach did not throw, which is a failure for all four cases.
      ADD_FAILURE() << c.message;
    } catch (const NotFoundError& e) {
      EXPECT_TRUE(c.not_found) << c.message;
      EXPECT_EQ(e.what(), c.message);
    } catch (const InvalidInputError& e) {
      EXPECT_FALSE(c.not_found) << c.message;
      EXPECT_EQ(e.what(), c.message);
    }
    auto after = row(c.comp);
    // For "nope" there is no row before the call, and this makes sure the refused attach did not
    // create one.
    ASSERT_EQ(before.has_value(), after.has_value());
    if (before) EXPECT_EQ(before->to_json(), after->to_json()) << c.message;
  }
}

// An attach changes one layer inside a whole stored document. If two of them read the same old
// version, the later write would erase the other's asset_id, so reading and writing must happen as
// one step.
TEST_F(CompositionsTest, ConcurrentAttachesToDifferentLayersBothSurvive) {
  add_asset("asset_a", "image");
  add_asset("asset_b", "image");
  // A lost update depends on timing, hence the repeats. The upsert clears both layers each round,
  // so an asset left from the round before cannot hide a loss.
  for (int round = 0; round < 30; ++round) {
    store::upsert_composition(ordered_json::parse(R"({"layers": [{"id": "one"}, {"id": "two"}]})"), "c1");
    std::thread t1([] { store::attach_asset("c1", "one", "asset_a"); });
    std::thread t2([] { store::attach_asset("c1", "two", "asset_b"); });
    t1.join();
    t2.join();
    auto doc = *store::get_composition("c1");
    // The "" default turns a missing asset_id into a failed comparison that names the round,
    // instead of an exception.
    ASSERT_EQ(doc["layers"][0].value("asset_id", ""), "asset_a") << "round " << round;
    ASSERT_EQ(doc["layers"][1].value("asset_id", ""), "asset_b") << "round " << round;
  }
}

}  // namespace
