#include "store/memcache_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/text/quote.h"

namespace store {
namespace {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

constexpr std::string_view kMalformedKey =
    "malformed: key is too long or contains invalid characters";
constexpr std::string_view kNoServers = "memcache: no servers configured or available";
constexpr std::string_view kCacheMiss = "memcache: cache miss";
constexpr std::string_view kNotStored = "memcache: item not stored";
constexpr std::string_view kCorruptGet = "memcache: corrupt get result read";
constexpr std::string_view kGetLinePrefix = "memcache: unexpected line in get response: ";

// A reply line longer than this is not one the protocol sends for a single
// key; reading stops there instead of waiting for a newline that may never
// come.
constexpr std::size_t kMaxLine = 4096;
// The largest item a memcached server can be configured to hold.
constexpr std::uint64_t kMaxValue = std::uint64_t{1} << 30;

// Owns one file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The system's text for an errno value, starting in lower case as Go's
// syscall errors do ("connection refused").
std::string SysText(int err) {
  const char* desc = ::strerrordesc_np(err);
  std::string text = desc != nullptr ? desc : "errno " + std::to_string(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

std::string SockaddrText(const sockaddr* sa, socklen_t len) {
  char host[INET6_ADDRSTRLEN] = {};
  switch (sa->sa_family) {
    case AF_INET: {
      const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
      ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
      return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
    }
    case AF_INET6: {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
      ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
      std::string text = "[" + std::string(host);
      char ifname[IF_NAMESIZE] = {};
      if (in6->sin6_scope_id != 0) {
        text += "%";
        text += ::if_indextoname(in6->sin6_scope_id, ifname) != nullptr
                    ? std::string(ifname)
                    : std::to_string(in6->sin6_scope_id);
      }
      return text + "]:" + std::to_string(ntohs(in6->sin6_port));
    }
    case AF_UNIX: {
      const auto* un = reinterpret_cast<const sockaddr_un*>(sa);
      const auto offset = offsetof(sockaddr_un, sun_path);
      if (len <= offset) return "@";  // unnamed, as Go shows it
      std::string path(un->sun_path, len - offset);
      if (path[0] == '\0') path[0] = '@';  // abstract name
      if (auto nul = path.find('\0'); nul != std::string::npos) path.resize(nul);
      return path.empty() ? "@" : path;
    }
    default:
      return "?";
  }
}

// Where the one server is, fixed when the client is made.
struct Endpoint {
  bool unix_socket = false;
  bool path_too_long = false;
  sockaddr_storage addr{};
  socklen_t addr_len = 0;
  std::string text;  // "127.0.0.1:11211", "[::1]:11211" or the socket path

  const char* Network() const { return unix_socket ? "unix" : "tcp"; }
};

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<Endpoint> Resolve(std::string_view address) {
  Endpoint ep;
  if (address.find('/') != std::string_view::npos) {
    ep.unix_socket = true;
    ep.text = std::string(address);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    if (address.size() >= sizeof un.sun_path) {
      ep.path_too_long = true;
    } else {
      std::memcpy(un.sun_path, address.data(), address.size());
    }
    std::memcpy(&ep.addr, &un, sizeof un);
    ep.addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() + 1);
    return ep;
  }

  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(address.substr(0, colon));
  std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.find_first_of("[]") != std::string::npos) return std::nullopt;
  if (port.empty()) port = "0";
  if (AllDigits(port) && (port.size() > 5 || std::stoul(port) > 65535)) return std::nullopt;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found) != 0) {
    return std::nullopt;
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  const addrinfo* pick = nullptr;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
    if (ai->ai_family == AF_INET6 && pick == nullptr) pick = ai;
  }
  if (pick == nullptr || pick->ai_addrlen > sizeof ep.addr) return std::nullopt;
  std::memcpy(&ep.addr, pick->ai_addr, pick->ai_addrlen);
  ep.addr_len = pick->ai_addrlen;
  ep.text = SockaddrText(pick->ai_addr, pick->ai_addrlen);
  return ep;
}

enum class Wait { kReady, kTimeout, kError };

// Waits for events on fd until the deadline, across signal interruptions.
Wait WaitFor(int fd, short events, Deadline deadline, int& err) {
  for (;;) {
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return Wait::kTimeout;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    pollfd p{fd, events, 0};
    int rc = ::ppoll(&p, 1, &ts, nullptr);
    if (rc > 0) return Wait::kReady;
    if (rc == 0) continue;  // the loop re-checks the clock
    if (errno == EINTR) continue;
    err = errno;
    return Wait::kError;
  }
}

// One open connection with its read buffer.
class Conn {
 public:
  Conn(Fd fd, std::string label) : fd_(std::move(fd)), label_(std::move(label)) {}

