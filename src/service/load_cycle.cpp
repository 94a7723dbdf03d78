#include "service/load_cycle.h"

#include <algorithm>
#include <utility>

#include "platform/log/log.h"
#include "platform/scope_exit.h"
#include "service/polling_changes.h"
#include "tracking/tracking.h"

namespace dialstow::service {

namespace log = platform::log;
using tracking::Clock;

namespace {

// A single load (no refill back-off) has no later load that a digest
// would spare a store.
CycleRooms roomsOn(const std::shared_ptr<store::MysqlPool>& database,
                   std::vector<CacheTarget> caches, const RefillBackOff* refill) {
  // A run always opens both; without them the cycle has nothing to work on.
  if (!database || caches.empty()) return {};
  for (const auto& cache : caches) {
    if (!cache.client) return {};
  }
  CycleRooms rooms{.changes = std::make_unique<PollingChangeSource>(database),
                   .loader = nullptr,
                   .cache = std::make_unique<MemcacheItems>(caches[0].client)};
  for (std::size_t c = 1; c < caches.size(); ++c) {
    rooms.moreCaches.push_back(std::make_unique<MemcacheItems>(caches[c].client));
  }
  if (caches.size() > 1) {
    for (const auto& cache : caches) rooms.cacheNames.push_back(cache.name);
  }
  rooms.loader = std::make_unique<StatementLoader>(
      database, std::move(caches), refill != nullptr ? Digests::kKeep : Digests::kNone);
  return rooms;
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
CacheItems& noItems() {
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
  return none;
}

}  // namespace

LoadCycle::LoadCycle(std::shared_ptr<store::MysqlPool> database,
                     std::shared_ptr<store::MemcacheClient> cache, RefillBackOff* refill)
    : LoadCycle(database, std::vector<CacheTarget>{{std::move(cache), ""}}, refill) {}

LoadCycle::LoadCycle(std::shared_ptr<store::MysqlPool> database, std::vector<CacheTarget> caches,
                     RefillBackOff* refill)
    : LoadCycle(roomsOn(database, std::move(caches), refill), DatabaseState{}, refill) {
  if (rooms_.changes) readDatabaseState();
}

LoadCycle::LoadCycle(std::shared_ptr<store::MysqlPool> database, std::vector<CacheTarget> caches,
                     std::unique_ptr<ChangeSource> changes, RefillBackOff* refill)
    : LoadCycle(
          [&] {
            CycleRooms rooms = roomsOn(database, std::move(caches), refill);
            if (rooms.changes) rooms.changes = std::move(changes);
            return rooms;
          }(),
          DatabaseState{}, refill) {
  if (rooms_.changes) readDatabaseState();
}

LoadCycle::LoadCycle(CycleRooms rooms, DatabaseState database, RefillBackOff* refill)
    : rooms_(std::move(rooms)), database_(std::move(database)) {
  // The watch's one back-off serves every cache: a cache that evicted
  // makes the others load only what changed meanwhile, which they hold
  // anyway.
  std::vector<CacheItems*> items{rooms_.cache ? rooms_.cache.get() : &noItems()};
  for (auto& more : rooms_.moreCaches) items.push_back(more.get());
  for (std::size_t c = 0; c < items.size(); ++c) {
    std::string name = c < rooms_.cacheNames.size() ? rooms_.cacheNames[c] : "";
    auto ledger = std::make_unique<CacheLedger>(*items[c], refill, name);
    caches_.push_back({.items = items[c], .name = std::move(name), .ledger = std::move(ledger)});
  }
}

void LoadCycle::OnLossSeen(CacheLedger::LossSeen seen) {
  for (auto& cache : caches_) {
    if (cache.name.empty()) {
      cache.ledger->OnLossSeen(seen);
    } else {
      cache.ledger->OnLossSeen(
          [seen, name = cache.name](const std::string& why) { seen(name + ": " + why); });
    }
  }
}

void LoadCycle::ForgetMarker() {
  for (auto& cache : caches_) {
    if (caches_.size() == 1 || (cache.up && !cache.complete)) cache.ledger->ForgetMarker();
  }
}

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
  for (std::size_t c = 0; c < caches_.size(); ++c) {
    const std::int64_t evictions = caches_[c].ledger->TakeEvictionsSeen();
    report.evictions += evictions;
    if (c < report.caches.size()) report.caches[c].evictions = evictions;
  }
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
    if (*turn == LockTurn::kTookOver) {
      // Another holder wrote meanwhile: what this one sent is no guide to
      // what the caches hold.
      Distrust();
      if (kind == CycleKind::kPartial) kind = CycleKind::kResume;
    }
    report.full = kind != CycleKind::kPartial;
  }

