// The load cycle: one pass from the database's changes to the cache. It
// composes four rooms, each in files of its own: the change source (what
// changed, the database's status and system type), the cache ledger (what
// the cache provably holds, the marker), the dataset loader (rows to
// records) and, under `watch`, the refill back-off of the watch's
// schedule. The cycle itself only orders their steps and keeps what a
// cycle hands to the next: the database's state and the datasets to retry.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/cache/dataset_loader.h"
#include "service/changes/change_source.h"
#include "service/cycle/cache_ledger.h"
#include "service/cycle/cycle_report.h"
#include "service/plan/cycle_lock.h"
#include "service/plan/cycle_plan.h"
#include "service/plan/marker_rules.h"
#include "service/plan/schedule.h"
#include "store/memcache_client.h"
#include "store/mysql_pool.h"

namespace dialstow::service {

// What the cycle knows of the database between cycles: whether it
// answered and the system type it gave.
struct DatabaseState {
  bool up = false;
  std::string systemType;  // as the database wrote it
};

// The rooms of a cycle on stores other than a run's (a test's fakes).
struct CycleRooms {
  std::unique_ptr<ChangeSource> changes;
  std::unique_ptr<DatasetLoader> loader;
  std::unique_ptr<CacheItems> cache;
  // Further caches, each a complete copy of the datasets, in the loader's
  // order after the first; each has a ledger of its own.
  std::vector<std::unique_ptr<CacheItems>> moreCaches{};
  // Each cache's name for the log lines, when there are several.
  std::vector<std::string> cacheNames{};
};

class LoadCycle {
 public:
  // The cycle of a run on its two stores, over its caches (each named,
  // host:port, for the log when there are several), with the change source
  // the run chose (MakeChangeSource). Reads the database's status and
  // system type at once: the first step of `load` and `watch`. refill: the
  // watch's wait before a cache that evicted is filled whole again;
  // nullptr for a single load.
  LoadCycle(std::shared_ptr<store::MysqlPool> database, std::vector<CacheTarget> caches,
            std::unique_ptr<ChangeSource> changes, RefillBackOff* refill = nullptr);
  // The cycle on rooms of the caller's, from a database state it knows.
  LoadCycle(CycleRooms rooms, DatabaseState database, RefillBackOff* refill = nullptr);
  LoadCycle(const LoadCycle&) = delete;
  LoadCycle& operator=(const LoadCycle&) = delete;

  // One load cycle; a full one asks for every dataset. The report tells
  // whether every dataset it meant to load was loaded whole and, when they
  // all were, the marker written (for the exit status of `load`); the
  // cycle itself tells everything in the log. The loaded marker is
  // written only after a cycle in which every dataset it loaded was loaded
  // whole, each record confirmed or refused for itself, on the same cache
  // server process that the cycle's probe saw, which neither evicted nor
  // was flushed since, and only when every other dataset is held there too.
  CycleReport Load(CycleKind kind);

  // The database's state after the last status read or cycle: a cycle
  // whose reads cannot reach the database, or whose statement the
  // database refuses, leaves it down, and the next cycle reads it again.
  const DatabaseState& Database() const { return database_; }

  // Waits until the change source knows of a change, or the deadline;
  // whether one came (see ChangeSource::WaitForChange).
  bool WaitForChange(std::chrono::steady_clock::time_point deadline) {
    return rooms_.changes && rooms_.changes->WaitForChange(deadline);
  }
  // The change source's figures for the metrics (see ChangeSource::Figures).
  std::shared_ptr<const LogFigures> ChangeFigures() const {
    return rooms_.changes ? rooms_.changes->Figures() : nullptr;
  }

  // Tells seen, mid-cycle, that the cache lost records since the last
  // cycle, before the cycle loads them again (see CacheLedger::OnLossSeen).
  void OnLossSeen(CacheLedger::LossSeen seen);

  // For a run that ends after a cycle that left the cache not complete
  // (`load`): the marker an earlier run wrote no longer tells the truth,
  // since this run replaced some of the records it covered and no later
  // cycle of this run puts the rest right.
  // Of the caches, those the last cycle reached and left not complete: a
  // run's only cache is one such whenever the cycle's report says so.
  void ForgetMarker();
  // Another writer may have stored into the caches (a standby that held
  // them meanwhile): every record is sent again at the next load.
  void Distrust() {
    for (auto& cache : caches_) cache.ledger->Distrust();
  }

  // For a watch beside others over the same caches: each cycle first takes
  // its turn by the lock, after the database's state (so that an outage
  // reads as it always has) and before anything else. A cycle in standby
  // reads and writes nothing; the first cycle after the lock is taken
  // resumes from the cache's state or loads everything, as a run's first
  // does, since another watcher kept the cache meanwhile. `load` takes no
  // lock: a run an operator starts once writes whatever a watch does.
  // Under a lock with a lease, nothing is written once the lease runs out
  // (see WriteLease), and the holder's token in kHolderKey tells it when
  // another writer stored into a cache meanwhile.
  void TakeTurnsBy(std::unique_ptr<CycleLock> lock);

