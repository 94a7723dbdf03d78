// The dataset loader: runs each wanted dataset's statement on a worker of
// its own, turns the rows into records and hands them to a record sink per
// cache, then takes the records of deleted rows out of each cache. The
// loader owns its rows (the cursor); the sinks own the records once built.
// A dataset is read once however many caches take it; each cache keeps a
// digest of what it was last sent, so a cache that provably holds the last
// load gets only the records that changed.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "service/cache/record_digest.h"
#include "service/cache/record_sink.h"
#include "service/plan/cycle_lock.h"
#include "service/plan/cycle_plan.h"
#include "service/plan/record.h"
#include "service/plan/workers.h"
#include "store/memcache_client.h"
#include "store/mysql_pool.h"

namespace dialstow::service {

class StaleRecords;

// How one dataset's loader ended in a cycle, written by its worker alone.
struct DatasetRun {
  bool failed = false;  // the statement or its rows failed, or no worker
  // The statement's connection failed: the database is down, and the next
  // cycle reads its status again before it goes on. A statement the server
  // refused (a missing procedure, a grant) was still answered.
  bool connectionFailed = false;
  LoadSummary stored;
  std::string cause;   // the failure's text, when failed
  double seconds = 0;  // from the statement to the last store answered
  // The keys the cache held from the last load that this one no longer
  // produced, by the cache's digest; -1 when the digest did not vouch for
  // what the cache held (the first load, after a loss, a full reload).
  std::int64_t keysGone = -1;
};
using DatasetRuns = std::array<DatasetRun, kDatasetCount>;

// What the loaders of one cycle did.
struct LoadRun {
  DatasetRuns runs{};
  std::int64_t staleRemoved = 0;  // records of deleted rows taken out of the cache
  // Datasets read whole whose stale records could not be removed: the next
  // cycle loads them again, so that their removal is tried again.
  PerDataset staleKept{};
  // Records the cache's connection lost that were sent again within the
  // cycle, and whether the removal of stale records was tried again.
  std::int64_t storesRetried = 0;
  bool removalRetried = false;
};

// What one cache takes from a load.
struct CacheWants {
  PerDataset wanted{};
  // Datasets whose records the cache provably holds as this process last
  // stored them (its ledger saw no loss since): records whose value did
  // not change need not be sent again.
  PerDataset trusted{};
};

// The loader as the cycle sees it.
class DatasetLoader {
 public:
  virtual ~DatasetLoader() = default;
  // Loads into the loader's caches, one wants each, in the loader's order
  // of caches (a cache past the wants given wants nothing): each dataset
  // any cache wants is read once, on a worker of its own, keyed for the
  // system type given. Returns once every worker has ended and the stale
  // records of the datasets read whole are gone. One run per cache; a
  // run's dataset that its cache did not want is left as it starts.
  virtual std::vector<LoadRun> LoadInto(const std::vector<CacheWants>& caches,
                                        SystemType systemType) = 0;
  // The wanted datasets into the first cache, every record sent.
  virtual LoadRun Load(const PerDataset& wanted, SystemType systemType) {
    std::vector<LoadRun> runs = LoadInto({CacheWants{.wanted = wanted}}, systemType);
    return runs.empty() ? LoadRun{} : runs[0];
  }
  // From now on a record, or a removal, goes out only while lease is
  // valid; nullptr: always (a run without a lock).
  virtual void GuardWritesBy(const WriteLease* /*lease*/) {}
};

// A cache the loader stores into, with its name for the log lines (empty
// when the run has one cache: the lines then read as they always did).
struct CacheTarget {
  std::shared_ptr<store::MemcacheClient> client;
  std::string name;
};

// One statement whose rows become one dataset's records.
struct DatasetQuery {
  std::string statement;
  std::string prefix;
  std::string keyColumn;
  Keying keying = Keying::kKeyed;
};

// Whether a loader keeps the digests of what it sent. A run that loads
// once (`load`) has no later load to spare a store, so it hashes nothing.
enum class Digests { kKeep, kNone };

class CacheLane;
class LaneFeed;

// The loader from statements over the database into the caches, each
// cache a lane of its own (cache_lane.h).
class StatementLoader final : public DatasetLoader {
 public:
  StatementLoader(std::shared_ptr<store::MysqlPool> database,
                  std::shared_ptr<store::MemcacheClient> cache);
  StatementLoader(std::shared_ptr<store::MysqlPool> database, std::vector<CacheTarget> caches,
                  Digests digests = Digests::kKeep);
  ~StatementLoader() override;

