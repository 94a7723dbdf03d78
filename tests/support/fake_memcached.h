// In-process stand-ins for a memcached server, for what a real one cannot
// be made to do: answer garbage, cut a reply short, accept and never
// answer, or never accept at all. Loopback only.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// What a scripted fake does after reading one request.
struct FakeStep {
  // Raw bytes to send, piece by piece with a pause between, so that each
  // piece reaches the client in a read of its own. Empty: answer nothing
  // (yet); a later step can answer several requests in one piece.
  std::vector<std::string> pieces;
  enum class Then {
    kGoOn,   // read the next request
    kReset,  // close with a reset (RST), the client's unread bytes lost
    kStall,  // stop reading and answering, keep the connection open
  };
  Then then = Then::kGoOn;
};

// What the fake does on one accepted connection.
struct FakeBehaviour {
  enum class Kind {
    kReply,     // for each request read, send `reply` (then close if close_after)
    kStall,     // never read, never answer, keep the connection open
    kClose,     // close as soon as accepted
    kScripted,  // for request number i (from 0) on the connection, do step(i, line)
  };
  Kind kind = Kind::kReply;
  std::string reply;         // raw bytes, sent as they are
  bool close_after = false;  // kReply: close right after the first reply
  std::function<FakeStep(std::size_t request, const std::string& line)> step = nullptr;
};

// A loopback TCP listener on a free port, served by a thread. Connection
// number i (from 0) follows script[i], the last entry once the script runs
// out. A request is one line; for set, append, etc. the data block named
// by the line is read too, so one reply answers one whole request.
class FakeMemcached {
 public:
  explicit FakeMemcached(std::vector<FakeBehaviour> script);
  ~FakeMemcached();  // closes everything and joins the threads
  FakeMemcached(const FakeMemcached&) = delete;
  FakeMemcached& operator=(const FakeMemcached&) = delete;

  std::string Address() const;  // "127.0.0.1:PORT"
  int Port() const { return port_; }
  int Connections() const { return accepted_.load(); }  // accepted so far
  std::vector<std::string> Requests() const;            // request lines, in order

 private:
  void AcceptLoop();
  void Serve(int fd, const FakeBehaviour& behaviour);

  std::vector<FakeBehaviour> script_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;  // eventfd: readable once the fake shuts down
  int port_ = 0;
  std::atomic<int> accepted_{0};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<int> conn_fds_;
  std::vector<std::jthread> threads_;
  std::jthread acceptor_;
};

// A listener that never accepts and whose accept queue is already full, so
// the kernel drops the next connection attempt's SYN and a connect to it
// hangs until the caller gives up: how a connect timeout looks on loopback.
class FullBacklogListener {
 public:
  FullBacklogListener();
  ~FullBacklogListener();
  FullBacklogListener(const FullBacklogListener&) = delete;
  FullBacklogListener& operator=(const FullBacklogListener&) = delete;

  std::string Address() const;  // "127.0.0.1:PORT"
  // True once a probe connect is seen to hang (checked when made).
  bool Full() const { return full_; }

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  bool full_ = false;
  std::vector<int> fillers_;
};

}  // namespace testsupport
