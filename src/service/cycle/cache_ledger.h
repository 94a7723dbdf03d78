// The cache's ledger: what the cache holds as far as the cycles can prove
// it. It keeps the cache server's counters from one cycle to the next, the
// datasets held, the loaded marker, the state a restart resumes from and
// the time of the last complete load (sw:loaded_at), and it answers
// whether the marker may be written, and if not, why.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "service/plan/cycle.h"
#include "service/plan/resume_state.h"
#include "service/plan/schedule.h"
#include "store/memcache_client.h"

namespace dialstow::service {

struct CycleReport;

// The cache item that holds when the last complete load ended (the one
// that wrote the loaded marker), in seconds since the Unix epoch: a
// dialplan or a script reads the cache's age from it. Records expire a
// day after they were stored, so this tells how close they are to it.
inline constexpr const char* kLoadedAtKey = "sw:loaded_at";

// The part of the cache the ledger uses: single items and the server's
// stats. One call per item, never per record.
class CacheItems {
 public:
  using StatLines = std::vector<std::pair<std::string, std::string>>;
  virtual ~CacheItems() = default;
  // expiration: as memcached takes it, 0 for none.
  virtual platform::Status Set(std::string_view key, std::string_view value,
                               std::int32_t expiration) = 0;
  virtual platform::Result<store::MemcacheItem> Get(std::string_view key) = 0;
  virtual platform::Result<StatLines> Stats() = 0;
  // Takes an item away: whether the server had it. A failure is not told
  // (see CacheLedger), and counts as not.
  virtual bool Delete(std::string_view key) = 0;
};

// CacheItems on the memcached client.
class MemcacheItems final : public CacheItems {
 public:
  explicit MemcacheItems(std::shared_ptr<store::MemcacheClient> client)
      : client_(std::move(client)) {}
  platform::Status Set(std::string_view key, std::string_view value,
                       std::int32_t expiration) override;
  platform::Result<store::MemcacheItem> Get(std::string_view key) override;
  platform::Result<CacheItems::StatLines> Stats() override;
  bool Delete(std::string_view key) override;

 private:
  std::shared_ptr<store::MemcacheClient> client_;
};

// What one cycle's loaders left in a cache, as its ledger settles it.
struct CacheLoads {
  PerDataset wanted{};               // the datasets loaded into it
  Marker marker = Marker::kMissing;  // as the cycle went on with it
  LoadsEnd end{};                    // the datasets to retry and whether the marker may follow
  // A dataset is loaded again at the next cycle (to retry it, or its
  // removal of stale records): a run that resumed from an older state
  // would not load it, so the state goes.
  bool retrying = false;
  // The datasets whose load left records unsent as unchanged: those
  // records keep the expiry of their earlier store.
  PerDataset skipped{};
  // The datasets whose every record sent the cache confirmed: one whose
  // rows broke off keeps what it held as this process stored it.
  PerDataset confirmed{};
  // The records the removal of stale records deleted: deletes of this
  // process, which the server counts with everyone else's.
  std::int64_t removed = 0;
  std::int64_t written = 0;  // the bytes the loaders sent
};

class CacheLedger {
 public:
  // refill: the watch's wait before a cache that evicted is filled whole
  // again; nullptr for a single load, which has no pace to keep.
  // name: the cache's name for its log lines, when the run keeps several.
  CacheLedger(CacheItems& cache, RefillBackOff* refill, std::string name = "")
      : cache_(cache), refill_(refill), name_(std::move(name)) {}

  // Called, on the cycle's thread, as soon as a cycle sees that the cache
  // lost records since the last one, before it loads anything: the owner
  // of the run (the watch's health check) need not wait for the refill.
  using LossSeen = std::function<void(const std::string& why)>;
  void OnLossSeen(LossSeen seen) { lossSeen_ = std::move(seen); }

