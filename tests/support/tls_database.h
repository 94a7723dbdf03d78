// A MariaDB server of the test's own, apart from the shared one: on
// 127.0.0.1 at a port other than 3306, offering TLS with a certificate the
// test made (tests/support/make-tls-certs: a CA of its own, the server named
// "localhost" only, and a second CA that signed nothing) or, when asked,
// offering no TLS at all, and able to log users in by ed25519. Started by
// scripts/services in a scratch folder and stopped with it. Failures are
// reported to GoogleTest (ADD_FAILURE) and leave Running() false.
#pragma once

#include <filesystem>
#include <string>

namespace testsupport {

// Whether the server offers TLS: a server without it is what a client that
// requires TLS must refuse.
enum class ServerTls { kOffered, kNone };

class TlsDatabaseServer {
 public:
  explicit TlsDatabaseServer(ServerTls tls = ServerTls::kOffered);
  ~TlsDatabaseServer();
  TlsDatabaseServer(const TlsDatabaseServer&) = delete;
  TlsDatabaseServer& operator=(const TlsDatabaseServer&) = delete;

  bool Running() const { return running_; }
  int Port() const { return port_; }
  std::string CaFile() const { return (dir_ / "tls" / "ca.pem").string(); }
  std::string OtherCaFile() const { return (dir_ / "tls" / "other-ca.pem").string(); }

  // Runs SQL (several statements, DELIMITER allowed) as the server's root
  // through its socket; in `database` when given.
  bool Sql(const std::string& sql, const std::string& database = "");

 private:
  std::filesystem::path dir_;
  int port_ = 0;
  bool running_ = false;
};

}  // namespace testsupport
