// A MariaDB server of the test's own, apart from the shared one, started by
// scripts/services in a scratch folder and stopped with it: on a loopback
// address and port of the test's choosing (by default 127.0.0.1 and a free
// port), offering TLS with a certificate the test made
// (tests/support/make-tls-certs: a CA of its own, the server named
// "localhost" only, and a second CA that signed nothing) or, when asked,
// offering no TLS at all, and able to log users in by ed25519. It can be
// stopped and started again on the same data under a running program.
// Failures are reported to GoogleTest (ADD_FAILURE) and leave Running()
// false.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// Whether the server offers TLS: a server without it is what a client that
// requires TLS must refuse.
enum class ServerTls { kOffered, kNone };

struct PrivateDatabaseOptions {
  std::string address = "127.0.0.1";
  int port = 0;  // 0: a free one
  ServerTls tls = ServerTls::kOffered;
  // More server options, one each (e.g. "--log-bin=mariadb-bin"), kept for
  // every start of the server.
  std::vector<std::string> serverOptions = {};
};

class PrivateDatabaseServer {
 public:
  explicit PrivateDatabaseServer(PrivateDatabaseOptions options = {});
  ~PrivateDatabaseServer();
  PrivateDatabaseServer(const PrivateDatabaseServer&) = delete;
  PrivateDatabaseServer& operator=(const PrivateDatabaseServer&) = delete;

  bool Running() const { return running_; }
  int Port() const { return port_; }
  std::string CaFile() const { return (dir_ / "tls" / "ca.pem").string(); }
  std::string OtherCaFile() const { return (dir_ / "tls" / "other-ca.pem").string(); }

  // Stops the server, keeping its data; Start runs it again on that data.
  bool Stop();
  bool Start();
  // Replaces the more server options for the next Start (a server started
  // again without its binary log, say).
  void SetServerOptions(const std::vector<std::string>& options);
  // A cold copy of the stopped server's data (its binary logs with it),
  // and the copy put back in place of the data: a backup restored.
  bool SaveData();
  bool RestoreData();

  // Runs SQL (several statements, DELIMITER allowed) as the server's root
  // through its socket; in `database` when given.
  bool Sql(const std::string& sql, const std::string& database = "");

 private:
  std::string address_;
  std::filesystem::path dir_;
  int port_ = 0;
  bool running_ = false;
};

}  // namespace testsupport
