#include "service/cache/record_digest.h"

#include <algorithm>
#include <iterator>

#include "service/cache/seen_keys.h"

namespace dialstow::service {

namespace {

// Fixed seeds: a digest compares hashes taken in different cycles. Not
// secret: a collision costs one record not rewritten until the next full
// reload, and the rows come from the operator's own database.
constexpr std::uint64_t kKeySeed = 0x6469616c73746f77ULL;
constexpr std::uint64_t kValueSeed = 0x76616c7565733634ULL;

bool keyBefore(const RecordHashes& a, const RecordHashes& b) { return a.key < b.key; }

}  // namespace

RecordHashes HashRecord(std::string_view key, std::string_view value) {
  return {HashKey(key), SeededHash(value, kValueSeed)};
}

std::uint64_t HashKey(std::string_view key) { return SeededHash(key, kKeySeed); }

bool HoldsKey(const std::vector<RecordHashes>& sorted, std::uint64_t keyHash) {
  auto at = std::lower_bound(sorted.begin(), sorted.end(), RecordHashes{keyHash, 0}, keyBefore);
  return at != sorted.end() && at->key == keyHash;
}

bool RecordDigest::Holds(const RecordHashes& record) const {
  if (!records_) return false;
  auto at = std::lower_bound(records_->begin(), records_->end(), record, keyBefore);
  return at != records_->end() && at->key == record.key && at->value == record.value;
}

void RecordDigest::Clear() { records_.reset(); }

namespace {

// Sorts by key and keeps, of the records under one key, the one that came
// last: the value stored last is the one the cache holds.
void sortKeepingLast(std::vector<RecordHashes>& records) {
  std::stable_sort(records.begin(), records.end(), keyBefore);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (kept > 0 && records[kept - 1].key == records[i].key) {
      records[kept - 1] = records[i];
    } else {
      records[kept++] = records[i];
    }
  }
  records.resize(kept);
  records.shrink_to_fit();
}

}  // namespace

RecordDigest::Shared RecordDigest::Sorted(Next next) {
  // A key that came twice holds the value stored last.
  sortKeepingLast(next.records_);
  return std::make_shared<const std::vector<RecordHashes>>(std::move(next.records_));
}

std::size_t RecordDigest::GoneFrom(const std::vector<RecordHashes>& sorted) const {
  if (!records_) return 0;
  std::size_t gone = 0;
  auto at = sorted.begin();
  for (const RecordHashes& old : *records_) {
    at = std::lower_bound(at, sorted.end(), old, keyBefore);
    if (at == sorted.end() || at->key != old.key) ++gone;
  }
  return gone;
}

void RecordDigest::Adopt(Shared sorted, bool sentAll, Clock::time_point started) {
  records_ = std::move(sorted);
  if (sentAll) writtenAt_ = started;
}

std::size_t RecordDigest::Replace(Next next, bool sentAll, Clock::time_point started) {
  Shared sorted = Sorted(std::move(next));
  const std::size_t gone = GoneFrom(*sorted);
  Adopt(std::move(sorted), sentAll, started);
  return gone;
}

void RecordDigest::Merge(const Shared& sorted) {
  Next next;
  // This digest's records first, so that the load's win over the older
  // ones of the same key: the sort is stable, and the last of a key wins.
  if (records_) next.records_ = *records_;
  if (sorted) next.records_.insert(next.records_.end(), sorted->begin(), sorted->end());
  records_ = Sorted(std::move(next));
}

void RecordDigest::Merge(Next next) { Merge(Sorted(std::move(next))); }

}  // namespace dialstow::service
