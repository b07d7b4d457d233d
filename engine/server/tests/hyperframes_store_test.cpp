/*
 * Checks the HyperFrames store against a real test database in three areas: saved compositions,
 * sound mappings and the brand tree. Tests write through the store's functions, then read back
 * through them or with plain SQL, so both the returned records and the stored rows are pinned.
 * Refusals are compared by their exact message, which also fixes the order in which rules are
 * applied. The row counts and list sizes rely on each test starting with no saved compositions or
 * mappings and just the root brand. States the store refuses to make, such as a parent cycle, are
 * written around it with SQL.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/time_text.h"
#include "server/hyperframes_store.h"
#include "store_fixture.h"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using server::InvalidInputError;
using server::NotFoundError;
using server::ROOT_BRAND_ID;
using namespace server::hyperframes_store;

class HyperframesStoreTest : public store_test::StoreTest {
 protected:
  // The table name is joined into the SQL, since a name cannot be a bound parameter; pass literal
  // names.
  static int64_t count(const std::string& table) {
    auto db = server::_get_conn();
    return *db.query_one("SELECT COUNT(*) AS n FROM " + table)->integer("n");
  }
  // A connection that does not enforce foreign keys, to write states the
  // store itself never makes (dangling links, vanished assets).
  static base::Connection unchecked() {
    // SQLite sets foreign key enforcement per connection, so turning it off here does not loosen
    // the store's own connections. Callers use the result as a temporary, which ends with the one
    // statement it runs.
    base::OpenOptions options;
    options.foreign_keys = false;
    options.reuse = false;
    return base::Connection::open(server::DB_PATH(), options);
  }
  // Returns the new brand's id. `last` is static, so the wait covers brands made by earlier tests
  // of the process too.
  static std::string brand(const std::string& name, const std::optional<std::string>& parent = std::nullopt) {
    // Brand ids are milliseconds: wait for a fresh one rather than collide.
    static int64_t last = 0;
    while (base::epoch_ms() <= last) std::this_thread::yield();
    auto node = create_hyperframes_brand(name, parent);
    // Drops the six characters of "brand_": "brand_1700000000000" leaves 1700000000000, and the
    // next call spins until the clock has passed it.
    last = std::stoll(node.id.substr(6));
    return node.id;
  }
  // The parent is an optional inside an optional: leaving `update.parent` unset keeps the present
  // parent, while a NewParent holding nullopt detaches the brand.
  static void set_parent(const std::string& id, const std::optional<std::string>& parent) {
    BrandUpdate update;
    update.parent = BrandUpdate::NewParent{parent};
    update_hyperframes_brand(id, update);
  }
};

// Turns a refusal into its message. A call that wrongly succeeds yields "<accepted>", so the
// comparison fails with a readable difference; an exception of another type passes through and
// fails the test.
template <class Fn>
std::string invalid_message(Fn&& fn) {
  try {
    fn();
  } catch (const InvalidInputError& e) {
    return e.what();
  }
  return "<accepted>";
}

// ---- Saved compositions -----------------------------------------------------

TEST_F(HyperframesStoreTest, SavedCompositionsAreStoredWholeWithTheirDefaults) {
  // Taken before the write, as the lower bound for the milliseconds that follow "hf_" in the
  // generated id.
  int64_t before = base::epoch_ms();
  // "b" comes before "a" to show that key order survives, and "z" is a key the summary has no
  // field for, yet the document must keep it.
  auto summary = upsert_hyperframes_composition(ordered_json::parse(R"({"variables": {"b": 1, "a": 2}, "z": 0})"));
  std::string id = summary["id"];
  ASSERT_EQ(id.rfind("hf_", 0), 0u);
  EXPECT_GE(std::stoll(id.substr(3)), before);
  EXPECT_EQ(summary["block_name"], "");
  EXPECT_EQ(summary["name"], "");
  EXPECT_EQ(summary["brand_id"], nullptr);
  EXPECT_EQ(summary["variables"].dump(), R"({"b":1,"a":2})");
  auto doc = *get_hyperframes_composition(id);
  // The stored document gets just the id and the time, appended after the caller's keys; the empty
  // name and block name of the summary are not written into it.
  EXPECT_EQ(doc.dump(), R"({"variables":{"b":1,"a":2},"z":0,"id":")" + id + R"(","updated_at":")" +
                            summary["updated_at"].get<std::string>() + R"("})");
  {
    auto db = server::_get_conn();
    auto row = db.query_one("SELECT block_name, name FROM hyperframes_compositions WHERE id = ?", {id});
    EXPECT_EQ(row->text("block_name"), "");
    // The name column falls back to the id, although the summary reports an empty name.
    EXPECT_EQ(row->text("name"), id);
  }

  // Replacing keeps nothing of the earlier version; the given id wins.
  upsert_hyperframes_composition(ordered_json{{"id", "ignored"}, {"block_name", "cta.html"}, {"name", "N"}}, id);
  doc = *get_hyperframes_composition(id);
  EXPECT_FALSE(doc.contains("variables"));
  EXPECT_EQ(doc["block_name"], "cta.html");
  EXPECT_FALSE(get_hyperframes_composition("ignored"));

  // With no id argument, the document's own "id" is used.
  upsert_hyperframes_composition(ordered_json{{"id", "a-first"}});
  auto listed = list_hyperframes_compositions();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["id"], "a-first");
  EXPECT_EQ(listed[1]["name"], "N");

  // An absent field falls back to a default, but an explicit null is refused, and the refused
  // write must leave no row "x".
  for (const char* field : {"name", "block_name"}) {
    EXPECT_EQ(invalid_message([&] {
                upsert_hyperframes_composition(ordered_json{{field, nullptr}}, "x");
              }),
              std::string(field) + " must not be null");
  }
  EXPECT_FALSE(get_hyperframes_composition("x"));

  delete_hyperframes_composition(id);
  // The second delete finds no row and must pass quietly.
  delete_hyperframes_composition(id);
  EXPECT_FALSE(get_hyperframes_composition(id));
}

// ---- SFX mappings -----------------------------------------------------------

TEST_F(HyperframesStoreTest, SfxValidationMessagesInOrder) {
  // Each asset after the first breaks one rule: wrong media type, owned by a project, or a row
  // whose file is missing. That lets each asset message be provoked alone.
  add_asset("asset_click");
  add_asset("asset_video", "video");
  add_asset("asset_owned", "audio", "project-1");
  add_asset("asset_gone", "audio", std::nullopt, /*with_file=*/false);
  const json ok = {{"event_key", "click"}, {"asset_id", "asset_click"}};
  // Patches a copy, so the cases stay independent. The keys are assigned one by one because a JSON
  // merge patch would treat null as "remove this key", and the null cases would test absence
  // instead.
  auto with = [&](json patch) {
    json p = ok;
    for (auto& [key, value] : patch.items()) p[key] = value;  // nulls included
    return p;
  };
  struct Case {
    json payload;
    std::string message;
  };
  // Payloads with two faults pin which check comes first: a text gain beats a negative trim start,
  // a malformed provenance beats an unknown asset, and a video asset beats a bad trim range. In
  // the last case the start is absent and counts as 0, so an end of 0 is not greater and is
  // refused.
  const std::vector<Case> cases = {
      {json{{"asset_id", "asset_click"}}, "event_key must be a non-empty string"},
      {with({{"event_key", "  \t"}}), "event_key must be a non-empty string"},
      {with({{"event_key", 5}}), "event_key must be a non-empty string"},
      {with({{"event_key", ""}, {"asset_id", ""}}), "event_key must be a non-empty string"},
      {json{{"event_key", "click"}}, "asset_id must be a non-empty string"},
      {with({{"asset_id", " "}, {"gain_db", "loud"}}), "asset_id must be a non-empty string"},
      {with({{"gain_db", true}}), "gain_db must be a number or null"},
      {with({{"gain_db", "3"}, {"trim_start_sec", -1}}), "gain_db must be a number or null"},
      {with({{"gain_db", nullptr}}), "gain_db must not be null"},
      {with({{"trim_start_sec", -0.5}, {"fade_in_sec", "x"}}), "trim_start_sec cannot be negative"},
      {with({{"trim_start_sec", nullptr}}), "trim_start_sec must not be null"},
      {with({{"trim_end_sec", -1}}), "trim_end_sec cannot be negative"},
      {with({{"trim_end_sec", false}}), "trim_end_sec must be a number or null"},
      {with({{"fade_in_sec", nullptr}}), "fade_in_sec must not be null"},
      {with({{"fade_out_sec", -2}, {"enabled", "yes"}}), "fade_out_sec cannot be negative"},
      {with({{"fade_out_sec", nullptr}}), "fade_out_sec must not be null"},
      {with({{"enabled", 1}, {"provenance", "x"}}), "enabled must be a boolean"},
      {with({{"enabled", nullptr}}), "enabled must be a boolean"},
      {with({{"provenance", json::array()}, {"asset_id", "asset_none"}}), "provenance must be an object"},
      {with({{"asset_id", "asset_none"}}), "asset_id does not reference a media asset"},
      {with({{"asset_id", "asset_video"}, {"trim_end_sec", 0}}), "SFX mappings require an audio media asset"},
      {with({{"asset_id", "asset_owned"}}), "SFX mappings require a reusable ownerless audio asset"},
      {with({{"asset_id", "asset_gone"}}), "SFX audio asset file is unavailable"},
      {with({{"trim_start_sec", 1.5}, {"trim_end_sec", 1.5}}), "trim_end_sec must be greater than trim_start_sec"},
      {with({{"trim_end_sec", 0}}), "trim_end_sec must be greater than trim_start_sec"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(invalid_message([&] { upsert_hyperframes_sfx_mapping(c.payload); }), c.message) << c.payload.dump();
  }
  // Not one of the refusals may leave a row behind.
  EXPECT_EQ(count("hyperframes_sfx_mappings"), 0);
}

