// What a load cycle decides, as functions of plain values: which datasets
// it loads and which stamps it keeps afterwards. The cycle itself only
// gathers the inputs (probe, stamps, loader outcomes) and acts on the
// answers, so every rule here is testable without a server.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace dialstow::service {

// The item the probe stores and reads back before a cycle starts loaders.
// Its CAS value is also where the removal of stale records puts the cycle's
// start: the two must name the same item.
inline constexpr std::string_view kProbeKey = "foo";
// The item that tells later cycles that the cache holds every record.
inline constexpr std::string_view kLoadedMarker = "sw:loaded";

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
SystemType SystemTypeOf(std::string_view edition);

// How a dataset's records are keyed: always by the key column, or by it
// only on a multi-tenant system.
enum class KeyRule { kKeyColumn, kBySystemType };

struct Dataset {
  const char* name;  // what the status line calls it
  const char* statement;
  const char* prefix;
  const char* keyColumn;
  KeyRule keyRule;
  std::vector<Stamp> stamps;  // the stamps that trigger it in a partial cycle
};

constexpr std::size_t kDatasetCount = 5;

// The five datasets in the order their workers start: the one table of
// what a cycle loads, read by the loaders, the planning and the status line.
const std::array<Dataset, kDatasetCount>& datasets();

using PerDataset = std::array<bool, kDatasetCount>;

// A full cycle loads every dataset; a partial one only what changed, when
// the cache holds what earlier cycles loaded.
enum class CycleKind { kPartial, kFull };
// Whether the probe found the loaded marker in the cache.
enum class Marker { kMissing, kFound };

// Which datasets a cycle loads. The cache counts as loaded when the cycle
// is partial and the probe found the marker; then a dataset loads when one
// of its stamps moved or its last load failed (retry), otherwise every
// dataset loads.
PerDataset DatasetsToLoad(CycleKind kind, Marker marker, const DBTimestamps& oldT,
                          const DBTimestamps& newT, const PerDataset& retry);

// How one started dataset ended.
struct DatasetOutcome {
  bool failed = false;       // the statement or its rows failed, or the loader
                             // could not start
  std::int64_t refused = 0;  // records the cache refused for themselves
  std::int64_t lost = 0;     // records not confirmed because the connection
                             // failed (refused, reset, closed, deadline)
};

struct CycleEnd {
  DBTimestamps oldT;          // the stamps remembered for the next cycle
  PerDataset retry{};         // datasets the next cycle loads whatever the stamps say
  bool whole = true;          // every started dataset loaded, no record refused
  bool markerAllowed = true;  // every started dataset loaded whole, each record
                              // confirmed or refused for itself
};

// What a cycle that started loaders keeps. A failed dataset, or one with
// records lost to a connection failure (a passing fault: the next attempt
// may well succeed), keeps its remembered stamps and is marked for retry:
// keeping the stamps alone does not bring it back when they already
// equalled the new ones (a full cycle after a cache restart). Neither lets
// the marker be written. Refused records make the cycle not whole but do
// not hold the stamps back, nor the marker, or a key with a blank would
// reload its whole dataset every cycle for ever.
CycleEnd AfterCycle(const DBTimestamps& oldT, const DBTimestamps& newT, const PerDataset& retry,
                    const PerDataset& loaded,
                    const std::array<DatasetOutcome, kDatasetCount>& outcomes);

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

// The marker may be written only when the cycle allows it and the server
// is provably the one the probe saw: an identity unknown at either end
// counts as a change.
bool MarkerMayBeWritten(const CycleEnd& end, const std::optional<ServerIdentity>& atProbe,
                        const std::optional<ServerIdentity>& atEnd);

// Whether a loader still sends its records to the cache. It stops once the
// cache has failed a connection-level operation and a request sent after
// that failure, so on a fresh connection, fails at connection level too:
// a dead or stalled cache then costs one more deadline, not one per
// remaining row. A later request confirmed in between shows the cache
// back, and the count starts over.
class StoreGate {
 public:
  // How a request ended: confirmed by the server, failed for a reason of
  // its own (the gate ignores those), or failed with its connection.
  enum class Reply { kConfirmed, kOtherFailure, kConnectionFailure };
  static Reply ReplyOf(const platform::Status& result);

  // One request's outcome. id numbers the requests in the order they were
  // queued; queued is the highest id queued so far, which a failing
  // connection takes down with it.
  void Outcome(std::uint64_t id, Reply reply, std::uint64_t queued);
  bool Open() const { return open_; }

 private:
  std::optional<std::uint64_t> failedUpTo_;  // ids queued when a connection failed
  bool open_ = true;
};

}  // namespace dialstow::service
