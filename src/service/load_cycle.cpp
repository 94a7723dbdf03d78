#include "service/load_cycle.h"

#include <utility>

#include "platform/log/log.h"
#include "platform/scope_exit.h"
#include "service/polling_changes.h"
#include "tracking/tracking.h"

namespace dialstow::service {

namespace log = platform::log;
using tracking::Clock;

namespace {

CycleRooms roomsOn(const std::shared_ptr<store::MysqlPool>& database,
                   const std::shared_ptr<store::MemcacheClient>& cache) {
  // A run always opens both; without them the cycle has nothing to work on.
  if (!database || !cache) return {};
  return {.changes = std::make_unique<PollingChangeSource>(database),
          .loader = std::make_unique<StatementLoader>(database, cache),
          .cache = std::make_unique<MemcacheItems>(cache)};
}

// What the report says of the datasets whose loaders started.
void reportDatasets(CycleReport& report, const PerDataset& wanted, const DatasetRuns& runs) {
  for (std::size_t d = 0; d < wanted.size(); ++d) {
    if (!wanted[d]) continue;
    const DatasetRun& run = runs[d];
    report.datasets.push_back({Datasets()[d].name, run.failed, run.stored, run.seconds});
    report.records += run.stored.rows;
    report.refused += run.stored.failed();
    if (!run.failed) {
      report.loaded.emplace_back(Datasets()[d].name);
      continue;
    }
    report.broken.emplace_back(Datasets()[d].name);
    if (!report.failed) {
      report.failed = true;
      report.cause = run.cause;
    }
  }
}

// The ledger keeps a reference to the cache items; a cycle without them
// (stores not open) gets items that answer nothing, never used.
CacheItems& itemsOf(CycleRooms& rooms) {
  static struct None final : CacheItems {
    platform::Status Set(std::string_view, std::string_view, std::int32_t) override {
      return platform::Fail("the stores are not open");
    }
    platform::Result<store::MemcacheItem> Get(std::string_view) override {
      return platform::Fail("the stores are not open");
    }
    platform::Result<CacheItems::StatLines> Stats() override {
      return platform::Fail("the stores are not open");
    }
    void Delete(std::string_view) override {}
  } none;
  return rooms.cache ? *rooms.cache : none;
}

}  // namespace

LoadCycle::LoadCycle(std::shared_ptr<store::MysqlPool> database,
                     std::shared_ptr<store::MemcacheClient> cache, RefillBackOff* refill)
    : LoadCycle(roomsOn(database, cache), DatabaseState{}, refill) {
  if (rooms_.changes) readDatabaseState();
}

LoadCycle::LoadCycle(std::shared_ptr<store::MysqlPool> database,
                     std::shared_ptr<store::MemcacheClient> cache,
                     std::unique_ptr<ChangeSource> changes, RefillBackOff* refill)
    : LoadCycle(
          [&] {
            CycleRooms rooms = roomsOn(database, cache);
            if (rooms.changes) rooms.changes = std::move(changes);
            return rooms;
          }(),
          DatabaseState{}, refill) {
  if (rooms_.changes) readDatabaseState();
}

LoadCycle::LoadCycle(CycleRooms rooms, DatabaseState database, RefillBackOff* refill)
    : rooms_(std::move(rooms)), ledger_(itemsOf(rooms_), refill), database_(std::move(database)) {}

void LoadCycle::readDatabaseState() {
  DatabaseStatus status = rooms_.changes->ReadStatus();
  database_ = {.up = status.up, .systemType = std::move(status.systemType)};
  statusCause_ = std::move(status.cause);
}

CycleReport LoadCycle::Load(CycleKind kind) {
  auto start = Clock::now();
  platform::ScopeExit timing([&] { tracking::TimeTrack(start, "Load", ""); });
  CycleReport report;
  // A cycle that may resume counts as full until the state says otherwise.
  report.full = kind != CycleKind::kPartial;
  report.whole = run(kind, report);
  report.evictions = ledger_.TakeEvictionsSeen();
  return report;
}

bool LoadCycle::run(CycleKind kind, CycleReport& report) {
  auto fail = [&report](std::string cause) {
    report.failed = true;
    report.cause = std::move(cause);
    return false;
  };
  if (!rooms_.changes || !rooms_.loader || !rooms_.cache) {
    log::Error().Msg("the stores are not open");
    return fail("the stores are not open");
  }
  if (!database_.up) {
    readDatabaseState();
    if (!database_.up) return fail("database: " + statusCause_);
  }
  if (lock_) {
    auto turn = lock_->Turn();
    if (!turn) {
      if (platform::ConnectionFailure(turn.error().kind)) database_.up = false;
      return fail("database: " + turn.error().text);
    }
    if (*turn == LockTurn::kStandby) {
      report.standby = true;
      report.full = false;
      return true;
    }
    // What this watcher remembers is from before another kept the cache.
    if (*turn == LockTurn::kTookOver && kind == CycleKind::kPartial) kind = CycleKind::kResume;
    report.full = kind != CycleKind::kPartial;
  }

  auto probed = ledger_.Probe();
  report.cacheUp = probed.has_value();
  if (!probed) {
    auto line = log::Error();
    if (platform::ConnectionFailure(probed.error().kind)) line.Str("server", "memcached");
    line.Msg(probed.error().text);
    return fail("cache: " + probed.error().text);
  }
  // Asked every cycle, not only at the start: a second watcher that began
  // on an empty cache (after a flush, while this one refilled) writes its
  // state later, and from then on each would remove the other's records as
  // stale. The first to see the other's state steps back.
  if (auto other = ledger_.OtherDatabase(rooms_.changes->Origin())) {
    report.otherDatabase = true;
    const std::string why =
        "the cache holds the state of another database: clear the cache, or fix the database "
        "or cache setting";
    log::Error().Str("database", rooms_.changes->Origin()).Str("cacheHolds", *other).Msg(why);
    return fail(why);
  }
  const Marker marker = ledger_.TakeLossSinceLastCycle(*probed, report);
  report.markerAtProbe = marker == Marker::kFound;
  if (kind == CycleKind::kResume) {
    report.full = !(marker == Marker::kFound && ledger_.Resume(*rooms_.changes));
    kind = report.full ? CycleKind::kFull : CycleKind::kPartial;
  }
  log::Debug().Bool("cacheLoaded", !report.full && marker == Marker::kFound).Msg("cacheLoaded");

  auto changed = rooms_.changes->ChangedSinceLastCycle();
  if (!changed) {
    database_.up = false;
    return fail("database: " + changed.error().text);
  }
  const PerDataset wanted = DatasetsToLoad(kind, marker, *changed, retry_, ledger_.Held());
  bool any = false;
  for (bool w : wanted) any = any || w;
  if (!any) {
    ledger_.NothingToLoad(marker, report);
    return true;
  }
  return loadAndSettle(wanted, marker, report);
}

bool LoadCycle::loadAndSettle(const PerDataset& wanted, Marker marker, CycleReport& report) {
  const LoadRun loaded = rooms_.loader->Load(wanted, SystemTypeOf(database_.systemType));
  report.staleRemoved = loaded.staleRemoved;
  reportDatasets(report, wanted, loaded.runs);

  DatasetOutcomes outcomes{};
  std::int64_t written = 0;
  for (std::size_t d = 0; d < kDatasetCount; ++d) {
    const DatasetRun& run = loaded.runs[d];
    outcomes[d] = {run.failed, run.stored.refused, run.stored.lost};
    written += run.stored.bytes;
    if (run.connectionFailed) database_.up = false;
  }
  rooms_.changes->CycleEnded(wanted, outcomes);
  // The stamps the rule keeps are the change source's; the cycle takes the
  // datasets to retry and whether the marker may follow.
  const CycleEnd end = AfterCycle(DBTimestamps{}, DBTimestamps{}, retry_, wanted, outcomes);
  retry_ = end.retry;
  // A removal that failed is tried again at the next cycle, not at the
  // dataset's next change or the full reload: an idle watch may see
  // neither for hours, and the deleted rows' records stay until then. The
  // marker does not wait for it: the records the rows gave are all there.
  removalRetried_ = RetryRemoval(loaded.staleKept, removalRetried_);
  for (std::size_t d = 0; d < kDatasetCount; ++d) retry_[d] = retry_[d] || removalRetried_[d];
  bool retrying = false;
  for (bool r : retry_) retrying = retrying || r;
  if (retrying) ledger_.ForgetState();

  return ledger_.Settle(end, wanted, marker, written, report, *rooms_.changes);
}

}  // namespace dialstow::service
