#include "service/cycle/load_cycle.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <utility>

#include "platform/log/log.h"
#include "platform/scope_exit.h"
#include "tracking/tracking.h"

namespace dialstow::service {

namespace log = platform::log;
using tracking::Clock;

namespace {

// A single load (no refill back-off) has no later load that a digest
// would spare a store.
CycleRooms roomsOn(const std::shared_ptr<store::MysqlPool>& database,
                   std::vector<CacheTarget> caches, std::unique_ptr<ChangeSource> changes,
                   const RefillBackOff* refill) {
  // A run always opens both; without them the cycle has nothing to work on.
  if (!database || caches.empty() || !changes) return {};
  for (const auto& cache : caches) {
    if (!cache.client) return {};
  }
  CycleRooms rooms{.changes = std::move(changes),
                   .loader = nullptr,
                   .cache = std::make_unique<MemcacheItems>(caches[0].client)};
  for (std::size_t c = 1; c < caches.size(); ++c) {
    rooms.moreCaches.push_back(std::make_unique<MemcacheItems>(caches[c].client));
  }
  for (const auto& cache : caches) rooms.cacheNames.push_back(cache.name);
  rooms.loader = std::make_unique<StatementLoader>(
      database, std::move(caches), refill != nullptr ? Digests::kKeep : Digests::kNone);
  return rooms;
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
    bool Delete(std::string_view) override { return false; }
  } none;
  return none;
}

// A token no other taking of the lock shares: 64 random bits in hex.
std::string newToken() {
  std::random_device random;
  const std::uint64_t bits = (std::uint64_t{random()} << 32) ^ random();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (int shift = 60; shift >= 0; shift -= 4) token += kHex[(bits >> shift) & 0xF];
  return token;
}

platform::Error leaseRanOut() { return platform::Error{"the watch lock's lease ran out"}; }

// Ends the cycle with its first failure.
bool failed(CycleReport& report, std::string cause) {
  report.failed = true;
  report.cause = std::move(cause);
  return false;
}

}  // namespace

platform::Status LoadCycle::LeasedItems::Set(std::string_view key, std::string_view value,
                                             std::int32_t expiration) {
  if (lease_ != nullptr && !lease_->Valid()) return platform::Fail(leaseRanOut());
  return items_.Set(key, value, expiration);
}

bool LoadCycle::LeasedItems::Delete(std::string_view key) {
  if (lease_ != nullptr && !lease_->Valid()) return false;
  return items_.Delete(key);
}

void LoadCycle::TakeTurnsBy(std::unique_ptr<CycleLock> lock) {
  lock_ = std::move(lock);
  lease_ = lock_ ? lock_->Lease() : nullptr;
  if (rooms_.loader) rooms_.loader->GuardWritesBy(lease_);
}

LoadCycle::LoadCycle(std::shared_ptr<store::MysqlPool> database, std::vector<CacheTarget> caches,
                     std::unique_ptr<ChangeSource> changes, RefillBackOff* refill)
    : LoadCycle(roomsOn(database, std::move(caches), std::move(changes), refill), DatabaseState{},
                refill) {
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
    auto leased = std::make_unique<LeasedItems>(*items[c], lease_);
    auto ledger = std::make_unique<CacheLedger>(*leased, refill, name);
    caches_.push_back({.items = items[c],
                       .name = std::move(name),
                       .leased = std::move(leased),
                       .ledger = std::move(ledger)});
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
    if (cache.up && !cache.complete) cache.ledger->ForgetMarker();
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
  if (auto why = notReady()) return failed(report, std::move(*why));
  const Turn turn = takeTurn(kind);
  if (turn.cause) return failed(report, *turn.cause);
  if (turn.standby) {
    report.standby = true;
    report.full = false;
    return true;
  }
  report.full = turn.kind != CycleKind::kPartial;
  // Whatever way the cycle ends once it may have written.
  platform::ScopeExit fence([&] {
    if (turn.holding && leaseLapsed()) fenceOff();
  });

  Probes probes = probe();
  std::vector<CacheStep>& steps = probes.steps;
  if (std::none_of(steps.begin(), steps.end(), [](const CacheStep& s) { return s.marker; })) {
    report.cacheUp = false;
    return endEarly(steps, report, *probes.down);
  }
  if (auto why = otherDatabase(steps)) {
    report.otherDatabase = true;
    return endEarly(steps, report, std::move(*why));
  }
  const bool markerEverywhere = takeLosses(steps);
  report.markerAtProbe = markerEverywhere && !probes.down;
  if (turn.holding) checkHolder(*turn.holding, steps);
  const CycleKind planned = resume(turn.kind, steps, report);
  log::Debug().Bool("cacheLoaded", !report.full && markerEverywhere).Msg("cacheLoaded");

  auto changed = rooms_.changes->ChangedSinceLastCycle();
  if (!changed) {
    database_.up = false;
    return endEarly(steps, report, "database: " + changed.error().text);
  }
  if (plan(planned, *changed, steps)) loadAndSettle(planned, steps, report);
  const bool whole = fold(steps, report, true);
  if (probes.down && !report.failed) {
    report.failed = true;
    report.cause = *probes.down;
  }
  return whole && !probes.down;
}

