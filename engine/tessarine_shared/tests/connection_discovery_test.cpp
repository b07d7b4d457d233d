// Discovery passes against stand-in peers on free loopback ports.
#include "tessarine_shared/connection_discovery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "peer_standin.h"
#include "test_support.h"

namespace {

using namespace tessarine_shared;
using e2e::PeerStandin;
using e2e::PeerStandinOptions;
using nlohmann::json;

// Keeps rows in memory with the same refusal rule as the engine's table.
class MemoryRegistry : public ConnectionRegistryAdapter {
 public:
  // Keyed by connection id, so list() returns rows in id order, whatever order they arrived in.
  // Tests also seed and read this map directly, past the refusal rule in upsert().
  std::map<std::string, ConnectionRegistryEntry> rows;
  // The id of each upsert call in call order, refused ones included. It keeps the order that the
  // sorted map loses.
  std::vector<std::string> upserted;

  std::optional<ConnectionRegistryEntry> get(const std::string& id) override {
    auto it = rows.find(id);
    if (it == rows.end()) return std::nullopt;
    return it->second;
  }
  void upsert(const ConnectionRegistryEntry& e) override {
    upserted.push_back(e.connection_id);
    auto it = rows.find(e.connection_id);
    // A probe may replace a row only if that row also came from a probe. For example, a seeded
    // "manual" row at port 1 keeps its address when a probe finds the same id elsewhere, while a
    // manual entry overwrites whatever is there.
    if (it != rows.end() && e.source == ConnectionSource::probe && it->second.source != ConnectionSource::probe)
      return;
    rows[e.connection_id] = e;
  }
  std::vector<ConnectionRegistryEntry> list() override {
    std::vector<ConnectionRegistryEntry> out;
    for (auto& [_, e] : rows) out.push_back(e);
    return out;
  }
  // Removes nothing and reports zero, so a discovery pass in these tests cannot lose rows through
  // pruning.
  int prune_stale_probes(double) override { return 0; }
};

// Keeps the order of the entries, so comparing the result with a vector checks order as well as
// membership.
std::vector<std::string> ids(const std::vector<ConnectionRegistryEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.connection_id);
  return out;
}

PeerStandinOptions announcing(const std::string& id) {
  PeerStandinOptions o;
  o.connection_id = id;
  return o;
}

TEST(ProbePeer, BadAnswersYieldNothing) {
  struct Case {
    const char* name;
    std::string path;
    json answer;
  };
  // Each case spoils one of the two endpoints and leaves the other good, so the probe has to check
  // both the status and the shape of the answer.
  const std::vector<Case> cases = {
      {"health 204", "/health", {{"status", 204}}},
      {"health 500", "/health", {{"status", 500}, {"json", {{"ok", false}}}}},
      {"manifest 404", "/connections/manifest", {{"status", 404}, {"json", {{"detail", "Not Found"}}}}},
      {"manifest is a list", "/connections/manifest", {{"json", json::array({"pellowin"})}}},
      {"manifest is not JSON", "/connections/manifest", {{"body", "<html>hello</html>"}}},
      {"manifest is empty", "/connections/manifest", {{"body", ""}}},
  };
  PeerStandin peer(announcing("pellowin"));
  for (const auto& c : cases) {
    // Both endpoints go back to good answers before the case overrides one. Without this reset,
    // the bad /health of the first cases would still be in place and would hide whether the
    // manifest cases are refused for their own reason.
    peer.script("/health", json{{"json", {{"ok", true}}}});
    peer.script("/connections/manifest", json{{"json", {{"connectionId", "pellowin"}}}});
    peer.script(c.path, c.answer);
    EXPECT_FALSE(probe_peer({"pellowin", peer.url()})) << c.name;
  }
  PeerStandin closed;
  // The address is taken while the peer still runs. After stop() nothing listens there, so this
  // covers a failed connection rather than a bad answer.
  std::string url = closed.url();
  closed.stop();
  EXPECT_FALSE(probe_peer({"pellowin", url}));
}

