#include "store/mysql_pool.h"

#include <errmsg.h>
#include <mysql.h>

#include <chrono>
#include <utility>

#include "store/mysql_connect.h"
#include "store/mysql_errors.h"
#include "store/mysql_lease.h"

namespace store {

namespace {

// Tries with a pooled (or new) connection before the last one on a new one.
constexpr int kPooledTries = 2;

using mysql::ConnPtr;
using mysql::EnsureThread;
using mysql::ErrorOf;
using mysql::WaitErrorOf;

// Moves past the column-less results (a procedure's updates) in front of
// the first set that has columns: false when there is none at all.
platform::Result<bool> toFirstColumns(MYSQL* m, std::string_view password) {
  while (mysql_field_count(m) == 0) {
    const auto since = std::chrono::steady_clock::now();
    int next = mysql_more_results(m) ? mysql_next_result(m) : -1;
    if (next > 0) return platform::Fail(WaitErrorOf(m, password, since));
    if (next < 0) return false;
  }
  return true;
}

std::vector<std::string> columnNames(MYSQL_RES* result) {
  const unsigned count = mysql_num_fields(result);
  MYSQL_FIELD* fields = mysql_fetch_fields(result);
  std::vector<std::string> names;
  names.reserve(count);
  for (unsigned i = 0; i < count; ++i) names.emplace_back(fields[i].name, fields[i].name_length);
  return names;
}

// The answer to the statement just run, read whole: its rows, none when
// it gives no result set.
platform::Result<std::vector<MysqlPool::TextRow>> wholeAnswer(
    MYSQL* m, std::string_view password, std::chrono::steady_clock::time_point since) {
  std::vector<MysqlPool::TextRow> rows;
  if (mysql_field_count(m) > 0) {
    mysql::ResultPtr result(mysql_store_result(m));
    if (!result) return platform::Fail(WaitErrorOf(m, password, since));
    const unsigned width = mysql_num_fields(result.get());
    while (MYSQL_ROW row = mysql_fetch_row(result.get())) {
      const unsigned long* lengths = mysql_fetch_lengths(result.get());
      MysqlPool::TextRow values(width);
      for (unsigned i = 0; i < width; ++i) {
        if (row[i] != nullptr) values[i] = std::string(row[i], lengths[i]);
      }
      rows.push_back(std::move(values));
    }
  }
  // A statement that gives more than one answer (a call) is not one this
  // is for: the session would be left in the middle of it.
  if (mysql_more_results(m)) {
    return platform::Fail("the statement gave more than one result", platform::ErrorKind::Protocol);
  }
  return rows;
}

}  // namespace

bool InitClientLibrary() { return mysql_library_init(0, nullptr, nullptr) == 0; }

platform::Result<MysqlPool::Impl::Taken> MysqlPool::Impl::Take(int& pooledTries) {
  for (;;) {
    ConnPtr idleOne;
    {
      std::lock_guard lock(mu);
      if (closed) return platform::Fail("the database pool is closed");
      if (pooledTries > 0 && !idle.empty()) {
        idleOne = std::move(idle.back());
        idle.pop_back();
      }
    }
    if (!idleOne) break;
    --pooledTries;
    if (mysql::Alive(idleOne.get())) return Taken{std::move(idleOne), true};
    Drop(std::move(idleOne));
  }
  auto made = Connect();
  if (!made) return platform::Fail(made.error());
  ++logins;
  return Taken{std::move(*made), false};
}

platform::Result<std::chrono::steady_clock::time_point> MysqlPool::Impl::Send(
    Lease& lease, std::string_view statement) {
  int pooledTries = kPooledTries;
  for (;;) {
    auto taken = Take(pooledTries);
    if (!taken) return platform::Fail(taken.error());
    lease.Hold(std::move(taken->conn));
    MYSQL* m = lease.get();
    const auto since = std::chrono::steady_clock::now();
    if (mysql_real_query(m, statement.data(), statement.size()) == 0) return since;
    // Gone before the statement could be written: it never ran.
    if (taken->pooled && mysql_errno(m) == CR_SERVER_GONE_ERROR) {
      lease.Drop();
      continue;
    }
    return platform::Fail(WaitErrorOf(m, params.password, since));
  }
}

MysqlPool::MysqlPool(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MysqlPool::~MysqlPool() = default;

platform::Result<std::shared_ptr<MysqlPool>> MysqlPool::Open(MysqlParams params) {
  if (auto ok = mysql::CheckParams(params); !ok) return platform::Fail(ok.error());
  auto impl = std::make_unique<Impl>();
  impl->params = std::move(params);
  return std::shared_ptr<MysqlPool>(new MysqlPool(std::move(impl)));
}

platform::Result<std::unique_ptr<MysqlRows>> MysqlPool::Query(std::string_view statement) {
  EnsureThread();
  Impl& p = *impl_;
  Impl::Lease lease(p);
  if (auto sent = p.Send(lease, statement); !sent) return platform::Fail(sent.error());
  MYSQL* m = lease.get();
  auto rows = std::make_unique<MysqlRows::Impl>();
  rows->pool = shared_from_this();
  auto found = toFirstColumns(m, p.params.password);
  if (!found) return platform::Fail(found.error());
  if (!*found) {
    // No result set at all: rows without columns, the connection clean
    // and back in the pool as the lease ends.
    rows->done = true;
    return std::unique_ptr<MysqlRows>(new MysqlRows(std::move(rows)));
  }
  rows->result.reset(mysql_use_result(m));
  if (!rows->result) return platform::Fail(ErrorOf(m, p.params.password));
  rows->columns = columnNames(rows->result.get());
  rows->conn = lease.Take();
  return std::unique_ptr<MysqlRows>(new MysqlRows(std::move(rows)));
}

platform::Result<std::vector<std::vector<MysqlPool::TextRow>>> MysqlPool::QueryInOneSession(
    std::span<const std::string_view> statements) {
  EnsureThread();
  Impl& p = *impl_;
  Impl::Lease lease(p);
  std::vector<std::vector<TextRow>> answers;
  for (std::string_view statement : statements) {
    // The first statement takes the session as Query does; the others go
    // out on it.
    auto sent =
        lease ? mysql::Run(lease.get(), statement, p.params.password) : p.Send(lease, statement);
    auto rows = sent ? wholeAnswer(lease.get(), p.params.password, *sent)
                     : platform::Result<std::vector<TextRow>>(platform::Fail(sent.error()));
    if (!rows) {
      lease.Drop();
      return platform::Fail(rows.error());
    }
    answers.push_back(std::move(*rows));
  }
  return answers;
}

void MysqlPool::Close() {
  std::vector<ConnPtr> idle;
  {
    std::lock_guard lock(impl_->mu);
    impl_->closed = true;
    idle.swap(impl_->idle);
  }
  EnsureThread();
  for (auto& conn : idle) impl_->Drop(std::move(conn));
}

void MysqlPool::CloseIdle() {
  std::vector<ConnPtr> idle;
  {
    std::lock_guard lock(impl_->mu);
    idle.swap(impl_->idle);
  }
  EnsureThread();
  for (auto& conn : idle) impl_->Drop(std::move(conn));
}

std::size_t MysqlPool::IdleCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->idle.size();
}

void MysqlPool::KeepIdle(std::size_t n) {
  std::lock_guard lock(impl_->mu);
  impl_->maxIdle = n;
}

std::string MysqlPool::Origin() const {
  return impl_->params.host + ":" + std::to_string(impl_->params.port) + "/" +
         impl_->params.database;
}

std::size_t MysqlPool::OpenCount() const { return impl_->open.load(); }
std::uint64_t MysqlPool::Logins() const { return impl_->logins.load(); }

}  // namespace store
