/*
 * Runs a database server of the test's own by calling the scripts in the source tree, with one
 * scratch folder holding its certificates, option file, data and socket. The constructor fills the
 * folder before it calls Start, because the start script works from what it finds there. Commands
 * go through Run, and a failing one is reported to GoogleTest and returned as false. SaveData and
 * RestoreData copy the data folder on disk, so they belong between Stop and Start.
 */
#include "support/private_database.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>

#include "support/free_port.h"
#include "support/paths.h"
#include "support/run.h"

namespace testsupport {
namespace {

// args must not be empty, since args[0] names the action in the failure message. A script still
// running after three minutes is killed by Run, which leaves status at -1 and so counts as a
// failure here.
bool Script(const std::string& script, const std::vector<std::string>& args) {
  RunOptions options;
  options.program = testsupport::SourceDir() + "/" + script;
  options.inherit_env = true;
  options.timeout = std::chrono::milliseconds(180000);
  RunResult r = Run(args, options);
  if (r.status != 0) ADD_FAILURE() << script << " " << args[0] << ": " << r.out << r.err;
  return r.status == 0;
}

}  // namespace

PrivateDatabaseServer::PrivateDatabaseServer(PrivateDatabaseOptions options)
    : address_(std::move(options.address)) {
  static std::atomic<int> count{0};
  port_ = options.port != 0 ? options.port : FreePort();
  const std::string kind = options.tls == ServerTls::kOffered ? "tls" : "plain";
  // The process id keeps parallel test processes apart and the counter keeps servers within one
  // process apart: process 4321 gets dialstow-tls-db-4321-0 for its first server and a name ending
  // in -1 for its second.
  dir_ = std::filesystem::temp_directory_path() /
         ("dialstow-" + kind + "-db-" + std::to_string(::getpid()) + "-" +
          std::to_string(count.fetch_add(1)));
  std::error_code ec;
  // An earlier process with the same id may have left this folder behind; its old data must not
  // reach the new server.
  std::filesystem::remove_all(dir_, ec);
  if (!options.serverOptions.empty()) {
    std::filesystem::create_directories(dir_, ec);
    std::ofstream file(dir_ / "server-options");
    for (const auto& option : options.serverOptions) file << option << "\n";
  }
  // scripts/services offers TLS exactly when the folder holds certificates.
  if (options.tls == ServerTls::kOffered &&
      !Script("tests/support/make-tls-certs", {(dir_ / "tls").string()})) {
    // Start is not tried without certificates, so running_ stays false while port_ is already set.
    return;
  }
  Start();
}

PrivateDatabaseServer::~PrivateDatabaseServer() {
  // The stop comes before the removal, as the script is given the folder to find the server by.
  if (running_) Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

bool PrivateDatabaseServer::Start() {
  running_ = Script("scripts/services",
                    {"instance-start", address_, dir_.string(), std::to_string(port_)});
  return running_;
}

void PrivateDatabaseServer::SetServerOptions(const std::vector<std::string>& options) {
  // Truncating drops the earlier options, so an empty list leaves an empty file.
  std::ofstream file(dir_ / "server-options", std::ios::trunc);
  for (const auto& option : options) file << option << "\n";
}

bool PrivateDatabaseServer::SaveData() {
  std::error_code ec;
  std::filesystem::remove_all(dir_ / "saved-data", ec);
  std::filesystem::copy(dir_ / "data", dir_ / "saved-data",
                        std::filesystem::copy_options::recursive, ec);
  if (ec) ADD_FAILURE() << "could not copy the server's data: " << ec.message();
  return !ec;
}

bool PrivateDatabaseServer::RestoreData() {
  std::error_code ec;
  std::filesystem::remove_all(dir_ / "data", ec);
  // The copy is made only once the old data is gone, so that files of two states never mix.
  // saved-data itself stays, and can be restored again.
  if (!ec) {
    std::filesystem::copy(dir_ / "saved-data", dir_ / "data",
                          std::filesystem::copy_options::recursive, ec);
  }
  if (ec) ADD_FAILURE() << "could not restore the server's data: " << ec.message();
  return !ec;
}

bool PrivateDatabaseServer::Stop() {
  const bool stopped = Script("scripts/services", {"instance-stop", dir_.string()});
  // A failed stop leaves running_ as it was, so the destructor tries once more.
  running_ = running_ && !stopped;
  return stopped;
}

bool PrivateDatabaseServer::Sql(const std::string& sql, const std::string& database) {
  RunOptions options;
  options.program = "/bin/sh";
  options.stdin_data = sql;
  options.timeout = std::chrono::milliseconds(120000);
  // The SQL travels on standard input and needs no quoting. The socket path and database name
  // stand between single quotes in the shell command, so neither may contain one.
  std::string command = "mariadb --no-defaults --default-character-set=utf8mb4 -u root -S '" +
                        (dir_ / "mariadb.sock").string() + "'";
  if (!database.empty()) command += " '" + database + "'";
  RunResult r = Run({"-c", command}, options);
  if (r.status != 0) ADD_FAILURE() << "SQL on the private database server failed: " << r.err;
  return r.status == 0;
}

}  // namespace testsupport
