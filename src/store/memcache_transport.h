// The memcached transport: where the server is, and one connection to it
// with deadline-bounded reads and writes. Knows bytes and lines, not
// commands.
//
// Network failures read the way Go's net package writes them, with the
// system's text in lower case, e.g.
//   "dial tcp 127.0.0.1:11299: connect: connection refused"   (Network)
//   "memcache: connect timeout to 127.0.0.1:11299"            (Timeout)
//   "read tcp 127.0.0.1:40000->127.0.0.1:11211: i/o timeout"  (Timeout)
//   "read tcp ...: read: connection reset by peer"            (Network)
//   "write unix @->/run/mc.sock: write: broken pipe"          (Network)
//   "EOF", "unexpected EOF" (inside a data block)             (Closed)
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/text/fd.h"
#include "store/memcache_address.h"

namespace store::memcache {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// A reply line longer than this is not one the protocol sends for a single
// key; reading stops there instead of waiting for a newline that may never
// come.
inline constexpr std::size_t kMaxLine = 4096;

// Where the one server is, fixed when the client is made.
struct Endpoint {
  bool unix_socket = false;
  bool path_too_long = false;
  sockaddr_storage addr{};
  socklen_t addr_len = 0;
  std::string text;  // "127.0.0.1:11211", "[::1]:11211" or the socket path

  const char* Network() const { return unix_socket ? "unix" : "tcp"; }
};

// The server the address names, with the first IPv4 address of a host
// preferred. nullopt when it names no port or does not resolve.
std::optional<Endpoint> Resolve(const CacheAddress& address);
// The same, with the reason when it cannot: "names no port", "the port
// \"abc\" is not a number, nor a service the system knows", "the port
// 99999 is out of range, 1 to 65535", "the host \"h\" does not resolve
// (<resolver's words>)".
platform::Result<Endpoint> ResolveOrSay(const CacheAddress& address);

// One open connection with its read buffer.
class Conn {
 public:
  Conn(platform::text::Fd fd, std::string label) : fd_(std::move(fd)), label_(std::move(label)) {}

  // Sends all of data before the deadline.
  platform::Status Write(std::string_view data, Deadline deadline);
  // The next line, its "\n" included. A line that grows past max_line comes
  // back cut there, without its end.
  platform::Result<std::string> ReadLine(Deadline deadline, std::size_t max_line = kMaxLine);
  // The same line as a view into the connection's buffer, good until the
  // next read: for long streams of lines read once (a key dump).
  platform::Result<std::string_view> ReadLineView(Deadline deadline,
                                                  std::size_t max_line = kMaxLine);
  // Exactly n bytes.
  platform::Result<std::string> ReadExact(std::uint64_t n, Deadline deadline);

  // Nothing left over from the last exchange.
  bool Drained() const { return pos_ == buf_.size(); }

  void MarkIdle(Clock::time_point when) {
    idle_since_ = when;
    received_any_ = false;
  }
  // Whether the server has sent anything since the connection went idle.
  bool ReceivedAny() const { return received_any_; }
  Clock::time_point IdleSince() const { return idle_since_; }
  // True when the server has not closed this idle connection (nor sent
  // anything unasked).
  bool LooksAlive() const;

 private:
  std::string_view TakeView(std::size_t n);
  platform::Status Fill(Deadline deadline);
  platform::Status Bound(int option, std::chrono::microseconds& current, Deadline deadline,
                         const char* op);
  platform::Failure Fail(const char* op, const char* call, int err) const;

  platform::text::Fd fd_;
  Clock::time_point idle_since_{};
  bool received_any_ = false;
  std::chrono::microseconds snd_timeout_{0};  // 0: none set yet
  std::chrono::microseconds rcv_timeout_{0};
  std::string label_;  // "tcp 127.0.0.1:40000->127.0.0.1:11211"
  std::string buf_;
  std::size_t pos_ = 0;
};

// Connects within timeout; the connection's calls block from then on,
// bounded by the deadlines given to them.
platform::Result<Conn> Dial(const Endpoint& ep, std::chrono::milliseconds timeout);

}  // namespace store::memcache
