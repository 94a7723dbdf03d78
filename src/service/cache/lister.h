// Cache inspection behind `list`: the keys the cache server holds, through
// statistics exchanges with `nc`, or the value under one key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/process/child.h"
#include "store/memcache_client.h"
#include "store/memcache_keys.h"

namespace dialstow::service {

class ListerService {
 public:
  explicit ListerService(std::shared_ptr<store::MemcacheClient> client)
      : client_(std::move(client)) {}

  // Writes the selected keys to standard output (or out), one per line.
  platform::Status ShowCacheContent(const std::string& host, const std::string& port,
                                    const std::string& filter);
  platform::Status ShowCacheContent(const std::string& host, const std::string& port,
                                    const std::string& filter, std::ostream& out);
  // Writes the value under key and a line feed to standard output (or out).
  platform::Status ShowCacheByKey(const std::string& key);
  platform::Status ShowCacheByKey(const std::string& key, std::ostream& out);

 private:
  std::shared_ptr<store::MemcacheClient> client_;
};

// The readers of the server's statistics replies live in the store
// (store/memcache_keys.h); these names stay for the lister's unit tests.
namespace lister_detail {

using store::memcache::MetadumpEntry;
using store::memcache::ParseMetadumpLine;
using store::memcache::SlabReply;

// Reads the reply to "stats slabs" and "stats items" from fd to the end of
// the output; a line over the length limit or a read error is a failure.
platform::Result<SlabReply> ReadSlabReply(int fd);
platform::Result<SlabReply> ReadSlabReply(platform::process::LineReader& reader);

}  // namespace lister_detail

}  // namespace dialstow::service
