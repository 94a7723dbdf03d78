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

// A missed deadline does not tell a dead cache from a starved host: with
// the CPU taken, memcached or this process may not run for longer than the
// operation deadline, and the connection's records are lost though the
// server is well. A dataset that lost records that way is loaded again at
// once, giving the cache longer to show progress each time; the rows are
// read again, as no record is kept after its store. A cache that really
// is stalled fails these tries too, which costs the dataset two
// connections' worth of each patience, bounded, and the dataset then
// fails as before.
constexpr std::array<std::chrono::milliseconds, 2> kRetryPatience{std::chrono::milliseconds(500),
                                                                  std::chrono::milliseconds(2000)};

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
  std::atomic<std::int64_t> retried{0};
  {
    std::vector<std::jthread> workers;
    workers.reserve(table.size());
    for (std::size_t d = 0; d < table.size(); ++d) {
      if (!wanted[d]) continue;
      const Dataset& set = table[d];
      const DatasetQuery query{set.statement, set.prefix, set.keyColumn, keyingOf(set, systemType)};
      // Each worker writes only its own run; the runs are read after the
      // workers have been joined.
      bool started = StartWorker(workers, [this, query, &stale, &retried, &run = out.runs[d]] {
        run = LoadDatasetRetrying(query, &stale, retried);
      });
      if (!started) {
        out.runs[d].failed = true;
        out.runs[d].cause = "could not start a worker thread";
      }
    }
    // Leaving the block joins the workers.
  }
  out.staleRemoved = stale.Remove(*cache_);
  for (std::size_t d = 0; d < table.size(); ++d) out.staleKept[d] = stale.Kept(d);
  out.storesRetried = retried.load();
  out.removalRetried = stale.Retried();
  // Once per cycle, after the lines of the tries themselves: a host that
  // keeps its cache waiting shows here before it costs a dataset.
  if (out.storesRetried > 0 || out.removalRetried) {
    log::Warn()
        .Int("records", out.storesRetried)
        .Bool("staleRemoval", out.removalRetried)
        .Msg("tried again what the cache missed its deadline on");
  }
  return out;
}

DatasetRun StatementLoader::LoadDatasetRetrying(const DatasetQuery& query, StaleRecords* stale,
                                                std::atomic<std::int64_t>& retried) {
  DatasetRun run = LoadDataset(query, stale);
  for (auto patience : kRetryPatience) {
    // A failed statement is the database's, told as it is; a refused
    // record would be refused again.
    if (run.failed || run.stored.lost == 0) break;
    retried += run.stored.lost;
    const double spent = run.seconds;
    run = LoadDataset(query, stale, patience);
    run.seconds += spent;
  }
  return run;
}

DatasetRun StatementLoader::LoadDataset(const DatasetQuery& query, StaleRecords* stale,
                                        std::chrono::milliseconds patience) {
  auto start = Clock::now();
  DatasetRun run;
  RecordSink sink(*cache_, patience);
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
