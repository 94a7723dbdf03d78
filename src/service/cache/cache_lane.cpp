#include "service/cache/cache_lane.h"

#include <algorithm>
#include <string>
#include <utility>

#include "platform/log/log.h"

namespace dialstow::service {

namespace log = platform::log;

namespace {

const std::vector<std::string>& datasetPrefixes() {
  static const std::vector<std::string> prefixes = [] {
    std::vector<std::string> out;
    for (const auto& set : Datasets()) out.emplace_back(set.prefix);
    return out;
  }();
  return prefixes;
}

}  // namespace

void CacheLane::Begin(const CacheWants& wants, const std::shared_ptr<SeenKeys>& seen,
                      RecordDigest::Clock::time_point now) {
  wants_ = wants;
  trusted_ = {};
  run_ = {};
  retried_ = {};
  stale_.reset();
  const auto life =
      std::chrono::duration_cast<RecordDigest::Clock::duration>(StatementLoader::kDigestLife);
  bool wantsAny = false;
  for (std::size_t d = 0; d < kDatasetCount; ++d) {
    if (!wants.wanted[d]) continue;
    wantsAny = true;
    RecordDigest& digest = digests_[d];
    trusted_[d] = wants.trusted[d] && !digest.Empty() && now - digest.WrittenAt() < life;
    // A cache that does not hold the last load whole may hold anything:
    // its digest no longer says what it holds.
    if (!wants.trusted[d]) digest.Clear();
  }
  if (wantsAny) stale_ = std::make_unique<StaleRecords>(datasetPrefixes(), *target_.client, seen);
}

LaneFeed& CacheLane::Feed(std::deque<LaneFeed>& feeds, std::size_t self, std::size_t dataset,
                          Try attempt, const WriteLease* lease,
                          std::chrono::milliseconds patience) {
  const bool first = attempt == Try::kFirst;
  LaneFeed& feed = feeds.emplace_back(self, target_, stale_.get(), digests_[dataset],
                                      first && trusted_[dataset], patience);
  feed.lease = lease;
  if (first) feed.listingOwed = listingOwed_[dataset];
  return feed;
}

void CacheLane::RemoveStale(bool mayWrite) {
  // A watcher whose lease ran out deletes nothing: the keys it takes for
  // stale may be records another holder has stored since.
  if (!stale_ || !mayWrite) return;
  run_.staleRemoved = stale_->Remove(*target_.client, target_.name);
  run_.removalRetried = stale_->Retried();
}

LoadRun CacheLane::End() {
  for (std::size_t d = 0; d < kDatasetCount; ++d) {
    run_.storesRetried += retried_[d];
    if (!stale_) continue;
    run_.staleKept[d] = stale_->Kept(d);
    if (!stale_->Listed(d)) continue;
    // The filter of seen keys may keep a stale key by chance, which a
    // listing under another seed finds; with no listing after an edit,
    // that would be at the full reload. So the next load lists again
    // when this one may have kept one: it failed, it could not count
    // the keys that went away, or it removed fewer than went away.
    const std::int64_t gone = run_.runs[d].keysGone;
    listingOwed_[d] = stale_->Kept(d) || gone < 0 || stale_->Removed(d) < gone;
  }
  // The removal and its filter of seen keys are the load's alone.
  stale_.reset();
  return run_;
}

std::size_t CacheLane::DigestBytes(std::vector<const void*>& counted) const {
  std::size_t bytes = 0;
  for (const auto& digest : digests_) {
    if (std::find(counted.begin(), counted.end(), digest.Identity()) != counted.end()) continue;
    counted.push_back(digest.Identity());
    bytes += digest.Bytes();
  }
  return bytes;
}

std::size_t GoneKeys::From(const RecordDigest& digest, const RecordDigest::Shared& records) {
  for (const auto& [identity, gone] : counted_) {
    if (identity == digest.Identity()) return gone;
  }
  counted_.emplace_back(digest.Identity(), digest.GoneFrom(*records));
  return counted_.back().second;
}

void LaneFeed::Start(WorkerBatch& feeders, std::size_t feeds) {
  if (feeds <= 1) return;
  queue_ = std::make_unique<ChunkQueue>();
  const bool started = feeders.Start([this] {
    while (auto chunk = queue_->Pop([this] { sink.Flush(); })) {
      const std::string_view bytes(chunk->bytes);
      const std::uint64_t* held = chunk->held.data();
      for (const auto& record : chunk->records) {
        Take(bytes.substr(record.at, record.keySize),
             bytes.substr(record.at + record.keySize, record.valueSize), held);
        held += chunk->heldWords;
      }
    }
  });
  if (!started) behind = true;
}

void LaneFeed::HandOver(const std::shared_ptr<const RecordChunk>& chunk) {
  if (!behind) {
    const auto before = std::chrono::steady_clock::now();
    const auto until = before + (StatementLoader::kBehindBound - waited);
    behind = !queue_->Push(chunk, until);
    waited += std::chrono::steady_clock::now() - before;
  }
  if (behind) dropped += static_cast<std::int64_t>(chunk->records.size());
}

void LaneFeed::Take(std::string_view key, std::string_view value, const std::uint64_t* held) {
  if (!sink.Sending()) {
    sink.Drop();
    return;
  }
  if (trusted && heldSlot >= 0 && HeldIn(held, heldSlot)) {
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

void LaneFeed::Settle(const RowsEnd& end, GoneKeys& gone) {
  const LoadSummary sum = Summary();
  const bool whole = end.readWhole && sink.Sending() && !behind;
  bool list = true;
  // Every key this load produced, for the removal to test keys against.
  RecordDigest::Shared keys;
  // Only a load that sent or skipped every record leaves a digest that
  // tells what the cache holds; anything less is sent whole next time.
  if (whole && sum.failed() == 0 && end.digested) {
    // Without digests kept, no record was taken down: the filter decides.
    if (end.keepDigests) keys = end.records;
    const std::size_t goneKeys = gone.From(digest, end.records);
    digest.Adopt(end.records, sum.unchanged == 0, end.started);
    if (trusted) keysGone = static_cast<std::int64_t>(goneKeys);
    // The cache held the last load whole and none of its keys went
    // away: nothing under the prefix is stale, unless another writer
    // put it there, which the full reload's listing finds. Listing a
    // cache's every key after each edit would cost more than the edit.
    list = !trusted || goneKeys > 0 || listingOwed;
  } else if (KeepsWhatItSent() && end.digested) {
    // The rows broke off, not the cache: what it was sent it holds.
    digest.Merge(end.records);
  } else {
    digest.Clear();
  }
  // The CAS test would take records left unchanged for stale (stored
  // before the start mark), so it needs every one sent.
  if (stale != nullptr && whole && list) {
    stale->ReadWhole(end.prefix,
                     sum.failed() == 0 && sum.unchanged == 0 ? StaleRecords::Confirmed::kAll
                                                             : StaleRecords::Confirmed::kNotAll,
                     std::move(keys));
  }
}

void SettleFeeds(std::deque<LaneFeed>& feeds, RowsEnd& end, RecordDigest::Next next) {
  for (LaneFeed& feed : feeds) feed.sink.Finish();
  // Sorted once for every lane, and only when a lane's digest takes them.
  const bool taken = std::any_of(feeds.begin(), feeds.end(),
                                 [](const LaneFeed& feed) { return feed.KeepsWhatItSent(); });
  if (end.digested && taken) end.records = RecordDigest::Sorted(std::move(next));
  GoneKeys gone;
  for (LaneFeed& feed : feeds) feed.Settle(end, gone);
}

void LaneFeed::Report(std::string_view prefix) const {
  sink.LogFailures();
  if (!behind) return;
  log::Error()
      .Str("server", name)
      .Str("prefix", prefix)
      .Int("lost", dropped)
      .Msg("the cache fell behind the others; it gets this dataset at the next cycle");
}

}  // namespace dialstow::service