TEST_F(HyperframesStoreTest, SfxMappingStoredJoinedAndReplacedWithItsAsset) {
  add_asset("asset_click");
  add_asset("asset_pop");
  // The padded key and asset id must come back trimmed, and the whole number -6 as the float -6.0.
  auto m = upsert_hyperframes_sfx_mapping({{"event_key", " click "},
                                           {"asset_id", " asset_click "},
                                           {"gain_db", -6},
                                           {"trim_end_sec", 0.25},
                                           {"provenance", {{"zeta", 1}, {"alpha", "é"}}}});
  auto record = to_json(m);
  EXPECT_EQ(record["event_key"], "click");
  EXPECT_EQ(record["asset_id"], "asset_click");
  EXPECT_EQ(record["enabled"], true);
  EXPECT_EQ(record["gain_db"], -6.0);
  EXPECT_EQ(record["trim_start_sec"], 0.0);
  EXPECT_EQ(record["trim_end_sec"], 0.25);
  EXPECT_EQ(record["asset_name"], "asset_click name");
  EXPECT_EQ(record["media_type"], "audio");
  EXPECT_EQ(record["owner_project_id"], nullptr);
  EXPECT_TRUE(std::regex_match(m.updated_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  {
    auto db = server::_get_conn();
    auto row = db.query_one("SELECT provenance, enabled FROM hyperframes_sfx_mappings WHERE event_key = 'click'");
    // Provenance is stored as text with sorted keys, a space after each separator and non-ASCII
    // characters escaped, whatever order the caller used.
    EXPECT_EQ(row->text("provenance"), R"({"alpha": "\u00e9", "zeta": 1})");
    EXPECT_EQ(row->integer("enabled"), 1);
  }

  // Writing an existing key replaces the whole mapping: the gain of -6, the trim end of 0.25 and
  // the provenance are not carried over but return to their defaults.
  upsert_hyperframes_sfx_mapping({{"event_key", "click"}, {"asset_id", "asset_pop"}, {"enabled", false}});
  upsert_hyperframes_sfx_mapping({{"event_key", "appear"}, {"asset_id", "asset_pop"}});
  auto listed = list_hyperframes_sfx_mappings();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].event_key, "appear");
  EXPECT_EQ(listed[1].asset_id, "asset_pop");
  EXPECT_FALSE(listed[1].enabled);
  EXPECT_EQ(listed[1].gain_db, 0);
  EXPECT_EQ(listed[1].trim_end_sec, std::nullopt);
  EXPECT_EQ(listed[1].provenance, json::object());

  // A mapping whose asset row has gone (written around the key) is not listed.
  unchecked().execute("DELETE FROM media_assets WHERE id = 'asset_click'");
  upsert_hyperframes_sfx_mapping({{"event_key", "click"}, {"asset_id", "asset_pop"}});
  // Needs the unchecked connection, because the asset it points "appear" at was deleted just
  // above.
  unchecked().execute("UPDATE hyperframes_sfx_mappings SET asset_id = 'asset_click' WHERE event_key = 'appear'");
  listed = list_hyperframes_sfx_mappings();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].event_key, "click");

  delete_hyperframes_sfx_mapping("click");
  delete_hyperframes_sfx_mapping("click");
  // The row left is "appear": the listing hides a mapping without its asset but does not delete
  // it.
  EXPECT_EQ(count("hyperframes_sfx_mappings"), 1);
}

