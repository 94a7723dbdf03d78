// The plan of a load cycle, as functions of plain values: the datasets and
// the tables that feed them, the kinds of cycle, which datasets a cycle
// loads and which it loads again at the next. The cycle itself only
// gathers the inputs (probe, changes, loader outcomes) and acts on the
// answers, so every rule here is testable without a server.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace dialstow::service {

// The six stamps of the polling change source (service/plan/polling_stamps.h):
// a table names its own.
struct DBTimestamps;
using Stamp = std::string DBTimestamps::*;

// The system type as the database names it: a single-tenant system ("S")
// keeps one tenants record for all its tenants; every other text is a
// multi-tenant system.
enum class SystemType { kMultiTenant, kSingleTenant };
SystemType SystemTypeOf(std::string_view systemType);

// How a dataset's records are keyed: always by the key column, or by it
// only on a multi-tenant system.
enum class KeyRule { kKeyColumn, kBySystemType };

struct Dataset {
  const char* name;  // what the status line calls it
  const char* statement;
  const char* prefix;
  const char* keyColumn;
  KeyRule keyRule;
};

constexpr std::size_t kDatasetCount = 5;

// The five datasets in the order their workers start: the one table of
// what a cycle loads, read by the loaders, the planning and the status line.
const std::array<Dataset, kDatasetCount>& Datasets();

using PerDataset = std::array<bool, kDatasetCount>;

// The datasets either names.
PerDataset Either(const PerDataset& one, const PerDataset& other);

// A table of the PBX schema that the procedures read, and the datasets
// whose records carry its values: a change to the table (its stamp or its
// change time) reloads every one of them. A procedure that joins another
// table takes values from it, so that table feeds its dataset too.
struct SourceTable {
  const char* name;  // the table's name in the schema
  Stamp stamp;       // its field in DBTimestamps
  PerDataset feeds;  // indexed like Datasets()
};

constexpr std::size_t kTableCount = 6;

// The six tables in the order of DBTimestamps: the one mapping from tables
// to datasets, read by the stamp and change-time readers and the planning.
const std::array<SourceTable, kTableCount>& SourceTables();

// A full cycle loads every dataset; a partial one only what changed, when
// the cache holds what earlier cycles loaded. The first cycle of a watch
// resumes: it is a partial one when the cache holds the marker and a state
// of the same database that it has lost nothing since, and a full one
// otherwise.
enum class CycleKind { kPartial, kFull, kResume };
// Whether the probe found the loaded marker in the cache.
enum class Marker { kMissing, kFound };

// Which datasets a cycle loads. In a partial cycle a dataset counts as held
// by the cache when the probe found the marker, or when held says so (its
// records were loaded whole on the server the probe saw, and nothing was
// lost since); a held dataset loads when one of the tables that feed it
// changed or its last load failed (retry). A full cycle, or a dataset not
// held, loads.
PerDataset DatasetsToLoad(CycleKind kind, Marker marker, const PerDataset& changed,
                          const PerDataset& retry, const PerDataset& held);
// How one started dataset ended.
struct DatasetOutcome {
  bool failed = false;       // the statement or its rows failed, or the loader
                             // could not start
  std::int64_t refused = 0;  // records the cache refused for themselves
  std::int64_t lost = 0;     // records not confirmed because the connection
                             // failed (refused, reset, closed, deadline)
};

// What the loads of a cycle leave for the next, whatever tells what
// changed: the datasets to load again, whether the cycle was whole and
// whether the marker may follow (see AfterCycle).
struct LoadsEnd {
  PerDataset retry{};
  bool whole = true;
  bool markerAllowed = true;
};
LoadsEnd AfterLoads(const PerDataset& retry, const PerDataset& loaded,
                    const std::array<DatasetOutcome, kDatasetCount>& outcomes);

// The datasets loaded again at the next cycle because their removal of
// stale records failed (kept): the removal needs a load. Once only: a
// dataset whose removal failed again in the cycle that retried it waits
// for its next change, so a server that refuses listings for good costs
// one more load per change, never a load every cycle.
PerDataset RetryRemoval(const PerDataset& kept, const PerDataset& retriedNow);

}  // namespace dialstow::service
