// A scratch database on the test MariaDB server (127.0.0.1:3306) for one
// test, made and dropped through a Connector/C session of its own (never
// through the pool under test), plus the server-side levers a test needs:
// listing a user's sessions and killing one from outside. Failures are
// reported to GoogleTest (ADD_FAILURE), so a test sees them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

struct DbLogin {
  std::string host, user, password;
};

// 127.0.0.1, user and password from DIALSTOW_DB_USER / DIALSTOW_DB_PASSWORD
// (default dialstow / dialstow).
DbLogin TestLogin();

using DbRow = std::vector<std::optional<std::string>>;

class TestDatabase {
 public:
  // Creates "dstest_<hint>_<pid>_<n>", unique per process and call; the hint
  // is cut to keep the name within the server's 64 characters.
  explicit TestDatabase(std::string hint);
  ~TestDatabase();  // drops the database
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& Name() const { return name_; }

  // One statement (a CREATE PROCEDURE body included: no DELIMITER needed);
  // any results are read and dropped.
  void Exec(std::string_view sql);
  // The rows of the first result set, NULL as std::nullopt.
  std::vector<DbRow> Query(std::string_view sql);
  // Runs the mariadb client on a .sql file (DELIMITER allowed) in this database.
  void LoadFile(const std::string& path);

  // Session ids of the other connections whose current schema is this
  // database (the helper's own session is left out).
  std::vector<std::uint64_t> SessionIds();

  // Waits (up to 3 s) until the server's clock has left the second of this
  // database's newest change (the tables' change times have whole
  // seconds): a cycle that reads the times within that second looks at
  // those tables again in the cycle after, and a test that counts the
  // loads of each cycle waits this out first.
  void WaitPastLastChange();

 private:
  struct Session;
  std::string name_;
  std::unique_ptr<Session> session_;
};

// KILL CONNECTION id from a session of its own, then waits (up to 10 s) until
// the session has left the server's process list, so that its socket is shut.
// gone: what a session that ended on its own meanwhile counts as; a test
// that races the server's own end of a session passes kAlreadyGoneIsFine.
enum class SessionGone { kMustBeListed, kAlreadyGoneIsFine };
void KillSession(std::uint64_t id, SessionGone gone = SessionGone::kMustBeListed);

// Session ids of a user (information_schema.processlist), optionally only
// those whose current schema is `db`.
std::vector<std::uint64_t> SessionsOf(const std::string& user,
                                      const std::optional<std::string>& db = std::nullopt);

}  // namespace testsupport
