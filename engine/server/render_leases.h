#pragma once
// Render-node leases: one row of `render_node_leases` per shared artifact that
// a process is producing, so that of several render children missing the same
// node exactly one produces it and the others reuse what it publishes. A lease
// is coordination only; the artifact's claim file stays the truth about it.
// Every call opens its own connection to the engine database (get_db), runs one
// BEGIN IMMEDIATE transaction and closes the connection; the table must exist.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/errors.h"

namespace server {

inline constexpr double kRenderLeaseTtlSeconds = 300.0;

// Who asks for which node. Throws std::invalid_argument on construction when
// project, kind or id is blank, the owner token is blank, or the time to live
// is not above 0.
struct LeaseRequest {
  LeaseRequest(std::string project_id, std::string node_kind, std::string node_id, std::string owner_token,
               double ttl_seconds = kRenderLeaseTtlSeconds);

  std::string project_id;
  std::string node_kind;
  std::string node_id;
  std::string owner_token;
  double ttl_seconds;
};

// A request for the node under a fresh owner token (32 random hex digits), as
// each producer call takes one.
LeaseRequest fresh_lease_request(std::string project_id, std::string node_kind, std::string node_id,
                                 double ttl_seconds = kRenderLeaseTtlSeconds);

// Another owner holds the node: "render node lease is already held: kind/id".
class LeaseBusyError : public base::Error {
 public:
  LeaseBusyError(const std::string& node_kind, const std::string& node_id);
  const char* type_name() const noexcept override { return "LeaseBusyError"; }
};

// Claims the node, or extends the caller's own lease, after sweeping every
// lapsed row. True when the caller holds it now, false when another owner
// holds a live lease. `now` is epoch seconds (the clock when absent). Throws
// base::SqliteError when the database stays locked.
bool acquire(const LeaseRequest& request, std::optional<double> now = std::nullopt);

// Removes the caller's own lease (live or lapsed); true when a row went.
bool release(const LeaseRequest& request);

// Extends the caller's live lease to now + ttl; false when it has lapsed or
// belongs to another owner.
bool renew(const LeaseRequest& request, std::optional<double> now = std::nullopt);

// Keeps a held lease alive while its holder works: calls `renew_once` every
// `period_seconds` on a thread of its own (so on connections of its own)
// until the object dies, which stops and joins the thread. An exception from
// one round is swallowed: a locked database that round, and the next round
// tries again while the lease still has time left.
class LeaseKeeper {
 public:
  LeaseKeeper(std::function<void()> renew_once, double period_seconds);
  ~LeaseKeeper();
  LeaseKeeper(const LeaseKeeper&) = delete;
  LeaseKeeper& operator=(const LeaseKeeper&) = delete;

 private:
  void loop();

  std::function<void()> renew_once_;
  double period_seconds_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

// Whether any node of the project has a lease live at `now` (epoch seconds).
bool has_live_lease(const std::string& project_id, double now);

// Claims the node or throws LeaseBusyError.
void acquire_or_raise(const LeaseRequest& request);

enum class ProduceOutcome { reused, produced };
// "reused" or "produced".
const char* outcome_name(ProduceOutcome outcome);

// Runs `producer` for a cache miss at most once across processes. A passing
// `reuse` test (before the claim, or after it) answers reused; a node held by
// another owner calls `wait_for_release` when given and answers reused when
// the test passes then, else throws LeaseBusyError. While the producer runs the
// lease is renewed every third of its time to live; it is released in every
// case, and the producer's error reaches the caller.
ProduceOutcome produce_once(const LeaseRequest& request, const std::function<bool()>& reuse,
                            const std::function<void()>& producer,
                            const std::function<void()>& wait_for_release = {});

}  // namespace server
