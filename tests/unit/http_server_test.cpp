// The HTTP server on a loopback port of its own: what the handler answers
// reaches the client, other methods and a failing handler get their
// status, a port in use is a clear error, nothing answers once the server
// is gone, and a crowd of slow clients neither keeps a request out nor
// holds its connections for ever.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/server.h"
#include "platform/text/fd.h"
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

// A client that sends its request a byte at a time, a second apart, as a
// slow or hostile one does: never idle long enough for an idle timeout.
class SlowClient {
 public:
  explicit SlowClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ && ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  bool Connected() const { return connected_; }
  // Sends the next byte of a request that never ends; false once the
  // server has closed the connection.
  bool Drip() {
    if (closedByServer()) return false;
    const char byte = kRequest[sent_++ % (sizeof kRequest - 1)];
    return ::send(fd_.get(), &byte, 1, MSG_NOSIGNAL) == 1;
  }

 private:
  static constexpr char kRequest[] = "GET /healthz HTTP/1.1\r\nX-Slow: aaaaaaaaaaaaaaaaaaaaaa";
  bool closedByServer() {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, 0) != 1) return false;
    char buf[64];
    return ::recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT) <= 0;
  }
  platform::text::Fd fd_;
  bool connected_ = false;
  std::size_t sent_ = 0;
};

// Twenty clients dripping a byte a second take more than every place the
// server keeps: a health check still gets its answer (within the client's
// own 5 s bound), again and again while they drip, and none of them keeps
// its connection past the bound on a request's time.
TEST(HttpServer, slow_clients_neither_block_a_request_nor_hold_their_connections) {
  auto server = Server::Start("127.0.0.1:0", [](std::string_view path) {
    return Response{.body = std::string(path) + "\n"};
  });
  ASSERT_TRUE(server.has_value()) << server.error().text;
  const int port = (*server)->Port();
  std::vector<SlowClient> slow;
  for (int i = 0; i < 20; ++i) {
    slow.emplace_back(port);
    ASSERT_TRUE(slow.back().Connected()) << i;
    EXPECT_TRUE(slow.back().Drip()) << i;
  }
  // Every second, each still-connected client sends a byte, and a request
  // is made; the request lifetime is 10 s, so by 20 s every slow client is
  // cut off, whatever the order in which they were evicted.
  int answered = 0;
  int asked = 0;
  std::size_t stillOpen = slow.size();
  for (int second = 0; second < 25 && (stillOpen > 0 || asked < 5); ++second) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    stillOpen = 0;
    for (auto& client : slow) {
      if (client.Drip()) ++stillOpen;
    }
    if (second % 4 == 0) {
      ++asked;
      auto reply = HttpGet(port, "/healthz");
      if (reply && reply->status == 200 && reply->body == "/healthz\n") ++answered;
    }
  }
  EXPECT_EQ(answered, asked) << "every request answered within 5 s beside the slow clients";
  EXPECT_EQ(stillOpen, 0u) << "slow clients are closed once their request's time is up";
}

}  // namespace
