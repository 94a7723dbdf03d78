/*
 * Decides which datasets a cycle loads from the database into the cache, and what it carries over
 * to the next cycle. Two readings of table and routine change times are compared and mapped to
 * datasets, and that result is joined with retries and the marker's state to give the load list.
 * After the loads, the outcomes settle which old times are put back, so that a failed load shows
 * up as a change again. The last part compares two readings of the cache server's statistics to
 * tell whether records vanished, and from that whether the marker is withheld. The functions keep
 * no changing state: callers pass in both readings and store what is returned.
 */
#include "service/plan/cycle.h"

#include <algorithm>
#include <limits>

#include "platform/text/number.h"
#include "service/plan/table_map.h"

namespace dialstow::service {

// The position of a row is the dataset's index d in PerDataset and in the outcomes array, so the
// order here must match the columns of SourceTables. Moving "queues" alone, for instance, would
// make its flags describe another dataset.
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

// The position of a row is the index t into ChangeTimes::time and ChangeTimes::recent. Reordering
// the rows means reordering whatever fills those arrays.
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

// Compares for inequality rather than for later, so a time that went back, appeared or vanished
// counts as a change too. A recent flag in either reading is enough by itself: a second write
// within the same second leaves the time equal. The index t must be below kTableCount.
bool TableChanged(std::size_t t, const DBTimestamps& oldT, const DBTimestamps& newT,
                  const ChangeTimes& oldTimes, const ChangeTimes& newTimes) {
  const Stamp stamp = SourceTables()[t].stamp;
  return newT.*stamp != oldT.*stamp || newTimes.time[t] != oldTimes.time[t] || oldTimes.recent[t] ||
         newTimes.recent[t];
}

// Only the exact text "S" gives a single tenant; an empty text, a lower-case "s" or anything else
// falls to multi-tenant.
SystemType SystemTypeOf(std::string_view systemType) {
  return systemType == "S" ? SystemType::kSingleTenant : SystemType::kMultiTenant;
}

namespace {

// Flags are only ever set here, so feeds can be added in any order, and adding the same ones twice
// changes nothing.
void addFeeds(PerDataset& into, const PerDataset& feeds) {
  for (std::size_t d = 0; d < kDatasetCount; ++d) into[d] = into[d] || feeds[d];
}

// The names in either of two readings of other objects whose times differ,
// or whose reading fell within the second of their change.
std::vector<std::string> changedObjects(const std::map<std::string, ObjectTime>& before,
                                        const std::map<std::string, ObjectTime>& now) {
  std::vector<std::string> out;
  // This pass covers names in the earlier reading, including those gone from the later one. The
  // next pass adds only names the earlier reading lacks, so no name is listed twice.
  for (const auto& [name, time] : before) {
    auto found = now.find(name);
    if (found == now.end() || found->second.time != time.time || time.recent ||
        found->second.recent) {
      out.push_back(name);
    }
  }
  for (const auto& [name, time] : now) {
    if (!before.contains(name)) out.push_back(name);
  }
  return out;
}

}  // namespace

// Uses the compiled map; the overload below takes one from the caller.
PerDataset ChangedDatasets(const DBTimestamps& oldT, const DBTimestamps& newT,
                           const ChangeTimes& oldTimes, const ChangeTimes& newTimes) {
  return ChangedDatasets(TableMap::Compiled(), oldT, newT, oldTimes, newTimes);
}

PerDataset ChangedDatasets(const TableMap& map, const DBTimestamps& oldT, const DBTimestamps& newT,
                           const ChangeTimes& oldTimes, const ChangeTimes& newTimes) {
  PerDataset changed{};
  for (std::size_t t = 0; t < kTableCount; ++t) {
    if (TableChanged(t, oldT, newT, oldTimes, newTimes)) {
      addFeeds(changed, map.TableFeeds(SourceTables()[t].name));
    }
  }
  // A table may appear both in the fixed list and among these objects. Since feeds are merged with
  // "or", the overlap does no harm.
  for (const auto& name : changedObjects(oldTimes.tables, newTimes.tables)) {
    addFeeds(changed, map.TableFeeds(name));
  }
  for (const auto& name : changedObjects(oldTimes.routines, newTimes.routines)) {
    addFeeds(changed, map.RoutineFeeds(name));
  }
  return changed;
}

bool DatabaseRestarted(const std::optional<DatabaseServer>& before,
                       const std::optional<DatabaseServer>& now) {
  // With one reading missing there is nothing to compare, so no restart is reported.
  if (!before || !now) return false;
  if (before->identity != now->identity) return true;
  // The start is the server's clock less its uptime, each cut to whole
  // seconds at a slightly different moment: one process gives starts a
  // second apart. A restart within that second cannot be told from it.
  const std::int64_t apart = before->started - now->started;
  // Starts of 1000 and 1001 are 1 apart and count as one process; 1000 and 1002 are 2 apart and
  // count as a restart. Both signs are tested because either reading may give the later start.
  return apart > 1 || apart < -1;
}

// True when something that had a change time is still read but has none now. A table missing
// altogether from the later reading does not count here; changedObjects reports that one. Routines
// are not looked at.
bool TimesLost(const ChangeTimes& before, const ChangeTimes& now) {
  for (std::size_t t = 0; t < kTableCount; ++t) {
    if (before.time[t] && !now.time[t]) return true;
  }
  for (const auto& [name, time] : before.tables) {
    auto found = now.tables.find(name);
    if (time.time && found != now.tables.end() && !found->second.time) return true;
  }
  return false;
}

// Matches writes by id and gives the earliest start among those no longer open. If writes 7
// (started 10:00) and 9 (started 09:00) were open and now neither is, the result is 09:00. It is
// empty when every earlier write is still open, or when there were none.
std::optional<std::string> EarliestGone(const std::vector<OpenWrite>& before,
                                        const std::vector<OpenWrite>& now) {
  std::optional<std::string> earliest;
  for (const auto& write : before) {
    const bool open =
        std::any_of(now.begin(), now.end(), [&](const OpenWrite& w) { return w.id == write.id; });
    if (open) continue;
    if (!earliest || write.started < *earliest) earliest = write.started;
  }
  return earliest;
}

PerDataset ChangedSince(const TableMap& map, const ChangeTimes& now, const std::string& since) {
  // The server writes both times in one fixed form, so their texts order
  // as the moments do.
  PerDataset changed{};
  for (std::size_t t = 0; t < kTableCount; ++t) {
    // The bound is inclusive, so a change stamped with the same time as since still counts. A
    // table without a time adds nothing.
    if (now.time[t] && *now.time[t] >= since) {
      addFeeds(changed, map.TableFeeds(SourceTables()[t].name));
    }
  }
  for (const auto& [name, time] : now.tables) {
    if (time.time && *time.time >= since) addFeeds(changed, map.TableFeeds(name));
  }
  return changed;
}

// In a partial cycle, a found marker vouches for all datasets at once, while held vouches for them
// one by one. Any other kind of cycle loads everything, whatever the marker says. Partial, no
// marker and only users held: users is skipped unless it changed or is due for a retry, and the
// other four are loaded.
PerDataset DatasetsToLoad(CycleKind kind, Marker marker, const PerDataset& changed,
                          const PerDataset& retry, const PerDataset& held) {
  const bool partial = kind == CycleKind::kPartial;
  PerDataset load{};
  for (std::size_t d = 0; d < kDatasetCount; ++d) {
    const bool cacheHolds = partial && (marker == Marker::kFound || held[d]);
    load[d] = !cacheHolds || retry[d] || changed[d];
  }
  return load;
}

PerDataset DatasetsToLoad(CycleKind kind, Marker marker, const DBTimestamps& oldT,
                          const DBTimestamps& newT, const PerDataset& retry, const PerDataset& held,
                          const ChangeTimes& oldTimes, const ChangeTimes& newTimes) {
  return DatasetsToLoad(kind, marker, ChangedDatasets(oldT, newT, oldTimes, newTimes), retry, held);
}

CycleEnd AfterCycle(const DBTimestamps& oldT, const DBTimestamps& newT, const PerDataset& retry,
                    const PerDataset& loaded,
                    const std::array<DatasetOutcome, kDatasetCount>& outcomes,
                    const ChangeTimes& oldTimes, const ChangeTimes& newTimes) {
  return AfterCycle(TableMap::Compiled(), oldT, newT, retry, loaded, outcomes, oldTimes, newTimes);
}

PerDataset Either(const PerDataset& one, const PerDataset& other) {
  PerDataset either{};
  for (std::size_t d = 0; d < kDatasetCount; ++d) either[d] = one[d] || other[d];
  return either;
}

// Turns the outcomes into the next retry flags. A dataset that was not loaded keeps the flag it
// had; a loaded one gets a fresh flag, so a success clears an old retry. Refused records only make
// the cycle not whole: they cause no retry and do not forbid the marker, whereas a failure or lost
// records do all three.
LoadsEnd AfterLoads(const PerDataset& retry, const PerDataset& loaded,
                    const std::array<DatasetOutcome, kDatasetCount>& outcomes) {
  LoadsEnd end{.retry = retry, .whole = true, .markerAllowed = true};
  for (std::size_t d = 0; d < kDatasetCount; ++d) {
    if (!loaded[d]) continue;
    const DatasetOutcome& out = outcomes[d];
    end.retry[d] = out.failed || out.lost > 0;
    if (out.refused > 0) end.whole = false;
    if (end.retry[d]) {
      end.whole = false;
      end.markerAllowed = false;
    }
  }
  return end;
}

// Starts from the new times and puts an old one back only where every loaded dataset fed by that
// table or routine failed. The next comparison then sees the same change again. If users failed
// and tenants loaded, a table feeding both keeps its new time and users returns through its retry
// flag, while a table feeding only users gets its old time back.
CycleEnd AfterCycle(const TableMap& map, const DBTimestamps& oldT, const DBTimestamps& newT,
                    const PerDataset& retry, const PerDataset& loaded,
                    const std::array<DatasetOutcome, kDatasetCount>& outcomes,
                    const ChangeTimes& oldTimes, const ChangeTimes& newTimes) {
  const auto& table = Datasets();
  const LoadsEnd loads = AfterLoads(retry, loaded, outcomes);
  CycleEnd end{.oldT = newT,
               .oldTimes = newTimes,
               .retry = loads.retry,
               .whole = loads.whole,
               .markerAllowed = loads.markerAllowed};
  PerDataset again{};
  // A retry flag carried over from an earlier cycle does not count as a failure of this one, hence
  // the test on loaded.
  for (std::size_t d = 0; d < table.size(); ++d) again[d] = loaded[d] && loads.retry[d];
  auto keepsOld = [&](const PerDataset& feeds) {
    // Without fedAny, a table feeding no loaded dataset would pass as all failed, since the loop
    // would never clear allFailed.
    bool fedAny = false;
    bool allFailed = true;
    for (std::size_t d = 0; d < table.size(); ++d) {
      if (!feeds[d] || !loaded[d]) continue;
      fedAny = true;
      allFailed = allFailed && again[d];
    }
    return fedAny && allFailed;
  };
  // A time lost between the two readings (a dropped table, a rebuilt one)
  // made this cycle load every dataset already: kept, it would be lost
  // again at every later reading, and each would load everything once
  // more. The failed dataset comes back through its retry instead.
  for (std::size_t t = 0; t < kTableCount; ++t) {
    if (!keepsOld(map.TableFeeds(SourceTables()[t].name))) continue;
    const Stamp stamp = SourceTables()[t].stamp;
    // The stamp goes back before the lost-time test, so that test holds back only the time and its
    // recent flag.
    end.oldT.*stamp = oldT.*stamp;
    if (oldTimes.time[t] && !newTimes.time[t]) continue;
    end.oldTimes.time[t] = oldTimes.time[t];
    end.oldTimes.recent[t] = oldTimes.recent[t];
  }
  auto keepOldObjects = [&](const std::map<std::string, ObjectTime>& before,
                            std::map<std::string, ObjectTime>& kept, auto feedsOf) {
    // The names are copied into a vector before the loop begins, so erasing from and inserting
    // into kept does not disturb the walk.
    for (const auto& name : changedObjects(before, kept)) {
      if (!keepsOld(feedsOf(name))) continue;
      auto old = before.find(name);
      if (old == before.end()) {
        // The object is new in this reading. Forgetting it makes the next reading find it new
        // again.
        kept.erase(name);
        continue;
      }
      auto now = kept.find(name);
      if (old->second.time && now != kept.end() && !now->second.time) continue;
      // An object that vanished from the new reading is put back as well, so its absence is
      // noticed again next time.
      kept[name] = old->second;
    }
  };
  keepOldObjects(oldTimes.tables, end.oldTimes.tables,
                 [&](const std::string& name) { return map.TableFeeds(name); });
  keepOldObjects(oldTimes.routines, end.oldTimes.routines,
                 [&](const std::string& name) { return map.RoutineFeeds(name); });
  return end;
}

// Leaves out what was retried just now, so only kept flags not yet dealt with remain.
PerDataset RetryRemoval(const PerDataset& kept, const PerDataset& retriedNow) {
  PerDataset again{};
  for (std::size_t d = 0; d < kDatasetCount; ++d) again[d] = kept[d] && !retriedNow[d];
  return again;
}

namespace {

// On failure out is left untouched, so each caller chooses what an unreadable value becomes.
bool readNumber(const std::string* text, std::int64_t& out) {
  if (text == nullptr) return false;
  const auto value = platform::text::ParseDecimal<std::int64_t>(*text);
  if (!value) return false;
  out = *value;
  return true;
}

}  // namespace

// Identifies a server process by its pid and its start, which is time less uptime: a time of
// 1700000500 with an uptime of 500 gives 1700000000. All three values must parse as numbers, or
// there is no identity. The pid is checked as a number but kept as text.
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

// The identity, evictions and cmd_flush are required, since LossBetween cannot judge without them.
// The other figures are optional: an unreadable limit becomes 0, and the two item counts become
// -1, which ItemsTakenBetween takes as not given.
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
    if (name == "limit_maxbytes" && !readNumber(&value, out.limitMaxbytes)) out.limitMaxbytes = 0;
    if (name == "delete_hits" && !readNumber(&value, out.deletes)) out.deletes = -1;
    if (name == "slab_reassign_evictions_nomem" && !readNumber(&value, out.droppedOnMove)) {
      out.droppedOnMove = -1;
    }
  }
  if (!evictions || !flushes) return std::nullopt;
  // IdentityFromStats read it already.
  for (const auto& [name, value] : stats) {
    if (name == "time") (void)readNumber(&value, out.now);
  }
  return out;
}

