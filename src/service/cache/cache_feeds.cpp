// The rows of one dataset's statement into the feeds of the lanes that take
// it, along one path however many lanes: the reader builds each record once,
// adds its key to the removals' filters, builds the load's digest and looks
// the record up in the lanes' digests once for all of them; a feed alone
// takes it on the reader's thread, feeds beside others from chunks on a
// feeder each, so that a slow cache slows only itself.
#include <algorithm>
#include <vector>

#include "platform/log/log.h"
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

// Rows between two looks at whether the database is about to make the
// reader wait, while records wait in its chunk.
constexpr std::int64_t kWaitCheckRows = 16;

// The reader's side of one dataset's load: what it works out once for all
// the feeds, and the chunk it fills for the feeds with a feeder.
class RecordFan {
 public:
  RecordFan(std::deque<LaneFeed>& feeds, RecordDigest::Next* next, WorkerBatch& feeders)
      : feeds_(feeds), next_(next) {
    for (LaneFeed& feed : feeds) {
      feed.Start(feeders, feeds.size());
      if (!feed.OnReader()) queued_ = true;
      // The lanes' removals share a filter of the keys seen (one per
      // cycle): added once, however many lanes.
      if (feed.stale != nullptr &&
          std::find(filters_.begin(), filters_.end(), &feed.stale->Filter()) == filters_.end()) {
        filters_.push_back(&feed.stale->Filter());
      }
      if (feed.trusted) feed.heldSlot = slotOf(feed.digest);
    }
    held_.resize((lookups_.size() + 63) / 64);
    if (queued_) newChunk();
  }
  // Every feeder ends once it has taken what it was handed, also when
  // the rows end in a failure.
  ~RecordFan() {
    for (LaneFeed& feed : feeds_) feed.CloseQueue();
  }
  RecordFan(const RecordFan&) = delete;
  RecordFan& operator=(const RecordFan&) = delete;

  // Whether any feed still takes records: a feed on the reader's thread
  // whose cache is gone counts its rows without their being built.
  bool Takes() const {
    return std::any_of(feeds_.begin(), feeds_.end(), [](const LaneFeed& feed) {
      return !feed.OnReader() || feed.sink.Sending();
    });
  }
  void DropRow() {
    for (LaneFeed& feed : feeds_) feed.sink.Drop();
  }
  // Whether records built wait on the reader's side, so that the rows
  // should be asked whether the next one may keep the reader waiting.
  bool WaitCheckDue(std::int64_t read) const {
    for (const LaneFeed& feed : feeds_) {
      if (feed.OnReader() && feed.sink.SendCheckDue()) return true;
    }
    return queued_ && read % kWaitCheckRows == 0 && !chunk_->records.empty();
  }
  // Records waiting while the database makes the reader wait would wait
  // with it: they go out first.
  void BeforeWait() {
    for (LaneFeed& feed : feeds_) {
      if (feed.OnReader()) feed.sink.Flush();
    }
    handOver();
  }
  void Offer(std::string_view key, std::string_view value, const RecordHashes& hashes) {
    for (SeenKeys* filter : filters_) filter->Add(key);
    if (next_ != nullptr) next_->Add(hashes);
    std::fill(held_.begin(), held_.end(), 0);
    for (std::size_t s = 0; s < lookups_.size(); ++s) {
      if (lookups_[s]->Holds(hashes)) held_[s / 64] |= std::uint64_t{1} << (s % 64);
    }
    for (LaneFeed& feed : feeds_) {
      if (feed.OnReader()) feed.Take(key, value, held_.data());
    }
    if (!queued_) return;
    chunk_->records.push_back({static_cast<std::uint32_t>(chunk_->bytes.size()),
                               static_cast<std::uint32_t>(key.size()),
                               static_cast<std::uint32_t>(value.size())});
    chunk_->bytes += key;
    chunk_->bytes += value;
    chunk_->held.insert(chunk_->held.end(), held_.begin(), held_.end());
    if (chunk_->bytes.size() >= kChunkBytes || chunk_->records.size() >= kChunkRecords) handOver();
  }
  // The rows are over: the last chunk goes, and the feeders end.
  void End() {
    handOver();
    for (LaneFeed& feed : feeds_) feed.CloseQueue();
  }

 private:
  // Lanes that took the same loads hold digests that share their
  // records: one lookup answers for all of them.
  int slotOf(const RecordDigest& digest) {
    auto same = std::find_if(lookups_.begin(), lookups_.end(),
                             [&digest](const RecordDigest* d) { return d->Shares(digest); });
    if (same == lookups_.end()) same = lookups_.insert(lookups_.end(), &digest);
    return static_cast<int>(same - lookups_.begin());
  }
  void newChunk() {
    chunk_ = std::make_shared<RecordChunk>();
    chunk_->heldWords = held_.size();
  }
  void handOver() {
    if (!queued_ || chunk_->records.empty()) return;
    std::shared_ptr<const RecordChunk> full = std::move(chunk_);
    for (LaneFeed& feed : feeds_) {
      if (!feed.OnReader()) feed.HandOver(full);
    }
    newChunk();
  }

  std::deque<LaneFeed>& feeds_;
  RecordDigest::Next* next_;
  bool queued_ = false;
  std::vector<SeenKeys*> filters_;
  std::vector<const RecordDigest*> lookups_;
  std::vector<std::uint64_t> held_;
  std::shared_ptr<RecordChunk> chunk_;
};

}  // namespace

platform::Status StatementLoader::feedRows(store::MysqlRows& rows, const DatasetQuery& query,
                                           std::deque<LaneFeed>& feeds, bool& readWhole,
                                           RecordDigest::Next* next) {
  auto shape = ShapeOf(rows, query);
  if (!shape) return platform::Fail(shape.error());
  WorkerBatch feeders(workers_);
  RecordFan fan(feeds, next, feeders);
  // Set up once; each row reuses them, so memory stays flat however many
  // rows stream past.
  RowValues values(shape->columns);
  std::string key;
  std::string value;
  std::int64_t read = 0;
  for (;;) {
    if (fan.WaitCheckDue(read) && rows.NextMayWait()) fan.BeforeWait();
    if (!rows.Next()) break;
    ++read;
    if (!fan.Takes()) {
      fan.DropRow();
      continue;
    }
    if (auto scanned = rows.Scan(values); !scanned) {
      log::Error().Msg(scanned.error().text);
      return scanned;
    }
    BuildKey(key, query.prefix, values, shape->keyIndex, query.keying);
    BuildValue(value, shape->header, values);
    fan.Offer(key, value, keepDigests_ ? HashRecord(key, value) : RecordHashes{});
  }
  fan.End();
  feeders.Wait();
  // The rows can end because the server said so, or because the stream
  // broke off; only the first is a whole dataset. A statement without a
  // result set tells nothing of the dataset's rows.
  if (auto broken = rows.Err()) {
    log::Error().Msg(broken->text);
    return platform::Fail(*broken);
  }
  readWhole = shape->columns > 0;
  return {};
}

}  // namespace dialstow::service
