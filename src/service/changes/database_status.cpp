/*
 * Reads the system type with one statement and takes the outcome as the database's status.
 * readSystemType picks a fixed log message by the stage at which the read failed and passes the
 * error on; ReadDatabaseStatus turns that error into a status that is not up, so its caller has no
 * error to handle. Both time themselves on every way out, the inner one reporting first.
 */
#include "service/changes/database_status.h"

#include <cstdio>
#include <optional>
#include <string>

#include "platform/log/log.h"
#include "platform/scope_exit.h"
#include "service/plan/first_values.h"
#include "tracking/tracking.h"

namespace dialstow::service {

namespace log = platform::log;
using platform::ScopeExit;
using tracking::Clock;

namespace {

platform::Result<std::string> readSystemType(store::MysqlPool& database) {
  auto start = Clock::now();
  ScopeExit finish([&] { tracking::TimeTrack(start, "GetSystemInfo", ""); });

  // The messages are fixed so that they can be searched for; the cause
  // rides along in the error field, in the pool's words (which never hold
  // the password).
  std::string systemType;
  auto read = ReadFirstValues(database, "select system_type from pbxconf_version",
                              [&](std::optional<std::string>& v) -> platform::Status {
                                // A NULL fails the read, so the database counts as down rather
                                // than as up with an empty type.
                                if (!v) return platform::Fail("system_type is NULL");
                                systemType = std::move(*v);
                                return {};
                              });
  if (!read) {
    const char* message = "unknown database error";
    if (read.error().stage == RowsStage::kStatement) {
      // Here only a refused right gets its own message; the other kinds are told as a failed
      // connection, with the cause in the error field.
      message = read.error().error.kind == platform::ErrorKind::PermissionDenied
                    ? "permission denied"
                    : "could not connect to the database";
    }
    if (read.error().stage == RowsStage::kRow) {
      message = "could not get system information from the database";
    }
    log::Error().Str("error", read.error().error.text).Msg(message);
    return platform::Fail(read.error().error);
  }
  return systemType;
}

}  // namespace

DatabaseStatus ReadDatabaseStatus(store::MysqlPool& database) {
  auto start = Clock::now();
  ScopeExit timing([&] { tracking::TimeTrack(start, "GetDBStatusAndEdition", ""); });

  auto systemType = readSystemType(database);
  if (!systemType) {
    std::fputs("error in dbstatus\n", stdout);
    // Flushed so that the line appears at once even where standard output is buffered, as into a
    // pipe.
    std::fflush(stdout);
    return {.up = false, .systemType = "", .cause = systemType.error().text};
  }
  return {.up = true, .systemType = *systemType, .cause = ""};
}

}  // namespace dialstow::service
