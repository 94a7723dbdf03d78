// The memcached text protocol: the key rules, requests as bytes, and reply
// lines read into outcomes with a failure kind. Knows nothing of sockets.
//
// Failure texts and kinds:
//   "malformed: key is too long or contains invalid characters"  RefusedInput
//   "memcache: cache miss"                                       Miss
//   "memcache: item not stored"                                  NotStored
//   "memcache: server error: <text>"                             ServerError
//   "memcache: client error: <text>"                             ClientError
//   "memcache: unexpected response line from \"<cmd>\": <quoted line>"  Protocol
//   "memcache: unexpected line in get response: <quoted line>"          Protocol
//   "memcache: corrupt get result read"                                 Protocol
// A quoted line is in double quotes with Go's %q escaping and keeps its
// "\r\n".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace store {

// The longest key the server takes.
inline constexpr std::size_t kMaxKeyLength = 250;

// The key rules: at most kMaxKeyLength bytes, no byte of 32 or below, none of 127.
// The empty key is refused too: it names no item, and the server would read
// the command as a different one.
bool LegalKey(std::string_view key);

namespace memcache {

inline constexpr std::string_view kMalformedKey =
    "malformed: key is too long or contains invalid characters";
inline constexpr std::string_view kCacheMiss = "memcache: cache miss";
inline constexpr std::string_view kNotStored = "memcache: item not stored";
inline constexpr std::string_view kCorruptGet = "memcache: corrupt get result read";
inline constexpr std::string_view kGetLinePrefix = "memcache: unexpected line in get response: ";

// The largest item a memcached server can be configured to hold.
inline constexpr std::uint64_t kMaxValue = std::uint64_t{1} << 30;

// The failure for an illegal key, nothing sent.
platform::Error MalformedKey();

// Appends "set <key> 0 <exp> <bytes>\r\n<value>\r\n" (flags 0).
void AppendSet(std::string& out, std::string_view key, std::string_view value,
               std::int32_t expiration);
// Appends "delete <key>\r\n".
void AppendDelete(std::string& out, std::string_view key);

// What a storage or delete reply line says. Success for STORED (set) and
// DELETED (delete); NOT_STORED, NOT_FOUND (Miss), SERVER_ERROR and
// CLIENT_ERROR are failures of this one request, after which the
// connection is still in step; any other line is a Protocol failure.
// command names the request in the unexpected-line text ("set", "delete").
platform::Status StoreReply(std::string_view line, std::string_view command);

// The bytes in double quotes the way Go's %q writes them.
std::string Quote(std::string_view bytes);

struct ValueHeader {
  std::string key;
  std::uint32_t flags = 0;
  std::uint64_t size = 0;
  std::uint64_t cas = 0;
};

// Reads "VALUE <key> <flags> <bytes>[ <cas>]\r\n"; nullopt for anything else.
std::optional<ValueHeader> ParseValueLine(std::string_view line);

// One "STAT <name> <value>\r\n" line of a stats reply; nullopt for any
// other line. The value is the rest of the line (it may hold blanks).
std::optional<std::pair<std::string, std::string>> ParseStatLine(std::string_view line);

}  // namespace memcache
}  // namespace store
