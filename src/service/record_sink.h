// Where one dataset's records go: the sets pipelined on a cache connection
// of the dataset's own, the gate that stops the sending once the cache is
// gone, the first failure in row order and the counts. The loader reads
// rows and builds records; everything that happens to a record after that
// is the sink's.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "service/cycle.h"
#include "store/memcache_client.h"
#include "store/mysql_pool.h"

namespace dialstow::service {

// What the stores of one dataset came to. Every row is one record, and
// every record ends in exactly one of stored, refused and lost.
struct LoadSummary {
  std::int64_t rows = 0;     // rows read: the count line
  std::int64_t stored = 0;   // confirmed by the cache server
  std::int64_t refused = 0;  // refused for themselves: an illegal key, or the
                             // server's SERVER_ERROR, CLIENT_ERROR or NOT_STORED;
                             // sending them again would be refused again
  std::int64_t lost = 0;     // unconfirmed because the connection failed under
                             // them (refused, reset, closed, deadline passed)
  std::int64_t bytes = 0;    // key and value bytes of the records sent
  std::int64_t failed() const { return refused + lost; }
};

class RecordSink {
 public:
  explicit RecordSink(store::MemcacheClient& cache);
  RecordSink(const RecordSink&) = delete;
  RecordSink& operator=(const RecordSink&) = delete;

  // Advances rows to the next row whose record is to be sent; false at the
  // end of the rows. Sets queued while the database is about to make the
  // loader wait go out first. Once the cache is gone, each row left costs
  // only its read, never another deadline, and counts as lost.
  bool Next(store::MysqlRows& rows);
  // Queues the current row's record.
  void Put(std::string_view key, std::string_view value);
  // Whether the sink still sends: false once the cache has failed a
  // connection and a fresh one failed too.
  bool Sending() const { return gate_.Open(); }

  // Waits until every record sent has its outcome (or counts as failed).
  void Finish();
  // The line that tells of failed stores: the first failure in row order,
  // its key, and how many failed; nothing when none failed.
  void LogFailures() const;
  const LoadSummary& Summary() const { return sum_; }

 private:
  void Outcome(std::uint64_t id, std::string_view key, const platform::Status& result);

  // The first failure in row order: a key refused before sending is known
  // at once, a server's refusal of an earlier row only later.
  struct FirstFailure {
    std::int64_t row;
    std::string key;
    platform::Error error;
  };

  LoadSummary sum_;
  std::optional<FirstFailure> first_;
  StoreGate gate_;
  std::unique_ptr<store::MemcachePipeline> pipeline_;
};

}  // namespace dialstow::service