std::optional<std::string> LoadCycle::notReady() {
  if (!rooms_.changes || !rooms_.loader || !rooms_.cache) {
    log::Error().Msg("the stores are not open");
    return "the stores are not open";
  }
  if (!database_.up) {
    readDatabaseState();
    if (!database_.up) return "database: " + statusCause_;
  }
  return std::nullopt;
}

LoadCycle::Turn LoadCycle::takeTurn(CycleKind kind) {
  if (!lock_) return {.kind = kind};
  auto turn = lock_->Turn();
  if (!turn) {
    if (platform::ConnectionFailure(turn.error().kind)) database_.up = false;
    return {.kind = kind, .cause = "database: " + turn.error().text};
  }
  if (*turn == LockTurn::kStandby) return {.kind = kind, .standby = true};
  // What this watcher remembers is from before another kept the cache.
  if (*turn == LockTurn::kTookOver) {
    // Another holder wrote meanwhile: what this one sent is no guide to
    // what the caches hold.
    Distrust();
    if (kind == CycleKind::kPartial) kind = CycleKind::kResume;
  }
  return {.kind = kind, .holding = *turn};
}

LoadCycle::Probes LoadCycle::probe() {
  Probes probes{.steps = std::vector<CacheStep>(caches_.size())};
  for (std::size_t c = 0; c < caches_.size(); ++c) {
    Cache& cache = caches_[c];
    auto probed = cache.ledger->Probe();
    probes.steps[c].report.cacheUp = probed.has_value();
    cache.up = probed.has_value();
    if (probed) {
      probes.steps[c].marker = *probed;
      continue;
    }
    auto line = log::Error();
    if (!cache.name.empty()) {
      line.Str("server", cache.name);
    } else if (platform::ConnectionFailure(probed.error().kind)) {
      line.Str("server", "memcached");
    }
    line.Msg(probed.error().text);
    if (!probes.down) {
      probes.down =
          (cache.name.empty() ? "cache: " : "cache " + cache.name + ": ") + probed.error().text;
    }
  }
  return probes;
}

// Asked every cycle, not only at the start: a second watcher that began on
// an empty cache (after a flush, while this one refilled) writes its state
// later, and from then on each would remove the other's records as stale.
// The first to see the other's state steps back.
std::optional<std::string> LoadCycle::otherDatabase(const std::vector<CacheStep>& steps) {
  const std::string origin = rooms_.changes->Origin();
  for (std::size_t c = 0; c < caches_.size(); ++c) {
    if (!steps[c].marker) continue;
    auto other = caches_[c].ledger->OtherDatabase(origin);
    if (!other) continue;
    const std::string why =
        "the cache holds the state of another database: clear the cache, or fix the database "
        "or cache setting";
    auto line = log::Error();
    if (!caches_[c].name.empty()) line.Str("server", caches_[c].name);
    line.Str("database", origin).Str("cacheHolds", *other).Msg(why);
    return why;
  }
  return std::nullopt;
}

