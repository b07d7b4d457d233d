#pragma once
// Helpers of the batch queue's tests.
#include <chrono>
#include <future>
#include <thread>

#include "base/sqlite.h"
#include "server/db.h"

namespace queue_test {

// Another connection, as a running batch is, holds the write lock from its
// construction for `hold` and then commits a change: a transaction that read
// before that commit and writes after it finds its snapshot stale.
class ConcurrentWriter {
 public:
  explicit ConcurrentWriter(std::chrono::milliseconds hold) {
    std::promise<void> holding;
    auto held = holding.get_future();
    thread_ = std::thread([hold, holding = std::move(holding)]() mutable {
      auto db = server::get_db();
      base::Tx tx(db, base::TxMode::immediate);
      // A row in and out again: pages written, nothing left behind.
      db.exec_script(
          "INSERT INTO render_wait_queue (project_id, position, queued_at) VALUES ('concurrent-writer', 0, ''); "
          "DELETE FROM render_wait_queue WHERE project_id = 'concurrent-writer';");
      holding.set_value();
      std::this_thread::sleep_for(hold);
      tx.commit();
    });
    held.wait();
  }
  ~ConcurrentWriter() { thread_.join(); }

 private:
  std::thread thread_;
};

}  // namespace queue_test
