#include "service/stale_records.h"

#include <optional>

#include "tracking/tracking.h"
#include "platform/log/log.h"
#include "store/memcache_client.h"

namespace dialstow::service {

namespace log = platform::log;
using tracking::Clock;

namespace {
constexpr const char* kProbeKey = "foo";
}

StaleRecords::StaleRecords(const std::vector<std::string>& prefixes, std::uint64_t mark,
                           std::uint64_t seed)
    : seen_(seed), mark_(mark), datasets_(prefixes.size()) {
  for (std::size_t d = 0; d < prefixes.size(); ++d) datasets_[d].owned = prefixes[d] + ":";
}

StaleRecords::StaleRecords(const std::vector<std::string>& prefixes,
                           store::MemcacheClient& client)
    : StaleRecords(prefixes, 0) {
  // A server started with -C gives every item CAS 0: no mark, the filter
  // alone decides.
  if (auto probe = client.Get(kProbeKey)) mark_ = probe->cas;
}

void StaleRecords::ReadWhole(std::string_view prefix, Confirmed confirmed) {
  for (auto& set : datasets_) {
    if (set.owned.size() == prefix.size() + 1 && set.owned.starts_with(prefix)) {
      set.confirmed.store(confirmed == Confirmed::kAll, std::memory_order_relaxed);
      set.whole.store(true, std::memory_order_relaxed);
    }
  }
}

std::optional<std::size_t> StaleRecords::StaleOf(std::string_view key, std::uint64_t cas,
                                                 CasTest cas_test) const {
  for (std::size_t d = 0; d < datasets_.size(); ++d) {
    const Dataset& set = datasets_[d];
    if (!set.whole.load(std::memory_order_relaxed) || !Owns(set.owned, key)) continue;
    bool older = cas_test == CasTest::kOn && mark_ != 0 && cas != 0 && cas < mark_ &&
                 set.confirmed.load(std::memory_order_relaxed);
    if (older || !seen_.MaybeSeen(key)) return d;
    return std::nullopt;
  }
  return std::nullopt;
}

void StaleRecords::Remove(store::MemcacheClient& client) {
  bool any = false;
  for (const auto& set : datasets_) any = any || set.whole.load(std::memory_order_relaxed);
  if (!any) return;

  auto start = Clock::now();
  if (auto swept = Sweep(client); !swept) {
    log::Error().Msg("stale records kept: " + swept.error().text);
  }
  for (const auto& set : datasets_) {
    if (!set.whole.load(std::memory_order_relaxed)) continue;
    std::string_view prefix(set.owned.data(), set.owned.size() - 1);
    tracking::PrintCount(set.removed, "removeStale", prefix);
    tracking::TimeTrack(start, "removeStale", prefix);
  }
}

namespace {
// Deletes in flight during the removal: small requests, so the count caps.
constexpr store::PipelineWindow kRemoveWindow{.max_requests = 128, .max_bytes = 64 * 1024};
}  // namespace

platform::Status StaleRecords::Sweep(store::MemcacheClient& client) {
  // The CAS values tell stale records only within the server's life the
  // mark was read in: a restart or a flush since has lost the probe item,
  // and any other store of it moved its value.
  bool exact = false;
  if (mark_ != 0) {
    auto probe = client.Get(kProbeKey);
    exact = probe && probe->cas == mark_;
  }

  std::optional<platform::Error> failure;
  auto deletes = client.Pipeline(kRemoveWindow, [&](std::uint64_t dataset, std::string_view,
                                                    const platform::Status& deleted) {
    if (deleted) {
      ++datasets_[dataset].removed;
    } else if (deleted.error().kind != platform::ErrorKind::Miss && !failure) {
      // A miss is a record that expired or was evicted meanwhile: gone all
      // the same.
      failure = deleted.error();
    }
  });
  auto listed = client.ForEachKey([&](const store::memcache::MetadumpEntry& item) {
    // After a failed delete the rest stays for the next complete load.
    if (failure) return;
    if (auto dataset = StaleOf(item.key, item.cas, exact ? CasTest::kOn : CasTest::kOff)) {
      deletes->Delete(*dataset, item.key);
    }
  });
  deletes->Finish();
  if (!listed) return platform::Fail(listed.error());
  if (failure) return platform::Fail(*failure);
  return {};
}

}  // namespace dialstow::service
