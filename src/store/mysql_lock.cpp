#include "store/mysql_lock.h"

#include <errmsg.h>
#include <mysql.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "store/mysql_connect.h"
#include "store/mysql_errors.h"
#include "store/mysql_lease.h"

namespace store {

namespace {

// Seconds GET_LOCK waits for the lock of a session of ours just killed.
constexpr int kKilledWait = 2;

// The one value of a one-row statement; NULL reads "NULL", which GET_LOCK
// answers when the server could not take the lock for a reason of its own
// (out of memory, the thread killed): not a sign that another has it.
platform::Result<std::string> singleValue(MYSQL* m, const std::string& statement,
                                          std::string_view password) {
  if (auto sent = mysql::Run(m, statement, password); !sent) return platform::Fail(sent.error());
  mysql::ResultPtr result(mysql_store_result(m));
  if (!result) return platform::Fail(mysql::ErrorOf(m, password));
  MYSQL_ROW row = mysql_fetch_row(result.get());
  if (row == nullptr || mysql_num_fields(result.get()) != 1) {
    return platform::Fail("no answer to " + statement);
  }
  return row[0] == nullptr ? std::string("NULL") : std::string(row[0]);
}

}  // namespace

struct MysqlLock::Impl {
  MysqlParams params;
  std::string idleStatement;
  // Empty when the holder keeps the waiter's bound.
  std::string heldStatement;
  mysql::ConnPtr conn;
};

namespace {

std::string waitTimeoutStatement(std::chrono::seconds bound) {
  // The server takes 1 to 31536000 seconds.
  const auto seconds = std::clamp<std::int64_t>(bound.count(), 1, 31536000);
  return "SET SESSION wait_timeout = " + std::to_string(seconds);
}

// A new connection for the lock, with the waiter's bound on its silence.
platform::Result<mysql::ConnPtr> openWaiting(const MysqlParams& params,
                                             const std::string& idleStatement) {
  auto made = mysql::Connect(params);
  if (!made) return platform::Fail(made.error());
  if (auto set = mysql::Run(made->get(), idleStatement, params.password); !set) {
    return platform::Fail(set.error());
  }
  return made;
}

// The name as the inside of a string literal, escaped for the connection.
std::string escapedName(MYSQL* m, const std::string& name) {
  std::string escaped(name.size() * 2 + 1, '\0');
  escaped.resize(mysql_real_escape_string(m, escaped.data(), name.data(), name.size()));
  return escaped;
}

std::string getLock(const std::string& escaped, int wait) {
  return "SELECT GET_LOCK('" + escaped + "', " + std::to_string(wait) + ")";
}

// GET_LOCK's answer once the lock's user (IS_USED_LOCK's answer) was
// looked at, where answer is what it said before: the session orphan of
// ours is killed when it is the user, and the lock asked for again when
// it was let go in between.
platform::Result<std::string> afterOrphan(MYSQL* m, const std::string& escaped,
                                          const std::string& user, unsigned long orphan,
                                          std::string answer, std::string_view password) {
  if (user == std::to_string(orphan)) {
    const std::string kill = "KILL CONNECTION " + std::to_string(orphan);
    const auto since = std::chrono::steady_clock::now();
    if (mysql_real_query(m, kill.data(), kill.size()) != 0 &&
        platform::ConnectionFailure(mysql::ErrorOf(m, password).kind)) {
      return platform::Fail(mysql::WaitErrorOf(m, password, since));
    }
    // The killed session lets its locks go as its thread ends, a moment
    // after the statement returns.
    return singleValue(m, getLock(escaped, kKilledWait), password);
  }
  if (user == "NULL") {
    // Let go between the two statements: the lost session ended just now.
    return singleValue(m, getLock(escaped, 0), password);
  }
  return answer;
}

}  // namespace

MysqlLock::MysqlLock(const MysqlPool& pool, std::string name, std::chrono::seconds idleBound)
    : impl_(std::make_unique<Impl>()), name_(std::move(name)) {
  impl_->params = pool.impl_->params;
  impl_->idleStatement = waitTimeoutStatement(idleBound);
}

MysqlLock::MysqlLock(const MysqlPool& pool, std::string name, std::chrono::seconds idleBound,
                     std::chrono::seconds heldBound)
    : MysqlLock(pool, std::move(name), idleBound) {
  if (heldBound != idleBound) impl_->heldStatement = waitTimeoutStatement(heldBound);
}

MysqlLock::~MysqlLock() { Release(); }

bool MysqlLock::Open() const { return impl_->conn != nullptr; }

void MysqlLock::Release() {
  if (!impl_->conn) return;
  mysql::EnsureThread();
  impl_->conn.reset();
  held_ = false;
  session_.reset();
}

platform::Result<MysqlLock::Outcome> MysqlLock::Take() {
  mysql::EnsureThread();
  if (held_ && impl_->conn) return Outcome::kHeld;
  held_ = false;
  auto fail = [this](platform::Error error) -> platform::Result<Outcome> {
    impl_->conn.reset();
    lastError_ = error.text;
    return platform::Fail(std::move(error));
  };
  // A waiting connection the server has closed in the meantime (a restart,
  // a timeout of idle sessions) is replaced before the try.
  if (impl_->conn && !mysql::Alive(impl_->conn.get())) impl_->conn.reset();
  if (!impl_->conn) {
    auto made = openWaiting(impl_->params, impl_->idleStatement);
    if (!made) return fail(made.error());
    impl_->conn = std::move(*made);
  }
  MYSQL* m = impl_->conn.get();
  const std::string& password = impl_->params.password;
  const std::string escaped = escapedName(m, name_);
  auto answer = singleValue(m, getLock(escaped, 0), password);
  if (!answer) return fail(answer.error());
  if (*answer == "0" && orphan_) {
    // This watcher's own session of before, which lost its connection on
    // our side only (a link that dropped our packets, not the server's),
    // may hold the lock still: the server keeps it until it gives up on
    // that session. It is ours and no longer writes, so it is ended here
    // rather than waited out.
    auto user = singleValue(m, "SELECT IS_USED_LOCK('" + escaped + "')", password);
    if (!user) return fail(user.error());
    const unsigned long orphan = *orphan_;
    orphan_.reset();
    answer = afterOrphan(m, escaped, *user, orphan, std::move(*answer), password);
    if (!answer) return fail(answer.error());
  }
  if (*answer == "1") {
    // Failing here closes the connection, and with it the lock just taken:
    // a holder the server would keep through a long silence is what the
    // shorter bound is there to prevent.
    if (const std::string& held = impl_->heldStatement; !held.empty()) {
      if (auto set = mysql::Run(m, held, password); !set) return fail(set.error());
    }
    held_ = true;
    session_ = mysql_thread_id(m);
    return Outcome::kHeld;
  }
  if (*answer == "0") return Outcome::kTaken;
  return fail(platform::Error{"GET_LOCK answered " + *answer});
}

bool MysqlLock::StillHeld() {
  if (!held_ || !impl_->conn) return false;
  mysql::EnsureThread();
  // The connection was opened with reconnection off, so a ping that
  // succeeds went over the session that took the lock.
  const auto waitingSince = std::chrono::steady_clock::now();
  if (mysql_ping(impl_->conn.get()) == 0) return true;
  lastError_ = mysql::WaitErrorOf(impl_->conn.get(), impl_->params.password, waitingSince).text;
  impl_->conn.reset();
  orphan_ = session_;
  session_.reset();
  held_ = false;
  return false;
}

}  // namespace store
