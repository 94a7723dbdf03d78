// The loading service: checks the two stores, decides which datasets to
// reload and turns stored-procedure results into cache records.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "service/cycle.h"
#include "service/record.h"
#include "service/record_sink.h"
#include "store/memcache_client.h"
#include "store/mysql_pool.h"

namespace dialstow::service {

class StaleRecords;

// One dataset's load within a cycle, for the metrics.
struct DatasetReport {
  std::string name;
  bool failed = false;
  LoadSummary summary;
  double seconds = 0;  // from the statement to the last store answered
};

// What one load cycle did, for the service manager's status line and the
// metrics.
struct CycleReport {
  bool full = false;
  bool failed = false;                    // ended early, or a dataset's loader failed
  std::vector<std::string> loaded;        // datasets whose loader ran to the end
  std::vector<std::string> broken;        // datasets whose loader failed
  std::int64_t records = 0;               // rows the loaders handled
  std::int64_t refused = 0;               // of those, stores the cache did not confirm
  std::string cause;                      // the first failure's text, when failed
  std::string notLoaded;                  // why the cache does not count as loaded
                                          // after the cycle (the marker held back,
                                          // records lost since the last cycle), when
                                          // that is not a dataset's failure
  std::vector<DatasetReport> datasets{};  // the datasets whose loaders started
  // Whether the probe had its answer from the cache; nothing when the
  // cycle ended before its probe (the database was down).
  std::optional<bool> cacheUp{};
  // The cycle ended with the cache holding every record: it found the
  // marker and had nothing to load, or it wrote the marker after loading,
  // on the server its probe saw in both cases.
  bool complete = false;
  std::int64_t staleRemoved = 0;  // records of deleted rows taken out of the cache
  // The probe found the loaded marker and nothing was lost since the last
  // cycle: the cache held a complete load when the cycle began.
  bool markerAtProbe = false;
  // Evictions the cache server counted between the last cycle's last
  // reading of its counters and this cycle's, on the same server process.
  std::int64_t evictions = 0;
};

// The cache item that holds when the last complete load ended (the one
// that wrote the loaded marker), in seconds since the Unix epoch: a
// dialplan or a script reads the cache's age from it. Records expire a
// day after they were stored, so this tells how close they are to it.
inline constexpr const char* kLoadedAtKey = "sw:loaded_at";

// How one dataset's loader ended in a cycle, written by its worker alone.
struct DatasetRun {
  bool failed = false;  // the statement or its rows failed, or no worker
  LoadSummary stored;
  std::string cause;   // the failure's text, when failed
  double seconds = 0;  // from the statement to the last store answered
};
using DatasetRuns = std::array<DatasetRun, kDatasetCount>;

// What the service knows of the database before a cycle: whether it
// answered and the system type it gave.
struct DatabaseState {
  bool up = false;
  std::string edition;  // the system type as the database wrote it
};

// The loading service of one run, built on the run's two stores. It owns
// what the cycles of the run carry from one to the next: the stamps, the
// database state, the datasets to retry and the last cycle's report.
class DialstowService {
 public:
  DialstowService(std::shared_ptr<store::MysqlPool> database,
                  std::shared_ptr<store::MemcacheClient> cache, DatabaseState state = {});
  DialstowService(const DialstowService&) = delete;
  DialstowService& operator=(const DialstowService&) = delete;

  // Reads the database's status and system type into the service; the
  // first step of `load` and `watch`, and of a cycle after a failed read.
  void ReadDatabaseState();
  bool DatabaseUp() const { return dbStatus_; }
  const std::string& Edition() const { return edition_; }

  // One load cycle; a full one asks for every dataset. Returns whether every
  // dataset it meant to load was loaded whole and, when they all were, the
  // marker written (for the exit status of `load`); the cycle itself
  // reports everything in the log. The loaded marker is written only after
  // a cycle in which every dataset it loaded was loaded whole, each record
  // confirmed or refused for itself, on the same cache server process that
  // the cycle's probe saw, which neither evicted nor was flushed since, and
  // only when every other dataset is held there too.
  bool Load(CycleKind kind);

  // Runs one statement and stores one record per row, through a record
  // sink of the call's own. Failed stores do not end the dataset: they are
  // logged once (the first failure in row order, its key, and how many
  // failed), told in *summary when given, and the rows go on. Once the
  // cache has failed a connection and a fresh one fails too, nothing more
  // is sent: the remaining rows are read and counted as lost, and the line
  // that tells of the failed stores ends the dataset. Lost records, like a
  // failed call, keep the dataset's stamps for the next cycle.
  platform::Status loadCacheFromQuery(const std::string& statement, const std::string& prefix,
                                      const std::string& key_column, Keying keyed,
                                      LoadSummary* summary = nullptr);

  // Reads the six stamps into the new stamps, and beside them, in one more
  // statement, the tables' change times into the new times. A stamp that
  // cannot be read for a reason of its own is logged by its reader and its
  // field keeps what it held; so do the times (their reading within the
  // last second no longer counts), logged when they begin to fail. When a
  // read fails because the database cannot be reached, the database is
  // down: one line says so, the database state turns down (the next cycle
  // reads the status again) and the failure comes back.
  platform::Status GetTimestamps();
  platform::Status GetTimestamp(const std::string& statement, std::string& dest);

  platform::Result<std::string> GetSystemInfo();
  // Status and system type; prints "error in dbstatus" on standard output on failure.
  std::pair<bool, std::string> GetDBStatusAndEdition();
  // Whether the loaded marker is present, or the failure of the probe.
  platform::Result<bool> Ping();

