#include "service/polling_changes.h"

#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#include "platform/log/log.h"
#include "platform/scope_exit.h"
#include "service/first_values.h"
#include "service/workers.h"
#include "tracking/tracking.h"

namespace dialstow::service {

namespace log = platform::log;
using platform::ScopeExit;
using tracking::Clock;

namespace {

// The six stamp readers and the change-time reader run at once.
constexpr std::size_t kConnectionsPerCycle = kTableCount + 1;

struct StampRead {
  std::string statement;
  Stamp field;
};

const std::array<StampRead, kTableCount>& stampReads() {
  static const std::array<StampRead, kTableCount> table = [] {
    std::array<StampRead, kTableCount> out;
    for (std::size_t t = 0; t < kTableCount; ++t) {
      out[t] = {std::string("select max(updated) from ") + SourceTables()[t].name,
                SourceTables()[t].stamp};
    }
    return out;
  }();
  return table;
}

// The change times of the six tables and whether each is the server's
// current second, in one statement. The names are the program's own;
// database() keeps the schema's name out of the text. The server lists
// the tables the user has any right on (a right on one column will do); a
// table it does not list has no time.
const std::string& changeTimesStatement() {
  static const std::string statement = [] {
    std::string names;
    for (const auto& table : SourceTables()) {
      if (!names.empty()) names += ", ";
      names += std::string("'") + table.name + "'";
    }
    return "select table_name, update_time, update_time >= now() from information_schema.tables "
           "where table_schema = database() and table_name in (" +
           names + ")";
  }();
  return statement;
}

}  // namespace

PollingChangeSource::PollingChangeSource(std::shared_ptr<store::MysqlPool> database)
    : database_(std::move(database)) {
  // Every cycle reads its stamps and times at once, one connection each;
  // kept between cycles, they spare the database a login per statement.
  if (database_) database_->KeepIdle(kConnectionsPerCycle);
}

platform::Result<PerDataset> PollingChangeSource::ChangedSinceLastCycle() {
  if (auto read = ReadStamps(); !read) return platform::Fail(read.error());
  return ChangedDatasets(rememberedStamps_, latestStamps_, rememberedTimes_, latestTimes_);
}

void PollingChangeSource::CycleEnded(const PerDataset& loaded, const DatasetOutcomes& outcomes) {
  // Only the kept stamps and times of the rule are the source's; the
  // datasets to retry are the cycle's.
  const CycleEnd end = AfterCycle(rememberedStamps_, latestStamps_, PerDataset{}, loaded, outcomes,
                                  rememberedTimes_, latestTimes_);
  rememberedStamps_ = end.oldT;
  rememberedTimes_ = end.oldTimes;
}

std::string PollingChangeSource::Origin() const { return database_->Origin(); }

void PollingChangeSource::SavePosition(ResumeState& state) const {
  state.database = database_->Origin();
  state.stamps = rememberedStamps_;
  state.times = rememberedTimes_;
}

void PollingChangeSource::ResumeFrom(const ResumeState& state) {
  rememberedStamps_ = state.stamps;
  rememberedTimes_ = state.times;
}

platform::Status PollingChangeSource::ReadStamps() {
  auto start = Clock::now();
  // Each worker writes only its own slot.
  std::array<platform::Status, kTableCount + 1> reads{};
  ChangeTimes times = latestTimes_;
  {
    std::vector<std::jthread> workers;
    workers.reserve(stampReads().size() + 1);
    // The times are read beside the stamps, not after them, so that an
    // idle cycle waits for one round trip, and without a timing line of
    // their own: the stamps' lines are what the log has always shown.
    (void)StartWorker(
        workers, [this, &times, &slot = reads[kTableCount]] { slot = readChangeTimes(times); });
    for (std::size_t i = 0; i < stampReads().size(); ++i) {
      const StampRead& read = stampReads()[i];
      std::string& dest = latestStamps_.*read.field;
      // A stamp whose reader cannot start keeps what it held, as on a
      // failed read; the failure is logged.
      (void)StartWorker(workers, [this, &read, &dest, &slot = reads[i]] {
        slot = readStamp(read.statement, dest);
      });
    }
    // Leaving the block joins the workers, so their timing lines come
    // before this one.
  }
  tracking::TimeTrack(start, "GetTimestamps", "");
  takeChangeTimes(reads[kTableCount], std::move(times));
  // The six reads meet the same unreachable database: one line tells it,
  // in the words the status read uses, with the first cause.
  for (const auto& read : reads) {
    if (read || !platform::ConnectionFailure(read.error().kind)) continue;
    log::Error().Str("error", read.error().text).Msg("could not connect to the database");
    return platform::Fail(read.error());
  }
  return {};
}

void PollingChangeSource::takeChangeTimes(const platform::Status& read, ChangeTimes&& times) {
  if (read) {
    latestTimes_ = std::move(times);
    timesFailing_ = false;
    return;
  }
  // The times keep what they held, as a stamp does; a reading that is no
  // longer the last says nothing of the current second.
  latestTimes_.recent.fill(false);
  if (!timesFailing_ && !platform::ConnectionFailure(read.error().kind)) {
    log::Error()
        .Str("error", read.error().text)
        .Msg("could not read the tables' change times; the stamps alone decide");
  }
  timesFailing_ = true;
}

platform::Status PollingChangeSource::readChangeTimes(ChangeTimes& dest) {
  auto result = database_->Query(changeTimesStatement());
  if (!result) return platform::Fail(result.error());
  std::unique_ptr<store::MysqlRows> rows = std::move(*result);
  ScopeExit close([&] { rows->Close(); });
  auto columns = rows->Columns();
  if (!columns) return platform::Fail(columns.error());
  if (columns->size() != 3) return platform::Fail("the change times came without their columns");
  // A table the server did not list (no right to it, dropped) has no time.
  ChangeTimes read;
  std::vector<std::optional<std::string>> values(3);
  while (rows->Next()) {
    if (auto scanned = rows->Scan(values); !scanned) return scanned;
    if (!values[0]) continue;
    for (std::size_t t = 0; t < kTableCount; ++t) {
      if (*values[0] != SourceTables()[t].name) continue;
      read.time[t] = values[1];
      read.recent[t] = values[2] && *values[2] != "0";
    }
  }
  if (auto broken = rows->Err()) return platform::Fail(*broken);
  dest = std::move(read);
  return {};
}

platform::Status PollingChangeSource::readStamp(const std::string& statement, std::string& dest) {
  auto start = Clock::now();
  ScopeExit finish([&] { tracking::TimeTrack(start, "GetTimestamp", ""); });

  // The stamp is taken only from a stream that ended cleanly; until then
  // the destination keeps what it held.
  std::optional<std::string> stamp;
  auto read = ReadFirstValues(*database_, statement, [&](std::optional<std::string>& v) {
    stamp = v ? std::move(*v) : std::string();
    return platform::Status{};
  });
  if (!read) {
    // A database out of reach is told once, by the caller, for all six.
    if (!platform::ConnectionFailure(read.error().error.kind)) {
      LogStatementFailure(read.error().error);
    }
    return platform::Fail(read.error().error);
  }
  if (stamp) dest = std::move(*stamp);
  return {};
}

platform::Result<std::string> PollingChangeSource::readSystemType() {
  auto start = Clock::now();
  ScopeExit finish([&] { tracking::TimeTrack(start, "GetSystemInfo", ""); });

  // The messages are fixed so that they can be searched for; the cause
  // rides along in the error field, in the pool's words (which never hold
  // the password).
  std::string systemType;
  auto read = ReadFirstValues(*database_, "select system_type from pbxconf_version",
                              [&](std::optional<std::string>& v) -> platform::Status {
                                if (!v) return platform::Fail("system_type is NULL");
                                systemType = std::move(*v);
                                return {};
                              });
  if (!read) {
    const char* message = "unknown database error";
    if (read.error().stage == RowsStage::kStatement) {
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

DatabaseStatus PollingChangeSource::ReadStatus() {
  auto start = Clock::now();
  ScopeExit timing([&] { tracking::TimeTrack(start, "GetDBStatusAndEdition", ""); });

  auto systemType = readSystemType();
  if (!systemType) {
    std::fputs("error in dbstatus\n", stdout);
    std::fflush(stdout);
    return {.up = false, .systemType = "", .cause = systemType.error().text};
  }
  return {.up = true, .systemType = *systemType, .cause = ""};
}

}  // namespace dialstow::service
