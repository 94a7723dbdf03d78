// What a load cycle decides, as functions of plain values: which datasets
// it loads and which stamps it keeps afterwards. The cycle itself only
// gathers the inputs (probe, stamps, loader outcomes) and acts on the
// answers, so every rule here is testable without a server.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace dialstow::service {

// The start mark: the item the probe writes and reads back before a cycle
// starts loaders. The write shows the cache answers; and because memcached
// numbers every store from one counter, the item's CAS value is the cycle's
// start, which the removal of stale records compares each record's CAS
// value with (a record older than the mark was not stored by this cycle).
// The probe and the removal must name the same item.
inline constexpr std::string_view kStartMarkKey = "foo";
// The item that tells later cycles that the cache holds every record.
inline constexpr std::string_view kLoadedMarker = "sw:loaded";
// The item that tells which watcher writes the cache: the holder of the
// watch lock sets its own token when it takes the lock, and a watcher that
// finds its lease ran out in the middle of writing sets kFencedValue, so
// that the holder, which reads the item every cycle, knows that another
// wrote over its records and sends every one again.
inline constexpr std::string_view kHolderKey = "sw:holder";
inline constexpr std::string_view kFencedValue = "fenced";

// How long a record lives in the cache after its store, in seconds.
inline constexpr std::int32_t kRecordSeconds = 86400;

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

// A full cycle loads every dataset; a partial one only what changed, when
// the cache holds what earlier cycles loaded. The first cycle of a watch
// resumes: it is a partial one when the cache holds the marker and a state
// of the same database that it has lost nothing since, and a full one
// otherwise.
enum class CycleKind { kPartial, kFull, kResume };
// Whether the probe found the loaded marker in the cache.
enum class Marker { kMissing, kFound };

// Whether a table changed between two readings: its stamp moved, its
// change time differs (a time that went missing counts: the server
// restarted, and what changed just before is not known), or either
// reading fell within the second of its change.
bool TableChanged(std::size_t table, const DBTimestamps& oldT, const DBTimestamps& newT,
                  const ChangeTimes& oldTimes, const ChangeTimes& newTimes);

// The datasets fed by a table that changed between two readings.
PerDataset ChangedDatasets(const DBTimestamps& oldT, const DBTimestamps& newT,
                           const ChangeTimes& oldTimes, const ChangeTimes& newTimes);
// The same with the feeds of a map: the six tables' and those of the other
// tables and routines the readings hold.
PerDataset ChangedDatasets(const TableMap& map, const DBTimestamps& oldT, const DBTimestamps& newT,
                           const ChangeTimes& oldTimes, const ChangeTimes& newTimes);

// Which datasets a cycle loads. In a partial cycle a dataset counts as held
// by the cache when the probe found the marker, or when held says so (its
// records were loaded whole on the server the probe saw, and nothing was
// lost since); a held dataset loads when one of the tables that feed it
// changed or its last load failed (retry). A full cycle, or a dataset not
// held, loads.
PerDataset DatasetsToLoad(CycleKind kind, Marker marker, const PerDataset& changed,
                          const PerDataset& retry, const PerDataset& held);
// The same, with what changed told by two readings of the stamps and times.
PerDataset DatasetsToLoad(CycleKind kind, Marker marker, const DBTimestamps& oldT,
                          const DBTimestamps& newT, const PerDataset& retry,
                          const PerDataset& held = PerDataset{}, const ChangeTimes& oldTimes = {},
                          const ChangeTimes& newTimes = {});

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

