/*
 * Brings up a separate database server for TLS tests and removes it again afterwards. The
 * constructor picks a port, clears the scratch folder, has certificates made if TLS is wanted, and
 * only then runs the start script. Sql reaches the server through the socket in that same folder,
 * so it needs neither the port nor TLS. Failures are reported to GoogleTest as they occur.
 */
#include "support/tls_database.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

#include "support/run.h"

namespace testsupport {
namespace {

// args[0] must exist, because the failure message names it. Running past three minutes ends in a
// kill and counts as failure.
bool Script(const std::string& script, const std::vector<std::string>& args) {
  RunOptions options;
  options.program = std::string(DIALSTOW_SOURCE_DIR) + "/" + script;
  options.inherit_env = true;
  options.timeout = std::chrono::milliseconds(180000);
  RunResult r = Run(args, options);
  if (r.status != 0) ADD_FAILURE() << script << " " << args[0] << ": " << r.out << r.err;
  return r.status == 0;
}

// A free port below the kernel's range for outgoing connections, starting
// from one of this process's own so that parallel runs do not meet.
int FreePort() {
  // Process 12345 starts at port 22345. The search wraps within 20000 to 29999: from 29999 the
  // next candidate is 20000.
  const int first = 20000 + static_cast<int>(::getpid() % 10000);
  for (int k = 0; k < 200; ++k) {
    const int port = 20000 + (first - 20000 + k) % 10000;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) break;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    // Binding is the test itself: it fails when the port is already taken on the loopback address.
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (free) return port;
  }
  return first;
}

}  // namespace

TlsDatabaseServer::TlsDatabaseServer(ServerTls tls) {
  port_ = FreePort();
  const std::string kind = tls == ServerTls::kOffered ? "tls" : "plain";
  // The name holds only the kind and the process id, so a process can have one server of each kind
  // at a time; a second would clear the first one's folder.
  dir_ = std::filesystem::temp_directory_path() /
         ("dialstow-" + kind + "-db-" + std::to_string(::getpid()));
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
  // scripts/services offers TLS exactly when the folder holds certificates.
  if (tls == ServerTls::kOffered &&
      !Script("tests/support/make-tls-certs", {(dir_ / "tls").string()})) {
    return;
  }
  running_ = Script("scripts/services",
                    {"instance-start", "127.0.0.1", dir_.string(), std::to_string(port_)});
}

TlsDatabaseServer::~TlsDatabaseServer() {
  // Stopping needs the folder, so it comes before the removal, and is skipped for a server that
  // never started.
  if (running_) Script("scripts/services", {"instance-stop", dir_.string()});
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

bool TlsDatabaseServer::Sql(const std::string& sql, const std::string& database) {
  RunOptions options;
  options.program = "/bin/sh";
  options.stdin_data = sql;
  options.timeout = std::chrono::milliseconds(120000);
  // Both the socket path and the database name are placed in single quotes for the shell and must
  // not contain that character; the SQL itself goes through standard input unquoted.
  std::string command = "mariadb --no-defaults --default-character-set=utf8mb4 -u root -S '" +
                        (dir_ / "mariadb.sock").string() + "'";
  if (!database.empty()) command += " '" + database + "'";
  RunResult r = Run({"-c", command}, options);
  if (r.status != 0) ADD_FAILURE() << "SQL on the TLS server failed: " << r.err;
  return r.status == 0;
}

}  // namespace testsupport
