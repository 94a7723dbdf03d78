// One cache's share of one dataset's load (a lane's feed: its record sink
// and, when other lanes take the same rows, its feeder), and the chunks of
// records the reading worker hands to the feeders. Private to the loader's
// files.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/cache/dataset_loader.h"
#include "service/cache/record_digest.h"
#include "service/cache/record_sink.h"
#include "service/cache/stale_records.h"
#include "service/plan/workers.h"

namespace dialstow::service {

// Records handed from the reading worker to the caches' feeders in one
// piece, shared by all of them: one copy however many caches.
struct RecordChunk {
  struct Record {
    std::uint32_t at;
    std::uint32_t keySize;
    std::uint32_t valueSize;
  };
  std::string bytes;
  std::vector<Record> records;
  // The reader's lookups, heldWords words per record (see HeldIn).
  std::vector<std::uint64_t> held;
  std::size_t heldWords = 0;
};
constexpr std::size_t kChunkBytes = 64 * 1024;
constexpr std::size_t kChunkRecords = 512;
// Chunks waiting per cache: with the chunk's size, the most a cache may
// fall behind the database before the reader waits for it (a few MB).
constexpr std::size_t kQueuedChunks = 32;

// Whether the digest the reader looked up in slot holds a record, from
// the record's run of words: one bit per slot, as many words as the slots
// need, so that no number of caches runs out of bits.
inline bool HeldIn(const std::uint64_t* held, int slot) {
  const auto s = static_cast<std::size_t>(slot);
  return ((held[s / 64] >> (s % 64)) & 1U) != 0;
}

// A bounded queue of chunks from the reader to one cache's feeder.
class ChunkQueue {
 public:
  // Waits until there is room or the deadline passes; whether it took it.
  bool Push(std::shared_ptr<const RecordChunk> chunk, std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(mutex_);
    if (!room_.wait_until(lock, until, [this] { return chunks_.size() < kQueuedChunks; })) {
      return false;
    }
    chunks_.push_back(std::move(chunk));
    ready_.notify_one();
    return true;
  }
  // Nothing once the queue is closed and empty. before: runs, unlocked,
  // when the feeder is about to wait for a chunk.
  template <class F>
  std::shared_ptr<const RecordChunk> Pop(F before) {
    std::unique_lock lock(mutex_);
    if (chunks_.empty() && !closed_) {
      lock.unlock();
      before();
      lock.lock();
    }
    ready_.wait(lock, [this] { return !chunks_.empty() || closed_; });
    if (chunks_.empty()) return nullptr;
    auto chunk = std::move(chunks_.front());
    chunks_.pop_front();
    room_.notify_one();
    return chunk;
  }
  void Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ready_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable room_;
  std::condition_variable ready_;
  std::deque<std::shared_ptr<const RecordChunk>> chunks_;
  bool closed_ = false;
};

// Keys of the last digest a load no longer produced, counted once for all
// the lanes whose digests share one load's records (they lose the same).
class GoneKeys {
 public:
  std::size_t From(const RecordDigest& digest, const RecordDigest::Shared& records);

 private:
  std::vector<std::pair<const void*, std::size_t>> counted_;
};

// What one dataset's rows came to, for each feed to settle its lane by.
struct RowsEnd {
  std::string_view prefix;
  bool readWhole = false;  // every row read, the stream intact, a result set
  // The rows are one of the table's datasets, whose lanes' digests they
  // settle (not a lone statement of the loader's tests).
  bool digested = false;
  // The loader keeps digests: records holds every record of the load, and
  // a lane that took them all hands them to its removal.
  bool keepDigests = false;
  RecordDigest::Clock::time_point started;  // when the statement went out
  // The load's records, sorted once a lane's digest takes them.
  RecordDigest::Shared records;
};

// One cache's share of one dataset's load: its sink, its removal of stale
// records, the digest it may skip unchanged records by.
class LaneFeed {
 public:
  LaneFeed(std::size_t laneIndex, const CacheTarget& target, StaleRecords* staleRecords,
           RecordDigest& lastDigest, bool trust, std::chrono::milliseconds patience = {})
      : lane(laneIndex),
        name(target.name),
        sink(*target.client, target.name, patience),
        stale(staleRecords),
        digest(lastDigest),
        trusted(trust) {}

  // Before the rows: a feed that is the only one of its load stores on the
  // reader's thread (a queue and a thread would add a copy and a hand-over,
  // and no other cache waits behind it); beside others it gets a feeder of
  // its own, so that a slow cache slows only itself, up to the bound.
  void Start(WorkerBatch& feeders, std::size_t feeds);
  bool OnReader() const { return !queue_; }
  // On the reader's thread: hands a chunk to the feeder, waiting at most
  // for what is left of the bound; once behind, counts its records lost.
  void HandOver(const std::shared_ptr<const RecordChunk>& chunk);
  void CloseQueue() {
    if (queue_) queue_->Close();
  }

  // held: the reader's lookups for this record (see heldSlot).
  void Take(std::string_view key, std::string_view value, const std::uint64_t* held);
  // Whether every record the cache was sent is confirmed so far, and it
  // was sent every record the reader handed it: it holds what it was sent.
  bool KeepsWhatItSent() const { return sink.Sending() && !behind && Summary().failed() == 0; }
  // After every reply: the lane's digest, its removal's part, keysGone.
  void Settle(const RowsEnd& end, GoneKeys& gone);
  // After the rows are closed: the lines that tell of failed stores.
  void Report(std::string_view prefix) const;
  LoadSummary Summary() const {
    LoadSummary sum = sink.Summary();
    sum.rows += dropped;
    sum.lost += dropped;
    return sum;
  }

  std::size_t lane;
  std::string name;
  RecordSink sink;
  StaleRecords* stale;
  // The slot of the reader's lookups that answers for this feed's digest,
  // when it is trusted.
  int heldSlot = -1;
  RecordDigest& digest;
  bool trusted;
  // The holder's lease, when the run takes turns: no record goes out once
  // it ran out.
  const WriteLease* lease = nullptr;
  // The last removal of stale records for this cache and dataset may have
  // left a stale record: this load lists the cache whatever the digest says.
  bool listingOwed = false;
  // Keys of the digest this load no longer produced; -1 while the digest
  // did not vouch for the cache.
  std::int64_t keysGone = -1;
  // Beside other feeds: the time the reader waited for this one, whether it
  // fell behind, and the records the reader did not hand over since.
  std::chrono::steady_clock::duration waited{};
  bool behind = false;
  std::int64_t dropped = 0;

 private:
  std::unique_ptr<ChunkQueue> queue_;
};

// After a dataset's rows: waits for the replies of every feed, then
// settles each lane by what its feed came to; next: the load's records as
// the reader built them.
void SettleFeeds(std::deque<LaneFeed>& feeds, RowsEnd& end, RecordDigest::Next next);

}  // namespace dialstow::service
