#include "store/memcache_client.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <thread>
#include <utility>

#include "store/memcache_pool.h"
#include "store/memcache_transport.h"

namespace store {

using memcache::Clock;
using memcache::Deadline;
using memcache::Lease;
using platform::ErrorKind;

struct MemcacheClient::Impl {
  MemcacheOptions options;
  memcache::Pool pool;

  Impl(MemcacheOptions opts, std::optional<memcache::Endpoint> endpoint)
      : options(opts), pool(std::move(endpoint), opts.max_idle, opts.connect_timeout) {}

  // Sends request and reads the first reply line, on a pooled connection
  // when one is at hand. A connection taken on trust that failed before the
  // server said a word was closed by the server while idle: once more, on
  // a checked one.
  // timeout: zero for the operation deadline.
  platform::Result<std::string> Exchange(std::string_view request, Lease& lease, Deadline& deadline,
                                         std::chrono::milliseconds timeout = {}) {
    if (timeout.count() <= 0) timeout = options.op_timeout;
    for (auto trust = memcache::Trust::kFreshIdle;; trust = memcache::Trust::kNone) {
      auto taken = pool.Acquire(trust);
      if (!taken) return platform::Fail(taken.error());
      lease = std::move(*taken);
      deadline = Clock::now() + timeout;
      auto written = lease->Write(request, deadline);
      platform::Result<std::string> line = platform::Fail("");
      if (written) line = lease->ReadLine(deadline);
      if (written && line) return line;
      lease.MarkBroken();
      if (lease.unchecked() && !lease->ReceivedAny()) continue;
      return platform::Fail(written ? line.error() : written.error());
    }
  }
};

MemcacheClient::MemcacheClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MemcacheClient::~MemcacheClient() = default;

std::shared_ptr<MemcacheClient> MemcacheClient::New(const CacheAddress& address,
                                                    MemcacheOptions options) {
  auto impl = std::make_unique<Impl>(options, memcache::Resolve(address));
  return std::shared_ptr<MemcacheClient>(new MemcacheClient(std::move(impl)));
}

std::shared_ptr<MemcacheClient> MemcacheClient::New(std::string_view address,
                                                    MemcacheOptions options) {
  auto parsed = ParseHostPort(address);
  if (!parsed) {
    return std::shared_ptr<MemcacheClient>(
        new MemcacheClient(std::make_unique<Impl>(options, std::nullopt)));
  }
  return New(*parsed, options);
}

platform::Status MemcacheClient::Set(std::string_view key, std::string_view value,
                                     std::int32_t expiration) {
  if (!LegalKey(key)) return platform::Fail(memcache::MalformedKey());
  std::string request;
  request.reserve(key.size() + value.size() + 48);
  memcache::AppendSet(request, key, value, expiration);

  Lease lease;
  Deadline deadline;
  auto line = impl_->Exchange(request, lease, deadline);
  if (!line) return platform::Fail(line.error());
  auto stored = memcache::StoreReply(*line, "set");
  // After an error reply the server may or may not have read the data
  // block; the connection is not trusted again. NOT_STORED is an answer
  // like any other.
  if (!stored && stored.error().kind != ErrorKind::NotStored) lease.MarkBroken();
  return stored;
}

platform::Result<MemcacheItem> MemcacheClient::Get(std::string_view key) {
  if (!LegalKey(key)) return platform::Fail(memcache::MalformedKey());
  std::string request = "gets ";
  request.append(key).append("\r\n");

  Lease lease;
  Deadline deadline;
  auto first = impl_->Exchange(request, lease, deadline);
  if (!first) return platform::Fail(first.error());

  auto broken = [&](platform::Error error) {
    lease.MarkBroken();
    return platform::Fail(std::move(error));
  };
  std::optional<MemcacheItem> item;
  for (bool have_first = true;; have_first = false) {
    auto line = have_first ? std::move(first) : lease->ReadLine(deadline);
    if (!line) return broken(line.error());
    if (*line == "END\r\n") break;
    auto header = memcache::ParseValueLine(*line);
    // An item for another key, or a size no server can hold, means the
    // exchange is out of step.
    if (!header || header->key != key || header->size > memcache::kMaxValue) {
      return broken(
          {std::string(memcache::kGetLinePrefix) + memcache::Quote(*line), ErrorKind::Protocol});
    }
    auto data = lease->ReadExact(header->size + 2, deadline);
    if (!data) return broken(data.error());
    if (!data->ends_with("\r\n")) {
      return broken({std::string(memcache::kCorruptGet), ErrorKind::Protocol});
    }
    data->resize(header->size);
    item = MemcacheItem{std::move(header->key), std::move(*data), header->flags, header->cas};
  }
  if (!item) return platform::Fail(std::string(memcache::kCacheMiss), ErrorKind::Miss);
  return std::move(*item);
}

platform::Result<std::vector<std::pair<std::string, std::string>>> MemcacheClient::Stats() {
  Lease lease;
  Deadline deadline;
  auto first = impl_->Exchange("stats\r\n", lease, deadline);
  if (!first) return platform::Fail(first.error());
  std::vector<std::pair<std::string, std::string>> stats;
  for (bool have_first = true;; have_first = false) {
    auto line = have_first ? std::move(first) : lease->ReadLine(deadline);
    if (!line) {
      lease.MarkBroken();
      return platform::Fail(line.error());
    }
    if (*line == "END\r\n") return stats;
    auto stat = memcache::ParseStatLine(*line);
    if (!stat) {
      lease.MarkBroken();
      return platform::Fail(
          "memcache: unexpected line in stats response: " + memcache::Quote(*line),
          ErrorKind::Protocol);
    }
    stats.push_back(std::move(*stat));
  }
}

namespace {

// The reply lines of one exchange on a leased connection. A line that fills
// the whole limit without its end is not one the dump sends: an encoded key
// of 250 bytes takes three times that, the other fields are short.
class LeaseLines final : public memcache::LineSource {
 public:
  static constexpr std::size_t kMaxLine = 4096;

