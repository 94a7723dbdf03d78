#include "service/cache/dataset_loader.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <thread>
#include <utility>
#include <vector>

#include "platform/log/log.h"
#include "platform/scope_exit.h"
#include "service/cache/cache_feed.h"
#include "service/cache/cache_lane.h"
#include "service/cache/stale_records.h"
#include "service/plan/first_values.h"
#include "service/plan/workers.h"
#include "tracking/tracking.h"

namespace dialstow::service {

namespace log = platform::log;
using platform::ScopeExit;
using tracking::Clock;

namespace {

// A missed deadline does not tell a dead cache from a starved host: with
// the CPU taken, memcached or this process may not run for longer than the
// operation deadline, and the connection's records are lost though the
// server is well. A cache that lost records that way gets the dataset again
// at once, given longer to show progress each time; the rows are read
// again, as no record is kept after its store. A cache that really is
// stalled fails these tries too, which costs the dataset two connections'
// worth of each patience, bounded, and the dataset then fails as before.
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
    : StatementLoader(std::move(database), std::vector<CacheTarget>{{std::move(cache), ""}}) {}

StatementLoader::StatementLoader(std::shared_ptr<store::MysqlPool> database,
                                 std::vector<CacheTarget> caches, Digests digests)
    : database_(std::move(database)), keepDigests_(digests == Digests::kKeep) {
  for (CacheTarget& cache : caches) lanes_.emplace_back(std::move(cache));
}

StatementLoader::~StatementLoader() = default;

std::size_t StatementLoader::DigestBytes() const {
  std::size_t bytes = 0;
  std::vector<const void*> counted;
  for (const CacheLane& lane : lanes_) bytes += lane.DigestBytes(counted);
  return bytes;
}

std::vector<LoadRun> StatementLoader::LoadInto(const std::vector<CacheWants>& caches,
                                               SystemType systemType) {
  const PerDataset any = beginLoad(caches);
  std::array<std::deque<LaneFeed>, kDatasetCount> feeds;
  for (std::size_t d = 0; d < kDatasetCount; ++d) {
    for (std::size_t l = 0; l < lanes_.size(); ++l) {
      if (lanes_[l].Wants(d)) lanes_[l].Feed(feeds[d], l, d, CacheLane::Try::kFirst, lease_);
    }
  }
  {
    WorkerBatch workers(workers_);
    for (std::size_t d = 0; d < kDatasetCount; ++d) {
      if (any[d]) startDataset(workers, d, systemType, feeds[d]);
    }
    // Leaving the block waits for the workers.
  }
  removeStale();
  return endLoad();
}

PerDataset StatementLoader::beginLoad(const std::vector<CacheWants>& wants) {
  const auto now = RecordDigest::Clock::now();
  PerDataset any{};
  bool anyAtAll = false;
  for (std::size_t l = 0; l < lanes_.size() && l < wants.size(); ++l) {
    for (std::size_t d = 0; d < kDatasetCount; ++d) {
      any[d] = any[d] || wants[l].wanted[d];
      anyAtAll = anyAtAll || any[d];
    }
  }
  // Every lane is sent the same rows' keys: one filter of them serves all
  // the removals (2 MB, where one each would take 2 MB a lane).
  std::shared_ptr<SeenKeys> seen;
  if (anyAtAll) seen = std::make_shared<SeenKeys>(NewSeed());
  for (std::size_t l = 0; l < lanes_.size(); ++l) {
    lanes_[l].Begin(l < wants.size() ? wants[l] : CacheWants{}, seen, now);
  }
  return any;
}

void StatementLoader::startDataset(WorkerBatch& workers, std::size_t dataset, SystemType systemType,
                                   std::deque<LaneFeed>& feeds) {
  const Dataset& set = Datasets()[dataset];
  const DatasetQuery query{set.statement, set.prefix, set.keyColumn, keyingOf(set, systemType)};
  // Each worker writes only its own dataset's runs and feeds; they are
  // read after the workers have been joined.
  const bool started = workers.Start([this, query, dataset, &feeds] {
    const std::vector<DatasetRun> runs = loadDataset(query, dataset, feeds);
    for (std::size_t f = 0; f < feeds.size(); ++f) lanes_[feeds[f].lane].Run(dataset) = runs[f];
    retryLost(query, dataset, feeds);
  });
  if (started) return;
  for (const LaneFeed& feed : feeds) {
    DatasetRun& run = lanes_[feed.lane].Run(dataset);
    run.failed = true;
    run.cause = "could not start a worker thread";
  }
}

void StatementLoader::removeStale() {
  std::vector<CacheLane*> removing;
  for (CacheLane& lane : lanes_) {
    if (lane.Removes()) removing.push_back(&lane);
  }
  // Each listing waits on its own server: one after another, a fleet of
  // caches would add up their listings after every delete. The last one
  // runs on this thread, which would only wait for it.
  WorkerBatch removers(workers_);
  for (std::size_t r = 0; r < removing.size(); ++r) {
    CacheLane* lane = removing[r];
    if (r + 1 < removing.size() &&
        removers.Start([this, lane] { lane->RemoveStale(mayWrite()); })) {
      continue;
    }
    lane->RemoveStale(mayWrite());
  }
}

std::vector<LoadRun> StatementLoader::endLoad() {
  std::vector<LoadRun> out;
  out.reserve(lanes_.size());
  std::int64_t storesRetried = 0;
  bool removalRetried = false;
  for (CacheLane& lane : lanes_) {
    const LoadRun& run = out.emplace_back(lane.End());
    storesRetried += run.storesRetried;
    removalRetried = removalRetried || run.removalRetried;
  }
  // Once per cycle, after the lines of the tries themselves: a host that
  // keeps its caches waiting shows here before it costs a dataset.
  if (storesRetried > 0 || removalRetried) {
    log::Warn()
        .Int("records", storesRetried)
        .Bool("staleRemoval", removalRetried)
        .Msg("tried again what the cache missed its deadline on");
  }
  return out;
}

void StatementLoader::retryLost(const DatasetQuery& query, std::size_t dataset,
                                const std::deque<LaneFeed>& feeds) {
  for (auto patience : kRetryPatience) {
    if (!mayWrite()) return;
    std::deque<LaneFeed> again;
    for (const LaneFeed& feed : feeds) {
      CacheLane& lane = lanes_[feed.lane];
      const DatasetRun& run = lane.Run(dataset);
      // A failed statement is the database's, told as it is; a refused
      // record would be refused again.
      if (run.failed || run.stored.lost == 0) continue;
      lane.CountRetried(dataset, run.stored.lost);
      // The loss cleared the lane's digest: every record goes again.
      lane.Feed(again, feed.lane, dataset, CacheLane::Try::kAgain, lease_, patience);
    }
    if (again.empty()) return;
    const std::vector<DatasetRun> runs = loadDataset(query, dataset, again);
    for (std::size_t f = 0; f < again.size(); ++f) {
      DatasetRun& run = lanes_[again[f].lane].Run(dataset);
      const double spent = run.seconds;
      run = runs[f];
      run.seconds += spent;
    }
  }
}

DatasetRun StatementLoader::LoadDataset(const DatasetQuery& query, StaleRecords* stale) {
  // Each call keeps a digest of its own, thrown away: nothing is skipped.
  RecordDigest digest;
  std::deque<LaneFeed> feeds;
  feeds.emplace_back(0, lanes_[0].Target(), stale, digest, false);
  return loadDataset(query, kDatasetCount, feeds)[0];
}

std::vector<DatasetRun> StatementLoader::loadDataset(const DatasetQuery& query, std::size_t dataset,
                                                     std::deque<LaneFeed>& feeds) {
  const auto start = Clock::now();
  RowsEnd end{.prefix = query.prefix,
              .digested = dataset < kDatasetCount,
              .keepDigests = keepDigests_,
              .started = RecordDigest::Clock::now(),
              .records = nullptr};
  // The load's records, built by the reader once for every lane.
  RecordDigest::Next next;
  DatasetRun run;
  std::unique_ptr<store::MysqlRows> rows;

  // Runs on every way out, in this order: every set sent answered (or
  // counted as failed), the lanes' digests and removals, close the result,
  // tell of failed stores, count line, timing line.
  ScopeExit finish([&] {
    SettleFeeds(feeds, end, std::move(next));
    if (rows) rows->Close();
    for (const LaneFeed& feed : feeds) feed.Report(query.prefix);
    const std::int64_t read = feeds.empty() ? 0 : feeds[0].Summary().rows;
    tracking::PrintCount(read, "loadCacheFromQuery", query.statement);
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
    loaded = feedRows(*rows, query, feeds, end.readWhole,
                      keepDigests_ && end.digested ? &next : nullptr);
  }
  run.failed = !loaded;
  if (!loaded) run.cause = loaded.error().text;
  finish.Run();
  std::vector<DatasetRun> runs(feeds.size(), run);
  for (std::size_t f = 0; f < feeds.size(); ++f) {
    runs[f].stored = feeds[f].Summary();
    runs[f].keysGone = feeds[f].keysGone;
  }
  return runs;
}

}  // namespace dialstow::service
