// The database's lock that makes one of several watchers over the same
// caches and schema the one that loads: GET_LOCK on a connection held for
// the run, let go by the server when that connection ends (the process
// killed, the server restarted) or falls silent for kHeldSilence (the
// process stopped, its machine paused, its database link cut). While it
// holds the lock, a thread of its own pings that connection, and each
// answer extends the holder's lease on writes: a holder that stops
// hearing from the server stops writing well before the server could hand
// the lock to another.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "service/plan/cycle_lock.h"
#include "store/mysql_lock.h"
#include "store/mysql_pool.h"

namespace dialstow::service {

// The lock's name for watchers of schema over the cache servers (the
// servers' texts as the setting gives them, in any order): the same for
// watchers of the same schema and caches, another for any other schema or
// set of caches, so that watchers of two databases on one cache never
// take turns and still meet the refusal of the other database's state.
// Within GET_LOCK's 64 characters whatever the schema's and servers'
// lengths.
std::string WatchLockName(std::string_view schema, std::vector<std::string> servers);

class DatabaseLock final : public CycleLock {
 public:
  // How long the server keeps the lock of a holder it hears nothing from:
  // the time a frozen or cut-off holder keeps the others waiting.
  static constexpr std::chrono::seconds kHeldSilence{20};
  // How long one answer of the server lets the holder write: half the
  // server's bound, so that a write checked against it reaches the cache
  // long before the server could let the lock go.
  static constexpr std::chrono::seconds kLease{10};
  // The pace of the holder's pings: several within a lease, so that a
  // late or lost one on a busy host costs nothing.
  static constexpr std::chrono::seconds kPingEvery{2};

  // idleBound: how long the server keeps the session of a watcher that
  // waits for the lock (see store/mysql_lock.h); longer than any pause,
  // so that a standby keeps one session.
  DatabaseLock(const store::MysqlPool& pool, std::string name, std::chrono::seconds idleBound);
  ~DatabaseLock() override;
  // Confirms the lock while it is held; takes the lock when it is not (also
  // right after it was lost, or its lease ran out). The first turn names
  // the lock in an info line; each change of role after it is told once.
  platform::Result<LockTurn> Turn() override;
  const WriteLease* Lease() const override { return &lease_; }
  const std::string& Name() const { return lock_.Name(); }

 private:
  enum class Role { kNone, kHolder, kStandby };
  // Why the holder's turn is over, or nothing while it holds; pings when
  // the lease still runs.
  std::optional<std::string> confirm();
  void startPinging();
  void stopPinging();
  void ping(const std::stop_token& stop);

  // The lock's connection, between the turns of the main thread and the
  // pinger.
  std::mutex connection_;
  store::MysqlLock lock_;
  WriteLease lease_;
  Role role_ = Role::kNone;
  bool named_ = false;  // the first line, which names the lock, is written
  std::mutex pause_;
  std::condition_variable_any paused_;
  // Last, so that it ends before what it touches.
  std::jthread pinger_;
};

}  // namespace dialstow::service
