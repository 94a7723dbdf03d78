/*
 * Sends one request over a fresh loopback connection, collects bytes until the server closes it,
 * and then takes the reply apart. The close marks the end of the body, so a Content-Length header
 * is not consulted. A failure or timeout on the way gives an empty result, not a partial reply.
 */
#include "support/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <sstream>

namespace testsupport {

using namespace std::chrono_literals;

std::optional<HttpReply> HttpGet(int port, const std::string& target, const std::string& method) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;
  const std::string request = method + " " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return std::nullopt;
  }
  std::string raw;
  // One deadline covers the whole read: each poll gets just the time left, so a server that
  // trickles bytes cannot stretch it.
  auto until = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
    char buf[8192];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  auto headEnd = raw.find("\r\n\r\n");
  // In "HTTP/1.0 200" the code sits at offsets 9 to 11, hence at least 12 bytes.
  if (headEnd == std::string::npos || raw.size() < 12) return std::nullopt;
  HttpReply reply;
  reply.status = std::atoi(raw.substr(9, 3).c_str());
  reply.body = raw.substr(headEnd + 4);
  std::istringstream head(raw.substr(0, headEnd));
  for (std::string line; std::getline(head, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    static const std::string kType = "content-type: ";
    std::string lower = line;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // The match uses the lowered copy, but the value is cut from the original line and keeps its
    // case.
    if (lower.rfind(kType, 0) == 0) reply.contentType = line.substr(kType.size());
  }
  return reply;
}

}  // namespace testsupport
