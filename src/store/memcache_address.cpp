/*
 * Turns the memcached setting into a list of cache addresses and refuses one that names a server
 * badly or twice. ParseCacheList cuts the setting at commas and has ParseHostPort split each
 * piece, purely as text. CheckCacheServers then takes that list, requires a port for every host,
 * resolves the addresses and compares the results, which finds one server spelled in two ways. A
 * host without a port thus passes the parsing and fails only in the check. The first problem found
 * ends either step with a RefusedInput error.
 */
#include "store/memcache_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "platform/text/quote.h"
#include "platform/text/split.h"
#include "store/memcache_transport.h"

namespace store {

namespace {

// True for a numeric address only; inet_pton looks up no names. It needs a NUL-terminated string,
// hence no string_view.
bool Ipv6Literal(const std::string& text) {
  in6_addr addr{};
  return ::inet_pton(AF_INET6, text.c_str(), &addr) == 1;
}

}  // namespace

platform::Result<CacheAddress> ParseHostPort(std::string_view setting) {
  CacheAddress out;
  // Tested first, so a slash anywhere makes the whole setting a socket path, colons and brackets
  // included.
  if (setting.find('/') != std::string_view::npos) {
    out.kind = CacheAddress::Kind::kSocket;
    out.path = std::string(setting);
    return out;
  }
  std::string_view rest;  // what follows the host's colon, when there is one
  bool has_port = false;
  if (setting.starts_with('[')) {
    const auto close = setting.find(']');
    // An unclosed bracket is no error here: the whole text becomes the host with no port, which
    // CheckCacheServers then refuses.
    if (close == std::string_view::npos) {
      out.host = std::string(setting);
      return out;
    }
    // For [::1]:11211 close is 4, so the host is the 3 characters ::1 and the port starts at index
    // 6. The size is tested before the character after the bracket is read.
    out.host = std::string(setting.substr(1, close - 1));
    has_port = close + 1 < setting.size() && setting[close + 1] == ':';
    if (has_port) rest = setting.substr(close + 2);
  } else if (const auto last = setting.rfind(':');
             last != std::string_view::npos && Ipv6Literal(std::string(setting.substr(0, last)))) {
    // An unbracketed IPv6 address holds colons itself; only a port after
    // the last one leaves a whole address in front of it.
    out.host = std::string(setting.substr(0, last));
    has_port = true;
    rest = setting.substr(last + 1);
  } else {
    const auto colon = setting.find(':');
    out.host = std::string(setting.substr(0, colon));
    has_port = colon != std::string_view::npos;
    if (has_port) rest = setting.substr(colon + 1);
  }
  if (!has_port) return out;
  // The port ends at a further colon, so cache1:11211:5 gives 11211. It stays text; its digits and
  // range are not checked here.
  std::string_view port = rest.substr(0, rest.find(':'));
  // A colon with nothing after it is refused, while a host without any colon has returned above
  // with its port unset.
  if (port.empty()) {
    return platform::Fail(
        "memcached address " + platform::text::Quote(setting) + " names an empty port",
        platform::ErrorKind::RefusedInput);
  }
  out.port = std::string(port);
  return out;
}

}  // namespace store

namespace store {

platform::Result<std::vector<NamedCacheAddress>> ParseCacheList(std::string_view setting) {
  std::vector<NamedCacheAddress> out;
  // A single server is read as it always was, blanks and all.
  if (setting.find(',') == std::string_view::npos) {
    auto one = ParseHostPort(setting);
    if (!one) return platform::Fail(one.error());
    // An empty setting also gets here and yields one entry with an empty name, which
    // CheckCacheServers looks for.
    out.push_back({std::string(setting), *one});
    return out;
  }
  for (std::string_view item : platform::text::Split(setting, ',')) {
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item.empty()) {
      return platform::Fail(
          "memcached: an empty server in the list " + platform::text::Quote(std::string(setting)),
          platform::ErrorKind::RefusedInput);
    }
    auto one = ParseHostPort(item);
    if (!one) return platform::Fail(one.error());
    // Compares the trimmed texts, so "a:1, a:1" is refused; other spellings of one server are left
    // to CheckCacheServers.
    for (const auto& earlier : out) {
      if (earlier.name == item) {
        return platform::Fail("memcached: the server " + platform::text::Quote(std::string(item)) +
                                  " is listed twice",
                              platform::ErrorKind::RefusedInput);
      }
    }
    out.push_back({std::string(item), *one});
  }
  return out;
}

}  // namespace store

namespace store {

namespace {

// A socket never equals a network address. Network addresses are compared as raw bytes, lengths
// first, so both must have been filled in the same way, padding included.
bool SameServer(const memcache::Endpoint& a, const memcache::Endpoint& b) {
  if (a.unix_socket || b.unix_socket) return a.unix_socket == b.unix_socket && a.text == b.text;
  return a.addr_len == b.addr_len && std::memcmp(&a.addr, &b.addr, a.addr_len) == 0;
}

}  // namespace

platform::Status CheckCacheServers(const std::vector<NamedCacheAddress>& servers) {
  const auto refused = [](std::string why) {
    return platform::Fail(std::move(why), platform::ErrorKind::RefusedInput);
  };
  if (servers.size() == 1 && servers.front().name.empty()) {
    return refused(
        "memcached is empty: name the cache server as host:port, [IPv6]:port or a "
        "socket path");
  }
  std::vector<memcache::Endpoint> resolved;
  for (const auto& server : servers) {
    const std::string named = "memcached address " + platform::text::Quote(server.name);
    if (server.address.kind == CacheAddress::Kind::kHostPort && !server.address.port) {
      return refused(named + " names no port: write it as host:port, [IPv6]:port or a socket path");
    }
    auto endpoint = memcache::ResolveOrSay(server.address);
    if (!endpoint) return refused(named + ": " + endpoint.error().text);
    for (std::size_t earlier = 0; earlier < resolved.size(); ++earlier) {
      if (SameServer(resolved[earlier], *endpoint)) {
        return refused("memcached: the servers " + platform::text::Quote(servers[earlier].name) +
                       " and " + platform::text::Quote(server.name) + " are one server, " +
                       endpoint->text + ", listed twice");
      }
    }
    resolved.push_back(std::move(*endpoint));
  }
  return {};
}

}  // namespace store
