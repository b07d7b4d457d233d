// Engine start to its first /health answer while start-up discovery probes
// the family's peers: none listening, six answering, and six of which one
// stalls. The development world's peers sit on fixed ports, so the answering
// cases need 19090, 5001, 4302, 8766, 8770 and 8768 free on this machine.
#include <benchmark/benchmark.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "peer_standin.h"
#include "support.h"
#include "bench_command_line.h"

namespace bench_peer_discovery {

namespace {

struct FixedPeer {
  const char* id;
  int port;
};
const FixedPeer kPeers[] = {{"lumetrax", 19090}, {"ostrevan", 5001}, {"zembrit", 4302},
                            {"pellowin", 8766},  {"dravimo", 8770},  {"tessarine-instrument", 8768}};

double start_to_health(const e2e::TempDir& data) {
  int port = e2e::free_port();
  auto start = std::chrono::steady_clock::now();
  // engine_env keeps the development peers on 127.0.0.1 inside a container too.
  e2e::Program engine({e2e::bin("quorvane-engine"), std::to_string(port)}, e2e::engine_env(data.path()));
  if (e2e::wait_http(port, "/health", std::chrono::seconds(30)) != 200) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// `peers` answering stand-ins on the fixed ports; the first `stalling` of them
// never answer /health.
void run(benchmark::State& state, int peers, int stalling) {
  std::vector<std::unique_ptr<e2e::PeerStandin>> standins;
  try {
    for (int i = 0; i < peers; ++i) {
      e2e::PeerStandinOptions options;
      options.connection_id = kPeers[i].id;
      options.port = kPeers[i].port;
      if (i < stalling) options.script = {{"/health", {{"stall", true}}}};
      standins.push_back(std::make_unique<e2e::PeerStandin>(options));
    }
  } catch (const std::exception& e) {
    state.SkipWithError((std::string("a fixed peer port is taken: ") + e.what()).c_str());
    return;
  }
  e2e::TempDir data;
  for (auto _ : state) {
    double seconds = start_to_health(data);
    if (seconds < 0) {
      state.SkipWithError("engine did not answer");
      return;
    }
    state.SetIterationTime(seconds);
  }
}

void BM_StartToHealth_NoPeer(benchmark::State& state) { run(state, 0, 0); }
void BM_StartToHealth_SixPeers(benchmark::State& state) { run(state, 6, 0); }
void BM_StartToHealth_SixPeersOneStalling(benchmark::State& state) { run(state, 6, 1); }

BENCHMARK(BM_StartToHealth_NoPeer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_StartToHealth_SixPeers)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_StartToHealth_SixPeersOneStalling)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

Q_BENCHMARK_MAIN("Engine start to its first /health answer while start-up discovery probes the family's peers.")

}  // namespace bench_peer_discovery