struct CycleEnd {
  DBTimestamps oldT;          // the stamps remembered for the next cycle
  ChangeTimes oldTimes;       // the change times remembered for the next cycle
  PerDataset retry{};         // datasets the next cycle loads whatever the stamps say
  bool whole = true;          // every started dataset loaded, no record refused
  bool markerAllowed = true;  // every started dataset loaded whole, each record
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
CycleEnd AfterCycle(const DBTimestamps& oldT, const DBTimestamps& newT, const PerDataset& retry,
                    const PerDataset& loaded,
                    const std::array<DatasetOutcome, kDatasetCount>& outcomes,
                    const ChangeTimes& oldTimes = {}, const ChangeTimes& newTimes = {});
// The same with the feeds of a map, which decide for the other tables and
// the routines too.
CycleEnd AfterCycle(const TableMap& map, const DBTimestamps& oldT, const DBTimestamps& newT,
                    const PerDataset& retry, const PerDataset& loaded,
                    const std::array<DatasetOutcome, kDatasetCount>& outcomes,
                    const ChangeTimes& oldTimes, const ChangeTimes& newTimes);

// The datasets loaded again at the next cycle because their removal of
// stale records failed (kept): the removal needs a load. Once only: a
// dataset whose removal failed again in the cycle that retried it waits
// for its next change, so a server that refuses listings for good costs
// one more load per change, never a load every cycle.
PerDataset RetryRemoval(const PerDataset& kept, const PerDataset& retriedNow);

// Who the cache server is: its process id and the moment it started (its
// "time" less its "uptime", both from stats, which the server derives from
// one start time, so the difference never drifts). A restart changes it,
// and with it goes every record stored before.
struct ServerIdentity {
  std::string pid;
  std::int64_t started = 0;
  bool operator==(const ServerIdentity&) const = default;
};

// The identity in a stats reply; nullopt when pid, time or uptime is
// missing or not a number.
std::optional<ServerIdentity> IdentityFromStats(
    const std::vector<std::pair<std::string, std::string>>& stats);

// What the cache server's stats tell of records lost: who it is, the items
// it evicted to make room (every one a record gone), the flush_all commands
// it took (each one empties it: pid and uptime stay the same), and the
// memory it may use.
struct CacheCounters {
  ServerIdentity identity;
  std::int64_t evictions = 0;
  std::int64_t flushes = 0;
  std::int64_t limitMaxbytes = 0;
  // The server's own clock when read ("time"), in seconds since the Unix
  // epoch: the clock the server reads an absolute expiration by, whatever
  // this host's clock says.
  std::int64_t now = 0;
  // Items a client's delete took away ("delete_hits"), and items memcached
  // dropped for want of a free chunk while it moved a slab page to another
  // class ("slab_reassign_evictions_nomem", which evictions do not count);
  // -1 where the server does not tell.
  std::int64_t deletes = -1;
  std::int64_t droppedOnMove = -1;
  bool operator==(const CacheCounters&) const = default;
};

// The counters in a stats reply; nullopt when the identity, "evictions" or
// "cmd_flush" is missing or not a number (limit_maxbytes is only told).
std::optional<CacheCounters> CountersFromStats(
    const std::vector<std::pair<std::string, std::string>>& stats);

// What became of the records between two readings of the counters, the
// worst first: the readings cannot be compared, another server process, a
// flush, evictions; kNone only when the same process provably lost nothing.
enum class CacheLoss { kNone, kEvicted, kFlushed, kServerChanged, kUnknown };
CacheLoss LossBetween(const std::optional<CacheCounters>& before,
                      const std::optional<CacheCounters>& after);

// Items that left one server process between two readings without this
// process deleting them: another client's deletes (all deletes less
// ownDeletes, the deletes of this process that took an item away in
// between), and items memcached dropped while it moved a slab page. 0 where
// the readings cannot tell: either missing, another process, a figure the
// server does not give or one that went back.
std::int64_t ItemsTakenBetween(const std::optional<CacheCounters>& before,
                               const std::optional<CacheCounters>& after, std::int64_t ownDeletes);

// Whether the start mark the probe wrote was still there when the cycle's
// loaders were done. A loss that moves no counter shows only here: a
// delayed flush_all is counted when it arrives and strikes later, and
// expiry is counted nowhere.
enum class StartMark { kKept, kGone };

// Whether a cycle whose every dataset was loaded whole may write the marker,
// and if not, why. The marker says every record is in the cache, so it
// needs every dataset held (loaded now or earlier on this same server), no
// loss between the cycle's probe and the marker, and the start mark kept.
enum class Withheld {
  kNo,
  kDatasetsMissing,
  kStatsUnknown,
  kServerChanged,
  kFlushed,
  kEvicted,
  kStartMarkGone,
  kTaken  // items left that this process did not delete (ItemsTakenBetween)
};
// taken: the items ItemsTakenBetween counts from the probe to the end.
Withheld MarkerWithheld(bool everyDatasetHeld, CacheLoss sinceProbe,
                        StartMark startMark = StartMark::kKept, std::int64_t taken = 0);

// Per dataset, when the oldest of its records in the cache expires (the
// server's clock at the probe of its last whole load, plus a record's
// life); nullopt when this run does not know.
using RecordsExpire = std::array<std::optional<std::int64_t>, kDatasetCount>;

// Per dataset, when it was last loaded whole (wall-clock seconds since the
// epoch, on the host of the run that loaded it); nullopt when not known.
using DatasetsLoadedAt = std::array<std::optional<std::int64_t>, kDatasetCount>;

// When the marker and the state, which speak for every dataset, expire:
// with the oldest record they cover. fallback when no dataset's time is
// known (a marker another run wrote, which this run's cycle found).
std::int64_t MarkerExpiresAt(const RecordsExpire& expire, std::int64_t fallback);

// The expiration memcached is given for an item that must be gone by a
// Unix time: always the absolute form, which memcached takes for any value
// over 30 days. A time too small for that form (no real clock reads it)
// is given as one long past, so that the item is not kept at all.
std::int32_t AbsoluteExpiration(std::int64_t unixTime);

}  // namespace dialstow::service
