#include "service/cycle.h"

#include "platform/text/number.h"

namespace dialstow::service {

const std::array<Dataset, kDatasetCount>& datasets() {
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

SystemType SystemTypeOf(std::string_view edition) {
  return edition == "S" ? SystemType::kSingleTenant : SystemType::kMultiTenant;
}

PerDataset DatasetsToLoad(CycleKind kind, Marker marker, const DBTimestamps& oldT,
                          const DBTimestamps& newT, const PerDataset& retry) {
  const bool cacheLoaded = kind == CycleKind::kPartial && marker == Marker::kFound;
  const auto& table = datasets();
  PerDataset load{};
  for (std::size_t d = 0; d < table.size(); ++d) {
    bool changed = !cacheLoaded || retry[d];
    for (auto stamp : table[d].stamps) changed = changed || newT.*stamp != oldT.*stamp;
    load[d] = changed;
  }
  return load;
}

CycleEnd AfterCycle(const DBTimestamps& oldT, const DBTimestamps& newT, const PerDataset& retry,
                    const PerDataset& loaded,
                    const std::array<DatasetOutcome, kDatasetCount>& outcomes) {
  const auto& table = datasets();
  CycleEnd end{.oldT = newT, .retry = retry, .whole = true, .markerAllowed = true};
  for (std::size_t d = 0; d < table.size(); ++d) {
    if (!loaded[d]) continue;
    const DatasetOutcome& out = outcomes[d];
    const bool again = out.failed || out.lost > 0;
    end.retry[d] = again;
    if (out.refused > 0) end.whole = false;
    if (again) {
      end.whole = false;
      end.markerAllowed = false;
      for (auto stamp : table[d].stamps) end.oldT.*stamp = oldT.*stamp;
    }
  }
  return end;
}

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
  if (!number(pid) || !now || !up) return std::nullopt;
  return ServerIdentity{*pid, *now - *up};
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
