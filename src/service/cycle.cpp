#include "service/cycle.h"

namespace dialstow::service {

const std::array<Dataset, kDatasetCount>& datasets() {
  static const std::array<Dataset, kDatasetCount> table{{
      {"call load_userinfo",
       "sw:u",
       "name",
       {&DBTimestamps::userExtensionsUpdated, &DBTimestamps::userSettingsUpdated}},
      {"call load_tenantinfo", "sw:t", "tenant", {&DBTimestamps::tenantsUpdated}},
      {"call load_queueinfo", "sw:q", "name", {&DBTimestamps::queuesUpdated}},
      {"call load_conferenceinfo", "sw:c", "conference", {&DBTimestamps::conferencesUpdated}},
      {"call load_trunkinfo", "sw:tr", "name", {&DBTimestamps::trunksUpdated}},
  }};
  return table;
}

PerDataset DatasetsToLoad(bool full, bool markerFound, const DBTimestamps& oldT,
                          const DBTimestamps& newT, const PerDataset& retry) {
  const bool cacheLoaded = !full && markerFound;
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
  CycleEnd end{newT, retry, true};
  for (std::size_t d = 0; d < table.size(); ++d) {
    if (!loaded[d]) continue;
    const DatasetOutcome& out = outcomes[d];
    end.retry[d] = out.failed;
    if (out.refused > 0) end.whole = false;
    if (out.failed) {
      end.whole = false;
      for (auto stamp : table[d].stamps) end.oldT.*stamp = oldT.*stamp;
    }
  }
  return end;
}

}  // namespace dialstow::service
