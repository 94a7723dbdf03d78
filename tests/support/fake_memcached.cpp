/*
 * Plays a memcached server on loopback by following a script. One thread accepts connections and
 * picks a script entry by arrival number, and a further thread per connection runs Serve, which
 * cuts the byte stream into requests, records them and answers as the entry says. The eventfd
 * stop_fd_ ends all their waits at shutdown, and mu_ guards the request list and the bookkeeping
 * of connections while the threads run. FullBacklogListener is separate and has no thread: it
 * fills its own accept queue with connects and keeps them open.
 */
#include "support/fake_memcached.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <sstream>
#include <string_view>
#include <thread>

namespace testsupport {
namespace {

// Port 0 lets the kernel choose a free port, which getsockname then reads back. On failure the
// result is -1 and `port` is left as it was.
int LoopbackListener(int backlog, int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// Waits until fd is readable; false once stop_fd fires or on failure.
bool WaitReadable(int fd, int stop_fd) {
  // The wait has no timeout, so stop_fd is what ends it at shutdown. It is tested first, so a stop
  // wins over data that is already waiting.
  pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  for (;;) {
    int rc = ::poll(p, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 || (p[1].revents & POLLIN) != 0) return false;
    // Hang-up and error events count as readable too; the following recv or accept then reports
    // what happened.
    if (p[0].revents != 0) return true;
  }
}

// The data block length of a storage command line, or -1 for a command
// without one.
long long DataLength(const std::string& line) {
  // "set k 0 60 5" gives 5 and "get k" gives -1. Extraction splits at white space, so the line
  // ending does no harm and fields after the length, such as the cas number, are ignored. A length
  // that does not parse also gives -1, and the bytes after it are then read as a new request line.
  std::istringstream in(line);
  std::string verb, key, flags, exptime;
  long long bytes = -1;
  in >> verb;
  static const char* const kStorage[] = {"set", "add", "replace", "append", "prepend", "cas"};
  if (std::none_of(std::begin(kStorage), std::end(kStorage),
                   [&](const char* v) { return verb == v; })) {
    return -1;
  }
  if (!(in >> key >> flags >> exptime >> bytes)) return -1;
  return bytes;
}

// send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
// connection into an error return instead of a SIGPIPE that would end the test process.
bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

FakeMemcached::FakeMemcached(std::vector<FakeBehaviour> script) : script_(std::move(script)) {
  // AcceptLoop indexes up to size() - 1, so the script must not be empty. The default entry reads
  // and records requests but sends an empty reply.
  if (script_.empty()) script_.push_back({});
  listen_fd_ = LoopbackListener(64, port_);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Started last, because the thread uses the script and both descriptors. script_ is not changed
  // after this point, so the references handed to Serve stay valid.
  acceptor_ = std::jthread([this] { AcceptLoop(); });
}

// Nothing reads the eventfd, so one write keeps it readable and wakes every waiting thread. The
// acceptor is joined first because it adds to threads_ and conn_fds_; the descriptors are closed
// only when no thread can still use them.
FakeMemcached::~FakeMemcached() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  for (int fd : conn_fds_) {
    if (fd >= 0) ::close(fd);
  }
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

std::string FakeMemcached::Address() const { return "127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> FakeMemcached::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeMemcached::AcceptLoop() {
  while (listen_fd_ >= 0 && WaitReadable(listen_fd_, stop_fd_)) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    auto index = static_cast<std::size_t>(accepted_.fetch_add(1));
    // With two entries, connections 0, 1, 2 and 3 follow entries 0, 1, 1 and 1.
    const FakeBehaviour& behaviour = script_[std::min(index, script_.size() - 1)];
    // Such a connection still counts in Connections(), but it gets no thread and no place in
    // conn_fds_.
    if (behaviour.kind == FakeBehaviour::Kind::kClose) {
      ::close(fd);
      continue;
    }
    std::lock_guard lock(mu_);
    conn_fds_.push_back(fd);
    threads_.emplace_back([this, fd, &behaviour] { Serve(fd, behaviour); });
  }
}

// Returning does not close the connection: fd stays in conn_fds_ until the destructor. That is how
// the stalling kinds keep the client waiting.
void FakeMemcached::Serve(int fd, const FakeBehaviour& behaviour) {
  // Not even reading lets a large request fill the socket buffers.
  if (behaviour.kind == FakeBehaviour::Kind::kStall) return;
  std::string buf;
  std::size_t served = 0;
  char chunk[65536];
  auto more = [&] {
    if (!WaitReadable(fd, stop_fd_)) return false;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
    return true;
  };
  for (;;) {
    // One read may bring several requests, so whatever is left in buf is used up before more is
    // received.
    auto nl = buf.find('\n');
    while (nl == std::string::npos) {
      if (!more()) return;
      nl = buf.find('\n');
    }
    std::string line = buf.substr(0, nl + 1);
    buf.erase(0, nl + 1);
    if (long long bytes = DataLength(line); bytes >= 0) {
      // The two extra bytes are the CR LF after the data: for "set k 0 0 5" followed by hello, 7
      // bytes are dropped.
      auto need = static_cast<std::size_t>(bytes) + 2;
      while (buf.size() < need) {
        if (!more()) return;
      }
      buf.erase(0, need);
    }
    {
      // Recorded before any reply goes out, so a client that has its answer will find the request
      // in Requests(). The line keeps its line ending.
      std::lock_guard lock(mu_);
      requests_.push_back(line);
    }
    if (behaviour.kind == FakeBehaviour::Kind::kScripted) {
      // A kScripted entry must have `step` set, as calling an empty std::function throws.
      // Connections past the end of the script share the last entry, so its step can run on
      // several threads at once.
      FakeStep step = behaviour.step(served++, line);
      for (std::size_t i = 0; i < step.pieces.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!SendAll(fd, step.pieces[i])) return;
      }
      if (step.then == FakeStep::Then::kStall) return;
      if (step.then == FakeStep::Then::kReset) {
        // Time for the replies to be read before the reset overtakes them.
        if (!step.pieces.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // A linger of zero makes close send a reset instead of a FIN.
        linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        // Closing frees the descriptor number, and accept4 may hand it out again at once. Holding
        // the lock until the old entry is -1 keeps AcceptLoop from adding the reused number first,
        // which would then be wiped as well and not closed by the destructor.
        std::lock_guard lock(mu_);
        ::close(fd);
        std::replace(conn_fds_.begin(), conn_fds_.end(), fd, -1);
        return;
      }
      continue;
    }
    std::size_t sent = 0;
    while (sent < behaviour.reply.size()) {
      ssize_t n =
          ::send(fd, behaviour.reply.data() + sent, behaviour.reply.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
    // Shutting down ends the stream for the client while the number stays reserved, so the
    // destructor's close hits the right socket.
    if (behaviour.close_after) {
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
  }
}

FullBacklogListener::FullBacklogListener() {
  // Backlog 0 still queues one finished handshake; the next SYN is dropped.
  listen_fd_ = LoopbackListener(0, port_);
  if (listen_fd_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A connect that succeeds, at once or within 300 ms, took a place in the queue, and the next one
  // is tried. The first that is still pending after 300 ms proves the queue full. If eight tries
  // bring no such case, full_ stays false.
  for (int i = 0; i < 8 && !full_; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    // Kept open until destruction, since these connections are what occupies the queue.
    fillers_.push_back(fd);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) continue;
    if (errno != EINPROGRESS) break;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 300) == 0) full_ = true;  // this one hangs: the queue is full
  }
}

FullBacklogListener::~FullBacklogListener() {
  for (int fd : fillers_) ::close(fd);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::string FullBacklogListener::Address() const { return "127.0.0.1:" + std::to_string(port_); }

}  // namespace testsupport
