// A real memcached process started for a test, on a free loopback TCP port
// or on a Unix socket of its own, with raw text-protocol helpers that check
// what a program stored without going through the program's own client.
//
//   testsupport::MemcachedServer mc;            // 127.0.0.1:<free port>
//   ASSERT_TRUE(mc.Running()) << mc.Log();
//   ... run the program with MEMCACHED=mc.Address() ...
//   EXPECT_EQ(mc.Get("sw:loaded"), "1");
//
// A failure to start is reported to GoogleTest (ADD_FAILURE) and leaves
// Running() false; nothing throws. The server is killed when the thread
// that started it ends (so a crashed test leaves none behind): start it
// from the test's own thread, not from a short-lived helper thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct MemcachedOptions {
  bool unix_socket = false;             // listen on a socket path instead of TCP
  std::vector<std::string> extra_args;  // e.g. {"-m", "64", "-I", "2m"}
  bool ipv6 = false;                    // TCP on ::1 instead of 127.0.0.1
};

class MemcachedServer {
 public:
  explicit MemcachedServer(MemcachedOptions options = {});
  ~MemcachedServer();  // stops the server, removes its scratch folder
  MemcachedServer(const MemcachedServer&) = delete;
  MemcachedServer& operator=(const MemcachedServer&) = delete;

  // "127.0.0.1:PORT" ("[::1]:PORT" on IPv6), or the socket path.
  std::string Address() const;
  std::string Host() const { return options_.ipv6 ? "::1" : "127.0.0.1"; }  // TCP servers
  int Port() const { return port_; }                                        // 0 for a socket server
  const std::string& SocketPath() const { return socket_path_; }

  // Kills the server and waits for it; the address stays reserved for Start.
  void Stop();
  // Starts it again on the same address (empty) and waits until it answers.
  bool Start();
  bool Running() const { return pid_ > 0; }
  // What memcached wrote to its standard error (for failure messages).
  std::string Log() const;

  // Raw helpers over a plain socket of their own (2 s limit each).
  std::optional<std::string> Get(const std::string& key);  // nullopt: miss or failure
  bool Set(const std::string& key, const std::string& value, int expiration = 0);
  // Stores count items, prefix followed by 0 .. count-1, each holding value,
  // as one burst over one connection (sets without replies, then a version
  // to know the server read them all): another client filling the cache
  // at once, not over the time of a connection per item.
  bool Fill(const std::string& prefix, int count, const std::string& value);
  void FlushAll();
  // Sends line (without "\r\n") and returns the whole reply, through its
  // final line: END, OK, STORED, ERROR, VERSION ..., a number, and so on.
  // Data blocks of VALUE lines are read by their length. Empty on failure.
  std::string Command(const std::string& line);

 private:
  bool Launch();
  bool Answers();

  MemcachedOptions options_;
  std::string dir_;
  std::string socket_path_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace testsupport
