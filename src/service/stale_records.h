// Removal of stale records: once a load cycle's loaders are done, the
// records under the prefix of each dataset read whole in that cycle which the
// cycle did not produce (rows deleted from the database) leave the cache.
//
// One enumeration of the server's keys serves every dataset of the cycle;
// the keys stream past, and only the stale ones are gathered, up to a bound
// (more take a further enumeration), to be deleted once the enumeration is
// over. A key under "<prefix>:" of a dataset read whole is stale when either
// of two tests says so:
//
// - The filter of seen keys answers "not seen". The filter may keep a stale
//   key for a cycle, never remove a live one: a key a loader produced stays
//   whether its store succeeded or not.
// - Exact, when the server allows it: every store of the dataset was
//   confirmed, and the item's CAS value is older than the start mark's,
//   read before the loaders started. memcached numbers every store from one
//   counter, so every record stored by this cycle is newer. This holds only
//   within one life of the server: the start mark must still carry the same
//   CAS value when the removal starts (a restart or a flush loses it).
//
// Keys outside every dataset of the cycle (other datasets, the marker, the
// start mark, anything not ours) are never touched.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "service/seen_keys.h"

namespace store {
class MemcacheClient;
}

namespace dialstow::service {

// How much one removal may hold and do: stale keys gathered per
// enumeration (bytes of keys), and enumerations per removal.
struct StaleLimits {
  std::size_t batchBytes = std::size_t{1} << 20;
  int maxPasses = 16;
};

class StaleRecords {
 public:
  using Limits = StaleLimits;

  // prefixes: the key prefixes of the cycle's datasets ("sw:u", ...).
  // mark: the start mark's CAS value before the loaders start, 0 for none.
  StaleRecords(const std::vector<std::string>& prefixes, std::uint64_t mark,
               std::uint64_t seed = NewSeed(), Limits limits = {});
  // Reads the mark through the client (the cache ledger's probe has just
  // written it). seen: the filter of seen keys, shared by the removals of
  // caches that take the same rows (each key is then added once, not once
  // per cache); a filter of its own when none is given.
  StaleRecords(const std::vector<std::string>& prefixes, store::MemcacheClient& client,
               std::shared_ptr<SeenKeys> seen = nullptr);
  StaleRecords(const StaleRecords&) = delete;
  StaleRecords& operator=(const StaleRecords&) = delete;

  // Whether the server confirmed every store of a dataset.
  enum class Confirmed { kAll, kNotAll };
  // Whether the exact test may compare CAS values: only when the server's
  // life is the one the mark was read in.
  enum class CasTest { kOff, kOn };

  // Loader hooks, safe from several loaders at once. Saw: a key the loader
  // produced, before its store. ReadWhole: the loader read its result to
  // the end, every row, with the stream intact; confirmed: whether the
  // server confirmed every one of its stores.
  void Saw(std::string_view key) { seen_->Add(key); }
  void ReadWhole(std::string_view prefix, Confirmed confirmed);
  // The filter Saw adds to, for a caller that adds each key once for
  // several removals sharing it.
  SeenKeys& Filter() { return *seen_; }

  // The dataset (index into the prefixes) whose stale record key is, or
  // none: the key lies under no dataset read whole, or may have been seen.
  // cas: the item's CAS value as the server listed it, 0 when unknown.
  std::optional<std::size_t> StaleOf(std::string_view key, std::uint64_t cas = 0,
                                     CasTest casTest = CasTest::kOff) const;

  // After the loaders have been joined: enumerates once and deletes every
  // stale key. A connection failure of the enumeration or of a delete is
  // tried once more at once, with the cache given longer to answer. For
  // each dataset read whole a count line and a timing line
  // ("removeStale <prefix>"); a failure that stays gives one error line and
  // leaves the remaining records as they are (the next cycle tries again).
  // Does nothing when no dataset was read whole. Returns how many records
  // it deleted.
  // server: the cache's name in the error line, when the run has several.
  std::int64_t Remove(store::MemcacheClient& client, std::string_view server = "");
  // Whether the last Remove tried its removal again.
  bool Retried() const { return retried_; }
  // Whether the dataset (index into the prefixes) was read whole but its
  // removal failed, so stale records of it may be left: the caller loads
  // it again at its next chance, which the removal needs.
  bool Kept(std::size_t dataset) const {
    return removalFailed_ && datasets_[dataset].whole.load(std::memory_order_relaxed);
  }
  // How many records of the dataset (index into the prefixes) the last
  // Remove deleted.
  std::int64_t Removed(std::size_t dataset) const { return datasets_[dataset].removed; }
  // Whether the dataset (index into the prefixes) was read whole and given
  // to the removal, so that the last Remove listed the cache for it.
  bool Listed(std::size_t dataset) const {
    return datasets_[dataset].whole.load(std::memory_order_relaxed);
  }

 private:
  struct Dataset {
    std::string owned;  // "<prefix>:"
    std::atomic<bool> whole{false};
    std::atomic<bool> confirmed{false};
    std::int64_t removed = 0;
  };

  StaleRecords(const std::vector<std::string>& prefixes, std::uint64_t mark,
               std::shared_ptr<SeenKeys> seen, Limits limits);

  platform::Status Sweep(store::MemcacheClient& client, std::chrono::milliseconds patience);

  std::shared_ptr<SeenKeys> seen_;
  std::uint64_t mark_;
  Limits limits_;
  std::vector<Dataset> datasets_;
  bool removalFailed_ = false;
  bool retried_ = false;
};

// Whether key lies under the dataset whose keys start with owned ("sw:t:"
// owns "sw:t:" and "sw:t:acme", not "sw:tr:x" nor "sw:t").
inline bool Owns(std::string_view owned, std::string_view key) { return key.starts_with(owned); }

}  // namespace dialstow::service