// ---- Brand tree -------------------------------------------------------------

TEST_F(HyperframesStoreTest, ResolutionJoinsTheChainFromTheRootDown) {
  // With no argument the root brand is resolved; untouched, it has a chain of itself, empty design
  // text and no update time.
  auto root = resolve_hyperframes_brand();
  EXPECT_EQ(root.brand_id, ROOT_BRAND_ID);
  EXPECT_EQ(root.chain, std::vector<std::string>{ROOT_BRAND_ID});
  EXPECT_EQ(root.design_content, "");
  EXPECT_EQ(root.updated_at, std::nullopt);
  EXPECT_EQ(get_hyperframes_brand(ROOT_BRAND_ID)->name, "Morvenix Tessarine");

  set_hyperframes_brand_design(ROOT_BRAND_ID, "  A  \n");
  set_hyperframes_brand_frame(ROOT_BRAND_ID, "motion");
  BrandUpdate root_update;
  // "colour" is not one of the four fonts; it is accepted here and does not show up in the
  // resolved typography.
  root_update.typography = json{{"title_font", "Inter"}, {"body_font", "Lora"}, {"colour", "red"}};
  root_update.asset_rules = json{{"logo", "asset_logo"}, {"music", "asset_bed"}};
  update_hyperframes_brand(ROOT_BRAND_ID, root_update);

  auto mid = brand("Mid", std::string(ROOT_BRAND_ID));
  // A blank design adds no section, so the joined text below has one separator between "A" and "C"
  // rather than two.
  set_hyperframes_brand_design(mid, " \n ");
  auto leaf = brand("Leaf", mid);
  set_hyperframes_brand_design(leaf, "C");
  BrandUpdate leaf_update;
  leaf_update.typography = json{{"title_font", "Mono Sans"}};
  leaf_update.asset_rules = json{{"logo", "asset_leaf"}, {"outro", "asset_end"}};
  update_hyperframes_brand(leaf, leaf_update);
  // A role removed on the node itself is still inherited from the root.
  leaf_update.typography.reset();
  // Asset rules are merged role by role: null removes "logo" from the leaf, while "outro", not
  // mentioned, stays. Typography is reset first so that this update leaves the leaf's fonts alone.
  leaf_update.asset_rules = json{{"logo", nullptr}};
  auto node = update_hyperframes_brand(leaf, leaf_update);
  EXPECT_EQ(node.asset_rules, (json{{"outro", "asset_end"}}));

  auto resolved = resolve_hyperframes_brand(leaf);
  // The chain runs from the root to the target, and the nearest brand with a value wins: the title
  // font is the leaf's, the body font the root's, and the logo is the root's again now that the
  // leaf has none.
  EXPECT_EQ(resolved.chain, (std::vector<std::string>{ROOT_BRAND_ID, mid, leaf}));
  EXPECT_EQ(resolved.design_content, "A\n\n---\n\nC");
  EXPECT_EQ(resolved.frame_content, "motion");
  EXPECT_EQ(resolved.title_font, "Mono Sans");
  EXPECT_EQ(resolved.body_font, "Lora");
  EXPECT_EQ(resolved.mono_font, std::nullopt);
  EXPECT_EQ(resolved.asset_rules, (json{{"logo", "asset_logo"}, {"music", "asset_bed"}, {"outro", "asset_end"}}));
  EXPECT_EQ(resolved.updated_at, node.updated_at);
  // All four fonts are present in a fixed order, with null where no brand in the chain sets one.
  EXPECT_EQ(to_json(resolved)["typography"].dump(),
            R"({"title_font":"Mono Sans","display_font":null,"body_font":"Lora","mono_font":null})");

  EXPECT_THROW(resolve_hyperframes_brand(std::string("brand_none")), NotFoundError);
}

