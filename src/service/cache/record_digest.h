// What this process last stored in one cache for one dataset, in a few
// bytes per record: a 64-bit hash of each key with a 64-bit hash of the
// value stored under it, sorted by key hash. A later load of the dataset
// then sends only the records whose value differs, without holding a key
// or a value. It also tells whether any key went away; only then, or when
// the cache is not known to hold the last load, does the removal of stale
// records list the cache's keys to find them by name. A record another
// writer put under a dataset's prefix, which no digest names, leaves at the
// next load that lists, at the latest the full reload.)
//
// 16 bytes a record: 16 MB at a million records, twice that while a load
// builds the next digest beside the last one.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace dialstow::service {

// The hashes of one record, taken once per row and shared by every cache.
struct RecordHashes {
  std::uint64_t key = 0;
  std::uint64_t value = 0;
};
RecordHashes HashRecord(std::string_view key, std::string_view value);
// The key's half of HashRecord, for a key read back from the cache.
std::uint64_t HashKey(std::string_view key);
// Whether a load's records (sorted by key hash, as Sorted makes them) hold
// a record under the key whose hash this is.
bool HoldsKey(const std::vector<RecordHashes>& sorted, std::uint64_t keyHash);

class RecordDigest {
 public:
  using Clock = std::chrono::steady_clock;
  // A load's records, sorted by key hash, one per key: shared, unchanged,
  // by the digests of every cache that took the same load whole, so that
  // many caches cost the memory and the sorting of one.
  using Shared = std::shared_ptr<const std::vector<RecordHashes>>;

  // Whether the last load stored exactly this value under this key.
  bool Holds(const RecordHashes& record) const;
  bool Empty() const { return !records_ || records_->empty(); }
  std::size_t Size() const { return records_ ? records_->size() : 0; }
  std::size_t Bytes() const { return records_ ? records_->capacity() * sizeof(RecordHashes) : 0; }
  // Whether two digests hold the very same records (one load's, shared):
  // a lookup in one answers for both.
  bool Shares(const RecordDigest& other) const {
    return records_ != nullptr && records_ == other.records_;
  }
  const void* Identity() const { return records_.get(); }
  // When the oldest record it vouches for was stored: the start of the
  // last load that sent every record.
  Clock::time_point WrittenAt() const { return writtenAt_; }

  // Forgets everything: the next load sends every record.
  void Clear();

  // The records a load produced, in row order, becoming the next digest.
  class Next {
   public:
    void Add(const RecordHashes& record) { records_.push_back(record); }
    std::size_t Size() const { return records_.size(); }

   private:
    friend class RecordDigest;
    std::vector<RecordHashes> records_;
  };
  // A load's records in the shared form.
  static Shared Sorted(Next next);

  // Replaces the digest by a load's records. sentAll: the load sent every
  // record (none skipped), so the oldest record now dates from started.
  // Returns how many keys of the replaced digest the load no longer
  // produced.
  std::size_t Replace(Next next, bool sentAll, Clock::time_point started);
  // How many keys of this digest the load's records no longer hold.
  std::size_t GoneFrom(const std::vector<RecordHashes>& sorted) const;
  // Replace, with the keys gone already counted (by a digest that shares
  // this one's records).
  void Adopt(Shared sorted, bool sentAll, Clock::time_point started);
  // Adds the records of a load that broke off (the database's rows did)
  // after every record it sent was confirmed: those keys hold the new
  // values, the others what they held. Its own time stays.
  void Merge(Next next);
  void Merge(const Shared& sorted);

 private:
  Shared records_;
  Clock::time_point writtenAt_{};
};

}  // namespace dialstow::service
