// Removal of stale records: once a load cycle's loaders are done, the
// records under the prefix of each dataset read whole in that cycle which the
// cycle did not produce (rows deleted from the database) leave the cache.
//
// One enumeration of the server's keys serves every dataset of the cycle;
// the keys stream past, and only the stale ones are gathered, up to a bound
// (more take a further enumeration), to be deleted once the enumeration is
// over. A key under "<prefix>:" of a dataset read whole is kept when it was
// stored after the load began, by the item's expiry (each store gives a
// record a day from that second, and memcached keeps an item's expiry when
// it moves the item); otherwise it is stale when one of these says so:
//
// - Its CAS value is older than the start mark's, read before the loaders
//   started, and the server confirmed every store of the dataset. memcached
//   numbers every store from one counter, so every record this cycle stored
//   is newer. This holds only within one life of the server: the start mark
//   must still carry the same CAS value when the removal starts (a restart
//   or a flush loses it). A newer CAS value proves nothing: memcached gives
//   an item a new one when its slab automover moves the item's page, so a
//   record left from an earlier load may carry one newer than the mark.
// - The load's own keys, where its digest holds them all, do not hold it:
//   exact, but for two keys of one 64-bit hash, which keeps the stale one.
// - Otherwise, the filter of seen keys answers "not seen". The filter may
//   keep a stale key for a cycle, never remove a live one: a key a loader
//   produced stays whether its store succeeded or not.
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
#include "service/cache/record_digest.h"
#include "service/cache/seen_keys.h"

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

// Where a load began, on the cache server's own clocks.
struct LoadStart {
  std::uint64_t mark = 0;  // the start mark's CAS value; 0 for none
  std::int64_t time = 0;   // the server's time, whole seconds; 0 when not known
};

class StaleRecords {
 public:
  using Limits = StaleLimits;

  // prefixes: the key prefixes of the cycle's datasets ("sw:u", ...).
  // start: read before the loaders start.
  StaleRecords(const std::vector<std::string>& prefixes, LoadStart start,
               std::uint64_t seed = NewSeed(), Limits limits = {});
  // Reads the mark (the cache ledger's probe has just written it) and the
  // server's time through the client. seen: the filter of seen keys, shared by the removals of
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
  // server confirmed every one of its stores; keys: every record the load
  // produced, sorted (RecordDigest::Sorted), when it kept them all.
  void Saw(std::string_view key) { seen_->Add(key); }
  void ReadWhole(std::string_view prefix, Confirmed confirmed, RecordDigest::Shared keys = nullptr);
  // The filter Saw adds to, for a caller that adds each key once for
  // several removals sharing it.
  SeenKeys& Filter() { return *seen_; }

  // The dataset (index into the prefixes) whose stale record key is, or
  // none: the key lies under no dataset read whole, or may have been seen.
  // cas: the item's CAS value as the server listed it, 0 when unknown.
  // expires: the item's expiry as the server listed it (seconds since the
  // epoch), 0 for none or unknown.
  std::optional<std::size_t> StaleOf(std::string_view key, std::uint64_t cas = 0,
                                     CasTest casTest = CasTest::kOff,
                                     std::int64_t expires = 0) const;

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
    // Set with whole, by the loader that read the dataset; read after the
    // loaders have been joined.
    RecordDigest::Shared keys;
    std::int64_t removed = 0;
  };

  StaleRecords(const std::vector<std::string>& prefixes, LoadStart start,
               std::shared_ptr<SeenKeys> seen, Limits limits);

  platform::Status Sweep(store::MemcacheClient& client, std::chrono::milliseconds patience);

  std::shared_ptr<SeenKeys> seen_;
  std::uint64_t mark_;
  std::int64_t startTime_;
  Limits limits_;
  std::vector<Dataset> datasets_;
  bool removalFailed_ = false;
  bool retried_ = false;
};

// Whether key lies under the dataset whose keys start with owned ("sw:t:"
// owns "sw:t:" and "sw:t:acme", not "sw:tr:x" nor "sw:t").
inline bool Owns(std::string_view owned, std::string_view key) { return key.starts_with(owned); }

}  // namespace dialstow::service