CacheLoss LossBetween(const std::optional<CacheCounters>& before,
                      const std::optional<CacheCounters>& after) {
  if (!before || !after) return CacheLoss::kUnknown;
  // Identity comes first, because counters of two different processes cannot be compared.
  if (before->identity != after->identity) return CacheLoss::kServerChanged;
  // Counters of one process only grow; one that went back cannot be read.
  if (after->flushes < before->flushes || after->evictions < before->evictions) {
    return CacheLoss::kUnknown;
  }
  // A flush outranks evictions: with flushes going from 2 to 3 and evictions from 10 to 12, the
  // answer is kFlushed.
  if (after->flushes != before->flushes) return CacheLoss::kFlushed;
  if (after->evictions != before->evictions) return CacheLoss::kEvicted;
  return CacheLoss::kNone;
}

// Counts items that went without this program deleting them. Deletes going from 100 to 107 with 5
// of its own leave 2, and droppedOnMove going from 3 to 4 adds 1, giving 3. Returning 0 for a
// missing reading or another process hides nothing from MarkerWithheld, provided it gets
// LossBetween's verdict on the same readings.
std::int64_t ItemsTakenBetween(const std::optional<CacheCounters>& before,
                               const std::optional<CacheCounters>& after, std::int64_t ownDeletes) {
  if (!before || !after || before->identity != after->identity) return 0;
  // A figure the server does not give, or one that went back, tells nothing.
  auto grown = [](std::int64_t was, std::int64_t is) -> std::int64_t {
    return was < 0 || is < was ? 0 : is - was;
  };
  // The floor of 0 applies to the deletes alone, so a surplus of own deletes cannot cancel items
  // dropped on a move.
  return std::max<std::int64_t>(0, grown(before->deletes, after->deletes) - ownDeletes) +
         grown(before->droppedOnMove, after->droppedOnMove);
}

