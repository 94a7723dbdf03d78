#include "store/memcache_transport.h"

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
#include <memory>
#include <utility>

#include "platform/text/quote.h"

namespace store::memcache {
namespace {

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
      // Appended rather than concatenated: GCC 12 at -O3 sees a false overlap
      // in the temporary that `"[" + std::string(host)` makes.
      std::string text = "[";
      text += host;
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

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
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

// Why a port is no server's, or nothing: a number out of range (port 0
// is none, the system would pick one to connect from), or a name the
// system does not know as a service. The name is looked up without the
// host, so that it is told as such and not as a host that failed.
std::optional<std::string> PortRefused(const std::string& port) {
  if (AllDigits(port)) {
    if (port.size() > 5 || std::stoul(port) > 65535 || std::stoul(port) == 0) {
      return "the port " + port + " is out of range, 1 to 65535";
    }
    return std::nullopt;
  }
  addrinfo numeric{};
  numeric.ai_family = AF_UNSPEC;
  numeric.ai_socktype = SOCK_STREAM;
  numeric.ai_flags = AI_NUMERICHOST;
  addrinfo* service = nullptr;
  if (::getaddrinfo("127.0.0.1", port.c_str(), &numeric, &service) != 0) {
    return "the port " + platform::text::Quote(port) +
           " is not a number, nor a service the system knows";
  }
  ::freeaddrinfo(service);
  return std::nullopt;
}

}  // namespace

std::optional<Endpoint> Resolve(const CacheAddress& address) {
  auto resolved = ResolveOrSay(address);
  if (!resolved) return std::nullopt;
  return std::move(*resolved);
}

platform::Result<Endpoint> ResolveOrSay(const CacheAddress& address) {
  const auto refused = [](std::string why) {
    return platform::Fail(std::move(why), platform::ErrorKind::RefusedInput);
  };
  Endpoint ep;
  if (address.kind == CacheAddress::Kind::kSocket) {
    const std::string& path = address.path;
    ep.unix_socket = true;
    ep.text = path;
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    if (path.size() >= sizeof un.sun_path) {
      ep.path_too_long = true;
    } else {
      std::memcpy(un.sun_path, path.data(), path.size());
    }
    std::memcpy(&ep.addr, &un, sizeof un);
    ep.addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return ep;
  }

  if (!address.port) return refused("names no port");
  const std::string& host = address.host;
  const std::string& port = *address.port;
  const std::string quotedHost = platform::text::Quote(host);
  if (host.find_first_of("[]") != std::string::npos) {
    return refused("the host " + quotedHost + " is not a host name");
  }
  if (auto why = PortRefused(port)) return refused(std::move(*why));

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc =
          ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
      rc != 0) {
    return refused("the host " + quotedHost + " does not resolve (" + ::gai_strerror(rc) + ")");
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
  if (pick == nullptr || pick->ai_addrlen > sizeof ep.addr) {
    return refused("the host " + quotedHost + " resolves to no IPv4 or IPv6 address");
  }
  std::memcpy(&ep.addr, pick->ai_addr, pick->ai_addrlen);
  ep.addr_len = pick->ai_addrlen;
  ep.text = SockaddrText(pick->ai_addr, pick->ai_addrlen);
  return ep;
}

platform::Status Conn::Write(std::string_view data, Deadline deadline) {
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

platform::Result<std::string> Conn::ReadLine(Deadline deadline, std::size_t max_line) {
  auto line = ReadLineView(deadline, max_line);
  if (!line) return platform::Fail(line.error());
  return std::string(*line);
}

platform::Result<std::string_view> Conn::ReadLineView(Deadline deadline, std::size_t max_line) {
  std::size_t scanned = 0;
  for (;;) {
    std::string_view have(buf_.data() + pos_, buf_.size() - pos_);
    auto nl = have.find('\n', scanned);
    if (nl != std::string_view::npos) return TakeView(nl + 1);
    if (have.size() >= max_line) return TakeView(max_line);
    scanned = have.size();
    // An end of stream part-way through a line loses the line: "EOF".
    if (auto st = Fill(deadline); !st) return platform::Fail(st.error());
  }
}

platform::Result<std::string> Conn::ReadExact(std::uint64_t n, Deadline deadline) {
  std::string out;
  while (out.size() < n) {
    if (pos_ == buf_.size()) {
      if (auto st = Fill(deadline); !st) {
        if (st.error().kind == platform::ErrorKind::Closed && !out.empty()) {
          return platform::Fail("unexpected EOF", platform::ErrorKind::Closed);
        }
        return platform::Fail(st.error());
      }
    }
    std::size_t take = std::min<std::uint64_t>(n - out.size(), buf_.size() - pos_);
    out.append(buf_, pos_, take);
    pos_ += take;
  }
  return out;
}

bool Conn::LooksAlive() const {
  char b = 0;
  ssize_t n = ::recv(fd_.get(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// The bytes stay in the buffer until the next Fill, which moves them out
// only when what is left is not a whole line.
std::string_view Conn::TakeView(std::size_t n) {
  std::string_view line(buf_.data() + pos_, n);
  pos_ += n;
  return line;
}

// Reads what has arrived into the buffer; waits for it until the deadline.
platform::Status Conn::Fill(Deadline deadline) {
  // Consumed bytes go before more arrive. Fill is called only when what is
  // left is not a whole line, so little moves; without this a long stream
  // whose lines straddle the reads (a key dump) would pile up here whole.
  if (pos_ > 0) {
    buf_.erase(0, pos_);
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
    if (n == 0) return platform::Fail("EOF", platform::ErrorKind::Closed);
    // A timeout of the socket's own comes back as EAGAIN; Bound decides
    // whether the deadline has really passed.
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return Fail("read", "read", errno);
  }
}

// The socket blocks, and its kernel timeout keeps each call inside the
// deadline: one system call per send or receive, where waiting with poll
// first would cost two, and a load of a million records feels every one.
// The timeout is set again only when the one in force would run more than
// a millisecond past the deadline (or is shorter than what is left), so an
// operation ends at most a millisecond after its deadline.
platform::Status Conn::Bound(int option, std::chrono::microseconds& current, Deadline deadline,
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

// "read tcp L->R: read: connection reset by peer"; without a call name and
// errno it is the deadline: "read tcp L->R: i/o timeout".
platform::Failure Conn::Fail(const char* op, const char* call, int err) const {
  std::string text = std::string(op) + " " + label_ + ": ";
  if (err == 0) {
    text += "i/o timeout";
    return platform::Fail(std::move(text), platform::ErrorKind::Timeout);
  }
  text += std::string(call) + ": " + SysText(err);
  return platform::Fail(std::move(text), platform::ErrorKind::Network);
}

platform::Result<Conn> Dial(const Endpoint& ep, std::chrono::milliseconds timeout) {
  auto fail = [&](const char* call, int err) {
    return platform::Fail(
        std::string("dial ") + ep.Network() + " " + ep.text + ": " + call + ": " + SysText(err),
        platform::ErrorKind::Network);
  };
  if (ep.path_too_long) return fail("connect", EINVAL);
  const auto* sa = reinterpret_cast<const sockaddr*>(&ep.addr);
  platform::text::Fd fd(::socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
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
        return platform::Fail("memcache: connect timeout to " + ep.text,
                              platform::ErrorKind::Timeout);
      case Wait::kError:
        return fail("connect", err);
    }
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return fail("connect", err);
  }
  // Connected: from here on calls block, bounded by the socket's timeouts.
  if (int flags = ::fcntl(fd.get(), F_GETFL);
      flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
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

}  // namespace store::memcache
