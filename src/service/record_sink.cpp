#include "service/record_sink.h"

#include "platform/log/log.h"

namespace dialstow::service {

namespace {

constexpr std::int32_t kRecordExpiration = 86400;
// The loader's window of sets in flight; the benchmark's sweep chose it
// (README, Benchmark).
constexpr store::PipelineWindow kLoadWindow{};
// Rows between two looks at whether the database is about to make the
// loader wait: a few KB of sets at most, far below the window.
constexpr std::int64_t kWaitCheckRows = 16;

}  // namespace

RecordSink::RecordSink(store::MemcacheClient& cache)
    // Every record sent gets its outcome here, in the order sent; the gate
    // learns from them when the cache is gone for good.
    : pipeline_(cache.Pipeline(
          kLoadWindow, [this](std::uint64_t id, std::string_view key,
                              const platform::Status& result) { Outcome(id, key, result); })) {}

void RecordSink::Outcome(std::uint64_t id, std::string_view key, const platform::Status& result) {
  gate_.Outcome(id, StoreGate::ReplyOf(result), static_cast<std::uint64_t>(sum_.rows));
  if (result) {
    ++sum_.stored;
    return;
  }
  if (platform::RefusedForItself(result.error().kind)) {
    ++sum_.refused;
  } else {
    ++sum_.lost;
  }
  auto row = static_cast<std::int64_t>(id);
  if (!first_ || row < first_->row) first_ = FirstFailure{row, std::string(key), result.error()};
}

bool RecordSink::Next(store::MysqlRows& rows) {
  for (;;) {
    // Sets queued while the database makes us wait would wait with it. The
    // question costs a system call, so it is asked every few rows only: a
    // stall then holds back at most that many sets, and a fast stream does
    // not pay a poll per row.
    if (sum_.rows % kWaitCheckRows == 0 && gate_.Open() && pipeline_->HasUnsent() &&
        rows.NextMayWait()) {
      pipeline_->Send();
    }
    if (!rows.Next()) return false;
    if (gate_.Open()) return true;
    ++sum_.rows;
    ++sum_.lost;
  }
}

void RecordSink::Put(std::string_view key, std::string_view value) {
  ++sum_.rows;
  sum_.bytes += static_cast<std::int64_t>(key.size() + value.size());
  pipeline_->Set(static_cast<std::uint64_t>(sum_.rows), key, value, kRecordExpiration);
}

void RecordSink::Finish() { pipeline_->Finish(); }

void RecordSink::LogFailures() const {
  if (sum_.failed() == 0) return;
  auto line = platform::log::Error();
  // The words of a connection failure ("dial tcp ...") do not name the
  // server; the line does.
  if (platform::ConnectionFailure(first_->error.kind)) line.Str("server", "memcached");
  line.Str("key", first_->key).Int("failed", sum_.failed()).Msg(first_->error.text);
}

}  // namespace dialstow::service