  const bool several = caches_.size() > 1;
  std::vector<CacheStep> steps(caches_.size());
  std::optional<std::string> down;
  for (std::size_t c = 0; c < caches_.size(); ++c) {
    Cache& cache = caches_[c];
    auto probed = cache.ledger->Probe();
    steps[c].report.cacheUp = probed.has_value();
    cache.up = probed.has_value();
    if (!probed) {
      auto line = log::Error();
      if (several) {
        line.Str("server", cache.name);
      } else if (platform::ConnectionFailure(probed.error().kind)) {
        line.Str("server", "memcached");
      }
      line.Msg(probed.error().text);
      if (!down)
        down = several ? "cache " + cache.name + ": " + probed.error().text
                       : "cache: " + probed.error().text;
      continue;
    }
    steps[c].marker = *probed;
  }
  auto anyUp = [&steps] {
    return std::any_of(steps.begin(), steps.end(), [](const CacheStep& s) { return s.marker; });
  };
  if (!anyUp()) {
    report.cacheUp = false;
    fold(steps, report, false);
    return fail(*down);
  }
  // Asked every cycle, not only at the start: a second watcher that began
  // on an empty cache (after a flush, while this one refilled) writes its
  // state later, and from then on each would remove the other's records as
  // stale. The first to see the other's state steps back.
  for (std::size_t c = 0; c < caches_.size(); ++c) {
    if (!steps[c].marker) continue;
    if (auto other = caches_[c].ledger->OtherDatabase(rooms_.changes->Origin())) {
      report.otherDatabase = true;
      const std::string why =
          "the cache holds the state of another database: clear the cache, or fix the database "
          "or cache setting";
      auto line = log::Error();
      if (several) line.Str("server", caches_[c].name);
      line.Str("database", rooms_.changes->Origin()).Str("cacheHolds", *other).Msg(why);
      fold(steps, report, false);
      return fail(why);
    }
  }
  bool markerEverywhere = true;
  for (std::size_t c = 0; c < caches_.size(); ++c) {
    if (!steps[c].marker) continue;
    steps[c].marker = caches_[c].ledger->TakeLossSinceLastCycle(*steps[c].marker, steps[c].report);
    markerEverywhere = markerEverywhere && steps[c].marker == Marker::kFound;
  }
  report.markerAtProbe = markerEverywhere && !down;
  if (kind == CycleKind::kResume) {
    // The change source takes one position; with several caches, each may
    // hold another, so a run over several starts from a full cycle.
    report.full = several || !(steps[0].marker == Marker::kFound &&
                               caches_[0].ledger->Resume(*rooms_.changes));
    kind = report.full ? CycleKind::kFull : CycleKind::kPartial;
  }
  log::Debug().Bool("cacheLoaded", !report.full && markerEverywhere).Msg("cacheLoaded");

  auto changed = rooms_.changes->ChangedSinceLastCycle();
  if (!changed) {
    database_.up = false;
    fold(steps, report, false);
    return fail("database: " + changed.error().text);
  }
  bool anyToLoad = false;
  for (std::size_t c = 0; c < caches_.size(); ++c) {
    CacheStep& step = steps[c];
    if (!step.marker) continue;
    step.wanted =
        DatasetsToLoad(kind, *step.marker, *changed, caches_[c].retry, caches_[c].ledger->Held());
    for (bool w : step.wanted) step.any = step.any || w;
    if (!step.any) {
      caches_[c].ledger->NothingToLoad(*step.marker, step.report);
      step.whole = true;
    }
    anyToLoad = anyToLoad || step.any;
  }
  if (anyToLoad) loadAndSettle(kind, steps, report);
  const bool whole = fold(steps, report, true);
  if (down && !report.failed) {
    report.failed = true;
    report.cause = *down;
  }
  return whole && !down;
}

bool LoadCycle::fold(std::vector<CacheStep>& steps, CycleReport& report, bool whole) {
  const bool several = caches_.size() > 1;
  bool complete = true;
  bool everyUp = true;
  for (std::size_t c = 0; c < steps.size(); ++c) {
    CycleReport& side = steps[c].report;
    caches_[c].complete = side.complete;
    complete = complete && side.complete;
    everyUp = everyUp && side.cacheUp == true;
    whole = whole && steps[c].whole;
    if (report.notLoaded.empty() && !side.notLoaded.empty()) {
      report.notLoaded = several ? caches_[c].name + ": " + side.notLoaded : side.notLoaded;
    }
    if (several) {
      CacheReport cache{.name = caches_[c].name,
                        .up = side.cacheUp,
                        .complete = side.complete,
                        .notLoaded = side.notLoaded,
                        .stored = {},
                        .staleRemoved = side.staleRemoved,
                        .evictions = 0};
      for (const auto& set : side.datasets) {
        cache.stored.rows += set.summary.rows;
        cache.stored.stored += set.summary.stored;
        cache.stored.unchanged += set.summary.unchanged;
        cache.stored.refused += set.summary.refused;
        cache.stored.lost += set.summary.lost;
        cache.stored.bytes += set.summary.bytes;
      }
      report.caches.push_back(std::move(cache));
    }
  }
  if (!report.cacheUp) report.cacheUp = everyUp;
  report.complete = complete;
  return whole;
}

