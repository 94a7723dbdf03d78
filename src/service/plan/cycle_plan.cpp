/*
 * Holds the constant tables of what a cycle loads and what feeds it, and the rules that turn
 * per-dataset flags into decisions. DatasetsToLoad picks the loads beforehand; AfterLoads turns
 * their outcomes into retry flags of the kind DatasetsToLoad takes. Flags, outcomes and the feeds
 * columns share one index, the row position in Datasets(), so reordering its rows means reordering
 * the feeds too.
 */
#include "service/plan/cycle_plan.h"

#include "service/plan/polling_stamps.h"

namespace dialstow::service {

const std::array<Dataset, kDatasetCount>& Datasets() {
  static const std::array<Dataset, kDatasetCount> table{{
      {"users", "call load_userinfo", "sw:u", "name", KeyRule::kKeyColumn},
      {"tenants", "call load_tenantinfo", "sw:t", "tenant", KeyRule::kBySystemType},
      {"queues", "call load_queueinfo", "sw:q", "name", KeyRule::kKeyColumn},
      {"conferences", "call load_conferenceinfo", "sw:c", "conference", KeyRule::kKeyColumn},
      {"trunks", "call load_trunkinfo", "sw:tr", "name", KeyRule::kKeyColumn},
  }};
  return table;
}

const std::array<SourceTable, kTableCount>& SourceTables() {
  //                                   users  tenants queues conferences trunks
  static const std::array<SourceTable, kTableCount> table{{
      // Every procedure joins tenants and returns its values (the tenant's
      // name, and for users and queues its language and music on hold).
      {"tenants", &DBTimestamps::tenantsUpdated, {true, true, true, true, true}},
      {"user_extensions", &DBTimestamps::userExtensionsUpdated, {true, false, false, false, false}},
      {"user_settings", &DBTimestamps::userSettingsUpdated, {true, false, false, false, false}},
      {"queues", &DBTimestamps::queuesUpdated, {false, false, true, false, false}},
      {"conferences", &DBTimestamps::conferencesUpdated, {false, false, false, true, false}},
      {"trunks", &DBTimestamps::trunksUpdated, {false, false, false, false, true}},
  }};
  return table;
}

SystemType SystemTypeOf(std::string_view systemType) {
  return systemType == "S" ? SystemType::kSingleTenant : SystemType::kMultiTenant;
}

PerDataset Either(const PerDataset& one, const PerDataset& other) {
  PerDataset either{};
  for (std::size_t d = 0; d < kDatasetCount; ++d) either[d] = one[d] || other[d];
  return either;
}

LoadsEnd AfterLoads(const PerDataset& retry, const PerDataset& loaded,
                    const std::array<DatasetOutcome, kDatasetCount>& outcomes) {
  LoadsEnd end{.retry = retry, .whole = true, .markerAllowed = true};
  for (std::size_t d = 0; d < kDatasetCount; ++d) {
    // A dataset that was not started keeps its earlier retry flag: its outcome tells nothing, and
    // clearing the flag would forget a load still owed.
    if (!loaded[d]) continue;
    const DatasetOutcome& out = outcomes[d];
    // Assigned, not or-ed, so a clean load clears an old retry. With refused 3 and lost 0 the
    // cycle is not whole, yet retry stays false and the marker stays allowed.
    end.retry[d] = out.failed || out.lost > 0;
    if (out.refused > 0) end.whole = false;
    if (end.retry[d]) {
      end.whole = false;
      end.markerAllowed = false;
    }
  }
  return end;
}

PerDataset DatasetsToLoad(CycleKind kind, Marker marker, const PerDataset& changed,
                          const PerDataset& retry, const PerDataset& held) {
  const bool partial = kind == CycleKind::kPartial;
  PerDataset load{};
  for (std::size_t d = 0; d < kDatasetCount; ++d) {
    // kResume is not partial here and loads everything, even with the marker found, so a resume
    // that may skip loads must be passed as kPartial.
    const bool cacheHolds = partial && (marker == Marker::kFound || held[d]);
    // In a partial cycle with the marker missing, only users held and no change or retry, users is
    // skipped and the other four load.
    load[d] = !cacheHolds || retry[d] || changed[d];
  }
  return load;
}

PerDataset RetryRemoval(const PerDataset& kept, const PerDataset& retriedNow) {
  PerDataset again{};
  for (std::size_t d = 0; d < kDatasetCount; ++d) again[d] = kept[d] && !retriedNow[d];
  return again;
}

}  // namespace dialstow::service