TEST_F(HyperframesStoreTest, ResolutionSurvivesCyclesDanglingLinksAndLongChains) {
  auto a = brand("A");
  auto b = brand("B", a);
  set_hyperframes_brand_design(a, "a");
  set_hyperframes_brand_design(b, "b");
  {
    auto db = server::_get_conn();
    // Both brands exist, so the foreign key holds and an ordinary connection will do; plain SQL
    // merely bypasses the store's cycle check.
    db.execute("UPDATE hyperframes_brands SET parent_id = ? WHERE id = ?", {b, a});
  }
  auto resolved = resolve_hyperframes_brand(a);
  // The walk goes from a to b, meets a again and stops; reversed, that gives b, then a.
  EXPECT_EQ(resolved.chain, (std::vector<std::string>{b, a}));
  EXPECT_EQ(resolved.design_content, "b\n\n---\n\na");

  // Here the parent row does not exist, so foreign keys must be off. The walk ends at b as if it
  // had no parent.
  unchecked().execute("UPDATE hyperframes_brands SET parent_id = 'brand_gone' WHERE id = ?", {b});
  EXPECT_EQ(resolve_hyperframes_brand(a).chain, (std::vector<std::string>{b, a}));

  // 40 nodes in a line: only the 32 nearest the target count.
  std::vector<std::string> line{ROOT_BRAND_ID};
  {
    auto db = server::_get_conn();
    for (int i = 0; i < 40; ++i) {
      line.push_back("brand_line_" + std::to_string(i));
      // line[i] is the entry before the one just pushed, so each brand hangs under its
      // predecessor, and the first under the root.
      db.execute("INSERT INTO hyperframes_brands (id, parent_id, name) VALUES (?, ?, 'n')", {line.back(), line[i]});
    }
  }
  auto deep = resolve_hyperframes_brand(line.back());
  ASSERT_EQ(deep.chain.size(), 32u);
  // The line has 41 entries, so the chain starts at index 41 - 32 = 9, which is "brand_line_8";
  // the root is cut off.
  EXPECT_EQ(deep.chain.front(), line[line.size() - 32]);
  EXPECT_EQ(deep.chain.back(), line.back());
}