TEST(ProbePeer, IdFromManifestAndNoHeaderButTheVersion) {
  PeerStandinOptions plugin_only;
  plugin_only.connection_id = "";
  plugin_only.plugin_id = "plugin-x";
  PeerStandin by_plugin(plugin_only);
  // Default options name no id that the probe can use, so the expected id below falls back to the
  // one in the list, "listed".
  PeerStandin anonymous;
  PeerStandin announced(announcing("someone-else"));

  auto a = probe_peer({"listed", by_plugin.url()});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->connection_id, "plugin-x");
  EXPECT_EQ(a->base_url, by_plugin.url());
  EXPECT_EQ(a->source, "probe");
  EXPECT_EQ(a->last_seen_at, a->updated_at);
  EXPECT_EQ((*a->manifest)["pluginId"], "plugin-x");

  EXPECT_EQ(probe_peer({"listed", anonymous.url()})->connection_id, "listed");
  EXPECT_EQ(probe_peer({"listed", announced.url()})->connection_id, "someone-else");

  auto requests = by_plugin.requests();
  // An ASSERT, because the lines below index both requests. Exactly two are expected, health
  // before manifest.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["path"], "/health");
  EXPECT_EQ(requests[1]["path"], "/connections/manifest");
  EXPECT_EQ(requests[1]["headers"]["x-connection-api-version"], "1.0");
  for (const auto& r : requests) {
    EXPECT_FALSE(r["headers"].contains("authorization"));
    EXPECT_FALSE(r["headers"].contains("x-tessarine-engine-token"));
  }
}

TEST(DiscoverConnections, OneBadPeerSpoilsNothingAndUpsertsFollowListOrder) {
  PeerStandin good_a(announcing("pellowin"));
  PeerStandin list_manifest(announcing("dravimo"));
  // An empty array is valid JSON but not an object, so this peer is healthy and still has to be
  // dropped without costing its neighbours their place.
  list_manifest.script("/connections/manifest", json{{"json", json::array()}});
  PeerStandin good_b(announcing("lumetrax"));
  // The slowest answer comes first in the list; the order of upserts still follows the list.
  good_a.script("/health", json{{"delay_seconds", 0.3}, {"json", {{"ok", true}}}});

  MemoryRegistry registry;
  auto found = discover_connections(
      registry, {{"pellowin", good_a.url()}, {"dravimo", list_manifest.url()}, {"lumetrax", good_b.url()}});
  EXPECT_EQ(ids(found), (std::vector<std::string>{"pellowin", "lumetrax"}));
  // pellowin answers 0.3 s late, so storing peers as they finish would put lumetrax first here.
  EXPECT_EQ(registry.upserted, (std::vector<std::string>{"pellowin", "lumetrax"}));
  EXPECT_FALSE(registry.rows.count("dravimo"));
}

TEST(DiscoverConnections, ManualRowsStayAndThePeerStillCounts) {
  PeerStandin peer(announcing("pellowin"));
  MemoryRegistry registry;
  registry.rows["pellowin"] = {"pellowin", "http://127.0.0.1:1", "manual", std::nullopt, "then", std::nullopt};
  auto found = discover_connections(registry, {{"pellowin", peer.url()}});
  // The result tells who answered, not what was stored: pellowin is found although the registry
  // refuses the probe's row and keeps the manual address.
  EXPECT_EQ(ids(found), std::vector<std::string>{"pellowin"});
  EXPECT_EQ(registry.rows["pellowin"].base_url, "http://127.0.0.1:1");
}

