/*
 * Turns plain values about one load cycle into decisions: what to load, what to remember, when to
 * run again and whether the loaded marker may be stored. DatasetsToLoad and AfterCycle walk the
 * same table of datasets, so index d means the same dataset in each flag and outcome array. Stats
 * replies become an identity and counters, two sets of counters become a CacheLoss, and
 * MarkerWithheld turns that into a reason. Only StoreGate keeps state from one call to the next.
 */
#include "service/cycle.h"

#include <algorithm>

#include "platform/text/number.h"

namespace dialstow::service {

const std::array<Dataset, kDatasetCount>& datasets() {
  // Built on the first call and shared afterwards. Moving a row also moves the meaning of each
  // array indexed by dataset.
  static const std::array<Dataset, kDatasetCount> table{{
      {"users",
       "call load_userinfo",
       "sw:u",
       "name",
       KeyRule::kKeyColumn,
       {&DBTimestamps::userExtensionsUpdated, &DBTimestamps::userSettingsUpdated}},
      {"tenants",
       "call load_tenantinfo",
       "sw:t",
       "tenant",
       KeyRule::kBySystemType,
       {&DBTimestamps::tenantsUpdated}},
      {"queues",
       "call load_queueinfo",
       "sw:q",
       "name",
       KeyRule::kKeyColumn,
       {&DBTimestamps::queuesUpdated}},
      {"conferences",
       "call load_conferenceinfo",
       "sw:c",
       "conference",
       KeyRule::kKeyColumn,
       {&DBTimestamps::conferencesUpdated}},
      {"trunks",
       "call load_trunkinfo",
       "sw:tr",
       "name",
       KeyRule::kKeyColumn,
       {&DBTimestamps::trunksUpdated}},
  }};
  return table;
}

// The match is exact, so an empty text or a lower-case "s" counts as multi-tenant.
SystemType SystemTypeOf(std::string_view edition) {
  return edition == "S" ? SystemType::kSingleTenant : SystemType::kMultiTenant;
}

PerDataset DatasetsToLoad(CycleKind kind, Marker marker, const DBTimestamps& oldT,
                          const DBTimestamps& newT, const PerDataset& retry,
                          const PerDataset& held) {
  const bool partial = kind == CycleKind::kPartial;
  const auto& table = datasets();
  PerDataset load{};
  for (std::size_t d = 0; d < table.size(); ++d) {
    // Without the marker, held vouches for datasets one by one: in a partial cycle with only
    // queues held, queues waits for a moved stamp or a retry while the other four load. A full
    // cycle ignores both.
    const bool cacheHolds = partial && (marker == Marker::kFound || held[d]);
    bool changed = !cacheHolds || retry[d];
    // Compared for difference, not order, so a stamp that went back also loads the dataset.
    for (auto stamp : table[d].stamps) changed = changed || newT.*stamp != oldT.*stamp;
    load[d] = changed;
  }
  return load;
}

CycleEnd AfterCycle(const DBTimestamps& oldT, const DBTimestamps& newT, const PerDataset& retry,
                    const PerDataset& loaded,
                    const std::array<DatasetOutcome, kDatasetCount>& outcomes) {
  const auto& table = datasets();
  // Starts from the new stamps and the old retry flags; a dataset that was not loaded keeps its
  // flag.
  CycleEnd end{.oldT = newT, .retry = retry, .whole = true, .markerAllowed = true};
  for (std::size_t d = 0; d < table.size(); ++d) {
    if (!loaded[d]) continue;
    const DatasetOutcome& out = outcomes[d];
    const bool again = out.failed || out.lost > 0;
    // Assigned rather than or-ed, so a good load clears an earlier retry.
    end.retry[d] = again;
    if (out.refused > 0) end.whole = false;
    if (again) {
      end.whole = false;
      end.markerAllowed = false;
      // Only this dataset's stamps go back: if users fails, both user stamps stay old while queues
      // moves on.
      for (auto stamp : table[d].stamps) end.oldT.*stamp = oldT.*stamp;
    }
  }
  return end;
}

namespace {

bool readNumber(const std::string* text, std::int64_t& out) {
  if (text == nullptr) return false;
  const auto value = platform::text::ParseDecimal<std::int64_t>(*text);
  if (!value) return false;
  out = *value;
  return true;
}

}  // namespace

std::optional<ServerIdentity> IdentityFromStats(
    const std::vector<std::pair<std::string, std::string>>& stats) {
  const std::string* pid = nullptr;
  const std::string* time = nullptr;
  const std::string* uptime = nullptr;
  for (const auto& [name, value] : stats) {
    if (name == "pid") pid = &value;
    if (name == "time") time = &value;
    if (name == "uptime") uptime = &value;
  }
  auto number = [](const std::string* text) {
    return text == nullptr ? std::nullopt : platform::text::ParseDecimal<std::int64_t>(*text);
  };
  const auto now = number(time);
  const auto up = number(uptime);
  // The pid must parse as a number but is kept as text. With time 1000 and uptime 400, started is
  // 600.
  if (!number(pid) || !now || !up) return std::nullopt;
  return ServerIdentity{*pid, *now - *up};
}

std::optional<CacheCounters> CountersFromStats(
    const std::vector<std::pair<std::string, std::string>>& stats) {
  auto identity = IdentityFromStats(stats);
  if (!identity) return std::nullopt;
  CacheCounters out{.identity = *identity};
  bool evictions = false;
  bool flushes = false;
  for (const auto& [name, value] : stats) {
    if (name == "evictions") evictions = readNumber(&value, out.evictions);
    if (name == "cmd_flush") flushes = readNumber(&value, out.flushes);
    // The limit is optional and falls back to 0, whereas missing evictions or cmd_flush void the
    // whole result.
    if (name == "limit_maxbytes" && !readNumber(&value, out.limitMaxbytes)) out.limitMaxbytes = 0;
  }
  if (!evictions || !flushes) return std::nullopt;
  return out;
}

CacheLoss LossBetween(const std::optional<CacheCounters>& before,
                      const std::optional<CacheCounters>& after) {
  if (!before || !after) return CacheLoss::kUnknown;
  // Checked before the counters, because a restarted server counts from zero again and would
  // otherwise read as kUnknown.
  if (before->identity != after->identity) return CacheLoss::kServerChanged;
  // Counters of one process only grow; one that went back cannot be read.
  if (after->flushes < before->flushes || after->evictions < before->evictions) {
    return CacheLoss::kUnknown;
  }
  // A flush outranks evictions when both counters moved.
  if (after->flushes != before->flushes) return CacheLoss::kFlushed;
  if (after->evictions != before->evictions) return CacheLoss::kEvicted;
  return CacheLoss::kNone;
}

Withheld MarkerWithheld(bool everyDatasetHeld, CacheLoss sinceProbe) {
  switch (sinceProbe) {
    case CacheLoss::kUnknown:
      return Withheld::kStatsUnknown;
    case CacheLoss::kServerChanged:
      return Withheld::kServerChanged;
    case CacheLoss::kFlushed:
      return Withheld::kFlushed;
    case CacheLoss::kEvicted:
      return Withheld::kEvicted;
    case CacheLoss::kNone:
      break;
  }
  return everyDatasetHeld ? Withheld::kNo : Withheld::kDatasetsMissing;
}

std::chrono::seconds EvictionRetryDelay(int failuresInARow, std::int64_t interval,
                                        std::int64_t reload) {
  // At least 1, so that the clamp below never gets an upper bound under its lower one.
  const std::int64_t cap = std::max<std::int64_t>(reload, 1);
  std::int64_t delay = 2 * std::clamp<std::int64_t>(interval, 1, cap);
  // With interval 30 and reload 3600 the delays run 60, 120, 240 and so on; the seventh would be
  // 3840 and is cut to 3600.
  for (int i = 1; i < failuresInARow && delay < cap; ++i) delay *= 2;
  return std::chrono::seconds(std::min(delay, cap));
}

bool FullCycleDue(std::chrono::seconds sinceLastFull, std::int64_t reload) {
  // Strictly greater: with reload 3600, a full cycle is due at 3601 seconds, not at 3600.
  return sinceLastFull.count() > reload;
}

std::chrono::seconds PauseAfterCycle(std::int64_t interval, bool failed) {
  std::chrono::seconds pause(std::max<std::int64_t>(interval, 0));
  if (failed) pause = std::max(pause, kMinPauseAfterFailure);
  return pause;
}

bool MarkerMayBeWritten(const CycleEnd& end, const std::optional<ServerIdentity>& atProbe,
                        const std::optional<ServerIdentity>& atEnd) {
  return end.markerAllowed && atProbe && atEnd && *atProbe == *atEnd;
}

StoreGate::Reply StoreGate::ReplyOf(const platform::Status& result) {
  if (result) return Reply::kConfirmed;
  return platform::ConnectionFailure(result.error().kind) ? Reply::kConnectionFailure
                                                          : Reply::kOtherFailure;
}

void StoreGate::Outcome(std::uint64_t id, Reply reply, std::uint64_t queued) {
  if (reply == Reply::kConfirmed) {
    // A confirmation of a request queued before the failure proves nothing about a new connection,
    // so it leaves the mark.
    if (failedUpTo_ && id > *failedUpTo_) failedUpTo_.reset();
    return;
  }
  if (reply != Reply::kConnectionFailure) return;
  if (!failedUpTo_) {
    // If request 2 fails with 5 queued, the mark is 5: failures of 3 to 5 are ignored, and a
    // connection failure of 6 closes the gate.
    failedUpTo_ = queued;
  } else if (id > *failedUpTo_) {
    // Nothing sets open_ back, so a later confirmation does not reopen the gate.
    open_ = false;
  }
}

}  // namespace dialstow::service
