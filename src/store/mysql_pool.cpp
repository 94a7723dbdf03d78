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

}  // namespace

using mysql::ConnPtr;
using mysql::EnsureThread;
using mysql::ErrorOf;
using mysql::WaitErrorOf;

bool InitClientLibrary() { return mysql_library_init(0, nullptr, nullptr) == 0; }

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
  for (int attempt = 0; attempt <= kPooledTries; ++attempt) {
    Impl::Lease lease(p);
    bool pooled = false;
    {
      std::lock_guard lock(p.mu);
      if (p.closed) return platform::Fail("the database pool is closed");
      if (attempt < kPooledTries && !p.idle.empty()) {
        lease.Hold(std::move(p.idle.back()));
        p.idle.pop_back();
        pooled = true;
      }
    }
    if (pooled && !mysql::Alive(lease.get())) {
      lease.Drop();
      continue;
    }
    if (!lease) {
      auto made = p.Connect();
      if (!made) return platform::Fail(made.error());
      ++p.logins;
      lease.Hold(std::move(*made));
    }
    MYSQL* m = lease.get();
    auto waiting_since = std::chrono::steady_clock::now();
    if (mysql_real_query(m, statement.data(), statement.size()) != 0) {
      // Gone before the statement could be written: it never ran.
      if (pooled && mysql_errno(m) == CR_SERVER_GONE_ERROR) {
        lease.Drop();
        continue;
      }
      return platform::Fail(WaitErrorOf(m, p.params.password, waiting_since));
    }
    auto rows = std::make_unique<MysqlRows::Impl>();
    rows->pool = shared_from_this();
    // Skip the column-less results (a procedure's updates) in front of the
    // first set that has columns.
    while (mysql_field_count(m) == 0) {
      waiting_since = std::chrono::steady_clock::now();
      int next = mysql_more_results(m) ? mysql_next_result(m) : -1;
      if (next > 0) return platform::Fail(WaitErrorOf(m, p.params.password, waiting_since));
      if (next < 0) {
        // No result set at all: rows without columns, the connection clean
        // and back in the pool as the lease ends.
        rows->done = true;
        return std::unique_ptr<MysqlRows>(new MysqlRows(std::move(rows)));
      }
    }
    rows->result.reset(mysql_use_result(m));
    if (!rows->result) return platform::Fail(ErrorOf(m, p.params.password));
    unsigned count = mysql_num_fields(rows->result.get());
    MYSQL_FIELD* fields = mysql_fetch_fields(rows->result.get());
    rows->columns.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
      rows->columns.emplace_back(fields[i].name, fields[i].name_length);
    }
    rows->conn = lease.Take();
    return std::unique_ptr<MysqlRows>(new MysqlRows(std::move(rows)));
  }
  // Not reached: the last try uses a new connection, which never retries.
  return platform::Fail("Error 2006: the server has gone away", platform::ErrorKind::Closed);
}

platform::Result<std::vector<std::vector<MysqlPool::TextRow>>> MysqlPool::QueryInOneSession(
    std::span<const std::string_view> statements) {
  EnsureThread();
  Impl& p = *impl_;
  Impl::Lease lease(p);
  for (int attempt = 0; attempt <= kPooledTries && !lease; ++attempt) {
    {
      std::lock_guard lock(p.mu);
      if (p.closed) return platform::Fail("the database pool is closed");
      if (p.idle.empty()) break;
      lease.Hold(std::move(p.idle.back()));
      p.idle.pop_back();
    }
    if (!mysql::Alive(lease.get())) lease.Drop();
  }
  if (!lease) {
    auto made = p.Connect();
    if (!made) return platform::Fail(made.error());
    ++p.logins;
    lease.Hold(std::move(*made));
  }
  MYSQL* m = lease.get();
  std::vector<std::vector<TextRow>> answers;
  for (std::string_view statement : statements) {
    const auto since = std::chrono::steady_clock::now();
    auto failed = [&] {
      platform::Error error = WaitErrorOf(m, p.params.password, since);
      lease.Drop();
      return platform::Fail(std::move(error));
    };
    if (mysql_real_query(m, statement.data(), statement.size()) != 0) return failed();
    std::vector<TextRow> rows;
    if (mysql_field_count(m) > 0) {
      mysql::ResultPtr result(mysql_store_result(m));
      if (!result) return failed();
      const unsigned width = mysql_num_fields(result.get());
      while (MYSQL_ROW row = mysql_fetch_row(result.get())) {
        const unsigned long* lengths = mysql_fetch_lengths(result.get());
        TextRow values(width);
        for (unsigned i = 0; i < width; ++i) {
          if (row[i] != nullptr) values[i] = std::string(row[i], lengths[i]);
        }
        rows.push_back(std::move(values));
      }
    }
    // A statement that gives more than one answer (a call) is not one this
    // is for: the session would be left in the middle of it.
    if (mysql_more_results(m)) {
      lease.Drop();
      return platform::Fail("the statement gave more than one result",
                            platform::ErrorKind::Protocol);
    }
    answers.push_back(std::move(rows));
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
