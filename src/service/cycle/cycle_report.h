// What one load cycle did, for the exit status of `load`, the service
// manager's status line and the metrics.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "service/cache/record_sink.h"

namespace dialstow::service {

// One dataset's load within a cycle, for the metrics.
struct DatasetReport {
  std::string name;
  bool failed = false;
  LoadSummary summary;
  double seconds = 0;  // from the statement to the last store answered
};

// One cache's part of a cycle, when the run keeps several caches.
struct CacheReport {
  std::string name;
  std::optional<bool> up{};  // its probe answered; nothing before a probe
  bool complete = false;     // as CycleReport::complete, for this cache
  std::string notLoaded;     // as CycleReport::notLoaded, for this cache
  LoadSummary stored;        // the records of the cycle's loads into it
  std::int64_t staleRemoved = 0;
  std::int64_t evictions = 0;
  // Per cache, in the setting's order, when the run has several; the
  // fields above then tell of all of them together (complete only when
  // every cache is, and so on).
  std::vector<CacheReport> caches{};
};

// When a dataset was last loaded whole, as the state a start resumed from
// tells it.
struct DatasetLoadedAt {
  std::string name;
  double wall = 0;  // seconds since the epoch
};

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
  // The cache holds the state of another database: the cycle refused to
  // touch it, and the run ends (another run, of that database, owns it).
  bool otherDatabase = false;
  std::int64_t staleRemoved = 0;  // records of deleted rows taken out of the cache
  // Every dataset the cycle meant to load was loaded whole and, when they
  // all were, the marker written: the exit status of `load`.
  bool whole = false;
  // The probe found the loaded marker and nothing was lost since the last
  // cycle: the cache held a complete load when the cycle began.
  bool markerAtProbe = false;
  // Evictions the cache server counted between the last cycle's last
  // reading of its counters and this cycle's, on the same server process.
  std::int64_t evictions = 0;
  // Another watcher holds the lock: the cycle read and wrote nothing.
  bool standby = false;
  // The cycle resumed from the cache's state: when that state says each
  // dataset it knows was last loaded whole, in the datasets' order.
  std::vector<DatasetLoadedAt> resumedLoads{};
  // Per cache, in the setting's order, when the run has several; the
  // fields above then tell of all of them together (complete only when
  // every cache is, and so on).
  std::vector<CacheReport> caches{};
};

}  // namespace dialstow::service