TEST_F(HyperframesStoreTest, ReparentingRefusesCyclesAndUnknownParents) {
  auto top = brand("Top");
  auto child = brand("Child", top);
  auto grandchild = brand("Grandchild", child);
  auto other = brand("Other");
  const std::string cycle = "Cannot assign a brand as its own descendant's child (cycle)";
  // Top is already above Grandchild, so this link would close a loop. A brand under itself is
  // refused with the same message.
  EXPECT_EQ(invalid_message([&] { set_parent(top, grandchild); }), cycle);
  EXPECT_EQ(invalid_message([&] { set_parent(top, top); }), cycle);
  EXPECT_EQ(invalid_message([&] { set_parent(top, std::string("brand_none")); }), "Unknown parent brand 'brand_none'");
  EXPECT_EQ(invalid_message([&] { create_hyperframes_brand("X", std::string("brand_none")); }),
            "Unknown parent brand 'brand_none'");
  EXPECT_EQ(get_hyperframes_brand(top)->parent_id, std::nullopt);

  // The name is valid and the font is not: the update must apply as a whole or not at all, so the
  // name stays "Top".
  BrandUpdate bad;
  bad.name = "Renamed";
  bad.typography = json{{"body_font", 12}};
  EXPECT_EQ(invalid_message([&] { update_hyperframes_brand(top, bad); }), "body_font must be a string or null");
  EXPECT_EQ(get_hyperframes_brand(top)->name, "Top");
  // Even an update that changes nothing reports an unknown brand.
  EXPECT_THROW(update_hyperframes_brand("brand_none", BrandUpdate{}), NotFoundError);
  EXPECT_THROW(set_hyperframes_brand_frame("brand_none", "x"), NotFoundError);

  // Leaving the parent alone is not the same as null.
  BrandUpdate rename;
  rename.name = "Kid";
  EXPECT_EQ(update_hyperframes_brand(child, rename).parent_id, top);
  set_parent(child, other);
  EXPECT_EQ(get_hyperframes_brand(child)->parent_id, other);
  set_parent(child, std::nullopt);
  EXPECT_EQ(get_hyperframes_brand(child)->parent_id, std::nullopt);
  // A detached brand heads its own chain; the root brand is not put in front of it.
  EXPECT_EQ(resolve_hyperframes_brand(grandchild).chain, (std::vector<std::string>{child, grandchild}));
}

