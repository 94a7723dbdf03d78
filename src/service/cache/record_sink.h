// Where one dataset's records go: the sets pipelined on a cache connection
// of the dataset's own, the gate that stops the sending once the cache is
// gone, the first failure in row order and the counts. The loader owns its
// rows and builds records; everything that happens to a record after that
// is the sink's.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "store/memcache_client.h"

namespace dialstow::service {

// What the stores of one dataset came to. Every row is one record, and
// every record ends in exactly one of stored, unchanged, refused and lost.
struct LoadSummary {
  std::int64_t rows = 0;       // rows read: the count line
  std::int64_t stored = 0;     // confirmed by the cache server
  std::int64_t refused = 0;    // refused for themselves: an illegal key, or the
                               // server's SERVER_ERROR, CLIENT_ERROR or NOT_STORED;
                               // sending them again would be refused again
  std::int64_t lost = 0;       // unconfirmed because the connection failed under
                               // them (refused, reset, closed, deadline passed)
  std::int64_t bytes = 0;      // key and value bytes of the records sent
  std::int64_t unchanged = 0;  // not sent: the cache holds this value already,
                               // as far as its ledger proves
  std::int64_t failed() const { return refused + lost; }
};

// Whether a loader still sends its records to the cache. It stops once the
// cache has failed a connection-level operation and a request sent after
// that failure, so on a fresh connection, fails at connection level too:
// a dead or stalled cache then costs one more deadline, not one per
// remaining row. A later request confirmed in between shows the cache
// back, and the count starts over.
class StoreGate {
 public:
  // How a request ended: confirmed by the server, failed for a reason of
  // its own (the gate ignores those), or failed with its connection.
  enum class Reply { kConfirmed, kOtherFailure, kConnectionFailure };
  static Reply ReplyOf(const platform::Status& result);

  // One request's outcome. id numbers the requests in the order they were
  // queued; queued is the highest id queued so far, which a failing
  // connection takes down with it.
  void Outcome(std::uint64_t id, Reply reply, std::uint64_t queued);
  bool Open() const { return open_; }
  // Closes it for a reason of the caller's, whatever the replies say.
  void Close() { open_ = false; }

 private:
  std::optional<std::uint64_t> failedUpTo_;  // ids queued when a connection failed
  bool open_ = true;
};

class RecordSink {
 public:
  // server: the cache's name in the log lines, when the run has several;
  // with one, a line names "memcached" where a connection failed.
  // patience: how long the cache may take to show progress on the sink's
  // connection, zero for the client's operation deadline.
  explicit RecordSink(store::MemcacheClient& cache, std::string server = "",
                      std::chrono::milliseconds patience = {});
  RecordSink(const RecordSink&) = delete;
  RecordSink& operator=(const RecordSink&) = delete;

  // Whether the loader should ask its rows if the next one may keep it
  // waiting, and hand the sets queued to the cache (Send) if so: sets
  // queued while the database makes the loader wait would wait with it.
  // The question costs a system call, so it is due every few records
  // only: a stall then holds back at most that many sets, and a fast
  // stream does not pay a poll per row.
  bool SendCheckDue() const {
    return sum_.rows % kWaitCheckRows == 0 && gate_.Open() && pipeline_->HasUnsent();
  }
  void Send() { pipeline_->Send(); }
  // Hands the sets queued to the cache, when there are any and it is
  // still sent to: for a feeder about to wait for more records.
  void Flush() {
    if (gate_.Open() && pipeline_->HasUnsent()) pipeline_->Send();
  }
  // Queues one record.
  void Put(std::string_view key, std::string_view value);
  // Counts a row read after the sending stopped: its record is lost. Once
  // the cache is gone, each row left costs only its read, never another
  // deadline.
  void Drop() {
    ++sum_.rows;
    ++sum_.lost;
  }
  // Whether the sink still sends: false once the cache has failed a
  // connection and a fresh one failed too.
  bool Sending() const { return gate_.Open(); }
  // Stops the sending for good (the writer lost its turn); key: the first
  // record not sent, told as the first failure when none came before.
  void Stop(std::string_view key);
  // Counts a record the cache holds already, so not sent.
  void Unchanged() {
    ++sum_.rows;
    ++sum_.unchanged;
  }

  // Waits until every record sent has its outcome (or counts as failed).
  void Finish();
  // The line that tells of failed stores: the first failure in row order,
  // its key, and how many failed; nothing when none failed.
  void LogFailures() const;
  const LoadSummary& Summary() const { return sum_; }

 private:
  // Records between two looks at whether the database is about to make the
  // loader wait: a few KB of sets at most, far below the window.
  static constexpr std::int64_t kWaitCheckRows = 16;

  void Outcome(std::uint64_t id, std::string_view key, const platform::Status& result);

  // The first failure in row order: a key refused before sending is known
  // at once, a server's refusal of an earlier row only later.
  struct FirstFailure {
    std::int64_t row;
    std::string key;
    platform::Error error;
  };

  std::string server_;
  LoadSummary sum_;
  std::optional<FirstFailure> first_;
  StoreGate gate_;
  std::unique_ptr<store::MemcachePipeline> pipeline_;
};

}  // namespace dialstow::service