  LeaseLines(Lease lease, std::string first, std::chrono::milliseconds op_timeout)
      : lease_(std::move(lease)), first_(std::move(first)), op_timeout_(op_timeout) {}

  platform::Result<std::optional<std::string_view>> NextLine() override {
    // The dump streams as the crawler walks; only a stop of that stream
    // for the operation deadline is a failure. Its lines are read in place,
    // each gone by the next read.
    const bool first = have_first_;
    have_first_ = false;
    auto line = first ? platform::Result<std::string_view>(first_)
                      : lease_->ReadLineView(Clock::now() + op_timeout_, kMaxLine);
    in_step_ = false;
    if (!line) return platform::Fail(line.error());
    if (!line->ends_with("\n")) {
      return platform::Fail("lru_crawler metadump: line too long", ErrorKind::Protocol);
    }
    std::string_view text = memcache::WithoutLineEnd(*line);
    // The connection is in step again after the reply's last line: its END,
    // or a refusal that stands for the whole reply. Left anywhere else, it
    // is closed rather than pooled.
    in_step_ = text == "END" ||
               (first && (text.starts_with("BUSY") || text.starts_with("ERROR") ||
                          text.starts_with("CLIENT_ERROR") || text.starts_with("SERVER_ERROR")));
    return std::optional<std::string_view>(text);
  }

  ~LeaseLines() override {
    if (!in_step_) lease_.MarkBroken();
  }

 private:
  Lease lease_;
  std::string first_;
  std::chrono::milliseconds op_timeout_;
  bool have_first_ = true;
  bool in_step_ = false;
};

}  // namespace

platform::Status MemcacheClient::ForEachKey(
    const std::function<void(const memcache::MetadumpEntry&)>& fn,
    std::chrono::milliseconds patience) {
  const auto lineTimeout = patience.count() > 0 ? patience : impl_->options.op_timeout;
  std::optional<LeaseLines> current;
  auto open = [&](std::string_view request) -> platform::Result<memcache::LineSource*> {
    current.reset();
    Lease lease;
    Deadline deadline;
    auto first = impl_->Exchange(request, lease, deadline, lineTimeout);
    if (!first) return platform::Fail(first.error());
    current.emplace(std::move(lease), std::move(*first), lineTimeout);
    return &*current;
  };
  return memcache::ForEachMetadumpEntry(open, fn);
}

std::size_t MemcacheClient::IdleCount() const { return impl_->pool.IdleCount(); }

// ---------------------------------------------------------------------------
// Pipeline

namespace {

// Queued requests are written once this many bytes are waiting, so that a
// long run of small sets goes out in few system calls.
constexpr std::size_t kSendChunk = 32 * 1024;

}  // namespace

struct MemcachePipeline::Impl {
  MemcacheClient::Impl& client;
  PipelineWindow window;
  MemcacheClient::Outcome on_outcome;
  std::chrono::milliseconds patience;

  enum class Request { kSet, kDelete };
  struct Pending {
    std::uint64_t id;
    std::size_t bytes;
    Request request;
    std::string key;
  };
  Lease lease;
  std::string queued;           // requests not yet written
  std::deque<Pending> pending;  // written or queued, unanswered, in order
  std::size_t pending_bytes = 0;

