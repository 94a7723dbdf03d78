// The rows of one statement on a pooled connection, streamed one at a time
// as the server's text, NULL told apart from empty.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace store {

class MysqlPool;

// The result of one statement: the first result set that has columns (or
// none at all when the statement produced no such set). Holds its pooled
// connection until Close(); the destructor closes.
class MysqlRows {
 public:
  ~MysqlRows();
  MysqlRows(const MysqlRows&) = delete;
  MysqlRows& operator=(const MysqlRows&) = delete;

  // Column labels in result order (the alias when the statement gives one,
  // never qualified by a table); empty for a statement without a result set.
  // Fails once the rows are closed.
  [[nodiscard]] platform::Result<std::vector<std::string>> Columns() const;

  // Advances to the next row. False at the end of the rows or when the
  // stream broke off; Err() tells which.
  bool Next();
  // Copies the current row's values into holders, one per column: `values`
  // must hold exactly as many elements as there are columns. Each value is
  // the server's bytes; NULL leaves the holder empty (std::nullopt). Fails
  // without a current row or with a wrong number of holders.
  [[nodiscard]] platform::Status Scan(std::vector<std::optional<std::string>>& values);
  // Whether the next Next() may have to wait for the server: nothing has
  // arrived on the connection yet beyond what the client library may hold.
  // A caller with work of its own pending (requests queued for another
  // server) hands it off first instead of letting it wait with the rows.
  // May say true when a row is in fact at hand; never false when none is.
  bool NextMayWait() const;
  // The error that ended the row stream, if any.
  std::optional<platform::Error> Err() const;

  // Reads and discards what is left (rows, further result sets, a call's
  // final status) so the connection goes back to the pool clean; a
  // connection that could not be drained is closed instead. An error met
  // while discarding is dropped with the rest. Safe to call more than once.
  void Close();

 private:
  friend class MysqlPool;
  struct Impl;
  explicit MysqlRows(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace store