// Takes the earliest expiry among the records, so a marker given this time does not outlast the
// first of them to go. Entries without an expiry are skipped, and the fallback serves when none
// has one.
std::int64_t MarkerExpiresAt(const RecordsExpire& expire, std::int64_t fallback) {
  std::optional<std::int64_t> oldest;
  for (const auto& at : expire) {
    if (at && (!oldest || *at < *oldest)) oldest = at;
  }
  return oldest.value_or(fallback);
}

std::int32_t AbsoluteExpiration(std::int64_t unixTime) {
  // memcached reads an expiration of up to 30 days as seconds from now.
  constexpr std::int64_t kThirtyDays = 60 * 60 * 24 * 30;
  constexpr std::int64_t kLatest = std::numeric_limits<std::int32_t>::max();
  // The lower bound of 2592001 is the smallest value read as a date, and one long past. An input
  // of 0 therefore expires at once, where a plain 0 would mean never. The upper bound keeps the
  // cast to 32 bits from overflowing.
  return static_cast<std::int32_t>(std::clamp(unixTime, kThirtyDays + 1, kLatest));
}

// Returns the first reason that applies, so the order of the tests decides which one is reported
// when several hold. The marker is allowed only if no loss was seen, the start mark is not gone,
// nothing was taken and every dataset is held.
Withheld MarkerWithheld(bool everyDatasetHeld, CacheLoss sinceProbe, StartMark startMark,
                        std::int64_t taken) {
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
  // The counters name a loss more precisely; without one, a mark gone says
  // records went all the same.
  if (startMark == StartMark::kGone) return Withheld::kStartMarkGone;
  // Which items went is not known, so no dataset is known to be whole.
  if (taken > 0) return Withheld::kTaken;
  return everyDatasetHeld ? Withheld::kNo : Withheld::kDatasetsMissing;
}

}  // namespace dialstow::service
