/*
 * Forwards TCP connections to an upstream server and damages the traffic on demand. AcceptLoop
 * creates a Pair and a thread for each client, and Serve then shuttles bytes both ways, looking
 * again at the stop flag, the current fault and the reset counter on each turn. Set and ResetAll
 * only change shared state, so they return before the connections have reacted. The fault and its
 * generation number are read together under mu_, which also guards the list of pairs.
 */
#include "support/fault_proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace testsupport {
namespace {

// How often a connection's thread looks at the fault and the stop flag.
constexpr int kTickMs = 10;
// The most that one recv takes, and therefore the largest piece that a single delay or a run of
// one-byte sends applies to.
constexpr std::size_t kChunk = 64 * 1024;

// Takes dotted IPv4 only: inet_pton does no name lookup, so "localhost" returns false.
bool FillAddress(const std::string& host, int port, sockaddr_in& addr) {
  addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  return ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) == 1;
}

// Closing with a zero linger sends an RST instead of a FIN.
void ResetClose(int& fd) {
  // Both close helpers set the descriptor to -1, so closing it again, or closing an upstream that
  // was never opened, does nothing.
  if (fd < 0) return;
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
  fd = -1;
}

void PlainClose(int& fd) {
  if (fd < 0) return;
  ::close(fd);
  fd = -1;
}

// Without this the kernel may merge small writes while it waits for an acknowledgement, and single
// bytes would arrive joined together.
void NoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool WriteAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

// Allocated by AcceptLoop and owned through pairs_. While its thread runs, Serve alone uses the
// two sockets; `done` tells AcceptLoop that joining will not hold it up, and the Pair is deleted
// only after that join.
struct FaultProxy::Pair {
  int client = -1;
  int upstream = -1;
  std::thread thread;
  std::atomic<bool> done{false};
};

// Port 0 makes the kernel pick a free one, which getsockname reads back into port_.
FaultProxy::FaultProxy(std::string upstream_host, int upstream_port)
    : FaultProxy("127.0.0.1", 0, std::move(upstream_host), upstream_port) {}

FaultProxy::FaultProxy(std::string listen_host, int listen_port, std::string upstream_host,
                       int upstream_port)
    : listen_host_(std::move(listen_host)),
      upstream_host_(std::move(upstream_host)),
      upstream_port_(upstream_port) {
  sockaddr_in addr{};
  if (!FillAddress(listen_host_, listen_port, addr)) {
    ADD_FAILURE() << "fault proxy: not an IPv4 address: " << listen_host_;
    return;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Allows a fixed port to be bound again while old connections on it are still in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 128) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "fault proxy: cannot listen on " << listen_host_ << ":" << listen_port << ": "
                  << std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return;
  }
  // Both members are set before the thread starts, since AcceptLoop polls listen_fd_. After a
  // failure above, no thread is started and the destructor finds nothing to join.
  listen_fd_ = fd;
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

