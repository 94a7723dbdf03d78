// The insides the pool and its rows share: the pool's idle connections, the
// lease of one connection for one statement, and the rows' hold on the
// connection the lease handed on. Inside the store only: it speaks the
// client library's own types.
#pragma once

#include <mysql.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "store/mysql_connect.h"
#include "store/mysql_errors.h"
#include "store/mysql_params.h"
#include "store/mysql_pool.h"

namespace store {

struct MysqlPool::Impl {
  static constexpr std::size_t kDefaultMaxIdle = 2;

  MysqlParams params;
  mutable std::mutex mu;
  std::vector<mysql::ConnPtr> idle;       // guarded by mu
  bool closed = false;                    // guarded by mu
  std::size_t maxIdle = kDefaultMaxIdle;  // guarded by mu
  std::atomic<std::size_t> open{0};
  std::atomic<std::uint64_t> logins{0};

  platform::Result<mysql::ConnPtr> Connect() {
    auto made = mysql::Connect(params);
    if (made) open.fetch_add(1);
    return made;
  }

  void Drop(mysql::ConnPtr conn) {
    if (!conn) return;
    conn.reset();
    open.fetch_sub(1);
  }

  void Release(mysql::ConnPtr conn, bool reusable) {
    if (!conn) return;
    if (reusable) {
      std::lock_guard lock(mu);
      if (!closed && idle.size() < maxIdle) {
        idle.push_back(std::move(conn));
        return;
      }
    }
    Drop(std::move(conn));
  }

  class Lease;

  // An idle connection that still answers, or a new one. Each idle one
  // taken counts against pooledTries, live or dead; with none left, or none
  // idle, a new one is made. Fails when the pool is closed or the login
  // fails.
  struct Taken {
    mysql::ConnPtr conn;
    bool pooled = false;
  };
  platform::Result<Taken> Take(int& pooledTries);

  // Puts a connection in lease and runs statement on it, its answer left to
  // read. A pooled connection found gone as the statement goes out never
  // ran it: the statement runs again, at most twice more, the last time on
  // a new connection. Gives the moment it went out, from which the waits
  // for its answer are told. On a failure the lease keeps the connection
  // it tried, if any, for the caller to drop or let go back.
  platform::Result<std::chrono::steady_clock::time_point> Send(Lease& lease,
                                                               std::string_view statement);
};

// A connection held for one statement: back to the pool when the lease ends
// and the session is clean (its answer read to the end, no error in doubt),
// closed otherwise; Drop closes it at once, Take hands it on to the rows.
class MysqlPool::Impl::Lease {
 public:
  explicit Lease(Impl& pool) : pool_(pool) {}
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() {
    if (!conn_) return;
    const bool reusable = mysql::Reusable(conn_.get());
    pool_.Release(std::move(conn_), reusable);
  }

  void Hold(mysql::ConnPtr conn) { conn_ = std::move(conn); }
  MYSQL* get() const { return conn_.get(); }
  explicit operator bool() const { return conn_ != nullptr; }
  void Drop() { pool_.Drop(std::move(conn_)); }
  mysql::ConnPtr Take() { return std::move(conn_); }

 private:
  Impl& pool_;
  mysql::ConnPtr conn_;
};

struct MysqlRows::Impl {
  std::shared_ptr<MysqlPool> pool;
  mysql::ConnPtr conn;
  mysql::ResultPtr result;
  std::vector<std::string> columns;
  MYSQL_ROW row = nullptr;
  unsigned long* lengths = nullptr;
  bool done = false;
  bool closed = false;
  bool stream_broke = false;
  std::optional<platform::Error> err;
};

}  // namespace store
