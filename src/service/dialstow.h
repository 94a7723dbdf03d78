// The loading service: checks the two stores, decides which datasets to
// reload and turns stored-procedure results into cache records.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "platform/error.h"
#include "service/cycle.h"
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

class DialstowService {
 public:
  std::shared_ptr<store::MysqlPool> DatabaseConnection;
  std::shared_ptr<store::MemcacheClient> MemcachedClient;
  std::atomic<bool> DBStatus{false};
  std::string Edition;

  // One load cycle; full asks for every dataset. Returns whether every
  // dataset it meant to load was loaded whole (for the exit status of
  // `load`); the cycle itself reports everything in the log.
  bool Load(bool full);

  // Runs one statement and stores one record per row. Signals wg last.
  // Refused stores do not end the dataset: they are logged once, counted
  // into *refused when given, and the rows go on.
  platform::Status loadCacheFromQuery(WaitGroup& wg, const std::string& statement,
                                      const std::string& prefix, const std::string& key_column,
                                      bool keyed, std::int64_t* refused_out = nullptr);

  platform::Status GetTimestamps();
  platform::Status GetTimestamp(WaitGroup& wg, const std::string& statement, std::string& dest);

  platform::Result<std::string> GetSystemInfo();
  // Status and system type; prints "error in dbstatus" on standard output on failure.
  std::pair<bool, std::string> GetDBStatusAndEdition();
  // Whether the loaded marker is present, or the failure of the probe.
  platform::Result<bool> Ping();

 private:
  // Datasets whose loader failed in the last cycle that started loaders.
  // Keeping their stamps alone does not bring them back when the remembered
  // stamps already equalled the new ones (a full cycle after a cache
  // restart), so the next cycle loads them again whatever the stamps say.
  PerDataset retry_{};
};

// The process-wide service.
extern DialstowService c;

}  // namespace dialstow::service
