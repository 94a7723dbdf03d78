/*
 * Gives a test its own database on the local server, along with helpers that list and kill server
 * sessions. Statements pass through RunSql, which reads every result so that the connection is
 * ready for the next one; KILL and the schema switch call the client library directly.
 * TestDatabase keeps one session open for Exec and Query, while its destructor, SessionsOf and
 * KillSession each log in afresh through Connect. Failures are recorded as non-fatal GoogleTest
 * failures, so the test body carries on after them and may get empty results.
 */
#include "support/database.h"

#include <gtest/gtest.h>
#include <mysql.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/run.h"

namespace testsupport {
namespace {

struct MysqlCloser {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
struct ResultFreer {
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};
using ConnPtr = std::unique_ptr<MYSQL, MysqlCloser>;
using ResultPtr = std::unique_ptr<MYSQL_RES, ResultFreer>;

// A variable that is set but empty counts as set, so the fallback is used only when it is absent.
std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : fallback;
}

// Call this straight after the failing call and before the handle is closed: the library keeps
// only the error of the latest call.
std::string Describe(MYSQL* m) {
  return "Error " + std::to_string(mysql_errno(m)) + " (" + mysql_sqlstate(m) +
         "): " + mysql_error(m);
}

// A plain utf8mb4 session with multiple results, so that a `call` works.
ConnPtr Connect(const char* database) {
  // Failures are reported here, so callers only test the pointer and return quietly when it is
  // null.
  DbLogin login = TestLogin();
  ConnPtr conn(mysql_init(nullptr));
  if (!conn) {
    ADD_FAILURE() << "mysql_init failed";
    return conn;
  }
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_options(conn.get(), MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(conn.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (mysql_real_connect(conn.get(), login.host.c_str(), login.user.c_str(), login.password.c_str(),
                         database, 3306, nullptr, CLIENT_MULTI_RESULTS) == nullptr) {
    // The message has to be built before reset() closes the handle that holds the error text.
    ADD_FAILURE() << "test database login failed: " << Describe(conn.get());
    conn.reset();
  }
  return conn;
}

// Runs one statement and reads every result; the rows of the first set
// with columns go to `rows` when given.
bool RunSql(MYSQL* m, std::string_view sql, std::vector<DbRow>* rows) {
  // The length is passed along, so the view needs no terminating zero.
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) {
    ADD_FAILURE() << "statement failed: " << Describe(m) << "\n  statement: " << sql;
    return false;
  }
  bool first = true;
  for (;;) {
    // A field count above zero means the statement produced a result set, so a null from
    // mysql_store_result below is an error and not simply "no rows", as it would be for an INSERT.
    if (mysql_field_count(m) > 0) {
      // The whole set is buffered on the client and freed at the end of this block, before
      // mysql_next_result moves on. Sets that nobody wants are fetched too, since unread results
      // would make the next statement on this connection fail.
      ResultPtr res(mysql_store_result(m));
      if (!res) {
        ADD_FAILURE() << "reading a result failed: " << Describe(m) << "\n  statement: " << sql;
        return false;
      }
      if (first && rows != nullptr) {
        unsigned n = mysql_num_fields(res.get());
        while (MYSQL_ROW row = mysql_fetch_row(res.get())) {
          // The lengths keep values with embedded zero bytes whole; a NULL column stays
          // std::nullopt, distinct from an empty string.
          unsigned long* len = mysql_fetch_lengths(res.get());
          DbRow out(n);
          for (unsigned i = 0; i < n; ++i) {
            if (row[i] != nullptr) out[i].emplace(row[i], len[i]);
          }
          rows->push_back(std::move(out));
        }
      }
      // Results without columns do not reach this line, so a procedure that first updates and then
      // selects still delivers the rows of its select.
      first = false;
    }
    // Below zero means no more results, zero means another one is ready, and above zero means a
    // later statement failed. In that last case rows already collected stay in `rows` although the
    // return value is false.
    int next = mysql_next_result(m);
    if (next < 0) return true;
    if (next > 0) {
      ADD_FAILURE() << "statement failed: " << Describe(m) << "\n  statement: " << sql;
      return false;
    }
  }
}

// The first path that is executable wins; with none of them, the bare name goes to Run as the
// program.
std::string FindClient() {
  for (const char* path : {"/usr/bin/mariadb", "/usr/local/bin/mariadb", "/usr/bin/mysql"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return "mariadb";
}

// Maps "My-Test 1" to "my_test_1". Only a-z, 0-9 and _ remain, which is why the database name can
// stand between backticks without escaping. The cut to 32 leaves room for the prefix, pid and
// counter within 64 characters.
std::string Sanitized(std::string hint) {
  for (char& ch : hint) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_';
    if (ch >= 'A' && ch <= 'Z')
      ch = static_cast<char>(ch - 'A' + 'a');
    else if (!ok)
      ch = '_';
  }
  return hint.substr(0, 32);
}

}  // namespace

// Defined here so that the header needs no mysql.h; the constructor and destructor must stay in
// this file, where the type is complete.
struct TestDatabase::Session {
  ConnPtr conn;
};

DbLogin TestLogin() {
  return DbLogin{"127.0.0.1", Env("DIALSTOW_DB_USER", "dialstow"),
                 Env("DIALSTOW_DB_PASSWORD", "dialstow")};
}

// If the login fails, conn stays null, and Exec and Query check for that before each use.
TestDatabase::TestDatabase(std::string hint) : session_(std::make_unique<Session>()) {
  static std::atomic<unsigned> counter{0};
  name_ = "dstest_" + Sanitized(std::move(hint)) + "_" + std::to_string(getpid()) + "_" +
          std::to_string(counter.fetch_add(1));
  session_->conn = Connect(nullptr);
  if (!session_->conn) return;
  // A process that died before its destructor ran may have left a database under the same pid and
  // number.
  RunSql(session_->conn.get(), "DROP DATABASE IF EXISTS `" + name_ + "`", nullptr);
  if (RunSql(session_->conn.get(), "CREATE DATABASE `" + name_ + "`", nullptr)) {
    // Makes the new database the session's default schema; unqualified table names and the
    // database() call in WaitPastLastChange depend on it.
    if (mysql_select_db(session_->conn.get(), name_.c_str()) != 0) {
      ADD_FAILURE() << "USE " << name_ << ": " << Describe(session_->conn.get());
    }
  }
}

// Logs in anew, so the drop works even when the test's session was killed or never opened. IF
// EXISTS covers a database that was not created.
TestDatabase::~TestDatabase() {
  ConnPtr conn = Connect(nullptr);
  if (conn) RunSql(conn.get(), "DROP DATABASE IF EXISTS `" + name_ + "`", nullptr);
}

void TestDatabase::Exec(std::string_view sql) {
  if (!session_->conn) {
    ADD_FAILURE() << "no test database session for: " << sql;
    return;
  }
  RunSql(session_->conn.get(), sql, nullptr);
}

std::vector<DbRow> TestDatabase::Query(std::string_view sql) {
  std::vector<DbRow> rows;
  if (!session_->conn) {
    ADD_FAILURE() << "no test database session for: " << sql;
    return rows;
  }
  RunSql(session_->conn.get(), sql, &rows);
  return rows;
}

// DELIMITER is a command of the client program and not of the server, so such a file cannot go
// through RunSql. The file is read whole and fed to the client's standard input.
void TestDatabase::LoadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return;
  }
  std::ostringstream text;
  text << in.rdbuf();
  DbLogin login = TestLogin();
  RunOptions options;
  options.program = FindClient();
  options.stdin_data = text.str();
  options.timeout = std::chrono::milliseconds(120000);
  // The password goes through the environment, not the argument list.
  options.env["MYSQL_PWD"] = login.password;
  // The client accepts --no-defaults only as the first option.
  RunResult r = Run({"--no-defaults", "--protocol=tcp", "-h", login.host, "-P", "3306", "-u",
                     login.user, "--default-character-set=utf8mb4", name_},
                    options);
  if (r.status != 0) {
    ADD_FAILURE() << "loading " << path << " failed (status " << r.status << "): " << r.err;
  }
}

// The comparison is strict and in whole seconds: a change at 12:00:05 is left behind once now()
// reads 12:00:06. With no tables, or no known update time, coalesce supplies a date long past and
// the first query already returns "1".
void TestDatabase::WaitPastLastChange() {
  for (int i = 0; i < 60; ++i) {
    auto rows = Query(
        "select now() > coalesce(max(update_time), '1970-01-01') from information_schema.tables "
        "where table_schema = database()");
    if (rows.size() == 1 && rows[0].size() == 1 && rows[0][0] == "1") return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << "the server's clock did not leave the second of the last change in " << name_;
}

// SessionsOf leaves out only the connection it opens itself. The session held here has the same
// user and schema, so it is in the list and must be erased.
std::vector<std::uint64_t> TestDatabase::SessionIds() {
  std::vector<std::uint64_t> ids = SessionsOf(TestLogin().user, name_);
  if (session_->conn) {
    std::uint64_t own = mysql_thread_id(session_->conn.get());
    std::erase(ids, own);
  }
  return ids;
}

std::vector<std::uint64_t> SessionsOf(const std::string& user,
                                      const std::optional<std::string>& db) {
  std::vector<std::uint64_t> ids;
  ConnPtr conn = Connect(nullptr);
  if (!conn) return ids;
  // Escaping can double each byte and adds a terminator, hence 2n+1: the three bytes o'b get a
  // buffer of 7 and are then cut to the 4 bytes written. It needs the live connection, whose
  // character set decides how bytes are escaped.
  auto quote = [&](const std::string& s) {
    std::string out(s.size() * 2 + 1, '\0');
    out.resize(mysql_real_escape_string(conn.get(), out.data(), s.data(), s.size()));
    return "'" + out + "'";
  };
  std::string sql = "SELECT id FROM information_schema.processlist WHERE user = " + quote(user) +
                    " AND id <> CONNECTION_ID()";
  if (db) sql += " AND db = " + quote(*db);
  std::vector<DbRow> rows;
  if (!RunSql(conn.get(), sql, &rows)) return ids;
  for (const DbRow& row : rows) {
    if (row.size() == 1 && row[0]) ids.push_back(std::stoull(*row[0]));
  }
  return ids;
}

void KillSession(std::uint64_t id, SessionGone gone) {
  ConnPtr conn = Connect(nullptr);
  if (!conn) return;
  std::string sql = "KILL CONNECTION " + std::to_string(id);
  // Sent without RunSql, which would report the error for a missing session before `gone` could
  // excuse it.
  if (mysql_real_query(conn.get(), sql.data(), sql.size()) != 0) {
    // ER_NO_SUCH_THREAD: the session ended before the kill reached it.
    if (gone == SessionGone::kAlreadyGoneIsFine && mysql_errno(conn.get()) == 1094) return;
    ADD_FAILURE() << sql << ": " << Describe(conn.get());
    return;
  }
  // KILL returns before the other session has finished ending, so the process list is queried
  // until the id is gone.
  std::string probe =
      "SELECT COUNT(*) FROM information_schema.processlist WHERE id = " + std::to_string(id);
  bool left = WaitFor(
      [&] {
        std::vector<DbRow> rows;
        return RunSql(conn.get(), probe, &rows) && rows.size() == 1 && rows[0][0] == "0";
      },
      std::chrono::milliseconds(10000));
  if (!left) ADD_FAILURE() << "session " << id << " still listed after KILL";
}

}  // namespace testsupport