void LoadCycle::loadAndSettle(CycleKind kind, std::vector<CacheStep>& steps, CycleReport& report) {
  std::vector<CacheWants> wants(caches_.size());
  PerDataset wanted{};
  for (std::size_t c = 0; c < caches_.size(); ++c) {
    if (!steps[c].any) continue;
    wants[c].wanted = steps[c].wanted;
    // The full reload sends every record: the records expire a day after
    // they were stored, and a cache may have lost one that no counter told
    // of (an item deleted by hand).
    if (kind != CycleKind::kFull) wants[c].trusted = caches_[c].ledger->Trusted();
    for (std::size_t d = 0; d < kDatasetCount; ++d) wanted[d] = wanted[d] || steps[c].wanted[d];
  }
  const std::vector<LoadRun> loaded =
      rooms_.loader->LoadInto(wants, SystemTypeOf(database_.systemType));

  // The datasets as read, with the stores of every cache added up; what
  // the database side counts as lost is what every cache lost.
  DatasetRuns merged{};
  DatasetOutcomes outcomes{};
  for (std::size_t d = 0; d < kDatasetCount; ++d) {
    bool first = true;
    for (std::size_t c = 0; c < caches_.size(); ++c) {
      if (!steps[c].wanted[d] || !steps[c].any) continue;
      const DatasetRun& run = loaded[c].runs[d];
      if (first) {
        merged[d] = run;
        outcomes[d] = {run.failed, run.stored.refused, run.stored.lost};
        first = false;
        continue;
      }
      LoadSummary& sum = merged[d].stored;
      sum.stored += run.stored.stored;
      sum.unchanged += run.stored.unchanged;
      sum.refused += run.stored.refused;
      sum.lost += run.stored.lost;
      sum.bytes += run.stored.bytes;
      outcomes[d].refused = std::min(outcomes[d].refused, run.stored.refused);
      outcomes[d].lost = std::min(outcomes[d].lost, run.stored.lost);
    }
    if (merged[d].connectionFailed) database_.up = false;
  }
  for (const LoadRun& run : loaded) report.staleRemoved += run.staleRemoved;
  reportDatasets(report, wanted, merged);
  rooms_.changes->CycleEnded(wanted, outcomes);

  for (std::size_t c = 0; c < caches_.size(); ++c) {
    CacheStep& step = steps[c];
    if (!step.any) continue;
    Cache& cache = caches_[c];
    const LoadRun& run = loaded[c];
    if (caches_.size() > 1) {
      step.report.staleRemoved = run.staleRemoved;
      reportDatasets(step.report, step.wanted, run.runs);
    }
    DatasetOutcomes own{};
    PerDataset skipped{};
    PerDataset confirmed{};
    std::int64_t written = 0;
    for (std::size_t d = 0; d < kDatasetCount; ++d) {
      own[d] = {run.runs[d].failed, run.runs[d].stored.refused, run.runs[d].stored.lost};
      written += run.runs[d].stored.bytes;
      skipped[d] = run.runs[d].stored.unchanged > 0;
      confirmed[d] = run.runs[d].stored.failed() == 0;
    }
    // The stamps the rule keeps are the change source's; the cycle takes the
    // datasets to retry and whether the marker may follow.
    const CycleEnd end = AfterCycle(DBTimestamps{}, DBTimestamps{}, cache.retry, step.wanted, own);
    cache.retry = end.retry;
    // A removal that failed is tried again at the next cycle, not at the
    // dataset's next change or the full reload: an idle watch may see
    // neither for hours, and the deleted rows' records stay until then. The
    // marker does not wait for it: the records the rows gave are all there.
    cache.removalRetried = RetryRemoval(run.staleKept, cache.removalRetried);
    for (std::size_t d = 0; d < kDatasetCount; ++d) {
      cache.retry[d] = cache.retry[d] || cache.removalRetried[d];
    }
    bool retrying = false;
    for (bool r : cache.retry) retrying = retrying || r;
    if (retrying) cache.ledger->ForgetState();

    cache.ledger->SkippedIn(skipped);
    cache.ledger->ConfirmedIn(confirmed);
    step.whole =
        cache.ledger->Settle(end, step.wanted, *step.marker, written, step.report, *rooms_.changes);
  }
}

}  // namespace dialstow::service