// The acceptor is joined first so that no pair can be added after the swap. Each Serve thread sees
// stopping_ at its next turn, closes its sockets and is joined before its Pair is deleted.
FaultProxy::~FaultProxy() {
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<Pair*> pairs;
  {
    std::lock_guard lock(mu_);
    pairs.swap(pairs_);
  }
  for (Pair* p : pairs) {
    if (p->thread.joinable()) p->thread.join();
    delete p;
  }
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::string FaultProxy::Address() const { return listen_host_ + ":" + std::to_string(port_); }

void FaultProxy::Set(Fault fault) {
  std::lock_guard lock(mu_);
  fault_ = fault;
  // Raised even when the same fault is set again, which gives live connections a fresh byte
  // budget.
  ++generation_;
}

// Each connection compares this counter with the value it saw at its start, so only those already
// being served are reset; later ones begin from the new value.
void FaultProxy::ResetAll() { resets_.fetch_add(1); }

Fault FaultProxy::Current(unsigned long* generation) const {
  std::lock_guard lock(mu_);
  *generation = generation_;
  return fault_;
}

void FaultProxy::AcceptLoop() {
  while (!stopping_) {
    // The 50 ms timeout bounds how long the destructor waits for this thread.
    pollfd p{listen_fd_, POLLIN, 0};
    int rc = ::poll(&p, 1, kTickMs * 5);
    if (rc <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    accepted_.fetch_add(1);
    auto* pair = new Pair;
    pair->client = fd;
    std::lock_guard lock(mu_);
    // Threads of connections that ended are joined here, so a long test
    // does not pile them up.
    for (auto it = pairs_.begin(); it != pairs_.end();) {
      if ((*it)->done) {
        (*it)->thread.join();
        delete *it;
        it = pairs_.erase(it);
      } else {
        ++it;
      }
    }
    pairs_.push_back(pair);
    pair->thread = std::thread([this, pair] { Serve(pair); });
  }
}

void FaultProxy::Serve(Pair* pair) {
  int& client = pair->client;
  int& upstream = pair->upstream;
  unsigned long seen_generation = 0;
  unsigned long seen_resets = resets_.load();
  Fault fault = Current(&seen_generation);
  // Bytes from the server that may still pass under kResetAfter. It counts down across reads and
  // is refilled only when the generation changes.
  std::size_t reset_budget = fault.bytes;
  bool client_eof = false;
  bool upstream_eof = false;
  std::unique_ptr<char[]> buffer(new char[kChunk]);

  enum class Close { kPlain, kReset };
  // `done` is set last, after both sockets are closed, because AcceptLoop may join and delete the
  // pair from then on.
  auto finish = [&](Close close) {
    if (close == Close::kReset) {
      ResetClose(client);
      ResetClose(upstream);
    } else {
      PlainClose(client);
      PlainClose(upstream);
    }
    pair->done = true;
  };

  while (!stopping_) {
    unsigned long generation = 0;
    Fault now = Current(&generation);
    if (generation != seen_generation) {
      seen_generation = generation;
      fault = now;
      reset_budget = fault.bytes;
    }
    // Tested before the stall below, so that ResetAll also reaches a stalled connection.
    if (resets_.load() != seen_resets) return finish(Close::kReset);

    // Nothing is read, so the bytes wait in the kernel's buffers and flow on, complete and in
    // order, once the fault changes.
    if (fault.kind == Fault::Kind::kStall) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kTickMs));
      continue;
    }

    const bool black_hole = fault.kind == Fault::Kind::kBlackHole;
    // The server is contacted only when first needed: a connection that begins under a stall or
    // black hole stays unknown to it until that fault is lifted.
    if (!black_hole && upstream < 0) {
      sockaddr_in addr{};
      FillAddress(upstream_host_, upstream_port_, addr);
      upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (upstream < 0 ||
          ::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // The server is gone: the client sees its connection reset.
        return finish(Close::kReset);
      }
    }
    // Repeated on each turn because the fault can be switched in the middle of a connection;
    // setting the option twice is harmless.
    if (fault.kind == Fault::Kind::kSlice) {
      NoDelay(client);
      if (upstream >= 0) NoDelay(upstream);
    }

    // poll skips negative descriptors. A side that has reached its end must be left out, since it
    // would count as readable every time and turn the loop into a busy one.
    pollfd p[2] = {{client_eof ? -1 : client, POLLIN, 0},
                   {upstream_eof || upstream < 0 ? -1 : upstream, POLLIN, 0}};
    int rc = ::poll(p, 2, kTickMs);
    if (rc < 0 && errno != EINTR) return finish(Close::kReset);
    if (rc <= 0) continue;

    // Side 0 carries client to server, side 1 server to client.
    for (int side = 0; side < 2; ++side) {
      if (p[side].fd < 0 || p[side].revents == 0) continue;
      int from = side == 0 ? client : upstream;
      int to = side == 0 ? upstream : client;
      ssize_t n = ::recv(from, buffer.get(), kChunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return finish(Close::kReset);  // the peer reset: pass the reset on
      if (n == 0) {
        (side == 0 ? client_eof : upstream_eof) = true;
        // Passes on a half-close: the other side learns that no more will come but can still send,
        // so a late reply gets through. The pair is closed once both directions have ended.
        if (to >= 0 && !black_hole) ::shutdown(to, SHUT_WR);
        // A black hole never closes, not even after the client said all.
        if (client_eof && (upstream_eof || upstream < 0) && !black_hole) {
          return finish(Close::kPlain);
        }
        continue;
      }
      if (black_hole) continue;  // dropped, whichever way it went
      std::size_t len = static_cast<std::size_t>(n);
      const char* data = buffer.get();
      bool ok = true;
      switch (fault.kind) {
        case Fault::Kind::kSlice:
          for (std::size_t i = 0; ok && i < len; ++i) ok = WriteAll(to, data + i, 1);
          break;
        case Fault::Kind::kDelay:
          // One thread serves both directions, so the sleep also holds up traffic the other way,
          // and it applies anew to each chunk read.
          std::this_thread::sleep_for(fault.delay);
          ok = WriteAll(to, data, len);
          break;
        case Fault::Kind::kResetAfter:
          if (side == 1) {
            // With a budget of 100 and server chunks of 60 and 80 bytes, the first passes whole
            // and leaves 40; then 40 of the 80 are sent and both sides are reset. A budget of 0
            // resets at the first server data without passing any of it. Bytes from the client are
            // not counted.
            std::size_t part = len < reset_budget ? len : reset_budget;
            ok = WriteAll(to, data, part);
            reset_budget -= part;
            if (reset_budget == 0) return finish(Close::kReset);
          } else {
            ok = WriteAll(to, data, len);
          }
          break;
        default:
          ok = WriteAll(to, data, len);
          break;
      }
      if (!ok) return finish(Close::kReset);
    }
  }
  // Reached when the proxy is being destroyed, which ends the remaining connections with an
  // ordinary close.
  finish(Close::kPlain);
}

}  // namespace testsupport
