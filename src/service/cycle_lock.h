// The turn a watcher takes before each cycle: several watchers may be set
// up over the same caches and database, and only the one holding the lock
// reads and writes. The cycle sees the lock through this interface; the
// database's own lock (watch_lock.h) is the one a run uses.
#pragma once

#include "platform/error.h"

namespace dialstow::service {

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
};

}  // namespace dialstow::service
