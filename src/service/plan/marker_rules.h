// The cache's marker rules, as functions of plain values: the items the
// cycle writes beside the records, who the cache server is and what its
// counters tell of records lost, whether the loaded marker may be written
// and when it expires.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/plan/cycle_plan.h"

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
