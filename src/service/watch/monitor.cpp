#include "service/watch/monitor.h"

#include <algorithm>

#include "service/plan/schedule.h"

namespace dialstow::service {

namespace {

double secondsBetween(SteadyTime from, SteadyTime to) {
  return std::chrono::duration<double>(to - from).count();
}

// A database that answers while its log cannot be followed takes changes
// the cache never gets: neither healthy nor ready, whatever it held.
std::optional<std::string> unfollowed(const MonitorState& state) {
  if (!state.log || state.log->cannotFollow.empty()) return std::nullopt;
  return "the binary log cannot be followed: " + state.log->cannotFollow;
}

}  // namespace

CycleOutcome OutcomeOf(const CycleReport& report) {
  if (report.failed) return CycleOutcome::kFailed;
  if (report.datasets.empty()) return CycleOutcome::kIdle;
  return report.datasets.size() >= kDatasetCount ? CycleOutcome::kFull : CycleOutcome::kPartial;
}

std::vector<DatasetState> KnownDatasets() {
  std::vector<DatasetState> out;
  for (const Dataset& set : Datasets()) {
    DatasetState known;
    known.name = set.name;
    out.push_back(std::move(known));
  }
  return out;
}

void Record(MonitorState& state, const CycleReport& report, bool databaseUp, double seconds,
            const Moment& ended) {
  state.lastCycleEnded = ended;
  state.standby = report.standby;
  if (report.standby) {
    state.databaseUp = databaseUp;
    state.lastCause.clear();
    return;
  }
  state.anyCycle = true;
  state.evictions += report.evictions;
  if (report.cacheUp == false) {
    state.completeNow = false;
  } else if (report.complete) {
    state.completeNow = true;
  } else if (report.cacheUp) {
    // A cycle that saw the cache and did not end complete leaves it as its
    // probe found it, unless it lost records or withheld the marker: a
    // dataset that failed over a complete cache (a procedure gone, the
    // database lost mid-cycle) keeps the load before it, marker and all.
    state.completeNow = report.notLoaded.empty() && report.markerAtProbe;
  }
  ++state.cycles[static_cast<std::size_t>(OutcomeOf(report))];
  state.lastCycleSeconds = seconds;
  state.databaseUp = databaseUp;
  // A cycle that ended before its probe tells nothing new of the cache.
  if (report.cacheUp) {
    state.cacheUp = report.cacheUp;
    state.notLoaded = report.notLoaded;
  }
  state.lastCause = report.failed ? report.cause : std::string();
  state.staleRemoved += report.staleRemoved;
  if (report.complete) state.lastComplete = ended;
  // A resumed start (or a watcher taking over from another) loads only
  // what changed: the others were last loaded when the state says, by the
  // run that wrote it, unless this run knows of a later load.
  for (const DatasetLoadedAt& resumed : report.resumedLoads) {
    auto found = std::find_if(state.datasets.begin(), state.datasets.end(),
                              [&](const DatasetState& d) { return d.name == resumed.name; });
    if (found != state.datasets.end()) {
      found->lastComplete = std::max(found->lastComplete.value_or(resumed.wall), resumed.wall);
    }
  }
  for (const DatasetReport& run : report.datasets) {
    auto found = std::find_if(state.datasets.begin(), state.datasets.end(),
                              [&](const DatasetState& d) { return d.name == run.name; });
    if (found == state.datasets.end()) {
      DatasetState fresh;
      fresh.name = run.name;
      state.datasets.push_back(std::move(fresh));
      found = std::prev(state.datasets.end());
    }
    found->lastSeconds = run.seconds;
    ++found->loads;
    if (run.failed || run.summary.lost > 0) ++found->failures;
    found->stored += run.summary.stored;
    found->refused += run.summary.refused;
    found->lost += run.summary.lost;
    if (!run.failed && run.summary.lost == 0) found->lastComplete = ended.wall;
  }
  for (const CacheReport& cache : report.caches) {
    auto found = std::find_if(state.caches.begin(), state.caches.end(),
                              [&](const CacheState& c) { return c.name == cache.name; });
    if (found == state.caches.end()) {
      CacheState fresh;
      fresh.name = cache.name;
      state.caches.push_back(std::move(fresh));
      found = std::prev(state.caches.end());
    }
    found->evictions += cache.evictions;
    found->stored += cache.stored.stored;
    found->unchanged += cache.stored.unchanged;
    found->lost += cache.stored.lost;
    found->bytes += cache.stored.bytes;
    if (!cache.up) continue;
    found->up = cache.up;
    if (*cache.up == false) {
      found->complete = false;
    } else if (cache.complete) {
      found->complete = true;
      found->lastComplete = ended.wall;
    } else {
      found->complete = found->complete && cache.notLoaded.empty();
    }
  }
}

Health HealthOf(const MonitorState& state, SteadyTime now, std::chrono::seconds maxAge) {
  if (state.standby) return {true, "standby: another watcher holds the lock and loads the cache"};
  if (!state.anyCycle) return {false, "no cycle has run yet"};
  if (auto why = unfollowed(state)) return {false, *why};
  if (state.cacheUp == false) {
    return {false, "the cache cannot be reached: " + state.lastCause};
  }
  if (!state.notLoaded.empty()) return {false, "the cache is not loaded: " + state.notLoaded};
  if (!state.lastComplete) {
    std::string reason = "the cache has not been complete since start";
    if (!state.lastCause.empty()) reason += ": " + state.lastCause;
    return {false, reason};
  }
  const double age = secondsBetween(state.lastComplete->steady, now);
  std::string ago =
      "the cache was last complete " + std::to_string(static_cast<std::int64_t>(age)) + " s ago";
  if (age > static_cast<double>(maxAge.count())) {
    std::string reason = ago + ", more than " + std::to_string(maxAge.count()) + " s";
    if (!state.lastCause.empty()) reason += ": " + state.lastCause;
    return {false, reason};
  }
  return {true, "ok: " + ago};
}

Health ReadinessOf(const MonitorState& state) {
  if (state.standby) {
    return {false, "standby: another watcher holds the lock and loads the cache; ask that one"};
  }
  if (!state.anyCycle) return {false, "no cycle has run yet"};
  if (auto why = unfollowed(state)) return {false, *why};
  if (state.cacheUp == false) return {false, "the cache cannot be reached: " + state.lastCause};
  if (!state.notLoaded.empty()) return {false, "the cache is not loaded: " + state.notLoaded};
  if (!state.completeNow) {
    std::string reason = "the cache does not hold a complete load";
    if (!state.lastCause.empty()) reason += ": " + state.lastCause;
    return {false, reason};
  }
  std::string reason = "ready: the cache holds a complete load";
  if (!state.databaseUp) reason += "; the database is down";
  return {true, reason};
}

Health LivenessOf(const MonitorState& state, const Moment& started, SteadyTime now,
                  std::chrono::seconds bound) {
  const SteadyTime since = state.lastCycleEnded ? state.lastCycleEnded->steady : started.steady;
  const auto seconds = static_cast<std::int64_t>(std::max(0.0, secondsBetween(since, now)));
  const std::string what =
      state.lastCycleEnded ? "the last cycle ended " : "no cycle has ended yet; started ";
  const std::string ago = what + std::to_string(seconds) + " s ago";
  if (seconds > bound.count()) {
    return {false, ago + ", more than " + std::to_string(bound.count()) + " s"};
  }
  return {true, "alive: " + ago};
}

void Monitor::CycleEnded(const CycleReport& report, bool databaseUp, double seconds,
                         const Moment& ended) {
  std::lock_guard lock(mutex_);
  Record(state_, report, databaseUp, seconds, ended);
}

void Monitor::CacheLost(const std::string& why) {
  std::lock_guard lock(mutex_);
  state_.notLoaded = why;
  state_.completeNow = false;
}

Health Monitor::Check(SteadyTime now) const {
  std::lock_guard lock(mutex_);
  if (!logFigures_) return HealthOf(state_, now, bounds_.maxAge);
  MonitorState state = state_;
  state.log = logFigures_->Read();
  return HealthOf(state, now, bounds_.maxAge);
}

Health Monitor::Ready() const {
  std::lock_guard lock(mutex_);
  if (!logFigures_) return ReadinessOf(state_);
  MonitorState state = state_;
  state.log = logFigures_->Read();
  return ReadinessOf(state);
}

Health Monitor::Live(SteadyTime now) const {
  std::lock_guard lock(mutex_);
  return LivenessOf(state_, started_, now, bounds_.live);
}

std::string Monitor::Metrics(SteadyTime now) const {
  // Read outside the lock: the cycle need not wait on /proc.
  ProcessInfo process{version_, platform::process::ReadSelfFigures()};
  std::lock_guard lock(mutex_);
  if (!logFigures_) return Exposition(state_, now, process);
  MonitorState state = state_;
  state.log = logFigures_->Read();
  return Exposition(state, now, process);
}

void Monitor::FollowLog(std::shared_ptr<const LogFigures> figures) {
  std::lock_guard lock(mutex_);
  logFigures_ = std::move(figures);
}

std::chrono::seconds LiveBound(std::chrono::seconds interval) {
  constexpr std::chrono::seconds kCycle{600};
  return PauseAfterCycle(interval, true) + kCycle;
}

std::chrono::seconds DefaultMaxAge(std::chrono::seconds interval) {
  constexpr std::chrono::seconds kFloor{60};
  return std::max(kFloor, 3 * interval);
}

}  // namespace dialstow::service
