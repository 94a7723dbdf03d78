// Cache inspection behind `list`: the keys the cache server holds, through
// two statistics exchanges with `nc`, or the value under one key.
#pragma once

#include <memory>
#include <string>

#include "platform/error.h"
#include "store/memcache_client.h"

namespace dialstow::service {

class ListerService {
 public:
  explicit ListerService(std::shared_ptr<store::MemcacheClient> client)
      : client_(std::move(client)) {}

  // Writes the selected keys to standard output, one per line.
  platform::Status ShowCacheContent(const std::string& host, const std::string& port,
                                    const std::string& filter);
  // Writes the value under key and a line feed to standard output.
  platform::Status ShowCacheByKey(const std::string& key);

 private:
  std::shared_ptr<store::MemcacheClient> client_;
};

std::unique_ptr<ListerService> NewListerService(std::shared_ptr<store::MemcacheClient> client);

// The process-wide lister, set by the `list` action.
extern std::unique_ptr<ListerService> lister;

}  // namespace dialstow::service
