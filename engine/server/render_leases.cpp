/*
 * Lets several processes agree on who builds a shared artifact, using table rows that expire.
 * produce_once joins the parts: it tests for reuse, claims the node, tests again, runs the
 * producer while a LeaseKeeper renews the lease, and releases it. Ownership is decided in the SQL
 * by the owner token, and the number of changed rows tells the caller the result. A holder that
 * dies leaves a row that stops counting once its expiry passes.
 */
#include "server/render_leases.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/hashing.h"
#include "base/sqlite.h"
#include "base/text.h"
#include "base/time_text.h"
#include "server/db.h"

namespace server {

namespace {

bool blank(const std::string& s) { return base::trim(s).empty(); }

double now_or_clock(std::optional<double> now) { return now ? *now : base::epoch_seconds(); }

// One BEGIN IMMEDIATE transaction on a connection of its own.
template <typename Work>
auto in_write_tx(Work&& work) {
  auto db = get_db();
  return base::with_tx(db, base::TxMode::immediate, std::forward<Work>(work));
}

}  // namespace

LeaseKeeper::LeaseKeeper(std::function<void()> renew_once, double period_seconds)
    : renew_once_(std::move(renew_once)), period_seconds_(period_seconds), thread_([this] { loop(); }) {}

LeaseKeeper::~LeaseKeeper() {
  {
    // Setting the flag under the mutex keeps the loop from missing the wake-up between its test
    // and its sleep. The join then waits for a renewal already under way.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void LeaseKeeper::loop() {
  const auto period = std::chrono::duration<double>(period_seconds_);
  std::unique_lock lock(mu_);
  // A timeout with the flag unset returns false and starts a round, so the first renewal comes one
  // full period after the start. The lock is dropped during the call, letting the destructor set
  // the flag without waiting for the database.
  while (!cv_.wait_for(lock, period, [this] { return stop_; })) {
    lock.unlock();
    try {
      renew_once_();
    } catch (const std::exception&) {
    }
    lock.lock();
  }
}

LeaseRequest::LeaseRequest(std::string project_id_, std::string node_kind_, std::string node_id_,
                           std::string owner_token_, double ttl_seconds_)
    : project_id(std::move(project_id_)),
      node_kind(std::move(node_kind_)),
      node_id(std::move(node_id_)),
      owner_token(std::move(owner_token_)),
      ttl_seconds(ttl_seconds_) {
  // The checks read the members because the parameters have been moved from.
  if (blank(project_id) || blank(node_kind) || blank(node_id))
    throw std::invalid_argument("render leases require project, node kind, and node id");
  if (blank(owner_token)) throw std::invalid_argument("render leases require an owner token");
  // Written as a negation so that NaN is refused too.
  if (!(ttl_seconds > 0)) throw std::invalid_argument("render lease TTL must be positive");
}

LeaseRequest fresh_lease_request(std::string project_id, std::string node_kind, std::string node_id,
                                 double ttl_seconds) {
  return LeaseRequest(std::move(project_id), std::move(node_kind), std::move(node_id), base::random_hex(32),
                      ttl_seconds);
}

LeaseBusyError::LeaseBusyError(const std::string& node_kind, const std::string& node_id)
    : base::Error("render node lease is already held: " + node_kind + "/" + node_id) {}

bool has_live_lease(const std::string& project_id, double now) {
  auto db = get_db();
  return db.query_one("SELECT 1 AS live FROM render_node_leases WHERE project_id = ? AND expires_at > ? LIMIT 1",
                      {project_id, now})
      .has_value();
}

bool acquire(const LeaseRequest& r, std::optional<double> now) {
  const double t = now_or_clock(now);
  return in_write_tx([&](base::Connection& db) {
    // The sweep comes first so that another owner's lapsed row cannot block the claim. A lease
    // taken at 1000 for 300 seconds expires at 1300, and a claim at exactly 1300 already removes
    // it.
    db.execute("DELETE FROM render_node_leases WHERE expires_at <= ?", {t});
    // A new row or the caller's own row gives one change; a row of another owner fails the WHERE
    // and gives none. Extending a lease leaves acquired_at as it was.
    const int changed = db.execute(
        "INSERT INTO render_node_leases (project_id, node_kind, node_id, owner_token, acquired_at, expires_at) "
        "VALUES (?, ?, ?, ?, ?, ?) "
        "ON CONFLICT (project_id, node_kind, node_id) DO UPDATE SET expires_at = excluded.expires_at "
        "WHERE render_node_leases.owner_token = excluded.owner_token",
        {r.project_id, r.node_kind, r.node_id, r.owner_token, t, t + r.ttl_seconds});
    return changed == 1;
  });
}

bool release(const LeaseRequest& r) {
  return in_write_tx([&](base::Connection& db) {
    // The token test keeps a holder whose lease lapsed from deleting the row of whoever claimed
    // the node next.
    return db.execute(
               "DELETE FROM render_node_leases WHERE project_id = ? AND node_kind = ? AND node_id = ? "
               "AND owner_token = ?",
               {r.project_id, r.node_kind, r.node_id, r.owner_token}) > 0;
  });
}

bool renew(const LeaseRequest& r, std::optional<double> now) {
  const double t = now_or_clock(now);
  return in_write_tx([&](base::Connection& db) {
    // A lapsed lease is not revived even if its row is still there; the holder has to acquire
    // again.
    return db.execute(
               "UPDATE render_node_leases SET expires_at = ? WHERE project_id = ? AND node_kind = ? "
               "AND node_id = ? AND owner_token = ? AND expires_at > ?",
               {t + r.ttl_seconds, r.project_id, r.node_kind, r.node_id, r.owner_token, t}) == 1;
  });
}

void acquire_or_raise(const LeaseRequest& request) {
  if (!acquire(request)) throw LeaseBusyError(request.node_kind, request.node_id);
}

const char* outcome_name(ProduceOutcome outcome) {
  return outcome == ProduceOutcome::reused ? "reused" : "produced";
}

ProduceOutcome produce_once(const LeaseRequest& request, const std::function<bool()>& reuse,
                            const std::function<void()>& producer, const std::function<void()>& wait_for_release) {
  if (reuse()) return ProduceOutcome::reused;
  if (!acquire(request)) {
    if (wait_for_release) wait_for_release();
    if (reuse()) return ProduceOutcome::reused;
    throw LeaseBusyError(request.node_kind, request.node_id);
  }
  // Created only after a successful claim, so a refused caller releases nothing. Its destructor
  // also runs when the producer throws, and must not let an exception out, since that would end
  // the process.
  struct Release {
    const LeaseRequest& request;
    ~Release() {
      try {
        release(request);
      } catch (const std::exception&) {
        // The row lapses by itself after its time to live.
      }
    }
  } release_at_exit{request};
  // Another process may have published the artifact between the first test and the claim; without
  // this second test it would be built again.
  if (reuse()) return ProduceOutcome::reused;
  {
    // Renewed every third of the time to live: a long producer would
    // otherwise lose the node to a second process, and both would produce it.
    // Stopped before the release above runs.
    LeaseKeeper keeper([&request] { renew(request); }, request.ttl_seconds / 3.0);
    producer();
  }
  return ProduceOutcome::produced;
}

}  // namespace server
