// One cache's share of a dataset's load (the loader's feed), and the
// chunks of records the reading worker hands to each cache's feeder when
// a load goes to several caches. Private to the loader's two files.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "service/cache/dataset_loader.h"
#include "service/cache/record_digest.h"
#include "service/cache/record_sink.h"
#include "service/cache/stale_records.h"

namespace dialstow::service {

// Records handed from the reading worker to the caches' feeders in one
// piece, shared by all of them: one copy however many caches.
struct RecordChunk {
  struct Record {
    std::uint32_t at;
    std::uint32_t keySize;
    std::uint32_t valueSize;
    RecordHashes hashes;
    // Bit s: the digest the reader looked up in slot s holds the record.
    std::uint64_t held = 0;
  };
  std::string bytes;
  std::vector<Record> records;
};
constexpr std::size_t kChunkBytes = 64 * 1024;
constexpr std::size_t kChunkRecords = 512;
// Chunks waiting per cache: with the chunk's size, the most a cache may
// fall behind the database before the reader waits for it (a few MB).
constexpr std::size_t kQueuedChunks = 32;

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

// One cache's share of one dataset's load: its sink, its removal of stale
// records, the digest it may skip unchanged records by and the next one.
struct StatementLoader::Feed {
  Feed(std::size_t cacheIndex, const CacheTarget& target, StaleRecords* staleRecords,
       RecordDigest& lastDigest, bool trust, std::chrono::milliseconds patience = {})
      : cache(cacheIndex),
        name(target.name),
        sink(*target.client, target.name, patience),
        stale(staleRecords),
        digest(lastDigest),
        trusted(trust) {}

  // held: the reader's lookups (see heldSlot).
  void Take(std::string_view key, std::string_view value, const RecordHashes& hashes,
            std::uint64_t held = 0) {
    if (stale != nullptr && seesKeys) stale->Saw(key);
    if (keep) next.Add(hashes);
    if (!sink.Sending()) {
      sink.Drop();
      return;
    }
    if (trusted && (heldSlot >= 0 ? ((held >> heldSlot) & 1U) != 0 : digest.Holds(hashes))) {
      sink.Unchanged();
      return;
    }
    // Checked before each record, not each batch: a process resumed after
    // a pause sends nothing it built before it, beyond what its pipeline
    // had queued.
    if (lease != nullptr && !lease->Valid()) {
      sink.Stop(key);
      sink.Drop();
      return;
    }
    sink.Put(key, value);
  }

  LoadSummary Summary() const {
    LoadSummary sum = sink.Summary();
    sum.rows += dropped;
    sum.lost += dropped;
    return sum;
  }

  std::size_t cache;
  std::string name;
  RecordSink sink;
  StaleRecords* stale;
  // Whether Take tells stale of the key; a reader that tells the filter
  // itself, once for every feed sharing it, turns this off.
  bool seesKeys = true;
  // The bit of the reader's lookups that answers for this feed's digest;
  // -1 when the feed looks its digest up itself.
  int heldSlot = -1;
  RecordDigest& digest;
  bool trusted;
  bool keep = true;  // whether the next digest is built
  // The holder's lease, when the run takes turns: no record goes out once
  // it ran out.
  const WriteLease* lease = nullptr;
  // The last removal of stale records for this cache and dataset may have
  // left a stale record: this load lists the cache whatever the digest says.
  bool listingOwed = false;
  // Keys of the digest this load no longer produced; -1 while the digest
  // did not vouch for the cache.
  std::int64_t keysGone = -1;
  RecordDigest::Next next;
  // Under several caches: the queue to the feeder, and the records the
  // reader did not hand over once the cache fell behind.
  std::unique_ptr<ChunkQueue> queue;
  std::chrono::steady_clock::duration waited{};
  bool behind = false;
  std::int64_t dropped = 0;
};

}  // namespace dialstow::service
