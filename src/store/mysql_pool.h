// A pool of MariaDB Connector/C connections shared by many threads. Plain
// text statements only; rows stream one at a time as the server's text,
// NULL told apart from empty.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace store {

struct MysqlParams {
  std::string host;  // TCP host or address; "localhost" too goes over TCP
  unsigned port = 3306;
  std::string user;
  std::string password;  // may be empty
  std::string database;  // default schema
};

class MysqlPool;

// The result of one statement: the first result set that has columns (or
// none at all when the statement produced no such set). Holds its pooled
// connection until Close(); the destructor closes.
class MysqlRows {
 public:
  ~MysqlRows();
  MysqlRows(const MysqlRows&) = delete;
  MysqlRows& operator=(const MysqlRows&) = delete;

  // Column labels in result order; empty for a statement without a result set.
  platform::Result<std::vector<std::string>> Columns() const;

  // Advances to the next row. False at the end of the rows or when the
  // stream broke off; Err() tells which.
  bool Next();
  // Copies the current row's values into holders, one per column.
  platform::Status Scan(std::vector<std::optional<std::string>>& values);
  // The error that ended the row stream, if any.
  std::optional<platform::Error> Err() const;

  // Reads and discards what is left (rows, further result sets, a call's
  // final status) so the connection goes back to the pool clean; a
  // connection that could not be drained is closed instead.
  void Close();

 private:
  friend class MysqlPool;
  struct Impl;
  explicit MysqlRows(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class MysqlPool : public std::enable_shared_from_this<MysqlPool> {
 public:
  // Examines the parameters only; no server is contacted. Rejects
  // parameters that can never make a connection.
  static platform::Result<std::shared_ptr<MysqlPool>> Open(MysqlParams params);
  ~MysqlPool();

  // Runs a plain text statement. Server errors read
  // "Error %d (%s): %s" or "Error %d: %s".
  platform::Result<std::unique_ptr<MysqlRows>> Query(std::string_view statement);

  // Closes the idle connections; later queries fail.
  void Close();

  std::size_t IdleCount() const;

 private:
  struct Impl;
  explicit MysqlPool(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  friend class MysqlRows;
};

}  // namespace store
