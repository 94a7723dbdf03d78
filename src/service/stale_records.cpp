#include "service/stale_records.h"

#include "common/common.h"
#include "platform/log/log.h"
#include "store/memcache_client.h"

namespace dialstow::service {

namespace log = platform::log;
using common::Clock;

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

void StaleRecords::ReadWhole(std::string_view prefix, bool confirmed) {
  for (auto& set : datasets_) {
    if (set.owned.size() == prefix.size() + 1 && set.owned.starts_with(prefix)) {
      set.confirmed.store(confirmed, std::memory_order_relaxed);
      set.whole.store(true, std::memory_order_relaxed);
    }
  }
}

std::optional<std::size_t> StaleRecords::StaleOf(std::string_view key, std::uint64_t cas,
                                                 bool exact) const {
  for (std::size_t d = 0; d < datasets_.size(); ++d) {
    const Dataset& set = datasets_[d];
    if (!set.whole.load(std::memory_order_relaxed) || !Owns(set.owned, key)) continue;
    bool older = exact && mark_ != 0 && cas != 0 && cas < mark_ &&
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
    common::PrintCount(set.removed, "removeStale", prefix);
    common::TimeTrack(start, "removeStale", prefix);
  }
}

}  // namespace dialstow::service

namespace dialstow::service {

// Until the store module can enumerate keys over the client's own
// connection, nothing is swept.
platform::Status StaleRecords::Sweep(store::MemcacheClient&) { return {}; }

}  // namespace dialstow::service
