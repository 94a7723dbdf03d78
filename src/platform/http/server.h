// A small HTTP server for read-only endpoints (metrics, health): answers
// GET and HEAD from a handler on a thread of its own, and nothing else.
// The protocol itself is libmicrohttpd's; this part owns the listening
// socket, so that a bad address or a port in use is a clear error at start
// and not a log line from inside the library.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform::http {

struct Response {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
};

// Called on the server's thread with the request's path (no query); it
// must be safe to call while the rest of the program runs.
using Handler = std::function<Response(std::string_view path)>;

// Where to listen: a numeric IPv4 address, an IPv6 address in brackets, or
// "localhost", then ":" and a port (0: any free port).
struct ListenAddress {
  std::string host;  // numeric, without brackets
  std::uint16_t port = 0;
  bool ipv6 = false;
};

// Reads "host:port". Host names other than localhost are refused: a name
// that resolves to another interface, or to several, would expose the
// endpoints where the operator did not mean to, and resolving it could
// wait on a name server at start.
Result<ListenAddress> ParseListenAddress(std::string_view text);

class Server {
 public:
  // Binds, listens and starts answering. Fails with the address and the
  // system's reason when the socket cannot be had (address in use, not an
  // address of this host, no permission).
  static Result<std::unique_ptr<Server>> Start(std::string_view address, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The port actually bound (the chosen one when the address asked for 0).
  std::uint16_t Port() const { return port_; }

 private:
  struct Daemon;
  Server() = default;
  std::unique_ptr<Daemon> daemon_;
  std::uint16_t port_ = 0;
};

}  // namespace platform::http
