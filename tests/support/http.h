// A plain HTTP/1.0 client for the tests of the program's HTTP endpoints,
// and a free loopback port to give the program. Every wait is bounded.
#pragma once

#include <optional>
#include <string>

namespace testsupport {

// A port of 127.0.0.1 that nobody listens on right now (the kernel's
// choice, then released); 0 when none could be had.
int FreePort();

struct HttpReply {
  int status = 0;
  std::string contentType;
  std::string body;
};

// One request on 127.0.0.1:port, bounded by 5 s; nothing when it failed.
std::optional<HttpReply> HttpGet(int port, const std::string& target,
                                 const std::string& method = "GET");

}  // namespace testsupport
