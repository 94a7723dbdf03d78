/*
 * Streams one statement's result off its connection row by row, then gives the connection back.
 * Next() leaves the row and its lengths in the shared Impl and Scan() copies from there, so Scan()
 * has to follow a Next() that returned true and come before Close(). A failed fetch ends the
 * stream for good and leaves its error for Err(). Close() drains what is left and hands the
 * connection to the pool with a verdict on its reuse.
 */
#include "store/mysql_rows.h"

#include <mysql.h>
#include <poll.h>

#include <chrono>
#include <utility>

#include "store/mysql_connect.h"
#include "store/mysql_errors.h"
#include "store/mysql_lease.h"

namespace store {

using mysql::EnsureThread;
using mysql::ResultPtr;

MysqlRows::MysqlRows(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MysqlRows::~MysqlRows() { Close(); }

platform::Result<std::vector<std::string>> MysqlRows::Columns() const {
  if (impl_->closed) return platform::Fail("the rows are closed");
  return impl_->columns;
}

bool MysqlRows::Next() {
  Impl& r = *impl_;
  r.row = nullptr;
  r.lengths = nullptr;
  if (r.closed || r.done || !r.result) return false;
  EnsureThread();
  const auto waiting_since = std::chrono::steady_clock::now();
  r.row = mysql_fetch_row(r.result.get());
  if (r.row != nullptr) {
    r.lengths = mysql_fetch_lengths(r.result.get());
    return true;
  }
  // A null row means either the end or a failure; only the connection's error number tells them
  // apart.
  r.done = true;
  if (mysql_errno(r.conn.get()) != 0) {
    r.err = mysql::WaitErrorOf(r.conn.get(), r.pool->impl_->params.password, waiting_since);
    r.stream_broke = true;
  }
  return false;
}

bool MysqlRows::NextMayWait() const {
  const Impl& r = *impl_;
  if (r.closed || r.done || !r.result) return false;
  pollfd p{static_cast<int>(mysql_get_socket(r.conn.get())), POLLIN, 0};
  // With a zero timeout poll returns at once: 0 (nothing arrived) and -1 (poll failed) both count
  // as a possible wait.
  return ::poll(&p, 1, 0) <= 0;
}

platform::Status MysqlRows::Scan(std::vector<std::optional<std::string>>& values) {
  Impl& r = *impl_;
  if (r.closed) return platform::Fail("the rows are closed");
  if (r.row == nullptr || r.lengths == nullptr) return platform::Fail("no current row to scan");
  if (values.size() != r.columns.size()) {
    return platform::Fail("expected " + std::to_string(r.columns.size()) + " values in Scan, not " +
                          std::to_string(values.size()));
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (r.row[i] == nullptr) {
      values[i].reset();
    } else {
      values[i].emplace(r.row[i], r.lengths[i]);
    }
  }
  return {};
}

std::optional<platform::Error> MysqlRows::Err() const { return impl_->err; }

void MysqlRows::Close() {
  Impl& r = *impl_;
  if (r.closed) return;
  r.closed = true;
  r.row = nullptr;
  r.lengths = nullptr;
  if (!r.conn) return;
  EnsureThread();
  MYSQL* m = r.conn.get();
  // Freeing a streamed result reads its unread rows off the wire.
  r.result.reset();
  // After an error in place of a row the server has ended the statement;
  // asking for more would wait for an answer that never comes.
  if (!r.stream_broke && mysql_errno(m) == 0) {
    while (mysql_more_results(m)) {
      if (mysql_next_result(m) != 0) break;  // an error here is discarded with the rest
      if (mysql_field_count(m) > 0) {
        // Freed at the end of each pass, which reads this set's rows before mysql_next_result asks
        // for the following one.
        ResultPtr rest(mysql_use_result(m));
        if (!rest) break;
      }
    }
  }
  bool reusable = mysql::Reusable(m);
  r.pool->impl_->Release(std::move(r.conn), reusable);
}

}  // namespace store
