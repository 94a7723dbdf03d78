// The rows of one dataset's statement into the feeds of the caches that
// take it: straight into the one sink when the load goes to one cache,
// through a bounded queue and a feeder thread per cache when it goes to
// several, so that a slow cache slows only itself.
#include <algorithm>
#include <thread>
#include <vector>

#include "platform/log/log.h"
#include "platform/scope_exit.h"
#include "service/cache/cache_feed.h"
#include "service/plan/first_values.h"
#include "service/plan/workers.h"

namespace dialstow::service {

namespace log = platform::log;

namespace {

// Where a dataset's rows keep the key and what each value starts with.
struct RowShape {
  std::size_t keyIndex = 0;
  std::string header;
  std::size_t columns = 0;
};

// The rows' shape; a failure to read their columns is logged.
platform::Result<RowShape> ShapeOf(store::MysqlRows& rows, const DatasetQuery& query) {
  auto columns = rows.Columns();
  if (!columns) {
    log::Error().Msg(columns.error().text);
    return platform::Fail(columns.error());
  }
  return RowShape{KeyIndex(*columns, query.keyColumn), ValueHeader(*columns), columns->size()};
}

}  // namespace

platform::Status StatementLoader::streamRows(store::MysqlRows& rows, const DatasetQuery& query,
                                             std::deque<Feed>& feeds, bool& readWhole) {
  Feed& feed = feeds[0];
  RecordSink& sink = feed.sink;
  auto shape = ShapeOf(rows, query);
  if (!shape) return platform::Fail(shape.error());
  const std::size_t keyIndex = shape->keyIndex;
  const std::string& header = shape->header;
  // Set up once; each row reuses them, so memory stays flat however many
  // rows stream past.
  RowValues values(shape->columns);
  std::string key;
  std::string value;
  for (;;) {
    if (sink.SendCheckDue() && rows.NextMayWait()) sink.Send();
    if (!rows.Next()) break;
    if (!sink.Sending()) {
      sink.Drop();
      continue;
    }
    if (auto scanned = rows.Scan(values); !scanned) {
      log::Error().Msg(scanned.error().text);
      return scanned;
    }
    BuildKey(key, query.prefix, values, keyIndex, query.keying);
    BuildValue(value, header, values);
    feed.Take(key, value, keepDigests_ ? HashRecord(key, value) : RecordHashes{});
  }
  // The rows can end because the server said so, or because the stream
  // broke off; only the first is a whole dataset.
  if (auto broken = rows.Err()) {
    log::Error().Msg(broken->text);
    return platform::Fail(*broken);
  }
  // A statement without a result set tells nothing of the dataset's rows;
  // nor does one whose last rows were read after the sending stopped (their
  // keys were never taken down).
  readWhole = shape->columns > 0 && sink.Sending();
  return {};
}

platform::Status StatementLoader::fanOutRows(store::MysqlRows& rows, const DatasetQuery& query,
                                             std::deque<Feed>& feeds, bool& readWhole,
                                             RecordDigest::Next* next) {
  auto shape = ShapeOf(rows, query);
  if (!shape) return platform::Fail(shape.error());
  const std::size_t keyIndex = shape->keyIndex;
  const std::string& header = shape->header;
  // The caches' removals share a filter of the keys seen (one per cycle):
  // the reader adds each key once, where each feeder would add it again.
  std::vector<SeenKeys*> filters;
  for (Feed& feed : feeds) {
    if (feed.stale == nullptr) continue;
    feed.seesKeys = false;
    SeenKeys* filter = &feed.stale->Filter();
    if (std::find(filters.begin(), filters.end(), filter) == filters.end()) {
      filters.push_back(filter);
    }
  }
  // Caches that took the same loads hold digests that share their records:
  // the reader looks a record up once for all of them (up to 64 distinct
  // digests; a feed past those looks up its own), and builds the next
  // digest once.
  std::vector<const RecordDigest*> lookups;
  for (Feed& feed : feeds) {
    if (next != nullptr) feed.keep = false;
    if (!feed.trusted) continue;
    auto same = std::find_if(lookups.begin(), lookups.end(),
                             [&feed](const RecordDigest* d) { return d->Shares(feed.digest); });
    if (same != lookups.end()) {
      feed.heldSlot = static_cast<int>(same - lookups.begin());
    } else if (lookups.size() < 64) {
      feed.heldSlot = static_cast<int>(lookups.size());
      lookups.push_back(&feed.digest);
    }
  }
  // One feeder per cache, so that a slow cache slows only itself, up to
  // the bound; the reader hands each the same chunks.
  WorkerBatch feeders(workers_);
  for (Feed& feed : feeds) {
    feed.queue = std::make_unique<ChunkQueue>();
    bool started = feeders.Start([&feed] {
      while (auto chunk = feed.queue->Pop([&feed] { feed.sink.Flush(); })) {
        for (const auto& record : chunk->records) {
          std::string_view bytes(chunk->bytes);
          feed.Take(bytes.substr(record.at, record.keySize),
                    bytes.substr(record.at + record.keySize, record.valueSize), record.hashes,
                    record.held);
        }
      }
    });
    if (!started) feed.behind = true;
  }
  platform::ScopeExit closeQueues([&] {
    for (Feed& feed : feeds) feed.queue->Close();
  });

  auto chunk = std::make_shared<RecordChunk>();
  auto handOver = [&] {
    if (chunk->records.empty()) return;
    std::shared_ptr<const RecordChunk> full = std::move(chunk);
    for (Feed& feed : feeds) {
      if (!feed.behind) {
        const auto before = std::chrono::steady_clock::now();
        const auto until = before + (kBehindBound - feed.waited);
        feed.behind = !feed.queue->Push(full, until);
        feed.waited += std::chrono::steady_clock::now() - before;
      }
      if (feed.behind) feed.dropped += static_cast<std::int64_t>(full->records.size());
    }
    chunk = std::make_shared<RecordChunk>();
  };

  RowValues values(shape->columns);
  std::string key;
  std::string value;
  std::int64_t read = 0;
  for (;;) {
    // Records waiting in the chunk while the database makes the reader
    // wait would wait with it.
    if (read % 16 == 0 && !chunk->records.empty() && rows.NextMayWait()) handOver();
    if (!rows.Next()) break;
    ++read;
    if (auto scanned = rows.Scan(values); !scanned) {
      log::Error().Msg(scanned.error().text);
      return scanned;
    }
    BuildKey(key, query.prefix, values, keyIndex, query.keying);
    BuildValue(value, header, values);
    for (SeenKeys* filter : filters) filter->Add(key);
    const RecordHashes hashes = keepDigests_ ? HashRecord(key, value) : RecordHashes{};
    if (next != nullptr) next->Add(hashes);
    std::uint64_t held = 0;
    for (std::size_t s = 0; s < lookups.size(); ++s) {
      if (lookups[s]->Holds(hashes)) held |= std::uint64_t{1} << s;
    }
    chunk->records.push_back({static_cast<std::uint32_t>(chunk->bytes.size()),
                              static_cast<std::uint32_t>(key.size()),
                              static_cast<std::uint32_t>(value.size()), hashes, held});
    chunk->bytes += key;
    chunk->bytes += value;
    if (chunk->bytes.size() >= kChunkBytes || chunk->records.size() >= kChunkRecords) handOver();
  }
  handOver();
  closeQueues.Run();
  feeders.Wait();
  if (auto broken = rows.Err()) {
    log::Error().Msg(broken->text);
    return platform::Fail(*broken);
  }
  readWhole = shape->columns > 0;
  return {};
}

}  // namespace dialstow::service
