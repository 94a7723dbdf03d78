// A loopback TCP proxy that puts faults between a program and a real server
// (MariaDB or memcached): it forwards bytes both ways until told to stall
// them, drop them, cut the connection after so many bytes, slice them into
// 1-byte segments or hold each chunk back for a while. The fault can be
// changed at any moment and applies to the connections already open as well
// as to new ones.
//
//   testsupport::FaultProxy proxy("127.0.0.1", mc.Port());
//   ... run the program against proxy.Address() ...
//   proxy.Set(testsupport::Fault::Stall());     // the server "stops"
//   proxy.Set(testsupport::Fault::Pass());      // and comes back
//
// Listening on a chosen address and port is possible too (say
// 127.0.0.2:3306, for a program whose database port is fixed). Failures to
// listen are reported to GoogleTest (ADD_FAILURE) and leave Listening() false.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

struct Fault {
  enum class Kind {
    kPass,        // forward everything as it comes
    kStall,       // move nothing either way; connections stay open, new ones are
                  // accepted and wait (a stopped server, as SIGSTOP leaves it)
    kBlackHole,   // read and drop whatever the client sends, never answer
    kResetAfter,  // forward, then reset both sides once `bytes` more have gone
                  // from server to client on a connection
    kSlice,       // forward in 1-byte segments
    kDelay,       // hold each chunk back `delay` before forwarding it
  };
  Kind kind = Kind::kPass;
  std::size_t bytes = 0;
  std::chrono::milliseconds delay{0};

  static Fault Pass() { return {}; }
  static Fault Stall() { return {Kind::kStall}; }
  static Fault BlackHole() { return {Kind::kBlackHole}; }
  static Fault ResetAfter(std::size_t n) { return {Kind::kResetAfter, n}; }
  static Fault Slice() { return {Kind::kSlice}; }
  static Fault Delay(std::chrono::milliseconds d) { return {Kind::kDelay, 0, d}; }
};

class FaultProxy {
 public:
  // Listens on a free port of 127.0.0.1 and forwards to upstream.
  FaultProxy(std::string upstream_host, int upstream_port);
  // Listens on listen_host:listen_port (0: a free one).
  FaultProxy(std::string listen_host, int listen_port, std::string upstream_host,
             int upstream_port);
  ~FaultProxy();  // closes every connection and joins the threads
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  bool Listening() const { return listen_fd_ >= 0; }
  std::string Host() const { return listen_host_; }
  int Port() const { return port_; }
  std::string Address() const;  // "host:port"

  // Changes the fault for every connection, open or new. A kResetAfter
  // counts its bytes from this call on.
  void Set(Fault fault);
  // Resets every open connection now (both sides get an RST).
  void ResetAll();
  int Connections() const { return accepted_.load(); }  // accepted so far

 private:
  struct Pair;
  void AcceptLoop();
  void Serve(Pair* pair);
  Fault Current(unsigned long* generation) const;

  std::string listen_host_;
  std::string upstream_host_;
  int upstream_port_ = 0;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::atomic<unsigned long> resets_{0};  // bumped by ResetAll

  mutable std::mutex mu_;
  Fault fault_;                   // guarded by mu_
  unsigned long generation_ = 0;  // guarded by mu_; bumped by Set
  std::vector<Pair*> pairs_;      // guarded by mu_
  std::thread acceptor_;
};

}  // namespace testsupport
