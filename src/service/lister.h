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

std::unique_ptr<ListerService> NewListerService(std::shared_ptr<store::MemcacheClient> client);

// The process-wide lister, set by the `list` action.
extern std::unique_ptr<ListerService> lister;

// Readers of the server's statistics replies, exposed for their unit tests.
namespace lister_detail {

// What "stats slabs" followed by "stats items" tells.
struct SlabReply {
  // Slab class numbers as captured, in the order met; only a repeat of the
  // number taken last is folded (1,1,5,5 gives 1,5; 1,1,2,1 gives 1,2,1).
  std::vector<std::string> classes;
  // Items the server holds per class ("STAT items:<class>:number <n>").
  std::map<std::string, std::uint64_t> items;
};

// Reads the reply to the end of the output; a line over the length limit or
// a read error is a failure.
platform::Result<SlabReply> ReadSlabReply(int fd);
platform::Result<SlabReply> ReadSlabReply(platform::process::LineReader& reader);

// One line of "lru_crawler metadump", with the key decoded and the line
// rewritten in the shape of a "stats cachedump" line, so that a filter
// selects the same keys from either.
struct MetadumpEntry {
  std::string key;
  std::string cls;        // the slab class, as the server wrote it
  std::string dump_line;  // "ITEM <key> [<size> b; <exp> s]"
};

// nullopt for a line that is not an item line ("END", "BUSY ...").
std::optional<MetadumpEntry> ParseMetadumpLine(std::string_view line);

// Undoes the server's %XX encoding of keys; a "%" not followed by two hex
// digits stays as it is.
std::string UrlDecode(std::string_view text);

}  // namespace lister_detail

}  // namespace dialstow::service