TEST(DiscoverConnections, AnnouncingAnotherListedPeersIdIsRefused) {
  PeerStandin real(announcing("pellowin"));
  PeerStandin impostor(announcing("pellowin"));  // published as zembrit
  PeerStandinOptions plugin_only;
  plugin_only.plugin_id = "zembrit-studio";
  PeerStandin unlisted(plugin_only);  // published as ostrevan, announces an id nobody lists

  test_support::CapturedLog log;
  MemoryRegistry registry;
  auto found = discover_connections(registry, {{"pellowin", "http://127.0.0.1:1"},
                                               {"zembrit", impostor.url()},
                                               {"ostrevan", unlisted.url()}});
  EXPECT_EQ(ids(found), std::vector<std::string>{"zembrit-studio"});
  EXPECT_FALSE(registry.rows.count("pellowin"));
  auto warnings = log.of("tessarine_shared.connection_discovery");
  // Just the refused claim is logged. The silent pellowin and ostrevan's unlisted id add no
  // warning.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("'zembrit'"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("'pellowin'"), std::string::npos) << warnings[0];

  // The listed pellowin itself still lands when it answers.
  found = discover_connections(registry, {{"pellowin", real.url()}, {"zembrit", impostor.url()}});
  EXPECT_EQ(ids(found), std::vector<std::string>{"pellowin"});
  EXPECT_EQ(registry.rows["pellowin"].base_url, real.url());
}

TEST(DiscoverConnections, StallingPeersAreBoundedAndProbedTogether) {
  PeerStandin stalls_health;
  stalls_health.script("/health", json{{"stall", true}});
  PeerStandin stalls_manifest;
  stalls_manifest.script("/connections/manifest", json{{"stall", true}});
  // A byte every 0.1 s never trips a stall limit; the whole-request one ends it.
  PeerStandin trickles_health;
  trickles_health.script("/health", json{{"trickle", true}, {"interval_seconds", 0.1}});
  PeerStandin trickles_manifest;
  trickles_manifest.script("/connections/manifest", json{{"trickle", true}, {"interval_seconds", 0.1}});
  PeerStandin endless_manifest;
  endless_manifest.script("/connections/manifest", json{{"endless", true}, {"interval_seconds", 0.001}});
  PeerStandin good(announcing("pellowin"));

  MemoryRegistry registry;
  DiscoveryOptions options;
  // Applies to each request, so a peer that answers /health and then hangs on its manifest gets a
  // second wait.
  options.timeout = 1.0;
  auto start = std::chrono::steady_clock::now();
  auto found = discover_connections(registry,
                                    {{"lumetrax", stalls_health.url()},
                                     {"zembrit", stalls_manifest.url()},
                                     {"ostrevan", trickles_health.url()},
                                     {"dravimo", trickles_manifest.url()},
                                     {"tessarine-instrument", endless_manifest.url()},
                                     {"pellowin", good.url()}},
                                    options);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(ids(found), std::vector<std::string>{"pellowin"});
  // Two waits of about one second each for the slowest peer, in parallel with the rest.
  EXPECT_LT(seconds, 3.0);
  // The lower bound shows that the pass really waited for the limit. Probing the five bad peers
  // one after another would take about five seconds and break the upper bound instead.
  EXPECT_GT(seconds, 0.9);
}

TEST(AddManualConnection, StoresManualOrSaysWhatItCouldNotReach) {
  PeerStandin peer(announcing("dravimo"));
  MemoryRegistry registry;
  auto entry = add_manual_connection(registry, "dravimo", peer.url());
  EXPECT_EQ(entry.source, "manual");
  EXPECT_EQ(registry.rows["dravimo"].source, "manual");

  // The same peer now fails on its manifest, after the first call succeeded.
  peer.script("/connections/manifest", json{{"status", 404}});
  try {
    // The trailing slash is deliberate input: the message joins the path to the address as given,
    // hence the double slash expected below.
    add_manual_connection(registry, "dravimo", peer.url() + "/");
    // FAIL() records the failure and returns from the test. It throws nothing that the catch below
    // could take for the expected error.
    FAIL() << "expected ConnectionUnreachable";
  } catch (const ConnectionUnreachable& e) {
    EXPECT_EQ(std::string(e.what()), "Could not reach " + peer.url() + "//connections/manifest");
  }
}

}  // namespace
