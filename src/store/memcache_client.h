// A memcached text-protocol client for one server over TCP or a Unix-domain
// socket, with a pool of idle connections, a connect deadline and a deadline
// per operation. Safe for concurrent use: each operation has a connection
// to itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace store {

struct MemcacheItem {
  std::string key;
  std::string value;
  std::uint32_t flags = 0;
  std::uint64_t cas = 0;
};

struct MemcacheOptions {
  std::size_t max_idle = 10;
  std::chrono::milliseconds connect_timeout{100};
  std::chrono::milliseconds op_timeout{100};
};

class MemcacheClient {
 public:
  // An address containing "/" is a socket path; any other is host:port,
  // resolved once, here. A failed resolution leaves the client without a
  // server: every operation then fails.
  static std::shared_ptr<MemcacheClient> New(std::string_view address,
                                             MemcacheOptions options = {});
  ~MemcacheClient();

  // set with flags 0; expiration in seconds, 0 for none.
  platform::Status Set(std::string_view key, std::string_view value, std::int32_t expiration);
  // gets for the one key; "memcache: cache miss" when there is no item.
  platform::Result<MemcacheItem> Get(std::string_view key);

  std::size_t IdleCount() const;

 private:
  struct Impl;
  explicit MemcacheClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The key rules: at most 250 bytes, no byte of 32 or below, none of 127.
bool LegalKey(std::string_view key);

}  // namespace store
