#include "service/cache/dataset_loader.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <thread>
#include <utility>
#include <vector>

#include "platform/log/log.h"
#include "platform/scope_exit.h"
#include "service/cache/cache_feed.h"
#include "service/cache/stale_records.h"
#include "service/plan/first_values.h"
#include "service/plan/workers.h"
#include "tracking/tracking.h"

namespace dialstow::service {

namespace log = platform::log;
using platform::ScopeExit;
using tracking::Clock;

namespace {

const std::vector<std::string>& datasetPrefixes() {
  static const std::vector<std::string> prefixes = [] {
    std::vector<std::string> out;
    for (const auto& set : Datasets()) out.emplace_back(set.prefix);
    return out;
  }();
  return prefixes;
}

// A missed deadline does not tell a dead cache from a starved host: with
// the CPU taken, memcached or this process may not run for longer than the
// operation deadline, and the connection's records are lost though the
// server is well. A cache that lost records that way gets the dataset again
// at once, given longer to show progress each time; the rows are read
// again, as no record is kept after its store. A cache that really is
// stalled fails these tries too, which costs the dataset two connections'
// worth of each patience, bounded, and the dataset then fails as before.
constexpr std::array<std::chrono::milliseconds, 2> kRetryPatience{std::chrono::milliseconds(500),
                                                                  std::chrono::milliseconds(2000)};

Keying keyingOf(const Dataset& set, SystemType systemType) {
  if (set.keyRule == KeyRule::kBySystemType && systemType == SystemType::kSingleTenant) {
    return Keying::kUnkeyed;
  }
  return Keying::kKeyed;
}

}  // namespace

StatementLoader::StatementLoader(std::shared_ptr<store::MysqlPool> database,
                                 std::shared_ptr<store::MemcacheClient> cache)
    : StatementLoader(std::move(database), std::vector<CacheTarget>{{std::move(cache), ""}}) {}

StatementLoader::StatementLoader(std::shared_ptr<store::MysqlPool> database,
                                 std::vector<CacheTarget> caches, Digests digests)
    : database_(std::move(database)),
      caches_(std::move(caches)),
      keepDigests_(digests == Digests::kKeep),
      digests_(caches_.size()),
      listingOwed_(caches_.size()) {}

std::size_t StatementLoader::DigestBytes() const {
  std::size_t bytes = 0;
  // Digests that share one load's records count them once.
  std::vector<const void*> counted;
  for (const auto& cache : digests_) {
    for (const auto& digest : cache) {
      if (std::find(counted.begin(), counted.end(), digest.Identity()) != counted.end()) continue;
      counted.push_back(digest.Identity());
      bytes += digest.Bytes();
    }
  }
  return bytes;
}

LoadRun StatementLoader::Load(const PerDataset& wanted, SystemType systemType) {
  std::vector<CacheWants> first(caches_.size());
  first[0].wanted = wanted;
  return LoadInto(first, systemType)[0];
}

std::vector<LoadRun> StatementLoader::LoadInto(const std::vector<CacheWants>& caches,
                                               SystemType systemType) {
  const auto& table = Datasets();
  const auto now = RecordDigest::Clock::now();
  std::vector<LoadRun> out(caches_.size());
  // Each reads the start mark its cache's probe has just written.
  std::vector<std::unique_ptr<StaleRecords>> stale(caches_.size());
  // Every cache is sent the same rows' keys: one filter of them serves
  // all the removals (2 MB, where one each would take 2 MB a cache).
  std::shared_ptr<SeenKeys> seen;
  PerDataset any{};
  for (std::size_t c = 0; c < caches_.size() && c < caches.size(); ++c) {
    bool wantsAny = false;
    for (std::size_t d = 0; d < kDatasetCount; ++d) {
      any[d] = any[d] || caches[c].wanted[d];
      wantsAny = wantsAny || caches[c].wanted[d];
    }
    if (!wantsAny) continue;
    if (!seen) seen = std::make_shared<SeenKeys>(NewSeed());
    stale[c] = std::make_unique<StaleRecords>(datasetPrefixes(), *caches_[c].client, seen);
  }
  std::array<std::deque<Feed>, kDatasetCount> feeds;
  std::vector<std::array<std::int64_t, kDatasetCount>> retried(caches_.size());
  for (std::size_t d = 0; d < table.size(); ++d) {
    for (std::size_t c = 0; c < caches_.size() && c < caches.size(); ++c) {
      if (!caches[c].wanted[d]) continue;
      RecordDigest& digest = digests_[c][d];
      const bool trusted =
          caches[c].trusted[d] && !digest.Empty() &&
          now - digest.WrittenAt() <
              std::chrono::duration_cast<RecordDigest::Clock::duration>(kDigestLife);
      // A cache that does not hold the last load whole may hold anything:
      // its digest no longer says what it holds.
      if (!caches[c].trusted[d]) digest.Clear();
      Feed& feed = feeds[d].emplace_back(c, caches_[c], stale[c].get(), digest, trusted);
      feed.keep = keepDigests_;
      feed.lease = lease_;
      feed.listingOwed = listingOwed_[c][d];
    }
  }
  {
    WorkerBatch workers(workers_);
    for (std::size_t d = 0; d < table.size(); ++d) {
      if (!any[d]) continue;
      const Dataset& set = table[d];
      const DatasetQuery query{set.statement, set.prefix, set.keyColumn, keyingOf(set, systemType)};
      // Each worker writes only its own dataset's runs and feeds; they are
      // read after the workers have been joined.
      bool started = workers.Start([this, query, d, &feeds, &out, &retried] {
        std::vector<DatasetRun> runs = loadDataset(query, d, feeds[d]);
        for (std::size_t f = 0; f < feeds[d].size(); ++f) out[feeds[d][f].cache].runs[d] = runs[f];
        retryLost(query, d, feeds[d], out, retried);
      });
      if (!started) {
        for (const Feed& feed : feeds[d]) {
          out[feed.cache].runs[d].failed = true;
          out[feed.cache].runs[d].cause = "could not start a worker thread";
        }
      }
    }
    // Leaving the block waits for the workers.
  }
  removeStale(stale, out);
  for (std::size_t c = 0; c < caches_.size(); ++c) {
    for (std::size_t d = 0; d < table.size(); ++d) out[c].storesRetried += retried[c][d];
  }
  // Once per cycle, after the lines of the tries themselves: a host that
  // keeps its caches waiting shows here before it costs a dataset.
  std::int64_t storesRetried = 0;
  bool removalRetried = false;
  for (const LoadRun& run : out) {
    storesRetried += run.storesRetried;
    removalRetried = removalRetried || run.removalRetried;
  }
  if (storesRetried > 0 || removalRetried) {
    log::Warn()
        .Int("records", storesRetried)
        .Bool("staleRemoval", removalRetried)
        .Msg("tried again what the cache missed its deadline on");
  }
  return out;
}

void StatementLoader::removeStale(std::vector<std::unique_ptr<StaleRecords>>& stale,
                                  std::vector<LoadRun>& out) {
  auto remove = [this, &stale, &out](std::size_t c) {
    // A watcher whose lease ran out deletes nothing: the keys it takes for
    // stale may be records another holder has stored since.
    if (!mayWrite()) return;
    out[c].staleRemoved = stale[c]->Remove(*caches_[c].client, caches_[c].name);
    out[c].removalRetried = stale[c]->Retried();
  };
  std::size_t removals = 0;
  for (const auto& one : stale) removals += one ? 1U : 0U;
  {
    // Each listing waits on its own server: one after another, a fleet of
    // caches would add up their listings after every delete.
    WorkerBatch removers(workers_);
    for (std::size_t c = 0; c < stale.size(); ++c) {
      if (!stale[c]) continue;
      if (removals == 1 || !removers.Start([&remove, c] { remove(c); })) remove(c);
    }
  }
  for (std::size_t c = 0; c < stale.size(); ++c) {
    if (!stale[c]) continue;
    for (std::size_t d = 0; d < kDatasetCount; ++d) {
      out[c].staleKept[d] = stale[c]->Kept(d);
      if (!stale[c]->Listed(d)) continue;
      // The filter of seen keys may keep a stale key by chance, which a
      // listing under another seed finds; with no listing after an edit,
      // that would be at the full reload. So the next load lists again
      // when this one may have kept one: it failed, it could not count
      // the keys that went away, or it removed fewer than went away.
      const std::int64_t gone = out[c].runs[d].keysGone;
      listingOwed_[c][d] = stale[c]->Kept(d) || gone < 0 || stale[c]->Removed(d) < gone;
    }
  }
}

void StatementLoader::retryLost(const DatasetQuery& query, std::size_t dataset,
                                const std::deque<Feed>& feeds, std::vector<LoadRun>& out,
                                std::vector<std::array<std::int64_t, kDatasetCount>>& retried) {
  for (auto patience : kRetryPatience) {
    if (!mayWrite()) return;
    std::deque<Feed> again;
    for (const Feed& feed : feeds) {
      const DatasetRun& run = out[feed.cache].runs[dataset];
      // A failed statement is the database's, told as it is; a refused
      // record would be refused again.
      if (run.failed || run.stored.lost == 0) continue;
      retried[feed.cache][dataset] += run.stored.lost;
      // The loss cleared the cache's digest: every record goes again.
      Feed& retry = again.emplace_back(feed.cache, caches_[feed.cache], feed.stale, feed.digest,
                                       false, patience);
      retry.keep = keepDigests_;
      retry.lease = lease_;
    }
    if (again.empty()) return;
    std::vector<DatasetRun> runs = loadDataset(query, dataset, again);
    for (std::size_t f = 0; f < again.size(); ++f) {
      DatasetRun& run = out[again[f].cache].runs[dataset];
      const double spent = run.seconds;
      run = runs[f];
      run.seconds += spent;
    }
  }
}

DatasetRun StatementLoader::LoadDataset(const DatasetQuery& query, StaleRecords* stale) {
  // Each call keeps a digest of its own, thrown away: nothing is skipped.
  RecordDigest digest;
  std::deque<Feed> feeds;
  feeds.emplace_back(0, caches_[0], stale, digest, false);
  return loadDataset(query, kDatasetCount, feeds)[0];
}

std::vector<DatasetRun> StatementLoader::loadDataset(const DatasetQuery& query, std::size_t dataset,
                                                     std::deque<Feed>& feeds) {
  auto start = Clock::now();
  const auto started = RecordDigest::Clock::now();
  DatasetRun run;
  std::vector<DatasetRun> runs(feeds.size());
  std::unique_ptr<store::MysqlRows> rows;
  bool readWhole = false;
  // With several caches the reader builds the next digest once for all.
  const bool sharing = feeds.size() > 1 && keepDigests_ && dataset < kDatasetCount;
  RecordDigest::Next shared;

  // Runs on every way out, in this order: every set sent answered (or
  // counted as failed), close the result, tell of failed stores, count
  // line, timing line.
  ScopeExit finish([&] {
    for (Feed& feed : feeds) feed.sink.Finish();
    RecordDigest::Shared sorted;
    if (sharing) sorted = RecordDigest::Sorted(std::move(shared));
    // The load's records as this feed took them: the reader's, or its own.
    auto recordsOf = [&sorted](Feed& feed) {
      return sorted ? sorted : RecordDigest::Sorted(std::move(feed.next));
    };
    // Caches whose digests share one load's records lose the same keys:
    // counted once for all of them.
    std::vector<std::pair<const void*, std::size_t>> goneBy;
    auto goneFrom = [&](const RecordDigest& digest, const RecordDigest::Shared& records) {
      if (records != sorted) return digest.GoneFrom(*records);
      for (const auto& [identity, gone] : goneBy) {
        if (identity == digest.Identity()) return gone;
      }
      goneBy.emplace_back(digest.Identity(), digest.GoneFrom(*records));
      return goneBy.back().second;
    };
    for (Feed& feed : feeds) {
      const LoadSummary sum = feed.Summary();
      const bool whole = readWhole && feed.sink.Sending() && !feed.behind;
      bool list = true;
      // Every key this load produced, for the removal to test keys against.
      RecordDigest::Shared keys;
      // Only a load that sent or skipped every record leaves a digest that
      // tells what the cache holds; anything less is sent whole next time.
      if (whole && sum.failed() == 0 && dataset < kDatasetCount) {
        RecordDigest::Shared records = recordsOf(feed);
        // Without digests kept, no record was taken down: the filter decides.
        if (keepDigests_) keys = records;
        const std::size_t gone = goneFrom(feed.digest, records);
        feed.digest.Adopt(std::move(records), sum.unchanged == 0, started);
        if (feed.trusted) feed.keysGone = static_cast<std::int64_t>(gone);
        // The cache held the last load whole and none of its keys went
        // away: nothing under the prefix is stale, unless another writer
        // put it there, which the full reload's listing finds. Listing a
        // cache's every key after each edit would cost more than the edit.
        list = !feed.trusted || gone > 0 || feed.listingOwed;
      } else if (feed.sink.Sending() && !feed.behind && sum.failed() == 0 &&
                 dataset < kDatasetCount) {
        // The rows broke off, not the cache: what it was sent it holds.
        feed.digest.Merge(recordsOf(feed));
      } else {
        feed.digest.Clear();
      }
      // The CAS test would take records left unchanged for stale (stored
      // before the start mark), so it needs every one sent.
      if (feed.stale != nullptr && whole && list) {
        feed.stale->ReadWhole(query.prefix,
                              sum.failed() == 0 && sum.unchanged == 0
                                  ? StaleRecords::Confirmed::kAll
                                  : StaleRecords::Confirmed::kNotAll,
                              std::move(keys));
      }
    }
    if (rows) rows->Close();
    for (Feed& feed : feeds) {
      feed.sink.LogFailures();
      if (feed.behind) {
        log::Error()
            .Str("server", feed.name)
            .Str("prefix", query.prefix)
            .Int("lost", feed.dropped)
            .Msg("the cache fell behind the others; it gets this dataset at the next cycle");
      }
    }
    const std::int64_t read = feeds.empty() ? 0 : feeds[0].Summary().rows;
    tracking::PrintCount(read, "loadCacheFromQuery", query.statement);
    tracking::TimeTrack(start, "loadCacheFromQuery", query.statement);
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (std::size_t f = 0; f < feeds.size(); ++f) {
      runs[f] = run;
      runs[f].stored = feeds[f].Summary();
      runs[f].keysGone = feeds[f].keysGone;
    }
  });

  log::Debug().Str("query", query.statement).Msg("query");
  platform::Status loaded;
  if (auto result = database_->Query(query.statement); !result) {
    run.connectionFailed = platform::ConnectionFailure(result.error().kind);
    LogStatementFailure(result.error());
    loaded = platform::Fail(result.error());
  } else {
    rows = std::move(*result);
    loaded = feeds.size() == 1
                 ? streamRows(*rows, query, feeds, readWhole)
                 : fanOutRows(*rows, query, feeds, readWhole, sharing ? &shared : nullptr);
  }
  run.failed = !loaded;
  if (!loaded) run.cause = loaded.error().text;
  finish.Run();
  return runs;
}

}  // namespace dialstow::service
