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
#include "service/cycle/cache_ledger_rules.h"
#include "service/plan/cycle_plan.h"
#include "service/plan/marker_rules.h"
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
  const DatasetsLoadedAt& LoadedAt() const { return state_.loadedAt; }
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
  void Distrust() { apply(Step(state_, ledger::Distrusted{})); }
  // A cycle with nothing to load: whether the cache counts as complete.
  void NothingToLoad(Marker marker, CycleReport& report);
  // The evictions the cache server counted since the last call, between
  // readings of its counters on one server process, for the metrics.
  std::int64_t TakeEvictionsSeen() { return std::exchange(state_.evictionsSeen, 0); }
  // Takes the loaded marker away: a run that ends over a cycle that did not
  // complete cannot vouch for the records an earlier run's marker covers.
  void ForgetMarker() { apply(Step(state_, ledger::MarkerForgotten{})); }
  // Another writer stored into the cache while this watcher held the lock:
  // the marker goes, and nothing is trusted until loaded again.
  void Overwritten() { apply(Step(state_, ledger::Overwritten{})); }
  // After the loaders: what the server did since the probe decides which
  // datasets it holds and whether the marker is written, and why not. The
  // marker goes with the state a restart resumes from, which holds the
  // change source's position as the source gave it. The cycle's result
  // for `load`.
  bool Settle(const CacheLoads& loads, CycleReport& report, const ResumeState& position);

 private:
  platform::Result<CacheCounters> counters();
  // Takes the step's state and carries out its writes (the marker's own
  // aside, which Settle makes).
  LedgerStep apply(LedgerStep step);
  // Every delete of the ledger's own goes through here, so that the items
  // it takes away are not taken for another client's.
  void deleteItem(std::string_view key) {
    if (cache_.Delete(key)) ++ownDeletes_;
  }
  std::optional<ServerIdentity> identityAtProbe() const;
  // Tells what the probe's step found lost since the last cycle.
  void tellLossSince(const LedgerStep& step, const std::optional<CacheCounters>& before,
                     std::int64_t taken, CycleReport& report);
  // Writes the state and the marker (a step that allows it); why the cache
  // does not count as loaded, empty when it does.
  std::string writeMarker(std::int64_t expires, const std::optional<CacheCounters>& atEnd,
                          const ResumeState& position);
  // Tells why the marker is withheld; the reason's text.
  std::string tellWithheld(Withheld withheld, const platform::Result<CacheCounters>& atEnd,
                           std::int64_t taken, std::int64_t written);
  void writeState(const std::optional<CacheCounters>& counters, ResumeState state,
                  std::int64_t recordsExpire);
  std::optional<std::chrono::seconds> backOffAfterEvictions();

  CacheItems& cache_;
  RefillBackOff* refill_;
  std::string name_;
  LossSeen lossSeen_;
  // What the rules remember of the cache from one cycle to the next.
  LedgerState state_;
  // Whether this cycle waits before the refill, as Held found.
  bool waiting_ = false;
  // The counters at this cycle's probe.
  platform::Result<CacheCounters> atProbe_ = platform::Fail("no probe yet");
  // The deletes of this process that took an item away, all told, and
  // their number at this cycle's probe.
  std::int64_t ownDeletes_ = 0;
  std::int64_t ownAtProbe_ = 0;
};

}  // namespace dialstow::service