  std::vector<LoadRun> LoadInto(const std::vector<CacheWants>& caches,
                                SystemType systemType) override;
  void GuardWritesBy(const WriteLease* lease) override { lease_ = lease; }

  // Runs one statement and stores one record per row, through a record
  // sink of the call's own. Failed stores do not end the dataset: they are
  // logged once (the first failure in row order, its key, and how many
  // failed), told in the run's summary, and the rows go on. Once the
  // cache has failed a connection and a fresh one fails too, nothing more
  // is sent: the remaining rows are read and counted as lost, and the line
  // that tells of the failed stores ends the dataset. The keys go to stale,
  // when given, and so does whether the rows were read whole.
  // Into the first cache, every record sent.
  DatasetRun LoadDataset(const DatasetQuery& query, StaleRecords* stale = nullptr);

  // How long a cache may hold the others back within one dataset's load
  // (its queue of records full) before it is failed for that dataset this
  // cycle: its remaining records count as lost, and its next cycle loads
  // the dataset again.
  static constexpr std::chrono::seconds kBehindBound{2};
  // A digest is trusted only while its oldest record is younger than this:
  // records expire a day after they were stored, and a record the loads
  // skip is not stored again, so every record is sent again well before.
  static constexpr std::chrono::hours kDigestLife{12};

  // The memory the digests hold, for the benchmark and the tests.
  std::size_t DigestBytes() const;

 private:
  // The lanes' wants for this load; which datasets any lane wants.
  PerDataset beginLoad(const std::vector<CacheWants>& wants);
  // Starts a dataset's worker: its load into the feeds, then its tries
  // again. Writes only the dataset's entries of each lane.
  void startDataset(WorkerBatch& workers, std::size_t dataset, SystemType systemType,
                    std::deque<LaneFeed>& feeds);
  // The lanes whose records their connection lost, the rows read whole,
  // get the dataset again at once, a bounded number of times with more
  // patience each.
  void retryLost(const DatasetQuery& query, std::size_t dataset, const std::deque<LaneFeed>& feeds);
  // One dataset into the feeds: one run per feed.
  std::vector<DatasetRun> loadDataset(const DatasetQuery& query, std::size_t dataset,
                                      std::deque<LaneFeed>& feeds);
  // Streams the rows into the feeds; the failure that ended them. next:
  // where the reader builds the load's records once for every feed, or
  // nullptr.
  platform::Status feedRows(store::MysqlRows& rows, const DatasetQuery& query,
                            std::deque<LaneFeed>& feeds, bool& readWhole, RecordDigest::Next* next);
  // Takes each lane's stale records out, the lanes side by side.
  void removeStale();
  // The lanes' runs, and the cycle's one line of what was tried again.
  std::vector<LoadRun> endLoad();

  std::shared_ptr<store::MysqlPool> database_;
  std::vector<CacheLane> lanes_;
  bool keepDigests_;
  const WriteLease* lease_ = nullptr;
  bool mayWrite() const { return lease_ == nullptr || lease_->Valid(); }
  // The datasets' workers, the lanes' feeders and the removals: as many
  // as the largest load needed at once, kept from load to load. Last, so
  // that its threads end first.
  Workers workers_;
};

}  // namespace dialstow::service
