// Opening the two stores from the settings.
#pragma once

#include <memory>
#include <utility>

#include "cmd/root.h"
#include "store/memcache_client.h"
#include "store/mysql_pool.h"

namespace dialstow::cmd {

// Opens the connection pool and the cache client. Connection parameters
// that can never be used end the process with status 1.
std::pair<std::shared_ptr<store::MysqlPool>, std::shared_ptr<store::MemcacheClient>> setup(
    const Config& cfg);

// The stores of `load` and `watch`: opens both through setup, hands them
// to the loading service and stores its database status and system type.
// Returns the pool so that the caller can close it on its way out.
std::shared_ptr<store::MysqlPool> openServiceStores(const Config& cfg);

// Opens the cache client alone.
std::shared_ptr<store::MemcacheClient> mcsetup(const Config& cfg);

}  // namespace dialstow::cmd
