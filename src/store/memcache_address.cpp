#include "store/memcache_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "platform/text/quote.h"

namespace store {

namespace {

bool Ipv6Literal(const std::string& text) {
  in6_addr addr{};
  return ::inet_pton(AF_INET6, text.c_str(), &addr) == 1;
}

}  // namespace

platform::Result<CacheAddress> ParseHostPort(std::string_view setting) {
  CacheAddress out;
  if (setting.find('/') != std::string_view::npos) {
    out.kind = CacheAddress::Kind::kSocket;
    out.path = std::string(setting);
    return out;
  }
  std::string_view rest;  // what follows the host's colon, when there is one
  bool has_port = false;
  if (setting.starts_with('[')) {
    const auto close = setting.find(']');
    if (close == std::string_view::npos) {
      out.host = std::string(setting);
      return out;
    }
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
  std::string_view port = rest.substr(0, rest.find(':'));
  if (port.empty()) {
    return platform::Fail(
        "memcached address " + platform::text::Quote(setting) + " names an empty port",
        platform::ErrorKind::RefusedInput);
  }
  out.port = std::string(port);
  return out;
}

}  // namespace store
