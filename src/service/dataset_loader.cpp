#include "service/dataset_loader.h"

#include <chrono>
#include <thread>
#include <vector>

#include "platform/log/log.h"
#include "platform/scope_exit.h"
#include "service/first_values.h"
#include "service/stale_records.h"
#include "service/workers.h"
#include "tracking/tracking.h"

namespace dialstow::service {

namespace log = platform::log;
using platform::ScopeExit;
using tracking::Clock;

namespace {

const std::vector<std::string>& datasetPrefixes() {
  static const std::vector<std::string> prefixes = [] {
    std::vector<std::string> out;
    for (const auto& set : Datasets()) out.emplace_back(set.prefix);
    return out;
  }();
  return prefixes;
}

Keying keyingOf(const Dataset& set, SystemType systemType) {
  if (set.keyRule == KeyRule::kBySystemType && systemType == SystemType::kSingleTenant) {
    return Keying::kUnkeyed;
  }
  return Keying::kKeyed;
}

}  // namespace

StatementLoader::StatementLoader(std::shared_ptr<store::MysqlPool> database,
                                 std::shared_ptr<store::MemcacheClient> cache)
    : database_(std::move(database)), cache_(std::move(cache)) {}

LoadRun StatementLoader::Load(const PerDataset& wanted, SystemType systemType) {
  const auto& table = Datasets();
  LoadRun out;
  // Reads the start mark the probe has just written.
  StaleRecords stale(datasetPrefixes(), *cache_);
  {
    std::vector<std::jthread> workers;
    workers.reserve(table.size());
    for (std::size_t d = 0; d < table.size(); ++d) {
      if (!wanted[d]) continue;
      const Dataset& set = table[d];
      const DatasetQuery query{set.statement, set.prefix, set.keyColumn, keyingOf(set, systemType)};
      // Each worker writes only its own run; the runs are read after the
      // workers have been joined.
      bool started = StartWorker(
          workers, [this, query, &stale, &run = out.runs[d]] { run = LoadDataset(query, &stale); });
      if (!started) {
        out.runs[d].failed = true;
        out.runs[d].cause = "could not start a worker thread";
      }
    }
    // Leaving the block joins the workers.
  }
  out.staleRemoved = stale.Remove(*cache_);
  for (std::size_t d = 0; d < table.size(); ++d) out.staleKept[d] = stale.Kept(d);
  return out;
}

DatasetRun StatementLoader::LoadDataset(const DatasetQuery& query, StaleRecords* stale) {
  auto start = Clock::now();
  DatasetRun run;
  RecordSink sink(*cache_);
  std::unique_ptr<store::MysqlRows> rows;
  bool readWhole = false;

  // Runs on every way out, in this order: every set sent answered (or
  // counted as failed), close the result, tell of failed stores, count
  // line, timing line.
  ScopeExit finish([&] {
    sink.Finish();
    if (stale != nullptr && readWhole) {
      stale->ReadWhole(query.prefix, sink.Summary().failed() == 0
                                         ? StaleRecords::Confirmed::kAll
                                         : StaleRecords::Confirmed::kNotAll);
    }
    if (rows) rows->Close();
    sink.LogFailures();
    run.stored = sink.Summary();
    tracking::PrintCount(sink.Summary().rows, "loadCacheFromQuery", query.statement);
    tracking::TimeTrack(start, "loadCacheFromQuery", query.statement);
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  });

  log::Debug().Str("query", query.statement).Msg("query");
  platform::Status loaded;
  if (auto result = database_->Query(query.statement); !result) {
    run.connectionFailed = platform::ConnectionFailure(result.error().kind);
    LogStatementFailure(result.error());
    loaded = platform::Fail(result.error());
  } else {
    rows = std::move(*result);
    loaded = streamRows(*rows, query, sink, stale, readWhole);
  }
  run.failed = !loaded;
  if (!loaded) run.cause = loaded.error().text;
  return run;
}

platform::Status StatementLoader::streamRows(store::MysqlRows& rows, const DatasetQuery& query,
                                             RecordSink& sink, StaleRecords* stale,
                                             bool& readWhole) {
  auto columns = rows.Columns();
  if (!columns) {
    log::Error().Msg(columns.error().text);
    return platform::Fail(columns.error());
  }
  const std::size_t keyIndex = KeyIndex(*columns, query.keyColumn);
  const std::string header = ValueHeader(*columns);
  // Set up once; each row reuses them, so memory stays flat however many
  // rows stream past.
  RowValues values(columns->size());
  std::string key;
  std::string value;
  for (;;) {
    if (sink.SendCheckDue() && rows.NextMayWait()) sink.Send();
    if (!rows.Next()) break;
    if (!sink.Sending()) {
      sink.Drop();
      continue;
    }
    if (auto scanned = rows.Scan(values); !scanned) {
      log::Error().Msg(scanned.error().text);
      return scanned;
    }
    BuildKey(key, query.prefix, values, keyIndex, query.keying);
    if (stale != nullptr) stale->Saw(key);
    BuildValue(value, header, values);
    sink.Put(key, value);
  }
  // The rows can end because the server said so, or because the stream
  // broke off; only the first is a whole dataset.
  if (auto broken = rows.Err()) {
    log::Error().Msg(broken->text);
    return platform::Fail(*broken);
  }
  // A statement without a result set tells nothing of the dataset's rows;
  // nor does one whose last rows were read after the sending stopped (their
  // keys were never taken down).
  readWhole = !columns->empty() && sink.Sending();
  return {};
}

}  // namespace dialstow::service