TEST_F(HyperframesStoreTest, DeletionRulesAndCompositionsFallingBackToTheRoot) {
  auto parent = brand("Parent");
  auto child = brand("Child", parent);
  EXPECT_EQ(invalid_message([&] { delete_hyperframes_brand(ROOT_BRAND_ID); }),
            "Cannot delete the tessarine root brand");
  EXPECT_EQ(invalid_message([&] { delete_hyperframes_brand(parent); }),
            "Cannot delete a brand that still has child brands");
  EXPECT_THROW(delete_hyperframes_brand("brand_none"), NotFoundError);

  upsert_hyperframes_composition(ordered_json{{"brand_id", child}}, "comp");
  upsert_hyperframes_composition(ordered_json{{"block_name", "x.html"}}, "plain");
  EXPECT_EQ(resolve_composition_brand("comp").chain, (std::vector<std::string>{parent, child}));
  // The child goes first, since a brand with children cannot be deleted.
  delete_hyperframes_brand(child);
  delete_hyperframes_brand(parent);
  EXPECT_EQ(list_hyperframes_brands().size(), 1u);
  // The composition was saved under the deleted child; it now resolves to the root instead of
  // failing, just like "plain", which never had a brand. An unknown composition is still an error.
  auto fallback = resolve_composition_brand("comp");
  EXPECT_EQ(fallback.brand_id, ROOT_BRAND_ID);
  EXPECT_EQ(fallback.chain, std::vector<std::string>{ROOT_BRAND_ID});
  EXPECT_EQ(resolve_composition_brand("plain").brand_id, ROOT_BRAND_ID);
  EXPECT_THROW(resolve_composition_brand("nope"), NotFoundError);
}

// Two threads try to put a under b and b under a at once. If the cycle check and the write were
// not one atomic step, both could pass the check and both links would be stored.
TEST_F(HyperframesStoreTest, ConcurrentCrossedReparentingsNeverFormACycle) {
  auto a = brand("A");
  auto b = brand("B");
  for (int round = 0; round < 200; ++round) {
    // Both links are cleared every round. A link left from the round before would decide the
    // winner in advance, and nothing would race.
    set_parent(a, std::nullopt);
    set_parent(b, std::nullopt);
    std::barrier start(2);
    std::atomic<int> succeeded{0};
    // The barrier lets both threads go together, to make their updates overlap. The loser's
    // InvalidInputError is expected; an exception of another type would leave the thread function
    // and end the process.
    auto reparent = [&](const std::string& node, const std::string& parent) {
      start.arrive_and_wait();
      try {
        set_parent(node, parent);
        ++succeeded;
      } catch (const InvalidInputError&) {
      }
    };
    std::thread t1(reparent, a, b);
    std::thread t2(reparent, b, a);
    t1.join();
    t2.join();
    // Two successes would mean a cycle, and none would mean that both were refused although one
    // link is valid.
    ASSERT_EQ(succeeded.load(), 1) << "round " << round;
    auto na = get_hyperframes_brand(a), nb = get_hyperframes_brand(b);
    ASSERT_FALSE(na->parent_id == b && nb->parent_id == a) << "round " << round;
  }
}

}  // namespace