  // Sends all of data before the deadline.
  platform::Status Write(std::string_view data, Deadline deadline) {
    while (!data.empty()) {
      // Checked before every call, so that a peer that keeps the bytes
      // flowing cannot stretch the operation either.
      if (auto bounded = Bound(SO_SNDTIMEO, snd_timeout_, deadline, "write"); !bounded) {
        return bounded;
      }
      ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      return Fail("write", "write", errno);
    }
    return {};
  }

  // The next line, its "\n" included. A line that grows past kMaxLine
  // comes back cut there, without its end.
  platform::Result<std::string> ReadLine(Deadline deadline) {
    std::size_t scanned = 0;
    for (;;) {
      std::string_view have(buf_.data() + pos_, buf_.size() - pos_);
      auto nl = have.find('\n', scanned);
      if (nl != std::string_view::npos) return Take(nl + 1);
      if (have.size() >= kMaxLine) return Take(kMaxLine);
      scanned = have.size();
      // An end of stream part-way through a line loses the line: "EOF".
      if (auto st = Fill(deadline); !st) return platform::Fail(st.error());
    }
  }

  // Exactly n bytes.
  platform::Result<std::string> ReadExact(std::uint64_t n, Deadline deadline) {
    std::string out;
    while (out.size() < n) {
      if (pos_ == buf_.size()) {
        if (auto st = Fill(deadline); !st) {
          if (st.error().text == "EOF" && !out.empty()) return platform::Fail("unexpected EOF");
          return platform::Fail(st.error());
        }
      }
      std::size_t take = std::min<std::uint64_t>(n - out.size(), buf_.size() - pos_);
      out.append(buf_, pos_, take);
      pos_ += take;
    }
    return out;
  }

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
  bool LooksAlive() const {
    char b = 0;
    ssize_t n = ::recv(fd_.get(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

 private:
  platform::Result<std::string> Take(std::size_t n) {
    std::string line = buf_.substr(pos_, n);
    pos_ += n;
    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
    return line;
  }

  // Reads what has arrived into the buffer; waits for it until the deadline.
  platform::Status Fill(Deadline deadline) {
    if (pos_ > 0 && pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
    char chunk[65536];
    for (;;) {
      if (auto bounded = Bound(SO_RCVTIMEO, rcv_timeout_, deadline, "read"); !bounded) {
        return bounded;
      }
      ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
      if (n > 0) {
        received_any_ = true;
        buf_.append(chunk, static_cast<std::size_t>(n));
        return {};
      }
      if (n == 0) return platform::Fail("EOF");
      // A timeout of the socket's own comes back as EAGAIN; Bound decides
      // whether the deadline has really passed.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return Fail("read", "read", errno);
    }
  }

  // The socket blocks, and its kernel timeout keeps each call inside the
  // deadline: one system call per send or receive, where waiting with
  // poll first would cost two, and a load of a million records feels every
  // one. The timeout is set again only when the one in force would run
  // more than a millisecond past the deadline (or is shorter than what is
  // left), so an operation ends at most a millisecond after its deadline.
  platform::Status Bound(int option, std::chrono::microseconds& current, Deadline deadline,
                         const char* op) {
    auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Fail(op, "", 0);
    if (current.count() > 0 && current <= left + std::chrono::milliseconds(1) &&
        left - current < std::chrono::milliseconds(1)) {
      return {};
    }
    timeval tv{static_cast<time_t>(left.count() / 1000000),
               static_cast<suseconds_t>(left.count() % 1000000)};
    if (::setsockopt(fd_.get(), SOL_SOCKET, option, &tv, sizeof tv) != 0) {
      return Fail(op, "setsockopt", errno);
    }
    current = left;
    return {};
  }

  // "read tcp L->R: read: connection reset by peer"; without a call name
  // and errno it is the deadline: "read tcp L->R: i/o timeout".
  platform::Failure Fail(const char* op, const char* call, int err) const {
    std::string text = std::string(op) + " " + label_ + ": ";
    if (err == 0) {
      text += "i/o timeout";
    } else {
      text += std::string(call) + ": " + SysText(err);
    }
    return platform::Fail(std::move(text));
  }

  Fd fd_;
  Clock::time_point idle_since_{};
  bool received_any_ = false;
  std::chrono::microseconds snd_timeout_{0};  // 0: none set yet
  std::chrono::microseconds rcv_timeout_{0};
  std::string label_;  // "tcp 127.0.0.1:40000->127.0.0.1:11211"
  std::string buf_;
  std::size_t pos_ = 0;
};

platform::Result<Conn> Dial(const Endpoint& ep, std::chrono::milliseconds timeout) {
  auto fail = [&](const char* call, int err) {
    return platform::Fail(std::string("dial ") + ep.Network() + " " + ep.text + ": " + call + ": " +
                          SysText(err));
  };
  if (ep.path_too_long) return fail("connect", EINVAL);
  const auto* sa = reinterpret_cast<const sockaddr*>(&ep.addr);
  Fd fd(::socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail("socket", errno);
  if (!ep.unix_socket) {
    // Requests go out whole in one write; no reason to hold them back.
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  const Deadline deadline = Clock::now() + timeout;
  if (::connect(fd.get(), sa, ep.addr_len) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return fail("connect", errno);
    int err = 0;
    switch (WaitFor(fd.get(), POLLOUT, deadline, err)) {
      case Wait::kReady:
        break;
      case Wait::kTimeout:
        return platform::Fail("memcache: connect timeout to " + ep.text);
      case Wait::kError:
        return fail("connect", err);
    }
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return fail("connect", err);
  }
  // Connected: from here on calls block, bounded by the socket's timeouts.
  if (int flags = ::fcntl(fd.get(), F_GETFL); flags < 0 ||
      ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return fail("fcntl", errno);
  }
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  std::string local_text = "@";
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &local_len) == 0) {
    local_text = SockaddrText(reinterpret_cast<sockaddr*>(&local), local_len);
  }
  return Conn(std::move(fd), std::string(ep.Network()) + " " + local_text + "->" + ep.text);
}

bool ParseUint(std::string_view s, std::uint64_t max, std::uint64_t& out) {
  if (!AllDigits(s)) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

}  // namespace

bool LegalKey(std::string_view key) {
  if (key.empty() || key.size() > 250) return false;
  for (char c : key) {
    auto b = static_cast<unsigned char>(c);
    if (b <= ' ' || b == 0x7F) return false;
  }
  return true;
}

namespace memcache_detail {

std::string Quote(std::string_view bytes) { return platform::text::Quote(bytes); }

std::optional<ValueHeader> ParseValueLine(std::string_view line) {
  constexpr std::string_view kPrefix = "VALUE ";
  constexpr std::string_view kEnd = "\r\n";
  if (!line.starts_with(kPrefix) || !line.ends_with(kEnd)) return std::nullopt;
  line.remove_prefix(kPrefix.size());
  line.remove_suffix(kEnd.size());
  std::vector<std::string_view> fields;
  for (;;) {
    auto sp = line.find(' ');
    fields.push_back(line.substr(0, sp));
    if (sp == std::string_view::npos) break;
    line.remove_prefix(sp + 1);
  }
  if (fields.size() != 3 && fields.size() != 4) return std::nullopt;
  ValueHeader h;
  h.key = std::string(fields[0]);
  if (!LegalKey(h.key)) return std::nullopt;
  std::uint64_t flags = 0;
  if (!ParseUint(fields[1], UINT32_MAX, flags)) return std::nullopt;
  h.flags = static_cast<std::uint32_t>(flags);
  if (!ParseUint(fields[2], UINT64_MAX, h.size)) return std::nullopt;
  if (fields.size() == 4 && !ParseUint(fields[3], UINT64_MAX, h.cas)) return std::nullopt;
  return h;
}

}  // namespace memcache_detail

// How long a pooled connection may have been idle and still be used
// without first checking that the server has not closed it.
constexpr auto kFreshIdle = std::chrono::milliseconds(1);

struct MemcacheClient::Impl {
  MemcacheOptions options;
  std::optional<Endpoint> endpoint;
  mutable std::mutex mu;
  std::vector<Conn> idle;  // most recently used last

  // An idle connection that still looks open, else a new one. *unchecked
  // tells whether a pooled connection was handed out on trust (see below);
  // with trust off every pooled connection is checked.
  platform::Result<Conn> Acquire(bool trust, bool* unchecked) {
    *unchecked = false;
    if (!endpoint) return platform::Fail(std::string(kNoServers));
    for (;;) {
      std::optional<Conn> conn;
      {
        std::lock_guard lock(mu);
        if (idle.empty()) break;
        conn.emplace(std::move(idle.back()));
        idle.pop_back();
      }
      // A server restart closes every pooled connection; finding that out
      // here costs one call and spares the operation a certain failure. A
      // connection back from an exchange a moment ago is taken as it is:
      // a load's sets follow each other by microseconds, and the check
      // would be one system call more for each of them.
      if (trust && Clock::now() - conn->IdleSince() < kFreshIdle) {
        *unchecked = true;
        return std::move(*conn);
      }
      if (conn->LooksAlive()) return std::move(*conn);
    }
    return Dial(*endpoint, options.connect_timeout);
  }

  // Keeps a connection whose last exchange ended cleanly; closes it when
  // the pool is full.
  void Release(Conn conn) {
    if (!conn.Drained()) return;
    conn.MarkIdle(Clock::now());
    std::lock_guard lock(mu);
    if (idle.size() < options.max_idle) idle.push_back(std::move(conn));
  }
};

MemcacheClient::MemcacheClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MemcacheClient::~MemcacheClient() = default;

std::shared_ptr<MemcacheClient> MemcacheClient::New(std::string_view address,
                                                    MemcacheOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->endpoint = Resolve(address);
  return std::shared_ptr<MemcacheClient>(new MemcacheClient(std::move(impl)));
}

platform::Status MemcacheClient::Set(std::string_view key, std::string_view value,
                                     std::int32_t expiration) {
  if (!LegalKey(key)) return platform::Fail(std::string(kMalformedKey));
  std::string request;
  request.reserve(key.size() + value.size() + 48);
  request.append("set ").append(key).append(" 0 ").append(std::to_string(expiration));
  request.append(" ").append(std::to_string(value.size())).append("\r\n");
  request.append(value).append("\r\n");

  std::optional<Conn> conn;
  platform::Result<std::string> line = platform::Fail("");
  for (bool trust = true;; trust = false) {
    bool unchecked = false;
    auto taken = impl_->Acquire(trust, &unchecked);
    if (!taken) return platform::Fail(taken.error());
    conn.emplace(std::move(*taken));
    const Deadline deadline = Clock::now() + impl_->options.op_timeout;
    auto written = conn->Write(request, deadline);
    if (written) line = conn->ReadLine(deadline);
    if (written && line) break;
    // A connection taken on trust that failed before the server said a
    // word was closed by the server while idle: once more, checked.
    if (unchecked && !conn->ReceivedAny()) continue;
    return platform::Fail(written ? line.error() : written.error());
  }
  if (*line == "STORED\r\n") {
    impl_->Release(std::move(*conn));
    return {};
  }
  if (*line == "NOT_STORED\r\n") {
    impl_->Release(std::move(*conn));
    return platform::Fail(std::string(kNotStored));
  }
  // After an error reply the server may or may not have read the data
  // block; the connection is not trusted again.
  auto text = [&](std::string_view prefix) {
    std::string_view rest(*line);
    rest.remove_prefix(prefix.size());
    if (rest.ends_with("\r\n")) rest.remove_suffix(2);
    return std::string(rest);
  };
  if (line->starts_with("SERVER_ERROR ")) {
    return platform::Fail("memcache: server error: " + text("SERVER_ERROR "));
  }
  if (line->starts_with("CLIENT_ERROR ")) {
    return platform::Fail("memcache: client error: " + text("CLIENT_ERROR "));
  }
  return platform::Fail("memcache: unexpected response line from \"set\": " +
                        memcache_detail::Quote(*line));
}

platform::Result<MemcacheItem> MemcacheClient::Get(std::string_view key) {
  if (!LegalKey(key)) return platform::Fail(std::string(kMalformedKey));
  std::string request = "gets ";
  request.append(key).append("\r\n");

  std::optional<Conn> conn;
  Deadline deadline;
  platform::Result<std::string> first = platform::Fail("");
  for (bool trust = true;; trust = false) {
    bool unchecked = false;
    auto taken = impl_->Acquire(trust, &unchecked);
    if (!taken) return platform::Fail(taken.error());
    conn.emplace(std::move(*taken));
    deadline = Clock::now() + impl_->options.op_timeout;
    auto written = conn->Write(request, deadline);
    if (written) first = conn->ReadLine(deadline);
    if (written && first) break;
    // As in Set: a trusted connection the server had closed gets one retry.
    if (unchecked && !conn->ReceivedAny()) continue;
    return platform::Fail(written ? first.error() : written.error());
  }

  std::optional<MemcacheItem> item;
  for (bool have_first = true;; have_first = false) {
    auto line = have_first ? std::move(first) : conn->ReadLine(deadline);
    if (!line) return platform::Fail(line.error());
    if (*line == "END\r\n") break;
    auto header = memcache_detail::ParseValueLine(*line);
    // An item for another key, or a size no server can hold, means the
    // exchange is out of step.
    if (!header || header->key != key || header->size > kMaxValue) {
      return platform::Fail(std::string(kGetLinePrefix) + memcache_detail::Quote(*line));
    }
    auto data = conn->ReadExact(header->size + 2, deadline);
    if (!data) return platform::Fail(data.error());
    if (!data->ends_with("\r\n")) return platform::Fail(std::string(kCorruptGet));
    data->resize(header->size);
    item = MemcacheItem{std::move(header->key), std::move(*data), header->flags, header->cas};
  }
  impl_->Release(std::move(*conn));
  if (!item) return platform::Fail(std::string(kCacheMiss));
  return std::move(*item);
}

std::size_t MemcacheClient::IdleCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->idle.size();
}

}  // namespace store
