/*
 * Runs a statement and hands the first column of each row to a callback, stopping at the first
 * failure. The error returned carries the stage reached, so a caller can tell a refused statement
 * from a bad row or a broken stream.
 */
#include "service/plan/first_values.h"

#include <memory>
#include <vector>

#include "platform/log/log.h"
#include "platform/scope_exit.h"

namespace dialstow::service {

namespace log = platform::log;

void LogStatementFailure(const platform::Error& error) {
  if (error.kind == platform::ErrorKind::PermissionDenied) {
    log::Error().Str("error", error.text).Msg("permission denied");
  } else {
    log::Error().Msg(error.text);
  }
}

platform::Expected<void, RowsFailure> ReadFirstValues(
    store::MysqlPool& pool, std::string_view statement,
    const std::function<platform::Status(std::optional<std::string>&)>& take) {
  auto result = pool.Query(statement);
  if (!result)
    return platform::Unexpected<RowsFailure>(RowsFailure{RowsStage::kStatement, result.error()});
  std::unique_ptr<store::MysqlRows> rows = std::move(*result);
  // Declared after rows, so on every return below it closes them before the pointer destroys them.
  platform::ScopeExit close([&] { rows->Close(); });

  auto columns = rows->Columns();
  if (!columns)
    return platform::Unexpected<RowsFailure>(RowsFailure{RowsStage::kRow, columns.error()});
  std::vector<std::optional<std::string>> values(columns->size());
  // A result without columns skips the loop, since values[0] would not exist.
  while (!values.empty() && rows->Next()) {
    if (auto scanned = rows->Scan(values); !scanned) {
      return platform::Unexpected<RowsFailure>(RowsFailure{RowsStage::kRow, scanned.error()});
    }
    // An error from take ends the read as a row failure; values it already took are not undone.
    if (auto taken = take(values[0]); !taken) {
      return platform::Unexpected<RowsFailure>(RowsFailure{RowsStage::kRow, taken.error()});
    }
  }
  // The loop ends the same way whether the rows ran out or the stream broke; only Err() tells a
  // complete read from a cut one.
  if (auto broken = rows->Err())
    return platform::Unexpected<RowsFailure>(RowsFailure{RowsStage::kStream, *broken});
  return {};
}

}  // namespace dialstow::service
