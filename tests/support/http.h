// A plain HTTP/1.0 client for the tests of the program's HTTP endpoints.
// Every wait is bounded.
#pragma once

#include <optional>
#include <string>

namespace testsupport {

struct HttpReply {
  int status = 0;
  std::string contentType;
  std::string body;
};

// One request on 127.0.0.1:port, bounded by 5 s; nothing when it failed.
std::optional<HttpReply> HttpGet(int port, const std::string& target,
                                 const std::string& method = "GET");

}  // namespace testsupport
