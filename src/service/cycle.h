// What a load cycle decides, as functions of plain values: which datasets
// it loads and which stamps it keeps afterwards. The cycle itself only
// gathers the inputs (probe, stamps, loader outcomes) and acts on the
// answers, so every rule here is testable without a server.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dialstow::service {

// Six last-update stamps as the server's raw text; compared byte for byte only.
struct DBTimestamps {
  std::string tenantsUpdated;
  std::string userExtensionsUpdated;
  std::string userSettingsUpdated;
  std::string queuesUpdated;
  std::string conferencesUpdated;
  std::string trunksUpdated;

  bool operator==(const DBTimestamps&) const = default;
};

using Stamp = std::string DBTimestamps::*;

struct Dataset {
  const char* statement;
  const char* prefix;
  const char* keyColumn;
  std::vector<Stamp> stamps;  // the stamps that trigger it in a partial cycle
};

constexpr std::size_t kDatasetCount = 5;
// Position of the tenants dataset, the one whose keying follows the edition.
constexpr std::size_t kTenants = 1;

// The five datasets in the order their workers start.
const std::array<Dataset, kDatasetCount>& datasets();

using PerDataset = std::array<bool, kDatasetCount>;

// Which datasets a cycle loads. The cache counts as loaded when the cycle
// is partial and the probe found the marker; then a dataset loads when one
// of its stamps moved or its last load failed (retry), otherwise every
// dataset loads.
PerDataset DatasetsToLoad(bool full, bool markerFound, const DBTimestamps& oldT,
                          const DBTimestamps& newT, const PerDataset& retry);

// How one started dataset ended.
struct DatasetOutcome {
  bool failed = false;       // not loaded whole: load it again next cycle
  std::int64_t refused = 0;  // records the cache refused for themselves
};

struct CycleEnd {
  DBTimestamps oldT;   // the stamps remembered for the next cycle
  PerDataset retry{};  // datasets the next cycle loads whatever the stamps say
  bool whole = true;   // every started dataset loaded, no record refused
};

// What a cycle that started loaders keeps. A failed dataset keeps its
// remembered stamps and is marked for retry: keeping the stamps alone does
// not bring it back when they already equalled the new ones (a full cycle
// after a cache restart). Refused records make the cycle not whole but do
// not hold the stamps back, or a key with a blank would reload its whole
// dataset every cycle for ever.
CycleEnd AfterCycle(const DBTimestamps& oldT, const DBTimestamps& newT, const PerDataset& retry,
                    const PerDataset& loaded,
                    const std::array<DatasetOutcome, kDatasetCount>& outcomes);

}  // namespace dialstow::service
