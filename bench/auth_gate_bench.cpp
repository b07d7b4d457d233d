// Cost of the authentication gate when the token's cache row is fresh (the
// steady state: one indexed read, no call to the auth server).
//  - in process: validate_token on a real SQLite file, from 1 to 32 threads;
//  - end to end: many concurrent clients calling GET /api/auth/me on the built
//    engine, next to GET /health on the same engine (no gate) as the baseline.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "auth_standin.h"
#include "base/hashing.h"
#include "base/http_client.h"
#include "base/sqlite.h"
#include "base/time_text.h"
#include "server/auth.h"
#include "server/db.h"
#include "support.h"
#include "bench_command_line.h"

namespace bench_auth_gate {

namespace {

using nlohmann::json;

// One database for the in-process runs, with a fresh row for the token.
struct InProcessDb {
  e2e::TempDir dir;
  InProcessDb() {
    setenv("QUORVANE_BOOTSTRAP_DB_PATH", (dir.path() / "bootstrap.sqlite3").c_str(), 1);
    setenv("QUORVANE_DB_PATH", (dir.path() / "quorvane.db").c_str(), 1);
    // Nothing listens here: a call to the server would fail the run.
    setenv("QUORVANE_AUTH_SERVER", ("http://127.0.0.1:" + std::to_string(e2e::free_port())).c_str(), 1);
    auto db = server::get_db();
    server::init_db(db);
    // Fresh for the next 300 s, longer than any run here.
    db.execute("INSERT OR REPLACE INTO auth_validation_cache VALUES (?, ?, ?)",
               {base::sha256_hex("bench-token"), server::user_to_json({"u1", "u1@example.test", true}).dump(),
                base::epoch_seconds()});
  }
};

InProcessDb& in_process_db() {
  static InProcessDb db;
  return db;
}

void validate_in_a_loop(benchmark::State& state) {
  for (auto _ : state) {
    auto user = server::validate_token("bench-token");
    benchmark::DoNotOptimize(user);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ValidateTokenFreshRow(benchmark::State& state) {
  in_process_db();
  validate_in_a_loop(state);
}
BENCHMARK(BM_ValidateTokenFreshRow)->ThreadRange(1, 32)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same while another connection to the file stays open, as in an engine
// busy with other work: closing a per-operation connection is then not the
// last close, which would tear down the write-ahead log and its index.
void BM_ValidateTokenFreshRowOtherConnectionOpen(benchmark::State& state) {
  in_process_db();
  static auto* idle = new base::Connection(server::get_db());
  benchmark::DoNotOptimize(idle);
  validate_in_a_loop(state);
}
BENCHMARK(BM_ValidateTokenFreshRowOtherConnectionOpen)->ThreadRange(1, 32)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The indexed read alone, on a connection already open: what the gate would
// cost without opening a connection per read.
void BM_CacheIndexedReadOnly(benchmark::State& state) {
  in_process_db();
  auto db = server::get_db();
  std::string hash = base::sha256_hex("bench-token");
  for (auto _ : state) {
    auto row = db.query_one("SELECT user_json, validated_at FROM auth_validation_cache WHERE token_hash = ?", {hash});
    benchmark::DoNotOptimize(row);
  }
}
BENCHMARK(BM_CacheIndexedReadOnly)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The built engine with the stand-in, shared by the end-to-end runs.
struct Engine {
  e2e::TempDir data;
  e2e::AuthStandin standin{json{{"bench-token", {{"user", {{"id", "u1"}, {"email", "u1@example.test"}}}}}}};
  int port = e2e::free_port();
  std::unique_ptr<e2e::Program> program;
  Engine() {
    program = std::make_unique<e2e::Program>(
        std::vector<std::string>{e2e::bin("quorvane-engine"), std::to_string(port)},
        e2e::engine_env(data.path(), {{"QUORVANE_AUTH_SERVER", standin.url()},
                                      {"QUORVANE_DB_PATH", (data.path() / "quorvane.db").string()}}));
    e2e::wait_http(port);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

Engine& engine() {
  static Engine e;
  return e;
}

void run_requests(benchmark::State& state, const std::string& path, bool with_token) {
  base::HttpRequest request{.url = engine().url(path)};
  if (with_token) request.headers = {{"Authorization", "Bearer bench-token"}};
  if (state.thread_index() == 0 && with_token) base::http_request(request);  // makes the row fresh
  for (auto _ : state) {
    auto response = base::http_request(request);
    if (response.status != 200) state.SkipWithError(("status " + std::to_string(response.status)).c_str());
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0 && with_token)
    state.counters["auth_server_calls"] = engine().standin.calls("bench-token");
}

void BM_HttpHealthNoGate(benchmark::State& state) { run_requests(state, "/health", false); }
void BM_HttpAuthMeFreshRow(benchmark::State& state) { run_requests(state, "/api/auth/me", true); }
BENCHMARK(BM_HttpHealthNoGate)->ThreadRange(1, 32)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HttpAuthMeFreshRow)->ThreadRange(1, 32)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

Q_BENCHMARK_MAIN("Cost of the authentication gate when the token's cache row is fresh (the steady state).")

}  // namespace bench_auth_gate