  // The stamps read in the current cycle, and those of the last cycle that
  // started loaders.
  const DBTimestamps& NewStamps() const { return newT_; }
  const DBTimestamps& OldStamps() const { return oldT_; }
  // The same for the tables' change times.
  const ChangeTimes& NewTimes() const { return newTimes_; }
  const ChangeTimes& OldTimes() const { return oldTimes_; }
  // The last cycle that Load ran.
  const CycleReport& LastCycle() const { return last_; }

  // The pace of the caller's cycles, in seconds, for the wait before a
  // cache that evicted is filled whole again; a single load leaves it.
  void SetPace(std::int64_t interval, std::int64_t reload) {
    interval_ = interval;
    reload_ = reload;
  }

 private:
  // Loads the wanted datasets, one worker each, and returns once every
  // worker has ended.
  DatasetRuns runLoaders(const PerDataset& wanted, StaleRecords& stale);
  Keying keyingOf(const Dataset& set) const;
  // The cache server's identity from its stats; nullopt when they cannot
  // be had.
  std::optional<ServerIdentity> cacheIdentity();
  // Records the cache lost since the last cycle: logged and reported, the
  // marker taken away, the datasets no longer counted as held. The marker
  // as the cycle goes on with it.
  Marker takeLossSinceLastCycle(Marker marker, const std::optional<CacheCounters>& atProbe,
                                CycleReport& report);
  // After the loaders: what the server did since the probe decides which
  // datasets it holds and whether the marker is written, and why not. The
  // cycle's result for `load`.
  bool settleMarker(const CycleEnd& end, const PerDataset& wanted, Marker marker,
                    const platform::Result<CacheCounters>& countersAtProbe, const DatasetRuns& runs,
                    bool waiting, CycleReport& report);
  // Writes the marker when nothing withholds it; otherwise, or when its
  // store fails, logs why not. Empty when it was written.
  std::string writeMarkerOrSayWhy(Withheld withheld,
                                  const platform::Result<CacheCounters>& countersAtProbe,
                                  const platform::Result<CacheCounters>& countersAtEnd,
                                  const DatasetRuns& runs, bool waiting);
  // The cache server's counters, or why they cannot be had.
  platform::Result<CacheCounters> cacheCounters();
  // The tables' change times in one statement, the server's clock beside
  // them; the failure that stopped the read, dest untouched then.
  platform::Status readChangeTimes(ChangeTimes& dest);
  // Takes the remembered stamps and times from the state item when it fits
  // this database and this cache; whether it did.
  bool resumeFromCache(const std::optional<CacheCounters>& atProbe);
  // Writes the state that a later run resumes from, before the marker.
  void writeState(const std::optional<CacheCounters>& counters);
  // Stores the time of a complete load. A failed store is left to the next
  // complete load: the marker, not this item, decides what later cycles
  // load.
  void storeLoadedAt();
  // Logs and reports records lost since the last cycle; evictions of
  // records that counted as loaded lengthen the wait before a refill.
  void noteLossSinceLastCycle(CacheLoss loss, const CacheCounters& now, bool wasLoaded,
                              CycleReport& report);
  // Counts one more cycle that lost records to evictions and sets the
  // time before which the cache is not filled whole again.
  std::chrono::seconds backOffAfterEvictions();

  // What the service knows of one dataset between cycles: the server
  // process that holds all of its records, if any. Set when the dataset
  // was loaded whole and the cycle lost nothing; cleared when it failed,
  // when records were lost, and by any other server.
  struct DatasetState {
    std::optional<ServerIdentity> loadedOn;
  };
  std::array<DatasetState, kDatasetCount> state_{};
  // The cache's counters at the end of the last cycle: records lost after
  // that show at the next probe.
  std::optional<CacheCounters> lastCounters_;
  // Evictions seen between readings of the counters in the running cycle.
  std::int64_t evictionsSeen_ = 0;
  // Replaces lastCounters_, counting the evictions in between.
  void advanceCounters(std::optional<CacheCounters> now);
  // Cycles in a row that lost records to evictions, and until when the
  // cache is not filled whole for want of the marker alone.
  int evictionFailures_ = 0;
  std::optional<std::chrono::steady_clock::time_point> refillNotBefore_;
  std::int64_t interval_ = 0;
  std::int64_t reload_ = 0;

  std::shared_ptr<store::MysqlPool> database_;
  std::shared_ptr<store::MemcacheClient> cache_;
  // Cleared by a loader whose statement fails on its connection, from its
  // worker.
  std::atomic<bool> dbStatus_{false};
  std::string edition_;
  // Why the last status read failed.
  std::string statusCause_;

  DBTimestamps newT_;
  DBTimestamps oldT_;
  ChangeTimes newTimes_;
  ChangeTimes oldTimes_;
  // Whether the last reading of the change times failed, so that a
  // lasting failure is told once, not every cycle.
  bool timesFailing_ = false;
  // Datasets whose loader failed in the last cycle that started loaders.
  // Keeping their stamps alone does not bring them back when the remembered
  // stamps already equalled the new ones (a full cycle after a cache
  // restart), so the next cycle loads them again whatever the stamps say.
  PerDataset retry_{};
  CycleReport last_;
  // The removal of stale records of the running cycle, fed by its loaders;
  // set only while they run.
  StaleRecords* stale_ = nullptr;
};

}  // namespace dialstow::service
