#include "service/dialstow.h"

#include <cstdio>
#include <exception>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/log/log.h"
#include "platform/scope_exit.h"
#include "service/record.h"
#include "service/stale_records.h"
#include "tracking/tracking.h"

namespace dialstow::service {

namespace log = platform::log;
using platform::ScopeExit;
using tracking::Clock;

DialstowService::DialstowService(std::shared_ptr<store::MysqlPool> database,
                                 std::shared_ptr<store::MemcacheClient> cache, DatabaseState state)
    : database_(std::move(database)),
      cache_(std::move(cache)),
      dbStatus_(state.up),
      edition_(std::move(state.edition)) {}

void DialstowService::ReadDatabaseState() {
  auto [status, edition] = GetDBStatusAndEdition();
  dbStatus_ = status;
  edition_ = edition;
}

namespace {

const std::vector<std::string>& datasetPrefixes() {
  static const std::vector<std::string> prefixes = [] {
    std::vector<std::string> out;
    for (const auto& set : datasets()) out.emplace_back(set.prefix);
    return out;
  }();
  return prefixes;
}

struct StampRead {
  const char* statement;
  Stamp field;
};

const std::array<StampRead, 6>& stampReads() {
  static const std::array<StampRead, 6> table{{
      {"select max(updated) from tenants", &DBTimestamps::tenantsUpdated},
      {"select max(updated) from user_extensions", &DBTimestamps::userExtensionsUpdated},
      {"select max(updated) from user_settings", &DBTimestamps::userSettingsUpdated},
      {"select max(updated) from queues", &DBTimestamps::queuesUpdated},
      {"select max(updated) from conferences", &DBTimestamps::conferencesUpdated},
      {"select max(updated) from trunks", &DBTimestamps::trunksUpdated},
  }};
  return table;
}

// Starts fn on a worker thread that the caller's scope joins. A thread
// that cannot be had runs nothing; the caller learns it from the result.
template <class F>
bool startWorker(std::vector<std::jthread>& workers, F fn) {
  try {
    workers.emplace_back(std::move(fn));
    return true;
  } catch (const std::exception& e) {
    log::Error().Msg(std::string("could not start a worker thread: ") + e.what());
    return false;
  }
}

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
platform::Expected<void, RowsFailure> readFirstValues(
    store::MysqlPool& pool, std::string_view statement,
    const std::function<platform::Status(std::optional<std::string>&)>& take) {
  auto result = pool.Query(statement);
  if (!result) return platform::Unexpected<RowsFailure>(RowsFailure{RowsStage::kStatement, result.error()});
  std::unique_ptr<store::MysqlRows> rows = std::move(*result);
  ScopeExit close([&] { rows->Close(); });

  auto columns = rows->Columns();
  if (!columns) return platform::Unexpected<RowsFailure>(RowsFailure{RowsStage::kRow, columns.error()});
  std::vector<std::optional<std::string>> values(columns->size());
  while (!values.empty() && rows->Next()) {
    if (auto scanned = rows->Scan(values); !scanned) {
      return platform::Unexpected<RowsFailure>(RowsFailure{RowsStage::kRow, scanned.error()});
    }
    if (auto taken = take(values[0]); !taken) {
      return platform::Unexpected<RowsFailure>(RowsFailure{RowsStage::kRow, taken.error()});
    }
  }
  if (auto broken = rows->Err()) return platform::Unexpected<RowsFailure>(RowsFailure{RowsStage::kStream, *broken});
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------
// Loader

platform::Status DialstowService::loadCacheFromQuery(const std::string& statement,
                                                     const std::string& prefix,
                                                     const std::string& key_column, Keying keyed,
                                                     LoadSummary* summary) {
  auto start = Clock::now();
  RecordSink sink(*cache_);
  std::unique_ptr<store::MysqlRows> rows;
  bool readWhole = false;

  // Runs on every way out, in this order: every set sent answered (or
  // counted as failed), close the result, tell of failed stores, count
  // line, timing line.
  ScopeExit finish([&] {
    sink.Finish();
    if (stale_ != nullptr && readWhole) {
      stale_->ReadWhole(prefix, sink.Summary().failed() == 0 ? StaleRecords::Confirmed::kAll
                                                             : StaleRecords::Confirmed::kNotAll);
    }
    if (rows) rows->Close();
    sink.LogFailures();
    if (summary != nullptr) *summary = sink.Summary();
    tracking::PrintCount(sink.Summary().rows, "loadCacheFromQuery", statement);
    tracking::TimeTrack(start, "loadCacheFromQuery", statement);
  });

  log::Debug().Str("query", statement).Msg("query");

  auto result = database_->Query(statement);
  if (!result) {
    dbStatus_ = false;
    log::Error().Msg(result.error().text);
    return platform::Fail(result.error());
  }
  rows = std::move(*result);

  auto columns = rows->Columns();
  if (!columns) {
    log::Error().Msg(columns.error().text);
    return platform::Fail(columns.error());
  }

  const std::size_t keyIndex = KeyIndex(*columns, key_column);
  const std::string header = ValueHeader(*columns);
  // Set up once; each row reuses them, so memory stays flat however many
  // rows stream past.
  RowValues values(columns->size());
  std::string key;
  std::string value;

  while (sink.Next(*rows)) {
    if (auto scanned = rows->Scan(values); !scanned) {
      log::Error().Msg(scanned.error().text);
      return scanned;
    }
    BuildKey(key, prefix, values, keyIndex, keyed);
    if (stale_ != nullptr) stale_->Saw(key);
    BuildValue(value, header, values);
    sink.Put(key, value);
  }

  // The rows can end because the server said so, or because the stream
  // broke off; only the first is a whole dataset.
  if (auto broken = rows->Err()) {
    log::Error().Msg(broken->text);
    return platform::Fail(*broken);
  }
  // A statement without a result set tells nothing of the dataset's rows;
  // nor does one whose last rows were read after the sending stopped (their
  // keys were never taken down).
  readWhole = !columns->empty() && sink.Sending();
  return {};
}

// ---------------------------------------------------------------------------
// Load cycle

Keying DialstowService::keyingOf(const Dataset& set) const {
  if (set.keyRule == KeyRule::kBySystemType &&
      SystemTypeOf(edition_) == SystemType::kSingleTenant) {
    return Keying::kUnkeyed;
  }
  return Keying::kKeyed;
}

DatasetRuns DialstowService::runLoaders(const PerDataset& wanted, StaleRecords& stale) {
  const auto& table = datasets();
  DatasetRuns runs{};
  stale_ = &stale;
  {
    std::vector<std::jthread> workers;
    workers.reserve(table.size());
    for (std::size_t d = 0; d < table.size(); ++d) {
      if (!wanted[d]) continue;
      const Dataset& set = table[d];
      const Keying keyed = keyingOf(set);
      // Each worker writes only its own run; the runs are read after the
      // workers have been joined.
      bool started = startWorker(workers, [this, &set, keyed, &run = runs[d]] {
        auto loaded =
            loadCacheFromQuery(set.statement, set.prefix, set.keyColumn, keyed, &run.stored);
        run.failed = !loaded;
        if (!loaded) run.cause = loaded.error().text;
      });
      if (!started) {
        runs[d].failed = true;
        runs[d].cause = "could not start a worker thread";
      }
    }
    // Leaving the block joins the workers.
  }
  stale_ = nullptr;
  return runs;
}

namespace {

void reportDatasets(CycleReport& report, const PerDataset& wanted, const DatasetRuns& runs) {
  for (std::size_t d = 0; d < wanted.size(); ++d) {
    if (!wanted[d]) continue;
    report.records += runs[d].stored.rows;
    report.refused += runs[d].stored.failed();
    if (!runs[d].failed) {
      report.loaded.emplace_back(datasets()[d].name);
      continue;
    }
    report.broken.emplace_back(datasets()[d].name);
    if (!report.failed) {
      report.failed = true;
      report.cause = runs[d].cause;
    }
  }
}

}  // namespace

bool DialstowService::Load(CycleKind kind) {
  const bool full = kind == CycleKind::kFull;
  auto start = Clock::now();
  ScopeExit timing([&] { tracking::TimeTrack(start, "Load", ""); });
  CycleReport report;
  report.full = full;
  ScopeExit keep([&] { last_ = std::move(report); });
  auto fail = [&report](std::string cause) {
    report.failed = true;
    report.cause = std::move(cause);
    return false;
  };

  if (!database_ || !cache_) {
    log::Error().Msg("the stores are not open");
    return fail("the stores are not open");
  }

  if (!dbStatus_) {
    ReadDatabaseState();
    if (!dbStatus_) return fail("database: " + statusCause_);
  }

  // Who the cache server is, taken before the probe looks for the marker:
  // a restart after this shows as another identity when the cycle ends.
  const std::optional<ServerIdentity> identityAtProbe = cacheIdentity();
  auto pinged = Ping();
  if (!pinged) {
    log::Error().Msg(pinged.error().text);
    return fail("cache: " + pinged.error().text);
  }

  const bool cacheLoaded = !full && *pinged;
  log::Debug().Bool("cacheLoaded", cacheLoaded).Msg("cacheLoaded");

  GetTimestamps();

  const PerDataset wanted =
      DatasetsToLoad(kind, *pinged ? Marker::kFound : Marker::kMissing, oldT_, newT_, retry_);
  bool any = false;
  for (bool w : wanted) any = any || w;
  if (!any) return true;

  StaleRecords stale(datasetPrefixes(), *cache_);
  const DatasetRuns runs = runLoaders(wanted, stale);
  stale.Remove(*cache_);
  reportDatasets(report, wanted, runs);

  std::array<DatasetOutcome, kDatasetCount> outcomes{};
  for (std::size_t d = 0; d < runs.size(); ++d) {
    outcomes[d] = {runs[d].failed, runs[d].stored.refused, runs[d].stored.lost};
  }
  CycleEnd end = AfterCycle(oldT_, newT_, retry_, wanted, outcomes);
  oldT_ = end.oldT;
  retry_ = end.retry;

  // The marker tells later cycles that this server holds every record, so
  // it goes only where that is true: a server restarted since the probe has
  // lost the records stored before, and its lack of a marker makes the next
  // cycle load everything again.
  if (MarkerMayBeWritten(end, identityAtProbe, cacheIdentity())) {
    (void)cache_->Set(kLoadedMarker, "1", 0);
  }
  return end.whole;
}

std::optional<ServerIdentity> DialstowService::cacheIdentity() {
  auto stats = cache_->Stats();
  if (!stats) return std::nullopt;
  return IdentityFromStats(*stats);
}

void DialstowService::GetTimestamps() {
  auto start = Clock::now();
  {
    std::vector<std::jthread> workers;
    workers.reserve(stampReads().size());
    for (const auto& read : stampReads()) {
      std::string& dest = newT_.*read.field;
      // A stamp whose reader cannot start keeps what it held, as on a
      // failed read; the failure is logged.
      (void)startWorker(workers,
                        [this, &read, &dest] { (void)GetTimestamp(read.statement, dest); });
    }
    // Leaving the block joins the workers, so their timing lines come
    // before this one.
  }
  tracking::TimeTrack(start, "GetTimestamps", "");
}

platform::Status DialstowService::GetTimestamp(const std::string& statement, std::string& dest) {
  auto start = Clock::now();
  ScopeExit finish([&] { tracking::TimeTrack(start, "GetTimestamp", ""); });

  // The stamp is taken only from a stream that ended cleanly; until then
  // the destination keeps what it held.
  std::optional<std::string> stamp;
  auto read = readFirstValues(*database_, statement, [&](std::optional<std::string>& v) {
    stamp = v ? std::move(*v) : std::string();
    return platform::Status{};
  });
  if (!read) {
    log::Error().Msg(read.error().error.text);
    return platform::Fail(read.error().error);
  }
  if (stamp) dest = std::move(*stamp);
  return {};
}

// ---------------------------------------------------------------------------
// Status and probe

platform::Result<std::string> DialstowService::GetSystemInfo() {
  auto start = Clock::now();
  ScopeExit finish([&] { tracking::TimeTrack(start, "GetSystemInfo", ""); });

  // The messages are fixed so that they can be searched for; the cause
  // rides along in the error field, in the pool's words (which never hold
  // the password).
  std::string systemType;
  auto read = readFirstValues(*database_, "select system_type from pbxconf_version",
                              [&](std::optional<std::string>& v) -> platform::Status {
                                if (!v) return platform::Fail("system_type is NULL");
                                systemType = std::move(*v);
                                return {};
                              });
  if (!read) {
    const char* message = "unknown database error";
    if (read.error().stage == RowsStage::kStatement) message = "could not connect to the database";
    if (read.error().stage == RowsStage::kRow) {
      message = "could not get system information from the database";
    }
    log::Error().Str("error", read.error().error.text).Msg(message);
    return platform::Fail(read.error().error);
  }
  return systemType;
}

std::pair<bool, std::string> DialstowService::GetDBStatusAndEdition() {
  auto start = Clock::now();
  ScopeExit timing([&] { tracking::TimeTrack(start, "GetDBStatusAndEdition", ""); });

  auto info = GetSystemInfo();
  if (!info) {
    statusCause_ = info.error().text;
    std::fputs("error in dbstatus\n", stdout);
    std::fflush(stdout);
    return {false, ""};
  }
  return {true, *info};
}

platform::Result<bool> DialstowService::Ping() {
  auto start = Clock::now();
  ScopeExit timing([&] { tracking::TimeTrack(start, "Ping", ""); });

  (void)cache_->Set(kProbeKey, "bar", 0);
  if (auto probe = cache_->Get(kProbeKey); !probe) {
    return platform::Fail(probe.error());
  }
  return cache_->Get(kLoadedMarker).has_value();
}

}  // namespace dialstow::service
