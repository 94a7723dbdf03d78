// The dataset loader: runs each wanted dataset's statement on a worker of
// its own, turns the rows into records and hands them to a record sink,
// then takes the records of deleted rows out of the cache. The loader owns
// its rows (the cursor); the sink owns the records once built.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "service/cycle.h"
#include "service/record.h"
#include "service/record_sink.h"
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

// The loader as the cycle sees it.
class DatasetLoader {
 public:
  virtual ~DatasetLoader() = default;
  // Loads the wanted datasets, one worker each, keyed for the system type
  // given; returns once every worker has ended and the stale records of
  // the datasets read whole are gone.
  virtual LoadRun Load(const PerDataset& wanted, SystemType systemType) = 0;
};

// One statement whose rows become one dataset's records.
struct DatasetQuery {
  std::string statement;
  std::string prefix;
  std::string keyColumn;
  Keying keying = Keying::kKeyed;
};

// The loader from statements over the database into the cache.
class StatementLoader final : public DatasetLoader {
 public:
  StatementLoader(std::shared_ptr<store::MysqlPool> database,
                  std::shared_ptr<store::MemcacheClient> cache);

  LoadRun Load(const PerDataset& wanted, SystemType systemType) override;

  // Runs one statement and stores one record per row, through a record
  // sink of the call's own. Failed stores do not end the dataset: they are
  // logged once (the first failure in row order, its key, and how many
  // failed), told in the run's summary, and the rows go on. Once the
  // cache has failed a connection and a fresh one fails too, nothing more
  // is sent: the remaining rows are read and counted as lost, and the line
  // that tells of the failed stores ends the dataset. The keys go to stale,
  // when given, and so does whether the rows were read whole. patience
  // bounds each wait for the cache's progress, zero for the client's
  // operation deadline.
  DatasetRun LoadDataset(const DatasetQuery& query, StaleRecords* stale = nullptr,
                         std::chrono::milliseconds patience = {});

  // LoadDataset, and again, a bounded number of times with more patience
  // each, while the rows were read whole but records were lost with the
  // cache's connection; retried counts the records lost before each try.
  DatasetRun LoadDatasetRetrying(const DatasetQuery& query, StaleRecords* stale,
                                 std::atomic<std::int64_t>& retried);

 private:
  // Streams the rows into the sink; the failure that ended them.
  platform::Status streamRows(store::MysqlRows& rows, const DatasetQuery& query, RecordSink& sink,
                              StaleRecords* stale, bool& readWhole);

  std::shared_ptr<store::MysqlPool> database_;
  std::shared_ptr<store::MemcacheClient> cache_;
};

}  // namespace dialstow::service