bool LoadCycle::takeLosses(std::vector<CacheStep>& steps) {
  bool markerEverywhere = true;
  for (std::size_t c = 0; c < caches_.size(); ++c) {
    if (!steps[c].marker) continue;
    steps[c].marker = caches_[c].ledger->TakeLossSinceLastCycle(*steps[c].marker, steps[c].report);
    markerEverywhere = markerEverywhere && steps[c].marker == Marker::kFound;
  }
  return markerEverywhere;
}

CycleKind LoadCycle::resume(CycleKind kind, const std::vector<CacheStep>& steps,
                            CycleReport& report) {
  if (kind != CycleKind::kResume) return kind;
  // The change source takes one position; with several caches, each may
  // hold another, so a run over several starts from a full cycle.
  report.full = caches_.size() > 1 || steps[0].marker != Marker::kFound || !resumeFromState();
  if (report.full) return CycleKind::kFull;
  const DatasetsLoadedAt& loadedAt = caches_[0].ledger->LoadedAt();
  for (std::size_t d = 0; d < kDatasetCount; ++d) {
    if (!loadedAt[d]) continue;
    report.resumedLoads.push_back(
        {.name = Datasets()[d].name, .wall = static_cast<double>(*loadedAt[d])});
  }
  return CycleKind::kPartial;
}

bool LoadCycle::resumeFromState() {
  CacheLedger& ledger = *caches_[0].ledger;
  auto state = ledger.StateToResume(rooms_.changes->Origin());
  if (!state || !rooms_.changes->ResumeFrom(state->source)) return false;
  ledger.Resumed(*state);
  return true;
}

bool LoadCycle::plan(CycleKind kind, const PerDataset& changed, std::vector<CacheStep>& steps) {
  bool anyToLoad = false;
  for (std::size_t c = 0; c < caches_.size(); ++c) {
    CacheStep& step = steps[c];
    if (!step.marker) continue;
    step.wanted =
        DatasetsToLoad(kind, *step.marker, changed, caches_[c].retry, caches_[c].ledger->Held());
    if (step.overwritten) step.wanted.fill(true);
    step.any = std::any_of(step.wanted.begin(), step.wanted.end(), [](bool w) { return w; });
    if (!step.any) {
      caches_[c].ledger->NothingToLoad(*step.marker, step.report);
      step.whole = true;
    }
    anyToLoad = anyToLoad || step.any;
  }
  return anyToLoad;
}

bool LoadCycle::endEarly(std::vector<CacheStep>& steps, CycleReport& report, std::string cause) {
  fold(steps, report, false);
  return failed(report, std::move(cause));
}

void LoadCycle::checkHolder(LockTurn turn, std::vector<CacheStep>& steps) {
  if (turn == LockTurn::kTookOver) token_ = newToken();
  for (std::size_t c = 0; c < caches_.size(); ++c) {
    CacheStep& step = steps[c];
    if (!step.marker) continue;
    Cache& cache = caches_[c];
    if (turn == LockTurn::kHeld) {
      auto holder = cache.items->Get(kHolderKey);
      // A cache that lost the item lost it with others, which its counters
      // tell; only another value names another writer.
      if (holder && holder->value == token_) continue;
      if (holder || holder.error().kind != platform::ErrorKind::Miss) {
        auto line = log::Warn();
        if (!cache.name.empty()) line.Str("server", cache.name);
        if (holder) {
          line.Str("holder", holder->value);
        } else {
          line.Str("error", holder.error().text);
        }
        line.Msg(
            "another writer stored into the cache while this watcher held the lock: every "
            "record is sent again");
        cache.ledger->Overwritten();
        step.marker = Marker::kMissing;
        step.overwritten = true;
      }
    }
    // Before the records: a writer that finds its lease ran out after this
    // sets the item again, and so is seen at the next cycle.
    (void)cache.leased->Set(kHolderKey, token_, 0);
  }
}

void LoadCycle::fenceOff() {
  // The next turn tells of the lost lock in its one line.
  for (Cache& cache : caches_) {
    // Past the lease on purpose: this is the one write a watcher that lost
    // its turn still makes, after its last record went out.
    (void)cache.items->Set(kHolderKey, kFencedValue, 0);
  }
}

}  // namespace dialstow::service