 private:
  // A cache's single items as the ledger writes them: refused once the
  // holder's lease ran out.
  class LeasedItems final : public CacheItems {
   public:
    LeasedItems(CacheItems& items, const WriteLease* const& lease) : items_(items), lease_(lease) {}
    platform::Status Set(std::string_view key, std::string_view value,
                         std::int32_t expiration) override;
    platform::Result<store::MemcacheItem> Get(std::string_view key) override {
      return items_.Get(key);
    }
    platform::Result<StatLines> Stats() override { return items_.Stats(); }
    bool Delete(std::string_view key) override;

   private:
    CacheItems& items_;
    const WriteLease* const& lease_;
  };
  // One cache with what the cycle keeps of it from one cycle to the next.
  struct Cache {
    CacheItems* items;
    // Empty when the run has one cache: nothing then names it, in the log
    // lines or in the report, which read as they always did.
    std::string name;
    std::unique_ptr<LeasedItems> leased;  // what the ledger writes through
    std::unique_ptr<CacheLedger> ledger;
    PerDataset retry{};  // see below
    PerDataset removalRetried{};
    // What the last cycle found: reached, and left complete.
    bool up = false;
    bool complete = false;
  };
  // One cache's part of the cycle under way.
  struct CacheStep {
    std::optional<Marker> marker;  // nothing while it did not answer
    PerDataset wanted{};
    bool any = false;
    bool whole = false;
    // Another writer stored into it since this watcher took the lock.
    bool overwritten = false;
    CycleReport report;
  };
  // What the lock's turn leaves the cycle to do.
  struct Turn {
    CycleKind kind;                      // after a take-over, a partial cycle resumes
    std::optional<LockTurn> holding{};   // nothing without a lock
    bool standby = false;                // another watcher holds the lock
    std::optional<std::string> cause{};  // why the turn could not be taken
  };
  // Every cache's probe: their steps, and why the first that did not
  // answer did not.
  struct Probes {
    std::vector<CacheStep> steps;
    std::optional<std::string> down{};
  };
  // The loaders' runs of the datasets as read, with the stores of every
  // cache added up.
  struct Merged {
    DatasetRuns runs{};
    DatasetOutcomes outcomes{};
  };

  void readDatabaseState();
  // Why the cycle cannot start: the stores are not open, or the database
  // is down and still down when read again.
  std::optional<std::string> notReady();
  Turn takeTurn(CycleKind kind);
  Probes probe();
  // Why the cycle leaves the caches alone: one holds another database's state.
  std::optional<std::string> otherDatabase(const std::vector<CacheStep>& steps);
  // Takes what each cache lost since the last cycle; whether every cache
  // that answered still holds the marker.
  bool takeLosses(std::vector<CacheStep>& steps);
  // Under a lock: sets this holder's token where it took the lock over,
  // and finds the caches another writer stored into since (those it
  // reaches are set to load every dataset again).
  void checkHolder(LockTurn turn, std::vector<CacheStep>& steps);
  // A cycle that resumes: the kind it is, once the cache's state says
  // whether it may go on where the last run left off.
  CycleKind resume(CycleKind kind, const std::vector<CacheStep>& steps, CycleReport& report);
  // Hands the change source the position the cache's state keeps, when it
  // fits this database and this cache; whether the source took it.
  bool resumeFromState();
  // The datasets each cache loads; whether any cache loads one.
  bool plan(CycleKind kind, const PerDataset& changed, std::vector<CacheStep>& steps);
  // Under a lease that ran out during the cycle: tells the holder that
  // may have the lock by now that this watcher wrote over its records.
  void fenceOff();
  // Whether the lease under which this cycle writes has run out.
  bool leaseLapsed() const { return lease_ != nullptr && lease_->Lapsed(); }
  // The steps of Load; whether the cycle was whole.
  bool run(CycleKind kind, CycleReport& report);
  // A cycle that ends after its probe: what the caches' steps say, and the cause.
  bool endEarly(std::vector<CacheStep>& steps, CycleReport& report, std::string cause);
  // Loads the wanted datasets and settles what each cache holds after them.
  void loadAndSettle(CycleKind kind, std::vector<CacheStep>& steps, CycleReport& report);
  std::vector<CacheWants> wants(CycleKind kind, const std::vector<CacheStep>& steps) const;
  Merged merge(const std::vector<CacheStep>& steps, const std::vector<LoadRun>& loaded) const;
  // One cache's ledger settles what its loads left in it; whether whole.
  bool settle(Cache& cache, CacheStep& step, const LoadRun& run, const ResumeState& position);
  // What the caches' steps say of the cycle as a whole.
  bool fold(std::vector<CacheStep>& steps, CycleReport& report, bool whole);

  CycleRooms rooms_;
  std::vector<Cache> caches_;
  std::unique_ptr<CycleLock> lock_;
  const WriteLease* lease_ = nullptr;
  // This watcher's token in kHolderKey since it last took the lock.
  std::string token_;
  DatabaseState database_;
  // Why the last status read failed.
  std::string statusCause_;
  // Per cache (Cache::retry): datasets whose loader failed in the last
  // cycle that started loaders. Keeping their stamps alone does not bring
  // them back when the remembered stamps already equalled the new ones (a
  // full cycle after a cache restart), so the next cycle loads them again
  // whatever the stamps say. Cache::removalRetried: datasets the next
  // cycle loads again only so that their removal of stale records is tried
  // again.
};

}  // namespace dialstow::service