  // The probe before a cycle starts loaders: reads the server's counters,
  // then writes the start mark (kStartMarkKey) and reads it back, and
  // looks for the loaded marker. The failure when the cache did not
  // answer; the marker's presence otherwise.
  platform::Result<Marker> Probe();
  // Records the cache lost since the last cycle: logged and reported, the
  // marker taken away, the datasets no longer counted as held. The marker
  // as the cycle goes on with it.
  Marker TakeLossSinceLastCycle(Marker marker, CycleReport& report);
  // The database whose state the cache holds, when that is not this one
  // (origin): the cache belongs to another run's database.
  std::optional<std::string> OtherDatabase(std::string_view origin);
  // The state item, when it names this database (origin) and fits this
  // cache: the position a change source may resume from.
  std::optional<ResumeState> StateToResume(std::string_view origin);
  // The change source resumed from state: it speaks for every dataset's
  // records as the marker does.
  void Resumed(const ResumeState& state);
  // When each dataset was last loaded whole, as far as this run knows: by
  // its own loads, or by the state it resumed from.
  const DatasetsLoadedAt& LoadedAt() const { return loadedAt_; }
  // The datasets whose records the server the probe saw holds whole, all
  // of them while a cache that evicted waits before it is filled whole
  // again (meanwhile only what changed or failed loads). Whether it waits
  // is taken here, once per cycle.
  PerDataset Held();
  // The datasets whose records the server the probe saw holds as this
  // process last stored them, nothing lost since: the loader may leave a
  // record whose value did not change unsent. Never all of them because
  // of a wait, as Held may be.
  PerDataset Trusted() const;
  // Another writer may have stored into the cache (a standby that held the
  // caches meanwhile): nothing is trusted until loaded again.
  void Distrust() { storedOn_.fill(std::nullopt); }
  // A cycle with nothing to load: whether the cache counts as complete.
  void NothingToLoad(Marker marker, CycleReport& report);
  // The evictions the cache server counted since the last call, between
  // readings of its counters on one server process, for the metrics.
  std::int64_t TakeEvictionsSeen() { return std::exchange(evictionsSeen_, 0); }
  // Takes the loaded marker away: a run that ends over a cycle that did not
  // complete cannot vouch for the records an earlier run's marker covers.
  void ForgetMarker() {
    deleteItem(kLoadedMarker);
    markerWritten_ = false;
  }
  // After the loaders: what the server did since the probe decides which
  // datasets it holds and whether the marker is written, and why not. The
  // marker goes with the state a restart resumes from, which holds the
  // change source's position as the source gave it. The cycle's result
  // for `load`.
  bool Settle(const CacheLoads& loads, CycleReport& report, const ResumeState& position);

 private:
  platform::Result<CacheCounters> counters();
  // Every delete of the ledger's own goes through here, so that the items
  // it takes away are not taken for another client's.
  void deleteItem(std::string_view key) {
    if (cache_.Delete(key)) ++ownDeletes_;
  }
  // The items taken since the last reading that counted them, up to a
  // reading taken when ownDeletes_ was ownAt; moves the count on to it.
  std::int64_t takeItemsTaken(const std::optional<CacheCounters>& now, std::int64_t ownAt);
  // Replaces the last counters, counting the evictions in between.
  void advanceCounters(std::optional<CacheCounters> now);
  // advanceCounters after a store of the cycle's own, whose evictions are
  // its own: a flush or a new server since the last reading is not, and is
  // left for the next cycle to find.
  void advancePastOwnStore(std::optional<CacheCounters> now);
  // Marks the datasets loaded now as held, or none when records went;
  // whether every dataset is held.
  // recordsWent: the cycle lost records (the counters or the start mark
  // say so).
  bool holdLoaded(const CacheLoads& loads, bool recordsWent);
  std::string writeMarkerOrSayWhy(Withheld withheld, const platform::Result<CacheCounters>& atEnd,
                                  std::int64_t written, const ResumeState& position);
  void writeState(const std::optional<CacheCounters>& counters, ResumeState state,
                  std::int64_t recordsExpire);
  void noteLossSinceLastCycle(CacheLoss loss, const CacheCounters& now, bool wasLoaded,
                              CycleReport& report);
  std::optional<std::chrono::seconds> backOffAfterEvictions();

  CacheItems& cache_;
  RefillBackOff* refill_;
  std::string name_;
  LossSeen lossSeen_;
  // Whether this cycle waits before the refill, as Held found.
  bool waiting_ = false;
  // The counters at this cycle's probe.
  platform::Result<CacheCounters> atProbe_ = platform::Fail("no probe yet");
  // The counters at the end of the last cycle: records lost after that
  // show at the next probe.
  std::optional<CacheCounters> lastCounters_;
  // Evictions seen between readings of the counters since the last
  // TakeEvictionsSeen.
  std::int64_t evictionsSeen_ = 0;
  // Per dataset, the server process that holds all of its records, if
  // any. Set when the dataset was loaded whole and the cycle lost nothing;
  // cleared when it failed, when records were lost, and by any other server.
  std::array<std::optional<ServerIdentity>, kDatasetCount> loadedOn_{};
  // Per dataset, the server process that holds its records as this
  // process last stored them: set with loadedOn_, kept when the marker is
  // written, cleared by any loss and by a marker of ours gone.
  std::array<std::optional<ServerIdentity>, kDatasetCount> storedOn_{};
  // Whether the marker this process wrote should still be there.
  bool markerWritten_ = false;
  // The deletes of this process that took an item away, all told; its
  // value at this cycle's probe; and the reading up to which items taken
  // by others were counted, with the value at that reading.
  std::int64_t ownDeletes_ = 0;
  std::int64_t ownAtProbe_ = 0;
  std::optional<CacheCounters> takenCounted_;
  std::int64_t ownAtTakenCounted_ = 0;
  // Items taken by others between this cycle's probe and its end.
  std::int64_t takenInCycle_ = 0;
  // Per dataset, when its oldest record expires: set by its whole loads,
  // and by the state a run resumes from. The marker expires with the
  // oldest, so that it never outlives a record it vouches for.
  RecordsExpire recordsExpire_{};
  // Per dataset, when it was last loaded whole: set by its whole loads,
  // and by the state a run resumes from; carried on in the state.
  DatasetsLoadedAt loadedAt_{};
};

}  // namespace dialstow::service
