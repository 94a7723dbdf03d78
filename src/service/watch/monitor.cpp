/*
 * Folds the report of each ended cycle into one MonitorState and answers health, readiness,
 * liveness and metrics from it. Record does the folding, and the judging functions work on the
 * state they are given and keep nothing themselves. Monitor puts both behind one mutex, since
 * cycles write while the HTTP thread reads. The binary log's figures stay out of the shared state:
 * a reader that needs them adds them to its own copy.
 */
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
  // Tested first, so that a cycle that failed before it loaded anything counts as failed, not
  // idle.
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

namespace {

// The entry of that name, added when the run has none yet.
template <typename State>
State& entryNamed(std::vector<State>& entries, const std::string& name) {
  auto found = std::find_if(entries.begin(), entries.end(),
                            [&](const State& entry) { return entry.name == name; });
  if (found != entries.end()) return *found;
  State fresh;
  fresh.name = name;
  // This may move the vector's storage, so a reference returned earlier is good only until the
  // next entry is added; Record uses each one at once.
  entries.push_back(std::move(fresh));
  return entries.back();
}

// Whether the cache holds a complete load after the cycle, given what was
// known before it.
bool completeAfter(bool before, const CycleReport& report) {
  // An unset cacheUp does not equal false: a cycle that ended before its probe passes this test
  // and, unless complete, keeps what was known.
  if (report.cacheUp == false) return false;
  if (report.complete) return true;
  // A cycle that saw the cache and did not end complete leaves it as its
  // probe found it, unless it lost records or withheld the marker: a
  // dataset that failed over a complete cache (a procedure gone, the
  // database lost mid-cycle) keeps the load before it, marker and all.
  if (report.cacheUp) return report.notLoaded.empty() && report.markerAtProbe;
  return before;
}

// A resumed start (or a watcher taking over from another) loads only
// what changed: the others were last loaded when the state says, by the
// run that wrote it, unless this run knows of a later load.
void foldResumed(std::vector<DatasetState>& datasets,
                 const std::vector<DatasetLoadedAt>& resumedLoads) {
  for (const DatasetLoadedAt& resumed : resumedLoads) {
    auto found = std::find_if(datasets.begin(), datasets.end(),
                              [&](const DatasetState& d) { return d.name == resumed.name; });
    // A name the state does not know is skipped. The later time wins: a known 250 stays against a
    // resumed 100.
    if (found != datasets.end()) {
      found->lastComplete = std::max(found->lastComplete.value_or(resumed.wall), resumed.wall);
    }
  }
}

void foldDataset(DatasetState& state, const DatasetReport& run, double endedWall) {
  state.lastSeconds = run.seconds;
  ++state.loads;
  // Lost records make a load a failure, refused ones do not: 90 stored and 3 refused still moves
  // lastComplete, while a single lost record leaves it as it was.
  if (run.failed || run.summary.lost > 0) ++state.failures;
  state.stored += run.summary.stored;
  state.refused += run.summary.refused;
  state.lost += run.summary.lost;
  if (!run.failed && run.summary.lost == 0) state.lastComplete = endedWall;
}

void foldCache(CacheState& state, const CacheReport& cache, double endedWall) {
  state.evictions += cache.evictions;
  state.stored += cache.stored.stored;
  state.unchanged += cache.stored.unchanged;
  state.lost += cache.stored.lost;
  state.bytes += cache.stored.bytes;
  // The totals above count even when this cache was not probed; up and complete then keep their
  // last values.
  if (!cache.up) return;
  state.up = cache.up;
  if (*cache.up == false) {
    state.complete = false;
  } else if (cache.complete) {
    state.complete = true;
    state.lastComplete = endedWall;
  } else {
    // Can only keep or clear the flag: once a cache is incomplete, it takes a complete cycle to
    // set it again.
    state.complete = state.complete && cache.notLoaded.empty();
  }
}

}  // namespace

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
  state.completeNow = completeAfter(state.completeNow, report);
  ++state.cycles[static_cast<std::size_t>(OutcomeOf(report))];
  state.lastCycleSeconds = seconds;
  state.databaseUp = databaseUp;
  // A cycle that ended before its probe tells nothing new of the cache.
  if (report.cacheUp) {
    state.cacheUp = report.cacheUp;
    // Replaced only together with a probe's result, so a reason set by CacheLost stays until a
    // cycle has probed the cache again.
    state.notLoaded = report.notLoaded;
  }
  state.lastCause = report.failed ? report.cause : std::string();
  state.staleRemoved += report.staleRemoved;
  if (report.complete) state.lastComplete = ended;
  // Goes before the datasets' own reports: foldDataset writes this cycle's end time without
  // comparing, and must have the last word.
  foldResumed(state.datasets, report.resumedLoads);
  for (const DatasetReport& run : report.datasets) {
    foldDataset(entryNamed(state.datasets, run.name), run, ended.wall);
  }
  for (const CacheReport& cache : report.caches) {
    foldCache(entryNamed(state.caches, cache.name), cache, ended.wall);
  }
}

// The first rule that fails gives the reason. completeNow is not consulted: a lost load shows here
// through cacheUp, notLoaded or the age.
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
  // The fraction counts here: with maxAge 60 an age of 60.4 fails, though the text prints 60.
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
  // An unset cacheUp, before any probe, passes this test; completeNow, false from the start, then
  // keeps the answer at not ready.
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
  // The caller takes now before Live gets the lock, so a cycle may end after it; that negative age
  // counts as 0. Cut to whole seconds, 60.4 still passes a bound of 60, unlike in HealthOf.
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
  // The health check fails on this text, so why must not be empty. completeNow fails readiness by
  // itself and stays false through cycles that end before their probe.
  state_.notLoaded = why;
  state_.completeNow = false;
}

Health Monitor::Check(SteadyTime now) const {
  std::lock_guard lock(mutex_);
  if (!logFigures_) return HealthOf(state_, now, bounds_.maxAge);
  // A copy, since the log's figures belong to this one answer and state_ stays as the cycles left
  // it. Read runs under mutex_, which is not recursive, so it must not call back into this
  // Monitor.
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
  // From here on Check, Ready and Metrics read the log at each call; a null pointer takes them
  // back to state_ alone.
  logFigures_ = std::move(figures);
}

std::chrono::seconds LiveBound(std::chrono::seconds interval) {
  constexpr std::chrono::seconds kCycle{600};
  // Passing true for a failed cycle gives the longer of the two pauses: an interval above
  // kMinPauseAfterFailure yields interval plus 600 s, a shorter one that minimum plus 600 s.
  return PauseAfterCycle(interval, true) + kCycle;
}

std::chrono::seconds DefaultMaxAge(std::chrono::seconds interval) {
  constexpr std::chrono::seconds kFloor{60};
  // The floor rules up to an interval of 20 s: 10 gives 60, not 30, and so does zero or less; 120
  // gives 360.
  return std::max(kFloor, 3 * interval);
}

}  // namespace dialstow::service
