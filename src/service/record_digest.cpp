#include "service/record_digest.h"

#include <algorithm>
#include <iterator>

#include "service/seen_keys.h"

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
  return {SeededHash(key, kKeySeed), SeededHash(value, kValueSeed)};
}

bool RecordDigest::Holds(const RecordHashes& record) const {
  auto at = std::lower_bound(records_.begin(), records_.end(), record, keyBefore);
  return at != records_.end() && at->key == record.key && at->value == record.value;
}

void RecordDigest::Clear() {
  records_.clear();
  records_.shrink_to_fit();
}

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

std::size_t RecordDigest::Replace(Next next, bool sentAll, Clock::time_point started) {
  std::vector<RecordHashes>& fresh = next.records_;
  // A key that came twice holds the value stored last.
  sortKeepingLast(fresh);

  std::size_t gone = 0;
  auto at = fresh.begin();
  for (const RecordHashes& old : records_) {
    at = std::lower_bound(at, fresh.end(), old, keyBefore);
    if (at == fresh.end() || at->key != old.key) ++gone;
  }
  records_ = std::move(fresh);
  if (sentAll) writtenAt_ = started;
  return gone;
}

void RecordDigest::Merge(Next next) {
  std::vector<RecordHashes>& fresh = next.records_;
  // The records of this load first, so that they win over the older ones
  // of the same key: a stable sort keeps that order, and the last of a
  // key wins below.
  fresh.insert(fresh.begin(), records_.begin(), records_.end());
  sortKeepingLast(fresh);
  records_ = std::move(fresh);
}

}  // namespace dialstow::service
