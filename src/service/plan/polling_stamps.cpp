/*
 * Compares two readings of the source database, tells which datasets the differences feed, and
 * picks the readings the next cycle compares with. TableChanged and changedObjects find what
 * differs, and a TableMap turns each table or routine into the datasets it feeds. AfterCycle
 * starts from the latest reading and puts old entries back where every load they fed failed, so
 * that the next comparison finds the same change again. Nothing is stored here: the caller must
 * carry the returned CycleEnd into the next cycle.
 */
#include "service/plan/polling_stamps.h"

#include <algorithm>

#include "service/plan/table_map.h"

namespace dialstow::service {

// The index t serves both SourceTables() and the time arrays, so their orders must agree. A recent
// flag on either side counts as a change even when stamps and times are equal.
bool TableChanged(std::size_t t, const DBTimestamps& remembered, const DBTimestamps& latest,
                  const ChangeTimes& rememberedTimes, const ChangeTimes& latestTimes) {
  const Stamp stamp = SourceTables()[t].stamp;
  return latest.*stamp != remembered.*stamp || latestTimes.time[t] != rememberedTimes.time[t] ||
         rememberedTimes.recent[t] || latestTimes.recent[t];
}

namespace {

// Only ever adds datasets, so feeds of several tables can be gathered in any order.
void addFeeds(PerDataset& into, const PerDataset& feeds) {
  for (std::size_t d = 0; d < kDatasetCount; ++d) into[d] = into[d] || feeds[d];
}

// The names in either of two readings of other objects whose times differ,
// or whose reading fell within the second of their change.
std::vector<std::string> changedObjects(const std::map<std::string, ObjectTime>& before,
                                        const std::map<std::string, ObjectTime>& now) {
  std::vector<std::string> out;
  for (const auto& [name, time] : before) {
    auto found = now.find(name);
    if (found == now.end() || found->second.time != time.time || time.recent ||
        found->second.recent) {
      out.push_back(name);
    }
  }
  for (const auto& [name, time] : now) {
    // Names in both readings were handled above; taking only the new ones here keeps each name in
    // the result once.
    if (!before.contains(name)) out.push_back(name);
  }
  return out;
}

}  // namespace

PerDataset ChangedDatasets(const DBTimestamps& remembered, const DBTimestamps& latest,
                           const ChangeTimes& rememberedTimes, const ChangeTimes& latestTimes) {
  return ChangedDatasets(TableMap::Compiled(), remembered, latest, rememberedTimes, latestTimes);
}

PerDataset ChangedDatasets(const TableMap& map, const DBTimestamps& remembered,
                           const DBTimestamps& latest, const ChangeTimes& rememberedTimes,
                           const ChangeTimes& latestTimes) {
  PerDataset changed{};
  for (std::size_t t = 0; t < kTableCount; ++t) {
    if (TableChanged(t, remembered, latest, rememberedTimes, latestTimes)) {
      addFeeds(changed, map.TableFeeds(SourceTables()[t].name));
    }
  }
  for (const auto& name : changedObjects(rememberedTimes.tables, latestTimes.tables)) {
    addFeeds(changed, map.TableFeeds(name));
  }
  for (const auto& name : changedObjects(rememberedTimes.routines, latestTimes.routines)) {
    addFeeds(changed, map.RoutineFeeds(name));
  }
  return changed;
}

bool DatabaseRestarted(const std::optional<DatabaseServer>& before,
                       const std::optional<DatabaseServer>& now) {
  if (!before || !now) return false;
  if (before->identity != now->identity) return true;
  // The start is the server's clock less its uptime, each cut to whole
  // seconds at a slightly different moment: one process gives starts a
  // second apart. A restart within that second cannot be told from it.
  const std::int64_t apart = before->started - now->started;
  return apart > 1 || apart < -1;
}

bool TimesLost(const ChangeTimes& before, const ChangeTimes& now) {
  for (std::size_t t = 0; t < kTableCount; ++t) {
    // Only a time that was there and is now missing counts; one never read is no loss.
    if (before.time[t] && !now.time[t]) return true;
  }
  for (const auto& [name, time] : before.tables) {
    auto found = now.tables.find(name);
    // A name absent from the new reading is not counted here; changedObjects reports it as a
    // change.
    if (time.time && found != now.tables.end() && !found->second.time) return true;
  }
  return false;
}

// Writes are matched by id alone. The started texts have one fixed form, so the smaller text is
// the earlier moment; nullopt means every earlier write is still open.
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
    // Equality counts: a table changed in the very second the write began carries exactly that
    // time.
    if (now.time[t] && *now.time[t] >= since) {
      addFeeds(changed, map.TableFeeds(SourceTables()[t].name));
    }
  }
  for (const auto& [name, time] : now.tables) {
    if (time.time && *time.time >= since) addFeeds(changed, map.TableFeeds(name));
  }
  return changed;
}