  Impl(MemcacheClient::Impl& c, PipelineWindow w, MemcacheClient::Outcome fn,
       std::chrono::milliseconds wait)
      : client(c),
        window(w),
        on_outcome(std::move(fn)),
        patience(wait.count() > 0 ? wait : c.options.op_timeout) {
    window.max_requests = std::max<std::size_t>(window.max_requests, 1);
  }

  Deadline ProgressDeadline() const { return Clock::now() + patience; }

  // The connection is lost: every request on it gets the failure.
  void FailAll(const platform::Error& error) {
    lease.MarkBroken();
    lease.Release();
    queued.clear();
    std::deque<Pending> lost;
    lost.swap(pending);
    pending_bytes = 0;
    const platform::Status failed = platform::Fail(error);
    for (const auto& p : lost) on_outcome(p.id, p.key, failed);
  }

  void Send() {
    if (queued.empty() || !lease.valid()) return;
    auto written = lease->Write(queued, ProgressDeadline());
    queued.clear();
    if (!written) FailAll(written.error());
  }

  // Reads the reply to the oldest request. Each wait is bounded afresh:
  // the deadline is on the server's progress, not on the whole window.
  void ReadOne() {
    auto line = lease->ReadLine(ProgressDeadline());
    if (!line) {
      FailAll(line.error());
      return;
    }
    auto result =
        memcache::StoreReply(*line, pending.front().request == Request::kDelete ? "delete" : "set");
    if (!result && result.error().kind == ErrorKind::Protocol) {
      FailAll(result.error());
      return;
    }
    const Pending front = std::move(pending.front());
    pending.pop_front();
    pending_bytes -= front.bytes;
    on_outcome(front.id, front.key, result);
  }

  // Waits for replies until the window has room for a request of `bytes`,
  // and then down to half of it, so that the next requests go out in a
  // batch rather than one by one as replies trickle in.
  void MakeRoom(std::size_t bytes) {
    auto full = [&] {
      return pending.size() + 1 > window.max_requests || pending_bytes + bytes > window.max_bytes;
    };
    if (pending.empty() || !full()) return;
    Send();
    while (!pending.empty() && lease.valid() &&
           (full() || pending.size() > window.max_requests / 2 ||
            pending_bytes > window.max_bytes / 2)) {
      ReadOne();
    }
  }

  template <class Append>
  void Add(std::uint64_t id, std::string_view key, Request request, std::size_t size,
           Append append) {
    if (!LegalKey(key)) {
      on_outcome(id, key, platform::Fail(memcache::MalformedKey()));
      return;
    }
    MakeRoom(size);
    if (!lease.valid()) {
      auto taken = client.pool.Acquire(memcache::Trust::kNone);
      if (!taken) {
        on_outcome(id, key, platform::Fail(taken.error()));
        return;
      }
      lease = std::move(*taken);
    }
    append(queued);
    pending.push_back({id, size, request, std::string(key)});
    pending_bytes += size;
    if (queued.size() >= kSendChunk) Send();
  }

  void Finish() {
    Send();
    while (!pending.empty() && lease.valid()) ReadOne();
    lease.Release();
  }
};

MemcachePipeline::MemcachePipeline(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MemcachePipeline::~MemcachePipeline() { Finish(); }

std::unique_ptr<MemcachePipeline> MemcacheClient::Pipeline(PipelineWindow window,
                                                           Outcome on_outcome,
                                                           std::chrono::milliseconds patience) {
  return std::unique_ptr<MemcachePipeline>(new MemcachePipeline(
      std::make_unique<MemcachePipeline::Impl>(*impl_, window, std::move(on_outcome), patience)));
}

void MemcachePipeline::Set(std::uint64_t id, std::string_view key, std::string_view value,
                           std::int32_t expiration) {
  // Header, key, value and line ends: the bytes this request puts on the
  // wire, near enough for the window.
  const std::size_t size = key.size() + value.size() + 32;
  impl_->Add(id, key, Impl::Request::kSet, size,
             [&](std::string& out) { memcache::AppendSet(out, key, value, expiration); });
}

void MemcachePipeline::Delete(std::uint64_t id, std::string_view key) {
  const std::size_t size = key.size() + 9;
  impl_->Add(id, key, Impl::Request::kDelete, size,
             [&](std::string& out) { memcache::AppendDelete(out, key); });
}

void MemcachePipeline::Send() { impl_->Send(); }

void MemcachePipeline::Finish() { impl_->Finish(); }

std::size_t MemcachePipeline::InFlight() const { return impl_->pending.size(); }

bool MemcachePipeline::HasUnsent() const { return !impl_->queued.empty(); }

}  // namespace store
