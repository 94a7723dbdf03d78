// A memcached text-protocol client for one server over TCP or a Unix-domain
// socket, with a pool of idle connections, a connect deadline and a deadline
// per operation. Safe for concurrent use: each operation has a connection
// to itself.
//
// Failure texts (the Error of a failed operation):
//   "malformed: key is too long or contains invalid characters"  nothing sent
//   "memcache: no servers configured or available"  the address did not resolve
//   "memcache: cache miss"                           get found no item
//   "memcache: item not stored"                      set answered NOT_STORED
//   "memcache: server error: <text>"                 SERVER_ERROR <text>
//   "memcache: client error: <text>"                 CLIENT_ERROR <text>
//   "memcache: unexpected response line from \"set\": <quoted line>"
//   "memcache: unexpected line in get response: <quoted line>"
//   "memcache: corrupt get result read"              data block without CRLF
//   "memcache: connect timeout to <addr>"            no connection in time
// Network failures read the way Go's net package writes them, with the
// system's text in lower case:
//   "dial tcp 127.0.0.1:11299: connect: connection refused"
//   "dial unix /run/mc.sock: connect: no such file or directory"
//   "read tcp 127.0.0.1:40000->127.0.0.1:11211: i/o timeout"
//   "read tcp ...: read: connection reset by peer"
//   "write unix @->/run/mc.sock: write: broken pipe"   (@: unnamed local end)
//   "EOF" (the server closed between replies) and "unexpected EOF" (inside
//   a data block).
// <addr> is "127.0.0.1:11211", "[::1]:11211" or the socket path. A quoted
// line is in double quotes with Go's %q escaping and keeps its "\r\n".
//
// A connection goes back to the pool only after a complete, well-formed
// exchange (a miss and NOT_STORED included); after any network failure,
// server error or unreadable reply it is closed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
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
  // split at the last colon ("[::1]:11211" too), resolved once, here, with
  // the first IPv4 address preferred. A failed resolution leaves the client
  // without a server: every operation then fails.
  static std::shared_ptr<MemcacheClient> New(std::string_view address,
                                             MemcacheOptions options = {});
  ~MemcacheClient();
  MemcacheClient(const MemcacheClient&) = delete;
  MemcacheClient& operator=(const MemcacheClient&) = delete;

  // set with flags 0; expiration in seconds, 0 for none.
  platform::Status Set(std::string_view key, std::string_view value, std::int32_t expiration);
  // gets for the one key; "memcache: cache miss" when there is no item.
  platform::Result<MemcacheItem> Get(std::string_view key);

  // Connections waiting in the pool now (at most MemcacheOptions::max_idle).
  std::size_t IdleCount() const;

 private:
  struct Impl;
  explicit MemcacheClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The key rules: at most 250 bytes, no byte of 32 or below, none of 127.
// The empty key is refused too: it names no item, and the server would read
// the command as a different one.
bool LegalKey(std::string_view key);

// Reply parsing and error-text helpers, exposed for their unit tests.
namespace memcache_detail {

// The bytes in double quotes the way Go's %q writes them: \a \b \f \n \r
// \t \v \\ \" escaped, other control bytes and bytes that are not valid
// UTF-8 as \xNN, non-printable code points as \uNNNN, printable UTF-8 kept.
std::string Quote(std::string_view bytes);

struct ValueHeader {
  std::string key;
  std::uint32_t flags = 0;
  std::uint64_t size = 0;
  std::uint64_t cas = 0;
};

// Reads "VALUE <key> <flags> <bytes>[ <cas>]\r\n"; nullopt for anything else.
std::optional<ValueHeader> ParseValueLine(std::string_view line);

}  // namespace memcache_detail

}  // namespace store
