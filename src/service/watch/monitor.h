// What an operator asks of a running `watch`: whether the cache is current
// (the health check) and how the cycles have gone (the metrics). Fed after
// every cycle with its report; read from the HTTP server's thread. The
// health decision and the exposition text are plain functions of the state
// and the moment, so every rule is testable without a server or a clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/process/self.h"
#include "service/cycle/cycle_report.h"
#include "service/plan/cycle_plan.h"
#include "service/plan/source_figures.h"

namespace dialstow::service {

using SteadyTime = std::chrono::steady_clock::time_point;

// A moment on both clocks: the wall clock for the times an operator reads,
// the steady clock for ages, which a step of the wall clock must not bend.
struct Moment {
  double wall = 0;  // seconds since the Unix epoch
  SteadyTime steady{};
};

enum class CycleOutcome { kIdle, kPartial, kFull, kFailed };

// Failed when the cycle ended early or a dataset failed; otherwise idle
// when it loaded nothing, full when it loaded every dataset, partial when
// it loaded some.
CycleOutcome OutcomeOf(const CycleReport& report);

struct DatasetState {
  std::string name;
  std::optional<double> lastComplete;  // wall time of its last load without a failure
  double lastSeconds = 0;              // its last load's duration
  std::int64_t stored = 0;             // totals since start
  std::int64_t refused = 0;
  std::int64_t lost = 0;
  std::int64_t loads = 0;     // loads started
  std::int64_t failures = 0;  // of those, loads that failed or lost records
};

// Every dataset the cycles load, in their table's order and with nothing
// loaded yet: their series exist from the first scrape, also when a
// resumed start has nothing to load.
std::vector<DatasetState> KnownDatasets();

// One cache of several, as the cycles saw it.
struct CacheState {
  std::string name;
  std::optional<bool> up;
  bool complete = false;
  std::optional<double> lastComplete;  // wall time
  std::int64_t evictions = 0;          // totals since start
  std::int64_t stored = 0;
  std::int64_t unchanged = 0;
  std::int64_t lost = 0;
  std::int64_t bytes = 0;
};

struct MonitorState {
  std::array<std::int64_t, 4> cycles{};  // by CycleOutcome
  bool anyCycle = false;
  double lastCycleSeconds = 0;
  bool databaseUp = false;      // after the last cycle
  std::optional<bool> cacheUp;  // the last probe reached the cache; nothing before one
  std::string lastCause;        // why the last cycle failed, when it did
  std::string notLoaded;        // why the last cycle that reached the cache left it not loaded
  std::optional<Moment> lastComplete;
  std::int64_t staleRemoved = 0;
  std::int64_t evictions = 0;  // evictions the cycles saw on the cache server
  // The cache holds a complete load as far as the last cycle that saw it
  // knows: the marker is there and nothing was lost since. A cycle that
  // ended on the database before its probe leaves it as it was.
  bool completeNow = false;
  std::optional<Moment> lastCycleEnded;
  std::vector<DatasetState> datasets = KnownDatasets();
  // The last cycle found another watcher holding the lock: what this one
  // knew of the cache is kept, as of its last cycle as holder.
  bool standby = false;
  // Following the binary log: its figures at the scrape; nothing while
  // polling.
  std::optional<LogFollowing> log;
  std::vector<CacheState> caches;  // when the run keeps several
  // The age past which /healthz fails, as the run set it: an alert on the
  // age reads its bound here rather than a copy of the setting.
  std::optional<std::chrono::seconds> maxAge;
};

// Folds one cycle into the state. ended: when the cycle ended. A cycle in
// standby counts for liveness and the database's state only: it is no
// cycle of the cache's.
void Record(MonitorState& state, const CycleReport& report, bool databaseUp, double seconds,
            const Moment& ended);

struct Health {
  bool ok = false;
  std::string reason;  // one line
};

// Healthy while the cache was complete at most maxAge ago and the last
// cycle could reach it and left it loaded: a cache that cannot be reached
// serves nothing, and one that lost records (evictions, a flush) lacks
// some, whatever it held before; a database outage leaves the cache
// complete but ageing. A watcher in standby is healthy: the one holding the
// lock answers for the cache.
Health HealthOf(const MonitorState& state, SteadyTime now, std::chrono::seconds maxAge);

// Ready while the cache holds a complete load, whatever the database
// does: the question a load balancer asks before it sends a node calls.
// An outage of the database leaves a complete cache ready however long it
// lasts (the age is /healthz's and the alerts' to judge); a cache that
// cannot be reached, lost records or was never complete is not ready. A
// watcher in standby is not ready: it does not know the cache's state, so
// the one holding the lock is the one to ask.
Health ReadinessOf(const MonitorState& state);

// Alive while the cycle loop makes progress: a cycle ended (or, before
// the first, the process started) at most bound ago. What a supervisor
// asks before it restarts the process; a database or cache outage does
// not fail it, since failed cycles end too.
Health LivenessOf(const MonitorState& state, const Moment& started, SteadyTime now,
                  std::chrono::seconds bound);

// What the exposition tells beside the cycles: the program's version and
// its process's figures.
struct ProcessInfo {
  std::string version = "unknown";
  platform::process::SelfFigures self;
};

// The state in Prometheus's text exposition format.
std::string Exposition(const MonitorState& state, SteadyTime now, const ProcessInfo& process = {});

// The state shared between the cycle and the HTTP server's thread.
class Monitor {
 public:
  struct Bounds {
    std::chrono::seconds maxAge;  // of the last complete cache, for /healthz
    std::chrono::seconds live;    // since the last cycle ended, for liveness
  };
  Monitor(Bounds bounds, const Moment& started, std::string version)
      : bounds_(bounds), started_(started), version_(std::move(version)) {
    state_.maxAge = bounds.maxAge;
  }
  void CycleEnded(const CycleReport& report, bool databaseUp, double seconds, const Moment& ended);
  // A cycle under way saw the cache lose records: the health check fails
  // from now on, not once the refill ends; the cycle's end says the rest.
  void CacheLost(const std::string& why);
  Health Check(SteadyTime now) const;
  Health Ready() const;
  Health Live(SteadyTime now) const;
  std::string Metrics(SteadyTime now) const;
  // The binary log's figures, under `changes: binlog`, as the follower
  // last wrote them; read at each scrape. The monitor holds them, not the
  // follower, so they outlive it.
  void FollowLog(std::shared_ptr<const LogFigures> figures);

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const LogFigures> logFigures_;
  MonitorState state_;
  Bounds bounds_;
  Moment started_;
  std::string version_;
};

// The health bound when the operator set none (0 or less): three cycles
// with their sleeps, and never under a minute, so that one slow or failed
// cycle is not yet a failed check. The interval is at most
// kLongestInterval (service/schedule.h), so three of them are in range.
std::chrono::seconds DefaultMaxAge(std::chrono::seconds interval);

// The liveness bound: the longest pause between cycles plus ten minutes
// for the cycle itself, twice the watchdog period the packaged unit gives
// one cycle, so that a long full reload is not taken for a hang.
std::chrono::seconds LiveBound(std::chrono::seconds interval);

}  // namespace dialstow::service
