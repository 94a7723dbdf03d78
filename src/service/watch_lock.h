// The database's lock that makes one of several watchers over the same
// caches and schema the one that loads: GET_LOCK on a connection held for
// the run, let go by the server when that connection ends (the process
// killed, the server restarted). No lease or clock of our own.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/cycle_lock.h"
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
  // idleBound: how long the server keeps the lock of a holder it hears
  // nothing from (see store/mysql_lock.h); longer than any cycle and pause.
  DatabaseLock(const store::MysqlPool& pool, std::string name, std::chrono::seconds idleBound);
  // Pings the lock's connection while it is held; takes the lock when it
  // is not (also right after it was lost). The first turn names the lock
  // in an info line; each change of role after it is told once.
  platform::Result<LockTurn> Turn() override;
  const std::string& Name() const { return lock_.Name(); }

 private:
  enum class Role { kNone, kHolder, kStandby };
  store::MysqlLock lock_;
  Role role_ = Role::kNone;
  bool named_ = false;  // the first line, which names the lock, is written
};

}  // namespace dialstow::service
