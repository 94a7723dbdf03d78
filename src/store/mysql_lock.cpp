#include "store/mysql_lock.h"

#include <errmsg.h>
#include <mysql.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "store/mysql_connect.h"
#include "store/mysql_errors.h"
#include "store/mysql_lease.h"

namespace store {

struct MysqlLock::Impl {
  MysqlParams params;
  std::string idleStatement;
  mysql::ConnPtr conn;
};

MysqlLock::MysqlLock(const MysqlPool& pool, std::string name, std::chrono::seconds idleBound)
    : impl_(std::make_unique<Impl>()), name_(std::move(name)) {
  impl_->params = pool.impl_->params;
  // The server takes 1 to 31536000 seconds.
  const auto seconds = std::clamp<std::int64_t>(idleBound.count(), 1, 31536000);
  impl_->idleStatement = "SET SESSION wait_timeout = " + std::to_string(seconds);
}

MysqlLock::~MysqlLock() { Release(); }

bool MysqlLock::Open() const { return impl_->conn != nullptr; }

void MysqlLock::Release() {
  if (!impl_->conn) return;
  mysql::EnsureThread();
  impl_->conn.reset();
  held_ = false;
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
    auto made = mysql::Connect(impl_->params);
    if (!made) return fail(made.error());
    impl_->conn = std::move(*made);
    MYSQL* fresh = impl_->conn.get();
    const std::string& idle = impl_->idleStatement;
    const auto setSince = std::chrono::steady_clock::now();
    if (mysql_real_query(fresh, idle.data(), idle.size()) != 0) {
      return fail(mysql::WaitErrorOf(fresh, impl_->params.password, setSince));
    }
  }
  MYSQL* m = impl_->conn.get();
  std::string escaped(name_.size() * 2 + 1, '\0');
  escaped.resize(mysql_real_escape_string(m, escaped.data(), name_.data(), name_.size()));
  const std::string statement = "SELECT GET_LOCK('" + escaped + "', 0)";
  const auto waitingSince = std::chrono::steady_clock::now();
  if (mysql_real_query(m, statement.data(), statement.size()) != 0) {
    return fail(mysql::WaitErrorOf(m, impl_->params.password, waitingSince));
  }
  mysql::ResultPtr result(mysql_store_result(m));
  if (!result) return fail(mysql::ErrorOf(m, impl_->params.password));
  MYSQL_ROW row = mysql_fetch_row(result.get());
  if (row == nullptr || mysql_num_fields(result.get()) != 1) {
    return fail(platform::Error{"GET_LOCK gave no answer"});
  }
  // NULL: the server could not take the lock for a reason of its own (out
  // of memory, the thread killed); not a sign that another session has it.
  if (row[0] == nullptr) return fail(platform::Error{"GET_LOCK answered NULL"});
  const std::string answer = row[0];
  if (answer == "1") {
    held_ = true;
    return Outcome::kHeld;
  }
  if (answer == "0") return Outcome::kTaken;
  return fail(platform::Error{"GET_LOCK answered " + answer});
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
  held_ = false;
  return false;
}

}  // namespace store