PerDataset DatasetsToLoad(CycleKind kind, Marker marker, const DBTimestamps& remembered,
                          const DBTimestamps& latest, const PerDataset& retry,
                          const PerDataset& held, const ChangeTimes& rememberedTimes,
                          const ChangeTimes& latestTimes) {
  return DatasetsToLoad(
      kind, marker, ChangedDatasets(remembered, latest, rememberedTimes, latestTimes), retry, held);
}

CycleEnd AfterCycle(const DBTimestamps& remembered, const DBTimestamps& latest,
                    const PerDataset& retry, const PerDataset& loaded,
                    const std::array<DatasetOutcome, kDatasetCount>& outcomes,
                    const ChangeTimes& rememberedTimes, const ChangeTimes& latestTimes) {
  return AfterCycle(TableMap::Compiled(), remembered, latest, retry, loaded, outcomes,
                    rememberedTimes, latestTimes);
}

CycleEnd AfterCycle(const TableMap& map, const DBTimestamps& remembered, const DBTimestamps& latest,
                    const PerDataset& retry, const PerDataset& loaded,
                    const std::array<DatasetOutcome, kDatasetCount>& outcomes,
                    const ChangeTimes& rememberedTimes, const ChangeTimes& latestTimes) {
  const auto& table = Datasets();
  const LoadsEnd loads = AfterLoads(retry, loaded, outcomes);
  // Begins as if everything had succeeded. Only stamps, times, recent flags and object entries are
  // rolled back below; the server and the open writes stay those of the latest reading.
  CycleEnd end{.remembered = latest,
               .rememberedTimes = latestTimes,
               .retry = loads.retry,
               .whole = loads.whole,
               .markerAllowed = loads.markerAllowed};
  // Started in this cycle and still due for retry. A retry left over for a dataset that was not
  // started must not hold any table back.
  PerDataset again{};
  for (std::size_t d = 0; d < table.size(); ++d) again[d] = loaded[d] && loads.retry[d];
  // Suppose a table feeds two started datasets. If one fails, the answer is false and the table
  // moves on, the failed one returning through retry; if both fail, it is true. A table that fed
  // nothing started also gives false, which is why fedAny is needed.
  auto keepsOld = [&](const PerDataset& feeds) {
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
    // Put back before the check for a lost time, so the stamp is held even where the time is not.
    end.remembered.*stamp = remembered.*stamp;
    if (rememberedTimes.time[t] && !latestTimes.time[t]) continue;
    end.rememberedTimes.time[t] = rememberedTimes.time[t];
    // The flag belongs to the reading its time came from, so the two go back together.
    end.rememberedTimes.recent[t] = rememberedTimes.recent[t];
  }
  auto keepOldObjects = [&](const std::map<std::string, ObjectTime>& before,
                            std::map<std::string, ObjectTime>& kept, auto feedsOf) {
    // changedObjects returns its own list of names, so erasing from and writing to kept inside the
    // loop does not disturb the iteration.
    for (const auto& name : changedObjects(before, kept)) {
      if (!keepsOld(feedsOf(name))) continue;
      auto old = before.find(name);
      if (old == before.end()) {
        // The object is new in this reading. Forgetting it makes the next reading find it on one
        // side only, and so count it as changed again.
        kept.erase(name);
        continue;
      }
      auto now = kept.find(name);
      if (old->second.time && now != kept.end() && !now->second.time) continue;
      // Also puts back an object that vanished from the latest reading, so its absence shows as a
      // change once more.
      kept[name] = old->second;
    }
  };
  keepOldObjects(rememberedTimes.tables, end.rememberedTimes.tables,
                 [&](const std::string& name) { return map.TableFeeds(name); });
  keepOldObjects(rememberedTimes.routines, end.rememberedTimes.routines,
                 [&](const std::string& name) { return map.RoutineFeeds(name); });
  return end;
}

}  // namespace dialstow::service
