#include "service/cache/record_sink.h"

#include "platform/log/log.h"
#include "service/plan/marker_rules.h"

namespace dialstow::service {

namespace {

// The loader's window of sets in flight; the benchmark's sweep chose it
// (README, Benchmark).
constexpr store::PipelineWindow kLoadWindow{};

}  // namespace

RecordSink::RecordSink(store::MemcacheClient& cache, std::string server,
                       std::chrono::milliseconds patience)
    : server_(std::move(server)),
      // Every record sent gets its outcome here, in the order sent; the gate
      // learns from them when the cache is gone for good.
      pipeline_(cache.Pipeline(
          kLoadWindow,
          [this](std::uint64_t id, std::string_view key, const platform::Status& result) {
            Outcome(id, key, result);
          },
          patience)) {}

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

void RecordSink::Put(std::string_view key, std::string_view value) {
  ++sum_.rows;
  sum_.bytes += static_cast<std::int64_t>(key.size() + value.size());
  pipeline_->Set(static_cast<std::uint64_t>(sum_.rows), key, value, kRecordSeconds);
}

void RecordSink::Stop(std::string_view key) {
  if (!gate_.Open()) return;
  gate_.Close();
  if (!first_) {
    first_ = FirstFailure{sum_.rows + 1, std::string(key),
                          platform::Error{"the watch lock's lease ran out: no more records sent"}};
  }
}

void RecordSink::Finish() { pipeline_->Finish(); }

void RecordSink::LogFailures() const {
  if (sum_.failed() == 0) return;
  auto line = platform::log::Error();
  // The words of a connection failure ("dial tcp ...") do not name the
  // server; the line does.
  if (!server_.empty()) {
    line.Str("server", server_);
  } else if (platform::ConnectionFailure(first_->error.kind)) {
    line.Str("server", "memcached");
  }
  line.Str("key", first_->key).Int("failed", sum_.failed()).Msg(first_->error.text);
}

StoreGate::Reply StoreGate::ReplyOf(const platform::Status& result) {
  if (result) return Reply::kConfirmed;
  return platform::ConnectionFailure(result.error().kind) ? Reply::kConnectionFailure
                                                          : Reply::kOtherFailure;
}

void StoreGate::Outcome(std::uint64_t id, Reply reply, std::uint64_t queued) {
  if (reply == Reply::kConfirmed) {
    if (failedUpTo_ && id > *failedUpTo_) failedUpTo_.reset();
    return;
  }
  if (reply != Reply::kConnectionFailure) return;
  if (!failedUpTo_) {
    failedUpTo_ = queued;
  } else if (id > *failedUpTo_) {
    open_ = false;
  }
}

}  // namespace dialstow::service
