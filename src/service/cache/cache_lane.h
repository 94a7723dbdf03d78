// A cache as the loader sees it: a lane. It holds the cache's client, what
// the cache was last sent of each dataset (its digests), the listings its
// removals still owe, and, for the load under way, what the cache wants,
// its removal of stale records and its runs. One cache is one lane; a load
// into several caches reads each dataset once and feeds every lane that
// wants it. Private to the loader's files.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "service/cache/cache_feed.h"
#include "service/cache/dataset_loader.h"
#include "service/cache/record_digest.h"
#include "service/cache/seen_keys.h"
#include "service/cache/stale_records.h"

namespace dialstow::service {

class CacheLane {
 public:
  explicit CacheLane(CacheTarget target) : target_(std::move(target)) {}

  const CacheTarget& Target() const { return target_; }

  // A load begins: what the cache wants of it. A lane that wants any
  // dataset reads the start mark its cache's probe has just written, for
  // its removal; seen: the filter of keys every lane's removal shares.
  void Begin(const CacheWants& wants, const std::shared_ptr<SeenKeys>& seen,
             RecordDigest::Clock::time_point now);
  bool Wants(std::size_t dataset) const { return wants_.wanted[dataset]; }

  // The lane's share of a dataset's load, added to feeds. A try again
  // after lost records trusts no digest (the loss cleared it) and is given
  // patience to show progress.
  enum class Try { kFirst, kAgain };
  LaneFeed& Feed(std::deque<LaneFeed>& feeds, std::size_t self, std::size_t dataset, Try attempt,
                 const WriteLease* lease, std::chrono::milliseconds patience = {});

  // The dataset's run in this load, written by the dataset's worker alone.
  DatasetRun& Run(std::size_t dataset) { return run_.runs[dataset]; }
  // Records of the dataset that the lane's connection lost and that were
  // sent again, by the dataset's worker alone.
  void CountRetried(std::size_t dataset, std::int64_t records) { retried_[dataset] += records; }

  // After the datasets: takes the stale records out, when the lane read
  // any dataset whole. mayWrite: whether the run still holds its turn.
  void RemoveStale(bool mayWrite);
  bool Removes() const { return stale_ != nullptr; }
  // The load's end: what the lane's removal kept and what the next load
  // must list; the lane's run.
  LoadRun End();

  // The digests' bytes; counted: the records already counted (digests that
  // share one load's records count them once).
  std::size_t DigestBytes(std::vector<const void*>& counted) const;

 private:
  CacheTarget target_;
  // Per dataset: what the cache was last sent.
  std::array<RecordDigest, kDatasetCount> digests_;
  // Datasets whose last removal of stale records failed or may have kept a
  // stale record. The digest has moved past the keys that went away, so
  // only a listing of the cache finds them: the next load lists whatever
  // the digest says.
  PerDataset listingOwed_{};

  // The load under way.
  CacheWants wants_;
  PerDataset trusted_{};
  std::unique_ptr<StaleRecords> stale_;
  LoadRun run_;
  std::array<std::int64_t, kDatasetCount> retried_{};
};

}  // namespace dialstow::service
