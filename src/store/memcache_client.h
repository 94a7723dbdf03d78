// A memcached text-protocol client for one server over TCP or a Unix-domain
// socket, with a pool of idle connections, a connect deadline and a deadline
// per operation. Safe for concurrent use: each operation has a connection
// to itself. The parts it is made of: memcache_transport.h (sockets and
// deadlines), memcache_pool.h (leases), memcache_protocol.h (requests,
// replies, failure texts and kinds), memcache_keys.h (key enumeration).
//
// Failure texts (the Error of a failed operation), besides the network
// texts of memcache_transport.h and the reply texts of memcache_protocol.h:
//   "memcache: no servers configured or available"  the address did not resolve
//   "memcache: connect timeout to <addr>"            no connection in time
// <addr> is "127.0.0.1:11211", "[::1]:11211" or the socket path.
//
// A connection goes back to the pool only after a complete, well-formed
// exchange (a miss and NOT_STORED included); after any network failure,
// server error or unreadable reply it is closed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "store/memcache_address.h"
#include "store/memcache_keys.h"
#include "store/memcache_protocol.h"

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

// How many requests a pipeline keeps written but unanswered: at most
// max_requests, and at most max_bytes of them (a single request larger
// than that still goes, alone).
struct PipelineWindow {
  std::size_t max_requests = 128;
  std::size_t max_bytes = 128 * 1024;
};

class MemcachePipeline;

class MemcacheClient {
 public:
  // The address is resolved once, here, with the first IPv4 address
  // preferred. One that names no port or does not resolve leaves the client
  // without a server: every operation then fails.
  static std::shared_ptr<MemcacheClient> New(const CacheAddress& address,
                                             MemcacheOptions options = {});
  // The same for the text of an address as ParseHostPort reads it; a text
  // it refuses leaves the client without a server too.
  static std::shared_ptr<MemcacheClient> New(std::string_view address,
                                             MemcacheOptions options = {});
  ~MemcacheClient();
  MemcacheClient(const MemcacheClient&) = delete;
  MemcacheClient& operator=(const MemcacheClient&) = delete;

  // set with flags 0; expiration in seconds, 0 for none.
  platform::Status Set(std::string_view key, std::string_view value, std::int32_t expiration);
  // gets for the one key; "memcache: cache miss" (Miss) when there is no item.
  platform::Result<MemcacheItem> Get(std::string_view key);

  // The server's "stats": name and value of each STAT line, in the order
  // sent (pid, uptime, time, version, ...).
  platform::Result<std::vector<std::pair<std::string, std::string>>> Stats();

  // Every item the server holds, one call of fn per item as its line
  // arrives ("lru_crawler metadump hash": the hash table, which holds still
  // while the LRUs move), so memory stays flat whatever the number of keys.
  // The crawler serves one request at a time; a BUSY answer is retried for
  // up to about 5 s. A server that refuses the dump (crawler disabled, no
  // permission) is a failure with its line as the text; so is a connection
  // that fails part-way, after fn has seen the keys read so far. Each wait
  // for the next line is bounded by patience, zero for the operation
  // deadline.
  platform::Status ForEachKey(const std::function<void(const memcache::MetadumpEntry&)>& fn,
                              std::chrono::milliseconds patience = {});

  // A pipeline on a connection of its own, for many sets or deletes in a
  // row; see MemcachePipeline. patience bounds each wait for the server's
  // progress on it, zero for the operation deadline: a caller that tries
  // again what a missed deadline cost may give the server longer.
  using Outcome =
      std::function<void(std::uint64_t id, std::string_view key, const platform::Status& result)>;
  std::unique_ptr<MemcachePipeline> Pipeline(PipelineWindow window, Outcome on_outcome,
                                             std::chrono::milliseconds patience = {});

  // Connections waiting in the pool now (at most MemcacheOptions::max_idle).
  std::size_t IdleCount() const;

 private:
  friend class MemcachePipeline;
  struct Impl;
  explicit MemcacheClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Requests written back to back on one connection, in the order given,
// while their replies are read as they come. Every request gets exactly one
// outcome, through the callback, with the id the caller gave it and its key:
//  - a request refused before sending (an illegal key: RefusedInput) gets
//    it at once, inside Set or Delete;
//  - the others in the order they were sent, as their replies are read
//    (inside Set, Delete or Finish): success, or the failure of that one
//    request (NotStored, ServerError, ClientError; Miss for a delete of a
//    key the server does not hold), after which the connection goes on;
//  - when the connection fails (reset, closed, an unreadable reply, no
//    reply progress for the operation deadline) every request written or
//    queued on it and not yet answered gets that failure, the connection is
//    closed, and the next request goes on a new one.
// Not for concurrent use; one pipeline per thread. It must not outlive the
// client that made it.
class MemcachePipeline {
 public:
  ~MemcachePipeline();  // Finish()
  MemcachePipeline(const MemcachePipeline&) = delete;
  MemcachePipeline& operator=(const MemcachePipeline&) = delete;

  // Queue a request. It is written once enough are queued, the window is
  // full, or Send/Finish is called; a full window first waits for replies.
  void Set(std::uint64_t id, std::string_view key, std::string_view value, std::int32_t expiration);
  void Delete(std::uint64_t id, std::string_view key);
  // Writes whatever is queued, without waiting for replies: for a caller
  // about to wait on something else.
  void Send();
  // Writes what is queued and waits until every request has its outcome;
  // the connection then goes back to the pool when it is in step.
  void Finish();

  // Requests written or queued and not yet answered.
  std::size_t InFlight() const;
  // Whether some requests are queued but not yet written.
  bool HasUnsent() const;

 private:
  friend class MemcacheClient;
  struct Impl;
  explicit MemcachePipeline(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Reply parsing and error-text helpers, exposed for their unit tests.
namespace memcache_detail {
using memcache::ParseValueLine;
using memcache::Quote;
using memcache::ValueHeader;
}  // namespace memcache_detail

}  // namespace store
