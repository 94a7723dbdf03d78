// What the polling change source reads and compares from one cycle to the
// next: the tables' last-update stamps and the server's change times, which
// datasets a change between two readings feeds, and which readings a cycle
// keeps for the next one. Plain values and pure functions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "service/plan/cycle_plan.h"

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

// The tables' last change times as the server keeps them for its own
// statistics (information_schema.TABLES.UPDATE_TIME, whole seconds), in
// the order of SourceTables(). A time moves on every committed insert,
// update and delete, whatever the rows' `updated` say. nullopt where the
// server keeps none (after its restart, another engine, no right to see
// it) or the time was never read: there the stamps alone decide.
// One more object's change time, read and compared as the six tables'
// are: a table the procedures name beyond the six, or a routine
// (information_schema.ROUTINES.LAST_ALTERED, which a CREATE OR REPLACE
// sets too).
struct ObjectTime {
  std::optional<std::string> time;
  bool recent = false;
  bool operator==(const ObjectTime&) const = default;
};

// Which database server process gave a reading: its host name, port and
// server id, and the moment it started (its clock less its uptime, in
// whole seconds: two readings of one process may differ by one).
struct DatabaseServer {
  std::string identity;  // "host:port:server_id"
  std::int64_t started = 0;
  bool operator==(const DatabaseServer&) const = default;
};

// A write transaction open at a reading: it has changed rows, so the tables
// it changed carry the second of its first change as their change time,
// however late it commits.
struct OpenWrite {
  std::string id;
  std::string started;  // "YYYY-MM-DD hh:mm:ss", the server's text
  bool operator==(const OpenWrite&) const = default;
};
struct ChangeTimes {
  std::array<std::optional<std::string>, kTableCount> time;
  // The time was the server's current second when it was read, so a later
  // change within that same second would leave it as it is: the table
  // counts as changed until a reading taken after that second.
  std::array<bool, kTableCount> recent{};
  // The other tables the map names and the schema's routines, by the
  // server's name. Both are compared as the six are; an object that is
  // in one reading and not the other changed.
  std::map<std::string, ObjectTime> tables;
  std::map<std::string, ObjectTime> routines;
  // The server the reading came from; nullopt when it was not read.
  std::optional<DatabaseServer> server;
  // The write transactions open at the reading (empty where the server
  // does not show them): one gone by a later reading may have committed
  // without moving its tables' times, and a restarted run that resumes
  // from this reading looks for them too.
  std::vector<OpenWrite> openWrites;

  bool operator==(const ChangeTimes&) const = default;
};

class TableMap;

// Whether the server of a later reading is another process than the one of
// an earlier reading: another identity, or a start more than a second apart.
// Without both, nothing can be told.
bool DatabaseRestarted(const std::optional<DatabaseServer>& before,
                       const std::optional<DatabaseServer>& now);
// Whether a table's change time that an earlier reading had is missing
// now: the server forgot it (a restart, a rebuilt table), and with it what
// changed just before.
bool TimesLost(const ChangeTimes& before, const ChangeTimes& now);

// Of the writes open at an earlier reading, the earliest start of those no
// longer open now (committed or rolled back): every table whose change time
// is at or after it may hold a commit that moved no time.
std::optional<std::string> EarliestGone(const std::vector<OpenWrite>& before,
                                        const std::vector<OpenWrite>& now);
// The datasets fed by a table (or routine) whose time is at or after since.
PerDataset ChangedSince(const TableMap& map, const ChangeTimes& now, const std::string& since);

// Whether a table changed between two readings: its stamp moved, its
// change time differs (a time that went missing counts: the server
// restarted, and what changed just before is not known), or either
// reading fell within the second of its change.
bool TableChanged(std::size_t table, const DBTimestamps& remembered, const DBTimestamps& latest,
                  const ChangeTimes& rememberedTimes, const ChangeTimes& latestTimes);

// The datasets fed by a table that changed between two readings.
PerDataset ChangedDatasets(const DBTimestamps& remembered, const DBTimestamps& latest,
                           const ChangeTimes& rememberedTimes, const ChangeTimes& latestTimes);
// The same with the feeds of a map: the six tables' and those of the other
// tables and routines the readings hold.
PerDataset ChangedDatasets(const TableMap& map, const DBTimestamps& remembered,
                           const DBTimestamps& latest, const ChangeTimes& rememberedTimes,
                           const ChangeTimes& latestTimes);

// DatasetsToLoad with what changed told by two readings of the stamps and
// times.
PerDataset DatasetsToLoad(CycleKind kind, Marker marker, const DBTimestamps& remembered,
                          const DBTimestamps& latest, const PerDataset& retry,
                          const PerDataset& held = PerDataset{},
                          const ChangeTimes& rememberedTimes = {},
                          const ChangeTimes& latestTimes = {});

struct CycleEnd {
  DBTimestamps remembered;      // the stamps remembered for the next cycle
  ChangeTimes rememberedTimes;  // the change times remembered for the next cycle
  PerDataset retry{};           // datasets the next cycle loads whatever the stamps say
  bool whole = true;            // every started dataset loaded, no record refused
  bool markerAllowed = true;    // every started dataset loaded whole, each record
                                // confirmed or refused for itself
};

// What a cycle that started loaders keeps. A failed dataset, or one with
// records lost to a connection failure (a passing fault: the next attempt
// may well succeed), is marked for retry, and the tables that feed it keep
// their remembered stamps and times when every dataset they fed in this
// cycle failed: keeping them alone does not bring it back when they
// already equalled the new ones (a full cycle after a cache restart), and
// a table that feeds datasets that did load moves on with them; a time
// the new reading lost is not kept (the loss is paid for once). Neither
// lets the marker be written. Refused records make the cycle not whole but
// do not hold the stamps back, nor the marker, or a key with a blank would
// reload its whole dataset every cycle for ever.
CycleEnd AfterCycle(const DBTimestamps& remembered, const DBTimestamps& latest,
                    const PerDataset& retry, const PerDataset& loaded,
                    const std::array<DatasetOutcome, kDatasetCount>& outcomes,
                    const ChangeTimes& rememberedTimes = {}, const ChangeTimes& latestTimes = {});
// The same with the feeds of a map, which decide for the other tables and
// the routines too.
CycleEnd AfterCycle(const TableMap& map, const DBTimestamps& remembered, const DBTimestamps& latest,
                    const PerDataset& retry, const PerDataset& loaded,
                    const std::array<DatasetOutcome, kDatasetCount>& outcomes,
                    const ChangeTimes& rememberedTimes, const ChangeTimes& latestTimes);

}  // namespace dialstow::service
