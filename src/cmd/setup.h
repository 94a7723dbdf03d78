// Opening the two stores from the settings.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "cmd/root.h"
#include "service/changes/change_source.h"
#include "service/cycle/load_cycle.h"
#include "service/plan/schedule.h"
#include "store/memcache_address.h"
#include "store/memcache_client.h"
#include "store/mysql_pool.h"

namespace dialstow::cmd {

// The two stores of a run.
struct Stores {
  std::shared_ptr<store::MysqlPool> pool;
  std::shared_ptr<store::MemcacheClient> client;  // the first cache
  // Every cache the `memcached` setting names, the first included; named
  // for the log only when there are several.
  std::vector<service::CacheTarget> caches;
  store::MysqlParams params;  // what the pool connects with
};

// Opens the connection pool and the cache client. Connection parameters
// that can never be used (a cache address with an empty port too) are
// logged and give nothing; the run then ends at once, without the "setup"
// timing line.
[[nodiscard]] std::optional<Stores> Setup(const Config& cfg);

// The load cycle of `load` and `watch`: opens both stores through setup,
// makes the change source of the kind asked for, and builds the cycle on
// them, which reads the database's status and system type. refill: the
// watch schedule's back-off, nullptr for a single load. A follower of the
// binary log makes its checks at start (the log on, in rows, the user's
// rights), each of which ends the start with one error line. Nothing when
// setup or those checks gave nothing.
[[nodiscard]] std::unique_ptr<service::LoadCycle> OpenLoadCycle(const Config& cfg, Stores& stores,
                                                                service::RefillBackOff* refill,
                                                                service::ChangeKind changes);

// Opens the cache client alone, for `list` (its timing line is "mcsetup").
[[nodiscard]] std::shared_ptr<store::MemcacheClient> OpenCacheClient(
    const store::CacheAddress& address);

}  // namespace dialstow::cmd
