#include "service/cache/stale_records.h"

#include <optional>

#include "platform/log/log.h"
#include "platform/text/number.h"
#include "service/plan/cycle_plan.h"
#include "service/plan/marker_rules.h"
#include "store/memcache_client.h"
#include "tracking/tracking.h"

namespace dialstow::service {

namespace log = platform::log;
using tracking::Clock;

StaleRecords::StaleRecords(const std::vector<std::string>& prefixes, LoadStart start,
                           std::uint64_t seed, Limits limits)
    : StaleRecords(prefixes, start, std::make_shared<SeenKeys>(seed), limits) {}

StaleRecords::StaleRecords(const std::vector<std::string>& prefixes, LoadStart start,
                           std::shared_ptr<SeenKeys> seen, Limits limits)
    : seen_(std::move(seen)),
      mark_(start.mark),
      startTime_(start.time),
      limits_(limits),
      datasets_(prefixes.size()) {
  for (std::size_t d = 0; d < prefixes.size(); ++d) datasets_[d].owned = prefixes[d] + ":";
}

StaleRecords::StaleRecords(const std::vector<std::string>& prefixes, store::MemcacheClient& client,
                           std::shared_ptr<SeenKeys> seen)
    : StaleRecords(prefixes, LoadStart{},
                   seen ? std::move(seen) : std::make_shared<SeenKeys>(NewSeed()), Limits{}) {
  // A server started with -C gives every item CAS 0: no mark, the other
  // tests alone decide.
  auto start = client.Get(kStartMarkKey);
  if (start) mark_ = start->cas;
  // Read after the mark, before any loader stores: every record stored by
  // this load expires later than a day from this second. Without it, no
  // record counts as stored by the load on its expiry. A cache that did not
  // answer for the mark is not asked again: its loads fail anyway.
  if (!start && start.error().kind != platform::ErrorKind::Miss) return;
  if (auto stats = client.Stats()) {
    for (const auto& [name, value] : *stats) {
      if (name == "time")
        startTime_ = platform::text::ParseDecimal<std::int64_t>(value).value_or(0);
    }
  }
}

void StaleRecords::ReadWhole(std::string_view prefix, Confirmed confirmed,
                             RecordDigest::Shared keys) {
  for (auto& set : datasets_) {
    if (set.owned.size() == prefix.size() + 1 && set.owned.starts_with(prefix)) {
      set.confirmed.store(confirmed == Confirmed::kAll, std::memory_order_relaxed);
      set.keys = std::move(keys);
      set.whole.store(true, std::memory_order_relaxed);
    }
  }
}

std::optional<std::size_t> StaleRecords::StaleOf(std::string_view key, std::uint64_t cas,
                                                 CasTest casTest, std::int64_t expires) const {
  for (std::size_t d = 0; d < datasets_.size(); ++d) {
    const Dataset& set = datasets_[d];
    if (!set.whole.load(std::memory_order_relaxed) || !Owns(set.owned, key)) continue;
    // Stored in a second after the load began: by this load, or by another
    // writer meanwhile, whose view of the database may be newer; the next
    // load decides. Neither the keys nor the filter need be asked (at a
    // million keys that is most of the listing). A record stored in the
    // load's first second, before or after its start, is left to them.
    if (startTime_ != 0 && expires > startTime_ + kRecordSeconds) return std::nullopt;
    const bool numbered = casTest == CasTest::kOn && mark_ != 0 && cas != 0;
    if (numbered && cas < mark_ && set.confirmed.load(std::memory_order_relaxed)) return d;
    if (set.keys) return HoldsKey(*set.keys, HashKey(key)) ? std::nullopt : std::optional(d);
    if (!seen_->MaybeSeen(key)) return d;
    return std::nullopt;
  }
  return std::nullopt;
}

namespace {
constexpr std::chrono::milliseconds kRemovalRetryPatience{2000};
}  // namespace

std::int64_t StaleRecords::Remove(store::MemcacheClient& client, std::string_view server) {
  bool any = false;
  for (const auto& set : datasets_) any = any || set.whole.load(std::memory_order_relaxed);
  if (!any) return 0;

  auto start = Clock::now();
  std::int64_t total = 0;
  auto swept = Sweep(client, {});
  // A missed deadline may be a starved host rather than a stalled cache
  // (see the loader's retries); the records already deleted stay deleted,
  // and a new enumeration finds what is left.
  if (!swept && platform::ConnectionFailure(swept.error().kind)) {
    retried_ = true;
    swept = Sweep(client, kRemovalRetryPatience);
  }
  if (!swept) {
    removalFailed_ = true;
    auto line = log::Error();
    if (!server.empty()) {
      line.Str("server", server);
    } else if (platform::ConnectionFailure(swept.error().kind)) {
      line.Str("server", "memcached");
    }
    line.Msg("stale records kept: " + swept.error().text);
  }
  for (const auto& set : datasets_) {
    if (!set.whole.load(std::memory_order_relaxed)) continue;
    std::string_view prefix(set.owned.data(), set.owned.size() - 1);
    tracking::PrintCount(set.removed, "removeStale", prefix);
    tracking::TimeTrack(start, "removeStale", prefix);
    total += set.removed;
  }
  return total;
}

namespace {
// Deletes in flight during the removal: small requests, so the count caps.
constexpr store::PipelineWindow kRemoveWindow{.max_requests = 128, .max_bytes = 64 * 1024};
// Stale keys are gathered during an enumeration and deleted once it is over:
// memcached's crawler holds a lock on the part of its hash table it is
// writing out, and waits for the reader to take the lines; a delete of a key
// under that lock would wait for the crawler, while the crawler waits for a
// reader that waits for the delete. What does not fit in one batch goes in a
// further enumeration, so memory stays bounded however many records went
// stale; what is left after the last one waits for the next load.
//
// Keys with their dataset, back to back in one buffer: a byte for the
// dataset, a byte for the length (a key fits in one), the key.
class StaleBatch {
  static_assert(store::kMaxKeyLength <= 255, "a key's length must fit in its byte");

