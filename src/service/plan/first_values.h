// Reading the first value of each row a statement gives, for the short
// reads of the change source (a stamp, the system type), and the one way a
// refused statement is logged.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/expected.h"
#include "store/mysql_pool.h"

namespace dialstow::service {

// A statement that the server refused for a grant the user lacks reached
// the server over a working link: its line says so, with the server's words
// (which name the right and the object) in the error field.
void LogStatementFailure(const platform::Error& error);

// Where reading a statement's rows stopped.
enum class RowsStage { kStatement, kRow, kStream };
struct RowsFailure {
  RowsStage stage;
  platform::Error error;
};

// Runs a statement and hands the first value of each row (nullopt for
// NULL) to take, in the order received; a failure of take stops the rows
// like a row that cannot be read. The result is closed before it returns,
// so the connection is back in the pool when the caller logs.
platform::Expected<void, RowsFailure> ReadFirstValues(
    store::MysqlPool& pool, std::string_view statement,
    const std::function<platform::Status(std::optional<std::string>&)>& take);

}  // namespace dialstow::service
