// The connection registry table and the engine's discovery pass.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/time_text.h"
#include "peer_standin.h"
#include "server/connections/discovery.h"
#include "server/connections/registry.h"
#include "server/db.h"
#include "support.h"
#include "temp_db.h"

namespace {

using namespace server::connections;
using e2e::PeerStandin;
using nlohmann::json;
using tessarine_shared::ConnectionRegistryEntry;

// The initialiser runs during static initialisation, before a test body can call get_db. The bool
// exists just to make that call happen, hence maybe_unused.
[[maybe_unused]] const bool connections_temp_db = server_tests::use_temp_db();

// Tests in this fixture share one registry table, so SetUp empties it before each of them. A test
// sees the rows it inserts itself and can compare full listings and sizes.
class Connections : public ::testing::Test {
 protected:
  void SetUp() override { server::get_db().execute("DELETE FROM connection_registry"); }

  // Writes the row with plain SQL and so bypasses the source rules of upsert, which lets a test
  // set up states that upsert would refuse. `seen` is bound twice, to last_seen_at and updated_at,
  // and leaving it out gives a row without either time.
  void insert(const std::string& id, const std::string& url, const std::string& source,
              std::optional<std::string> seen = std::nullopt, std::optional<std::string> manifest = std::nullopt) {
    server::get_db().execute(
        "INSERT INTO connection_registry (connection_id, base_url, source, last_seen_at, updated_at, manifest_json) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        {id, url, source, seen, seen, manifest});
  }
  // Dereferences the lookup unchecked, so the id must exist. For a row that may be absent, test
  // registry.get directly, as the prune test does.
  ConnectionRegistryEntry row(const std::string& id) { return *QuorvaneConnectionRegistry().get(id); }
  QuorvaneConnectionRegistry registry;
};

ConnectionRegistryEntry probe_entry(const std::string& id, const std::string& url) {
  std::string now = base::iso_utc();
  return {id, url, "probe", now, now, json{{"connectionId", id}}};
}

TEST_F(Connections, ProbeNeverReplacesManualOrPinned) {
  insert("pellowin", "http://127.0.0.1:1111", "manual");
  insert("dravimo", "http://127.0.0.1:2222", "pinned");
  insert("lumetrax", "http://127.0.0.1:3333", "probe", "2020-01-01T00:00:00+00:00");
  // The same probe meets four states: a manual row, a pinned row, an old probe row and no row. The
  // first two must stay as they were, the third is overwritten and the fourth is created.
  for (const char* id : {"pellowin", "dravimo", "lumetrax", "zembrit"}) registry.upsert(probe_entry(id, "http://new"));

  EXPECT_EQ(row("pellowin").base_url, "http://127.0.0.1:1111");
  EXPECT_EQ(row("pellowin").source, "manual");
  // A refused probe leaves no trace: its manifest isn't merged into the manual row either.
  EXPECT_FALSE(row("pellowin").manifest);
  EXPECT_EQ(row("dravimo").base_url, "http://127.0.0.1:2222");
  EXPECT_EQ(row("lumetrax").base_url, "http://new");
  EXPECT_EQ((*row("lumetrax").manifest)["connectionId"], "lumetrax");
  EXPECT_NE(row("lumetrax").last_seen_at, "2020-01-01T00:00:00+00:00");
  EXPECT_EQ(row("zembrit").source, "probe");

  // A manual entry does replace a manual row.
  auto manual = probe_entry("pellowin", "http://127.0.0.1:4444");
  // Just the source differs from the refused entry above, so it is the incoming source that
  // decides whether a manual row gives way.
  manual.source = "manual";
  registry.upsert(manual);
  EXPECT_EQ(row("pellowin").base_url, "http://127.0.0.1:4444");
}

TEST_F(Connections, SetBaseUrlKeepsManifestAndSeenTime) {
  insert("pellowin", "http://old", "probe", "2026-01-02T03:04:05+00:00", R"({"connectionId": "pellowin"})");
  // Without the third argument an existing address is replaced and the probe row becomes manual.
  // updated_at moves, while last_seen_at stays, because setting an address is no sign that the
  // peer answered.
  set_base_url("pellowin", "http://127.0.0.1:9000");
  auto r = row("pellowin");
  EXPECT_EQ(r.base_url, "http://127.0.0.1:9000");
  EXPECT_EQ(r.source, "manual");
  EXPECT_EQ(r.last_seen_at, "2026-01-02T03:04:05+00:00");
  EXPECT_NE(r.updated_at, "2026-01-02T03:04:05+00:00");
  EXPECT_EQ((*r.manifest)["connectionId"], "pellowin");

  // With false the call fills gaps: an existing address is kept, but a missing row is still
  // created, as manual and with no seen time.
  set_base_url("pellowin", "http://elsewhere", false);
  EXPECT_EQ(get_base_url("pellowin"), "http://127.0.0.1:9000");
  set_base_url("dravimo", "http://127.0.0.1:8770", false);
  EXPECT_EQ(row("dravimo").source, "manual");
  EXPECT_FALSE(row("dravimo").last_seen_at);
}

TEST_F(Connections, LookupsAndClearing) {
  // An empty address counts as not found in get_base_url, yet list_base_urls still reports the row
  // with its empty string.
  insert("pellowin", "", "probe");
  insert("dravimo", "http://127.0.0.1:8770", "pinned");
  try {
    get_base_url("pellowin");
    FAIL() << "an empty base URL must not be handed out";
  } catch (const ConnectionNotFound& e) {
    EXPECT_EQ(std::string(e.what()), "No connection registry entry for 'pellowin'");
  }
  EXPECT_THROW(get_base_url("nobody"), ConnectionNotFound);
  EXPECT_EQ(get_base_url("dravimo"), "http://127.0.0.1:8770");
  EXPECT_EQ(list_base_urls(), (std::map<std::string, std::string>{{"dravimo", "http://127.0.0.1:8770"}, {"pellowin", ""}}));

  clear_base_url("dravimo");
  EXPECT_THROW(get_base_url("dravimo"), ConnectionNotFound);
  EXPECT_EQ(registry.list().size(), 1u);
}

TEST_F(Connections, PruneRemovesOnlyParsableOldProbes) {
  std::string now = base::iso_utc();
  insert("old", "http://a", "probe", "2020-01-01T00:00:00+00:00");
  insert("fresh", "http://b", "probe", now);
  insert("undated", "http://c", "probe");
  insert("garbled", "http://d", "probe", "yesterday");
  insert("manual", "http://e", "manual", "2020-01-01T00:00:00+00:00");
  insert("pinned", "http://f", "pinned", "2020-01-01T00:00:00+00:00");

  // Of six rows only "old" is a probe with a readable time more than 3600 seconds back. A missing
  // or unreadable time protects a probe from pruning, and manual and pinned rows stay at whatever
  // age.
  EXPECT_EQ(registry.prune_stale_probes(3600), 1);
  EXPECT_FALSE(registry.get("old"));
  EXPECT_TRUE(registry.get("fresh"));

  // An age limit of zero also takes "fresh", stamped at the start of the test. The count is 1
  // because "old" has already gone.
  EXPECT_EQ(registry.prune_stale_probes(0), 1);
  std::vector<std::string> left;
  for (const auto& e : registry.list()) left.push_back(e.connection_id);
  EXPECT_EQ(left, (std::vector<std::string>{"garbled", "manual", "pinned", "undated"}));
}

TEST_F(Connections, EnginePassKeepsManualRowsAndGonePeersRows) {
  e2e::PeerStandinOptions options;
  options.connection_id = "lumetrax";
  PeerStandin lumetrax(options);
  options.connection_id = "pellowin";
  PeerStandin pellowin(options);
  insert("pellowin", "http://127.0.0.1:1", "manual");
  insert("zembrit", "http://127.0.0.1:2", "probe", "2026-01-01T00:00:00+00:00", R"({"connectionId": "zembrit"})");

  QuorvaneConnectionRegistry reg;
  auto found = tessarine_shared::discover_connections(
      reg, {{"pellowin", pellowin.url()}, {"lumetrax", lumetrax.url()}, {"zembrit", "http://127.0.0.1:9"}});
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(row("pellowin").base_url, "http://127.0.0.1:1");
  EXPECT_EQ(row("lumetrax").base_url, lumetrax.url());
  EXPECT_EQ(row("zembrit").last_seen_at, "2026-01-01T00:00:00+00:00");
}

TEST_F(Connections, EnginePeersEndWithTheInstrumentEngine) {
  tessarine_shared::FamilyInputs in;
  // The environment is passed in as a function, so the variables of the machine running the test
  // don't affect the peer list.
  in.env = [](const std::string& name) -> std::optional<std::string> {
    if (name == "TESSARINE_MODE") return "installed";
    if (name == "LOCALAPPDATA") return "/nonexistent";
    return std::nullopt;
  };
  auto peers = engine_peers(in);
  ASSERT_EQ(peers.size(), 3u);
  EXPECT_EQ(peers[0].connection_id, "pellowin");
  EXPECT_EQ(peers[1].connection_id, "dravimo");
  EXPECT_EQ(peers[2], (tessarine_shared::WellKnownPeer{"tessarine-instrument", "http://localhost:8768"}));
}

}  // namespace
