// The engine database: what a store pays per operation on an up-to-date file
// (open a connection, run init_db), and many short writers at once.
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "base/sqlite.h"
#include "server/db.h"
#include "server/db_schema.h"
#include "support.h"
#include "bench_command_line.h"

namespace bench_db {

namespace fs = std::filesystem;

namespace {

const fs::path& up_to_date_db() {
  static e2e::TempDir scratch;
  static const fs::path path = [] {
    auto p = scratch.path() / "quorvane.db";
    auto db = server::get_db(p);
    server::init_db(db);
    return p;
  }();
  return path;
}

void BM_OpenConnection(benchmark::State& state) {
  const auto& path = up_to_date_db();
  for (auto _ : state) {
    auto db = server::get_db(path);
    benchmark::DoNotOptimize(db.handle());
  }
}
BENCHMARK(BM_OpenConnection)->Unit(benchmark::kMicrosecond);

void BM_OpenAndInitDbUpToDate(benchmark::State& state) {
  const auto& path = up_to_date_db();
  for (auto _ : state) {
    auto db = server::get_db(path);
    server::init_db(db);
  }
}
BENCHMARK(BM_OpenAndInitDbUpToDate)->Unit(benchmark::kMicrosecond);

// What a process pays the first time it meets the file: a new connection
// (schema parsed) and the full creation script and column checks.
void BM_FirstOpenAndFullInitInAProcess(benchmark::State& state) {
  const auto& path = up_to_date_db();
  base::OpenOptions fresh;
  fresh.reuse = false;
  for (auto _ : state) {
    auto db = base::Connection::open(path, fresh);
    db.exec_script(std::string(server::schema_script()));
    server::detail::_migrate_schema(db);
  }
}
BENCHMARK(BM_FirstOpenAndFullInitInAProcess)->Unit(benchmark::kMicrosecond);

void BM_InitDbOnOpenConnection(benchmark::State& state) {
  auto db = server::get_db(up_to_date_db());
  for (auto _ : state) server::init_db(db);
}
BENCHMARK(BM_InitDbOnOpenConnection)->Unit(benchmark::kMicrosecond);

// 4 threads x 250 iterations = 1,000 write transactions, each on its own
// connection as the stores do: open, BEGIN IMMEDIATE, one insert, COMMIT.
std::atomic<int64_t> g_locked{0};
std::atomic<int64_t> g_next_id{0};

void BM_WriteTransactions(benchmark::State& state) {
  const auto& path = up_to_date_db();
  if (state.thread_index() == 0) g_locked = 0;
  for (auto _ : state) {
    try {
      auto db = server::get_db(path);
      base::with_tx(db, base::TxMode::immediate, [](base::Connection& c) {
        auto id = g_next_id.fetch_add(1);
        c.execute("INSERT INTO render_wait_queue (project_id, position, queued_at) VALUES (?, ?, ?)",
                  {"p-" + std::to_string(id), id, "2025-01-01T00:00:00+00:00"});
      });
    } catch (const base::SqliteError& e) {
      if (e.is_busy()) ++g_locked;
      else throw;
    }
  }
  if (state.thread_index() == 0) state.counters["locked_errors"] = static_cast<double>(g_locked.load());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteTransactions)->Threads(4)->Iterations(250)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

Q_BENCHMARK_MAIN("The engine database.")

}  // namespace bench_db
