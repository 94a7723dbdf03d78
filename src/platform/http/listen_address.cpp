/*
 * Turns "host:port" or "[host]:port" into a ListenAddress, or into an error that quotes the text
 * and gives the first reason found. It splits the text, then checks host, port and address form in
 * that order, without any name lookup. Server::Start calls it before listenOn, which converts the
 * host again without checking the result and so relies on this check.
 */
#include <arpa/inet.h>

#include <charconv>

#include "platform/http/server.h"

namespace platform::http {

Result<ListenAddress> ParseListenAddress(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return Fail("invalid listen address \"" + std::string(text) + "\": " + std::string(why));
  };
  ListenAddress out;
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    auto close = text.find(']');
    if (close == std::string_view::npos) return bad("missing ']'");
    host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.starts_with(':')) return bad("missing port");
    port = rest.substr(1);
    out.ipv6 = true;
  } else {
    // Splitting at the last colon leaves "::1" as the host of "::1:80", which the check below
    // refuses for want of brackets.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return bad("missing port");
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return bad("an IPv6 address needs brackets");
  }
  if (host.empty()) {
    // Listening on every address is a choice the operator writes out: a
    // bare ":port" reads as this host only to some and as everywhere to
    // others, and everywhere exposes the endpoints to every network.
    const std::string p = port.empty() ? "PORT" : std::string(port);
    return bad("missing host; write 127.0.0.1:" + p + " for this host only, 0.0.0.0:" + p +
               " for every IPv4 address or [::]:" + p + " for every IPv6 address");
  }
  if (port.empty()) return bad("missing port");
  unsigned value = 0;
  // Stopping short of the end refuses "80x", and overflow sets ec. Port 0 passes, and the system
  // then chooses one.
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return bad("port is not a number from 0 to 65535");
  }
  out.port = static_cast<std::uint16_t>(value);
  out.host = std::string(host);
  // Done before inet_pton, which reads only numeric addresses.
  if (!out.ipv6 && out.host == "localhost") out.host = "127.0.0.1";
  unsigned char buf[sizeof(in6_addr)];
  if (inet_pton(out.ipv6 ? AF_INET6 : AF_INET, out.host.c_str(), buf) != 1) {
    return bad(out.ipv6 ? "not an IPv6 address" : "not an IPv4 address or localhost");
  }
  return out;
}

}  // namespace platform::http
