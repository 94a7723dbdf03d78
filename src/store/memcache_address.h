// The one reader of the cache server's address, the `memcached` setting, for
// every part of the program that needs it: the cache client connects to it,
// and the key listing hands its host and port to `nc`.
//
//   "/run/memcached.sock"   a Unix-domain socket path (any text with a "/")
//   "[::1]:11211"           an IPv6 address in brackets and a port
//   "::1:11211"             an IPv6 address and a port after its last colon
//   "cache.local:11211"     a host and a port; text after a further ":" is
//                           not part of the port, and is ignored
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace store {

struct CacheAddress {
  enum class Kind { kSocket, kHostPort };
  Kind kind = Kind::kHostPort;
  std::string path;  // kSocket: the socket path
  std::string host;  // kHostPort: without brackets; may be empty
  // kHostPort: the port as written (a number or a service name); nullopt
  // when the text names none, which only the key listing cannot do without.
  std::optional<std::string> port;
};

// The `memcached` setting may name several servers, each a complete copy
// of the cache: "a:11211,b:11211,/run/c.sock". Each item takes any form
// above; blanks around an item are dropped. name is the item as written.
struct NamedCacheAddress {
  std::string name;
  CacheAddress address;
};
// One item for a setting without a comma, parsed as ParseHostPort does.
// Fails (RefusedInput) on an empty item, or an item ParseHostPort refuses.
[[nodiscard]] platform::Result<std::vector<NamedCacheAddress>> ParseCacheList(
    std::string_view setting);

// Refuses, before any server is asked, a list that no client could use as
// written, with the reason: an empty setting, a server without a port, a
// port that is not a number (nor a service the system knows) or out of
// range, a host that does not resolve, one server listed twice under two
// spellings (compared by the address each resolves to, as the client
// connects). A host left out (":11211") is this machine, as the client
// reads it. Fails with RefusedInput.
[[nodiscard]] platform::Status CheckCacheServers(const std::vector<NamedCacheAddress>& servers);

// Fails (RefusedInput) on a text whose port is named but empty ("host:",
// "[::1]:"): no server listens there, and a port 0 would be a guess.
[[nodiscard]] platform::Result<CacheAddress> ParseHostPort(std::string_view setting);

}  // namespace store
