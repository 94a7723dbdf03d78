// The HTTP server on a loopback port of its own: what the handler answers
// reaches the client, other methods and a failing handler get their
// status, a port in use is a clear error, and nothing answers once the
// server is gone.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/http/server.h"
#include "support/http.h"

namespace {

using platform::http::Response;
using platform::http::Server;
using testsupport::HttpGet;

TEST(HttpServer, answers_get_and_head_from_the_handler_and_refuses_other_methods) {
  std::atomic<int> calls{0};
  auto server = Server::Start("127.0.0.1:0", [&](std::string_view path) {
    ++calls;
    if (path == "/boom") throw std::runtime_error("handler failed");
    if (path != "/here") return Response{.status = 404, .body = "not found\n"};
    return Response{.status = 203, .contentType = "text/x-test", .body = "body of here\n"};
  });
  ASSERT_TRUE(server.has_value()) << server.error().text;
  const int port = (*server)->Port();
  ASSERT_GT(port, 0);

  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* contentType;
    const char* body;
  };
  const std::vector<Case> cases = {
      {"GET", "/here", 203, "text/x-test", "body of here\n"},
      {"GET", "/here?x=1", 203, "text/x-test", "body of here\n"},
      {"HEAD", "/here", 203, "text/x-test", ""},
      {"GET", "/elsewhere", 404, "text/plain; charset=utf-8", "not found\n"},
      {"POST", "/here", 405, "text/plain; charset=utf-8", "only GET and HEAD are served\n"},
      {"DELETE", "/here", 405, "text/plain; charset=utf-8", "only GET and HEAD are served\n"},
      {"GET", "/boom", 500, "text/plain; charset=utf-8", "internal error\n"},
      // The server outlives a handler that failed.
      {"GET", "/here", 203, "text/x-test", "body of here\n"},
  };
  for (const auto& c : cases) {
    auto reply = HttpGet(port, c.target, c.method);
    ASSERT_TRUE(reply.has_value()) << c.method << " " << c.target;
    EXPECT_EQ(reply->status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(reply->contentType, c.contentType) << c.method << " " << c.target;
    EXPECT_EQ(reply->body, c.body) << c.method << " " << c.target;
  }
  EXPECT_EQ(calls.load(), 6) << "the refused methods never reach the handler";

  server->reset();
  EXPECT_FALSE(HttpGet(port, "/here").has_value()) << "nothing answers once it is gone";
}

TEST(HttpServer, port_in_use_is_a_clear_error) {
  auto first = Server::Start("127.0.0.1:0", [](std::string_view) { return Response{}; });
  ASSERT_TRUE(first.has_value()) << first.error().text;
  const std::string address = "127.0.0.1:" + std::to_string((*first)->Port());
  auto second = Server::Start(address, [](std::string_view) { return Response{}; });
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text, "cannot listen on " + address + ": Address already in use");
  auto bad = Server::Start("nowhere", [](std::string_view) { return Response{}; });
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text, "invalid listen address \"nowhere\": missing port");
}

}  // namespace
