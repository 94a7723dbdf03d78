// The turn a watcher takes before each cycle: several watchers may be set
// up over the same caches and database, and only the one holding the lock
// reads and writes. The cycle sees the lock through this interface; the
// database's own lock (watch_lock.h) is the one a run uses.
#pragma once

#include <atomic>
#include <chrono>

#include "platform/error.h"

namespace dialstow::service {

// The holder's right to write, as a lease on the steady clock (which runs
// on while the process is stopped or its machine paused): writes go out
// only while the lock was confirmed recently enough that the server cannot
// have handed it to another. Once a check finds it run out, it stays run
// out until the lock is taken again, so that a late confirmation never
// lets a writer that stopped half-way go on as if nothing happened. Read
// from any thread; one atomic read and a clock read, cheap enough to ask
// before every record.
class WriteLease {
 public:
  using Clock = std::chrono::steady_clock;

  bool Valid() const {
    if (lapsed_.load(std::memory_order_acquire)) return false;
    if (Clock::now().time_since_epoch().count() < until_.load(std::memory_order_acquire)) {
      return true;
    }
    lapsed_.store(true, std::memory_order_release);
    return false;
  }
  // Whether a check found it run out (or it was never granted) since the
  // lock was last taken.
  bool Lapsed() const { return !Valid(); }

  // The lock taken: writes may go out until then.
  void Grant(Clock::time_point until) {
    until_.store(until.time_since_epoch().count(), std::memory_order_release);
    lapsed_.store(false, std::memory_order_release);
  }
  // The lock confirmed: a later end, unless the lease already ran out.
  void Extend(Clock::time_point until) {
    until_.store(until.time_since_epoch().count(), std::memory_order_release);
  }
  void End() { lapsed_.store(true, std::memory_order_release); }

 private:
  std::atomic<Clock::rep> until_{0};
  mutable std::atomic<bool> lapsed_{true};
};

enum class LockTurn {
  kHeld,      // held since an earlier turn: the cycle goes on as it would
  kTookOver,  // held from this turn on: what the cache holds was kept by another
  kStandby,   // another watcher holds it: no reads, no writes this cycle
};

class CycleLock {
 public:
  virtual ~CycleLock() = default;
  // Keeps or takes the lock; a failure when the database could not say
  // (unreachable, or the lock refused).
  virtual platform::Result<LockTurn> Turn() = 0;
  // The lease the holder's writes are checked against; nullptr for a lock
  // that keeps no clock (its turn lasts until Turn says otherwise).
  virtual const WriteLease* Lease() const { return nullptr; }
};

}  // namespace dialstow::service
