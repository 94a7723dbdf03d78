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
#include "store/memcache_client.h"
#include "store/mysql_pool.h"

namespace dialstow::service {

// A counting latch: counted up before each worker starts, signalled once by
// each worker, waited on by the caller.
class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  void Wait();

 private:
  struct State;
  std::shared_ptr<State> state_ = MakeState();
  static std::shared_ptr<State> MakeState();
};

// The stamps read in the current cycle and those of the last cycle that
// started loaders.
extern DBTimestamps newT;
extern DBTimestamps oldT;

class StaleRecords;

// What the stores of one dataset came to. Every row is one record, and
// every record ends in exactly one of stored, refused and lost.
struct LoadSummary {
  std::int64_t rows = 0;     // rows read: the count line
  std::int64_t stored = 0;   // confirmed by the cache server
  std::int64_t refused = 0;  // refused for themselves: an illegal key, or the
                             // server's SERVER_ERROR, CLIENT_ERROR or NOT_STORED;
                             // sending them again would be refused again
  std::int64_t lost = 0;     // unconfirmed because the connection failed under
                             // them (refused, reset, closed, deadline passed)
  std::int64_t bytes = 0;    // key and value bytes of the records sent
  std::int64_t failed() const { return refused + lost; }
};

// What one load cycle did, for the service manager's status line.
struct CycleReport {
  bool full = false;
  bool failed = false;              // ended early, or a dataset's loader failed
  std::vector<std::string> loaded;  // datasets whose loader ran to the end
  std::vector<std::string> broken;  // datasets whose loader failed
  std::int64_t records = 0;         // rows the loaders handled
  std::int64_t refused = 0;         // of those, stores the cache did not confirm
  std::string cause;                // the first failure's text, when failed
  std::string notLoaded;            // why the cache does not count as loaded
                                    // after the cycle (the marker held back,
                                    // records lost since the last cycle), when
                                    // that is not a dataset's failure
};

class DialstowService {
 public:
  std::shared_ptr<store::MysqlPool> DatabaseConnection;
  std::shared_ptr<store::MemcacheClient> MemcachedClient;
  std::atomic<bool> DBStatus{false};
  std::string Edition;

  // One load cycle; a full one asks for every dataset. Returns whether every
  // dataset it meant to load was loaded whole and, when they all were, the
  // marker written (for the exit status of `load`); the cycle itself
  // reports everything in the log. The loaded marker is written only after
  // a cycle in which every dataset it loaded was loaded whole, each record
  // confirmed or refused for itself, on the same cache server process that
  // the cycle's probe saw, which neither evicted nor was flushed since, and
  // only when every other dataset is held there too.
  bool Load(CycleKind kind);

  // Runs one statement and stores one record per row, the stores
  // pipelined on a cache connection of the call's own. Signals wg last.
  // Failed stores do not end the dataset: they are logged once (the first
  // failure in row order, its key, and how many failed), told in *summary
  // when given, and the rows go on. Once the cache has failed a
  // connection and a fresh one fails too, nothing more is sent: the
  // remaining rows are read and counted as lost, and the line that tells of
  // the failed stores ends the dataset. Lost records, like a failed call,
  // keep the dataset's stamps for the next cycle.
  platform::Status loadCacheFromQuery(WaitGroup& wg, const std::string& statement,
                                      const std::string& prefix, const std::string& key_column,
                                      Keying keyed, LoadSummary* summary = nullptr);

  // Reads the six stamps into newT. A stamp that cannot be read for a
  // reason of its own is logged by its reader and its field keeps what it
  // held. When a read fails because the database cannot be reached, the
  // database is down: one line says so, DBStatus turns false (the next
  // cycle reads the status again) and the failure comes back.
  platform::Status GetTimestamps();
  platform::Status GetTimestamp(WaitGroup& wg, const std::string& statement, std::string& dest);

  platform::Result<std::string> GetSystemInfo();
  // Status and system type; prints "error in dbstatus" on standard output on failure.
  std::pair<bool, std::string> GetDBStatusAndEdition();
  // Whether the loaded marker is present, or the failure of the probe.
  platform::Result<bool> Ping();

  // The last cycle that Load ran.
  const CycleReport& LastCycle() const { return last_; }

  // The pace of the caller's cycles, in seconds, for the wait before a
  // cache that evicted is filled whole again; a single load leaves it.
  void SetPace(std::int64_t interval, std::int64_t reload) {
    interval_ = interval;
    reload_ = reload;
  }

 private:
  // The cache server's identity from its stats; nullopt when they cannot
  // be had.
  std::optional<ServerIdentity> cacheIdentity();
  // The cache server's counters, or why they cannot be had.
  platform::Result<CacheCounters> cacheCounters();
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
  // Cycles in a row that lost records to evictions, and until when the
  // cache is not filled whole for want of the marker alone.
  int evictionFailures_ = 0;
  std::optional<std::chrono::steady_clock::time_point> refillNotBefore_;
  std::int64_t interval_ = 0;
  std::int64_t reload_ = 0;

  CycleReport last_;
  // Why the last status read failed.
  std::string statusCause_;

  // Datasets whose loader failed in the last cycle that started loaders.
  // Keeping their stamps alone does not bring them back when the remembered
  // stamps already equalled the new ones (a full cycle after a cache
  // restart), so the next cycle loads them again whatever the stamps say.
  PerDataset retry_{};
  // The removal of stale records of the running cycle, fed by its loaders;
  // set only while they run.
  StaleRecords* stale_ = nullptr;
};

// The process-wide service.
extern DialstowService c;

}  // namespace dialstow::service