 public:
  explicit StaleBatch(std::size_t capacity) : capacity_(capacity) {}
  bool Add(std::size_t dataset, std::string_view key) {
    // One key always fits, so that every enumeration makes progress.
    if (!bytes_.empty() && bytes_.size() + key.size() + 2 > capacity_) return false;
    bytes_.push_back(static_cast<char>(dataset));
    bytes_.push_back(static_cast<char>(key.size()));
    bytes_.append(key);
    return true;
  }
  template <class Fn>
  void ForEach(Fn fn) const {
    for (std::size_t at = 0; at < bytes_.size();) {
      auto dataset = static_cast<unsigned char>(bytes_[at]);
      auto size = static_cast<unsigned char>(bytes_[at + 1]);
      fn(std::size_t{dataset}, std::string_view(bytes_).substr(at + 2, size));
      at += std::size_t{size} + 2;
    }
  }

 private:
  std::size_t capacity_;
  std::string bytes_;
};
}  // namespace

platform::Status StaleRecords::Sweep(store::MemcacheClient& client,
                                     std::chrono::milliseconds patience) {
  // The CAS values tell stale records only within the server's life the
  // mark was read in: a restart or a flush since has lost the probe item,
  // and any other store of it moved its value.
  bool exact = false;
  if (mark_ != 0) {
    auto probe = client.Get(kStartMarkKey);
    exact = probe && probe->cas == mark_;
  }

  const CasTest casTest = exact ? CasTest::kOn : CasTest::kOff;
  for (int pass = 0; pass < limits_.maxPasses; ++pass) {
    StaleBatch batch(limits_.batchBytes);
    bool more = false;
    auto listed = client.ForEachKey(
        [&](const store::memcache::MetadumpEntry& item) {
          if (more) return;
          auto dataset = StaleOf(item.key, item.cas, casTest, item.exp);
          // A longer key than the server takes is not one a delete could name.
          if (dataset && item.key.size() <= store::kMaxKeyLength &&
              !batch.Add(*dataset, item.key)) {
            more = true;
          }
        },
        patience);
    // A listing cut short tells nothing of the keys it did not reach, and
    // the ones it did are left for a whole one.
    if (!listed) return platform::Fail(listed.error());

    std::optional<platform::Error> failure;
    auto deletes = client.Pipeline(
        kRemoveWindow,
        [&](std::uint64_t dataset, std::string_view, const platform::Status& deleted) {
          if (deleted) {
            ++datasets_[dataset].removed;
          } else if (deleted.error().kind != platform::ErrorKind::Miss && !failure) {
            // A miss is a record that expired or was evicted meanwhile: gone
            // all the same.
            failure = deleted.error();
          }
        },
        patience);
    batch.ForEach([&](std::size_t dataset, std::string_view key) {
      // After a failed delete the rest stays for the next complete load.
      if (!failure) deletes->Delete(dataset, key);
    });
    deletes->Finish();
    if (failure) return platform::Fail(*failure);
    if (!more) break;
  }
  return {};
}

}  // namespace dialstow::service
