/*
 * Folds the report of each load cycle into a running state, and answers health questions and
 * metrics requests from that state. Record adds one CycleReport to a MonitorState; HealthOf,
 * ReadinessOf and LivenessOf judge the state and give a verdict with its reason, and Exposition
 * writes it as Prometheus text through Writer. These free functions take the state and the time as
 * arguments and lock nothing. Monitor holds the shared state and calls them under its mutex, so
 * cycles and questions may come from different threads. The two functions at the end derive time
 * limits from the cycle interval.
 */
#include "service/monitor.h"

#include <algorithm>
#include <array>

#include "platform/text/decimal.h"
#include "service/schedule.h"

namespace dialstow::service {

namespace {

// Indexed by the numeric value of CycleOutcome: Record counts a cycle under that value and
// writeCycles labels the count with the name at the same index, so the order here must follow the
// enum.
constexpr std::array<const char*, 4> kOutcomeNames = {"idle", "partial", "full", "failed"};

// Signed: the result is negative when `to` lies before `from`. LivenessOf and the cache's age in
// writeCache clamp that to 0.
double secondsBetween(SteadyTime from, SteadyTime to) {
  return std::chrono::duration<double>(to - from).count();
}

// Label values may hold a backslash, a quote or a line feed only escaped.
std::string labelValue(std::string_view text) {
  // Built in one pass over the input, so a backslash added as an escape is not escaped again: the
  // three characters a"b come out as the four a\"b.
  std::string out;
  for (char ch : text) {
    if (ch == '\\') {
      out += "\\\\";
    } else if (ch == '"') {
      out += "\\\"";
    } else if (ch == '\n') {
      out += "\\n";
    } else {
      out += ch;
    }
  }
  return out;
}

// Collects the exposition text in one string. The format wants a family's two header lines ahead
// of its samples, so call Family first and then Sample for each of its values.
class Writer {
 public:
  // The help text goes out as given, with no escaping, so it must hold no backslash and no line
  // feed.
  void Family(const char* name, const char* type, const char* help) {
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    out_ += help;
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
  }
  // Carries one label at most; an empty labelName gives the bare form `name value`. The label's
  // value is escaped, its name is not. Counters arrive converted to double, which is exact up to
  // 2^53.
  void Sample(const char* name, double value, std::string_view labelName = {},
              std::string_view label = {}) {
    out_ += name;
    if (!labelName.empty()) {
      out_ += '{';
      out_ += labelName;
      out_ += "=\"";
      out_ += labelValue(label);
      out_ += "\"}";
    }
    out_ += ' ';
    platform::text::AppendShortestDecimal(out_, value);
    out_ += '\n';
  }
  // Moves the text out, so this is the last call on a writer.
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// The build and the process, as every exporter names them; a figure that
// could not be read is left out.
void writeProcess(Writer& w, const ProcessInfo& process) {
  w.Family("dialstow_build_info", "gauge", "Always 1; the version of the running program.");
  // The value says nothing here: a sample can only be a number, so the version travels in the
  // label.
  w.Sample("dialstow_build_info", 1, "version", process.version);
  const auto& self = process.self;
  if (self.cpuSeconds) {
    w.Family("process_cpu_seconds_total", "counter", "Total user and system CPU time spent.");
    w.Sample("process_cpu_seconds_total", *self.cpuSeconds);
  }
  if (self.openFds) {
    w.Family("process_open_fds", "gauge", "Number of open file descriptors.");
    w.Sample("process_open_fds", static_cast<double>(*self.openFds));
  }
  if (self.maxFds) {
    w.Family("process_max_fds", "gauge", "Maximum number of open file descriptors.");
    w.Sample("process_max_fds", static_cast<double>(*self.maxFds));
  }
  if (self.virtualBytes) {
    w.Family("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
    w.Sample("process_virtual_memory_bytes", static_cast<double>(*self.virtualBytes));
  }
  if (self.residentBytes) {
    w.Family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    w.Sample("process_resident_memory_bytes", static_cast<double>(*self.residentBytes));
  }
  if (self.startTime) {
    w.Family("process_start_time_seconds", "gauge",
             "Start time of the process since the Unix epoch in seconds.");
    w.Sample("process_start_time_seconds", *self.startTime);
  }
}

}  // namespace

// A failure outranks everything, even when most datasets were loaded. Otherwise the number of
// loaders that started decides, not report.full: a partial cycle in which every dataset had
// changed counts as full, and a cycle that started none is idle.
CycleOutcome OutcomeOf(const CycleReport& report) {
  if (report.failed) return CycleOutcome::kFailed;
  if (report.datasets.empty()) return CycleOutcome::kIdle;
  return report.datasets.size() >= kDatasetCount ? CycleOutcome::kFull : CycleOutcome::kPartial;
}

// One state with zero figures per dataset. A MonitorState that begins with these exposes each
// dataset before its first load, whereas Record adds a dataset only when a report first names it.
std::vector<DatasetState> KnownDatasets() {
  std::vector<DatasetState> out;
  for (const Dataset& set : Datasets()) {
    DatasetState known;
    known.name = set.name;
    out.push_back(std::move(known));
  }
  return out;
}

// Takes no lock of its own; Monitor::CycleEnded holds the mutex around it. Counters are added to,
// while the figures of the last cycle are replaced.
void Record(MonitorState& state, const CycleReport& report, bool databaseUp, double seconds,
            const Moment& ended) {
  // Set before the standby return, so that a watcher standing by still counts as alive in
  // LivenessOf.
  state.lastCycleEnded = ended;
  state.standby = report.standby;
  // A standby cycle touched no cache, so it adds to no counter and leaves anyCycle and the cache
  // figures alone. The cause is cleared, or an older failure would linger in later answers.
  if (report.standby) {
    state.databaseUp = databaseUp;
    state.lastCause.clear();
    return;
  }
  state.anyCycle = true;
  state.evictions += report.evictions;
  // cacheUp is an optional, and comparing it with false holds only when it contains false. When it
  // is empty, none of the three branches runs and completeNow keeps its value. With several
  // caches, LoadCycle::fold reports false as soon as one of them is down.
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
    // Copied even when empty: that is what clears the reason left by CacheLost or by an earlier
    // cycle.
    state.notLoaded = report.notLoaded;
  }
  // Emptied by a cycle that did not fail, so the answers quote a cause only while the latest cycle
  // is the failed one.
  state.lastCause = report.failed ? report.cause : std::string();
  state.staleRemoved += report.staleRemoved;
  // Not reset by an incomplete cycle: the moment of the last good one must survive for the age
  // check in HealthOf. Its wall time feeds the timestamp metric, its steady time the ages.
  if (report.complete) state.lastComplete = ended;
  for (const DatasetReport& run : report.datasets) {
    auto found = std::find_if(state.datasets.begin(), state.datasets.end(),
                              [&](const DatasetState& d) { return d.name == run.name; });
    if (found == state.datasets.end()) {
      DatasetState fresh;
      fresh.name = run.name;
      state.datasets.push_back(std::move(fresh));
      // push_back may move the vector's storage and invalidate `found`, so the iterator is taken
      // anew.
      found = std::prev(state.datasets.end());
    }
    found->lastSeconds = run.seconds;
    ++found->loads;
    // Lost records make a load a failure, refused ones do not. With 100 rows, 97 stored and 3
    // refused, loads grows by 1, failures stays and lastComplete moves on; with 1 lost instead,
    // failures grows and lastComplete stays.
    if (run.failed || run.summary.lost > 0) ++found->failures;
    found->stored += run.summary.stored;
    found->refused += run.summary.refused;
    found->lost += run.summary.lost;
    if (!run.failed && run.summary.lost == 0) found->lastComplete = ended.wall;
  }
  // LoadCycle::fold fills report.caches only when it serves several caches, so with a single one
  // state.caches stays empty and writeCaches prints nothing.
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
    // An empty `up` means the cycle learnt nothing of this cache; its up and complete flags then
    // stay as they were, while the counters above have already been added.
    if (!cache.up) continue;
    found->up = cache.up;
    if (*cache.up == false) {
      found->complete = false;
    } else if (cache.complete) {
      found->complete = true;
      found->lastComplete = ended.wall;
    } else {
      // Can keep a complete cache complete but never make one so: after a cycle that found it
      // down, only a cycle that ends complete sets the flag again.
      found->complete = found->complete && cache.notLoaded.empty();
    }
  }
}

// The first check that applies decides, so their order sets which reason is told. Standing by
// counts as healthy here. A load that is incomplete now is tolerated while the last complete one
// is no older than maxAge, unless notLoaded gives a reason.
Health HealthOf(const MonitorState& state, SteadyTime now, std::chrono::seconds maxAge) {
  if (state.standby) return {true, "standby: another watcher holds the lock and loads the cache"};
  if (!state.anyCycle) return {false, "no cycle has run yet"};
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
  // Compares the unrounded age while the text shows whole seconds: with a bound of 180 s, an age
  // of 180.4 s fails and is printed as 180.
  if (age > static_cast<double>(maxAge.count())) {
    std::string reason = ago + ", more than " + std::to_string(maxAge.count()) + " s";
    if (!state.lastCause.empty()) reason += ": " + state.lastCause;
    return {false, reason};
  }
  return {true, "ok: " + ago};
}

// Asks whether the cache can be used at this moment, so it looks at completeNow and at no age.
// Unlike in HealthOf, standing by gives a negative answer. A database that is down does not: the
// cache can still serve its complete load, and the reason merely mentions it.
Health ReadinessOf(const MonitorState& state) {
  if (state.standby) {
    return {false, "standby: another watcher holds the lock and loads the cache; ask that one"};
  }
  if (!state.anyCycle) return {false, "no cycle has run yet"};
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

// Tells only whether cycles still come to an end. The last one counts whatever its outcome, failed
// and standby included; before the first, the time runs from the start of the process's
// monitoring.
Health LivenessOf(const MonitorState& state, const Moment& started, SteadyTime now,
                  std::chrono::seconds bound) {
  const SteadyTime since = state.lastCycleEnded ? state.lastCycleEnded->steady : started.steady;
  // The caller takes `now` before Monitor::Live gets the lock, so a cycle may have ended after it;
  // the clamp turns that negative span into 0. The fraction is dropped before the comparison, so
  // 630.9 s against a bound of 630 still passes.
  const auto seconds = static_cast<std::int64_t>(std::max(0.0, secondsBetween(since, now)));
  const std::string what =
      state.lastCycleEnded ? "the last cycle ended " : "no cycle has ended yet; started ";
  const std::string ago = what + std::to_string(seconds) + " s ago";
  if (seconds > bound.count()) {
    return {false, ago + ", more than " + std::to_string(bound.count()) + " s"};
  }
  return {true, "alive: " + ago};
}

namespace {

void writeCycles(Writer& w, const MonitorState& state) {
  w.Family("dialstow_cycles_total", "counter", "Load cycles by outcome.");
  // Writes a sample for each outcome, also those still at 0, so that a series exists before its
  // first increase.
  for (std::size_t o = 0; o < kOutcomeNames.size(); ++o) {
    w.Sample("dialstow_cycles_total", static_cast<double>(state.cycles[o]), "outcome",
             kOutcomeNames[o]);
  }
  w.Family("dialstow_cycle_duration_seconds", "gauge", "Duration of the last load cycle.");
  w.Sample("dialstow_cycle_duration_seconds", state.lastCycleSeconds);
  w.Family("dialstow_database_up", "gauge",
           "Whether the database answered in the last cycle (1) or not (0).");
  w.Sample("dialstow_database_up", state.databaseUp ? 1 : 0);
  w.Family("dialstow_standby", "gauge",
           "Whether another watcher held the lock at the last cycle (1), so that this one read and "
           "wrote nothing, or not (0).");
  w.Sample("dialstow_standby", state.standby ? 1 : 0);
}

void writeCache(Writer& w, const MonitorState& state, SteadyTime now) {
  // Absent until a cycle has probed the cache: a database down at start
  // says nothing of it.
  if (state.cacheUp) {
    w.Family("dialstow_cache_up", "gauge",
             "Whether the cache answered the last cycle's probe (1) or not (0).");
    w.Sample("dialstow_cache_up", *state.cacheUp ? 1 : 0);
  }
  // Present only in the copy of the state that Metrics makes once FollowLog has given it a source;
  // otherwise these families are left out.
  if (state.log) {
    w.Family("dialstow_binlog_up", "gauge",
             "1 while the connection that follows the database's binary log is up.");
    w.Sample("dialstow_binlog_up", state.log->connected ? 1 : 0);
    w.Family("dialstow_binlog_position_info", "gauge",
             "Always 1; the GTID position of the last commit read from the binary log.");
    w.Sample("dialstow_binlog_position_info", 1, "position", state.log->position);
    w.Family("dialstow_binlog_transactions_total", "counter",
             "Commits read from the binary log that touched the schema.");
    w.Sample("dialstow_binlog_transactions_total", static_cast<double>(state.log->transactions));
    if (state.log->lagSeconds) {
      w.Family("dialstow_binlog_lag_seconds", "gauge",
               "Time from the last such commit on the database to its arrival here.");
      w.Sample("dialstow_binlog_lag_seconds", *state.log->lagSeconds);
    }
  }
  w.Family("dialstow_stale_records_removed_total", "counter",
           "Records of deleted rows removed from the cache.");
  w.Sample("dialstow_stale_records_removed_total", static_cast<double>(state.staleRemoved));
  w.Family("dialstow_cache_complete", "gauge",
           "Whether the cache holds a complete load now (1) or not (0), as the last cycle that "
           "reached it saw.");
  w.Sample("dialstow_cache_complete", state.completeNow ? 1 : 0);
  w.Family("dialstow_cache_evictions_total", "counter",
           "Evictions the cache server counted while the cycles watched it.");
  w.Sample("dialstow_cache_evictions_total", static_cast<double>(state.evictions));
  w.Family("dialstow_cache_last_complete_timestamp_seconds", "gauge",
           "When a cycle last found or left the cache complete, 0 before the first.");
  w.Sample("dialstow_cache_last_complete_timestamp_seconds",
           state.lastComplete ? state.lastComplete->wall : 0);
  // Absent rather than made up until the cache has once been complete.
  if (state.lastComplete) {
    w.Family("dialstow_cache_age_seconds", "gauge", "Time since the cache was last complete.");
    // Steady time keeps the age right when the wall clock is set. The clamp covers a cycle that
    // completes after `now` was taken, while Metrics reads the process figures or waits for the
    // lock.
    w.Sample("dialstow_cache_age_seconds",
             std::max(0.0, secondsBetween(state.lastComplete->steady, now)));
  }
}

// Each cache of several on its own, labelled with its server; the families
// above then tell of all of them together.
void writeCaches(Writer& w, const MonitorState& state) {
  if (state.caches.empty()) return;
  // `value` returns an optional: an empty one leaves out that cache's sample, though the family's
  // header is still written. The server-up family uses this for a cache with no probe result yet.
  auto family = [&](const char* name, const char* type, const char* help, auto value) {
    w.Family(name, type, help);
    for (const CacheState& cache : state.caches) {
      if (auto v = value(cache)) w.Sample(name, *v, "cache", cache.name);
    }
  };
  using Value = std::optional<double>;
  family("dialstow_cache_server_up", "gauge",
         "Whether this cache answered the last cycle's probe (1) or not (0).",
         [](const CacheState& c) { return c.up ? Value(*c.up ? 1 : 0) : Value(); });
  family("dialstow_cache_server_complete", "gauge",
         "Whether this cache holds a complete load now (1) or not (0).",
         [](const CacheState& c) { return Value(c.complete ? 1 : 0); });
  family("dialstow_cache_server_last_complete_timestamp_seconds", "gauge",
         "When a cycle last found or left this cache complete, 0 before the first.",
         [](const CacheState& c) { return Value(c.lastComplete.value_or(0)); });
  family("dialstow_cache_server_evictions_total", "counter",
         "Evictions this cache's server counted while the cycles watched it.",
         [](const CacheState& c) { return Value(static_cast<double>(c.evictions)); });
  family("dialstow_cache_server_records_stored_total", "counter", "Records this cache confirmed.",
         [](const CacheState& c) { return Value(static_cast<double>(c.stored)); });
  family("dialstow_cache_server_records_unchanged_total", "counter",
         "Records not sent to this cache because it held their value already.",
         [](const CacheState& c) { return Value(static_cast<double>(c.unchanged)); });
  family("dialstow_cache_server_records_lost_total", "counter",
         "Records this cache did not confirm because its connection failed or it fell behind.",
         [](const CacheState& c) { return Value(static_cast<double>(c.lost)); });
  family("dialstow_cache_server_written_bytes_total", "counter",
         "Key and value bytes of the records sent to this cache.",
         [](const CacheState& c) { return Value(static_cast<double>(c.bytes)); });
}

// The per-dataset families, in the order of their exposition: one sample
// of each per dataset, labelled with its name.
struct DatasetFamily {
  const char* name;
  const char* type;
  const char* help;
  // A plain function pointer, so the lambdas in the table below must capture nothing.
  double (*value)(const DatasetState&);
};

// Keep the size equal to the number of rows. Too many rows do not compile, but too few leave rows
// of null pointers that writeDatasets would follow.
constexpr std::array<DatasetFamily, 7> kDatasetFamilies{{
    {"dialstow_dataset_last_complete_load_timestamp_seconds", "gauge",
     "When the dataset was last loaded without a failure, 0 before the first.",
     [](const DatasetState& d) { return d.lastComplete.value_or(0); }},
    {"dialstow_dataset_load_duration_seconds", "gauge", "Duration of the dataset's last load.",
     [](const DatasetState& d) { return d.lastSeconds; }},
    {"dialstow_dataset_records_stored_total", "counter", "Records the cache confirmed.",
     [](const DatasetState& d) { return static_cast<double>(d.stored); }},
    {"dialstow_dataset_records_refused_total", "counter",
     "Records the cache refused for themselves (bad key, too large, not stored).",
     [](const DatasetState& d) { return static_cast<double>(d.refused); }},
    {"dialstow_dataset_records_lost_total", "counter",
     "Records left unconfirmed because the cache connection failed.",
     [](const DatasetState& d) { return static_cast<double>(d.lost); }},
    {"dialstow_dataset_loads_total", "counter", "Loads of the dataset started.",
     [](const DatasetState& d) { return static_cast<double>(d.loads); }},
    {"dialstow_dataset_load_failures_total", "counter",
     "Loads of the dataset that failed or lost records to a cache connection failure.",
     [](const DatasetState& d) { return static_cast<double>(d.failures); }},
}};

void writeDatasets(Writer& w, const MonitorState& state) {
  // Families outside, datasets inside: the format wants all samples of one family together under
  // its header.
  for (const DatasetFamily& family : kDatasetFamilies) {
    w.Family(family.name, family.type, family.help);
    for (const auto& d : state.datasets) w.Sample(family.name, family.value(d), "dataset", d.name);
  }
}

}  // namespace

// Reads the state throughout, so the caller must hold the lock that guards it or pass a copy, as
// Metrics does in its two cases.
std::string Exposition(const MonitorState& state, SteadyTime now, const ProcessInfo& process) {
  Writer w;
  writeCycles(w, state);
  writeCache(w, state, now);
  writeCaches(w, state);
  writeDatasets(w, state);
  writeProcess(w, process);
  return w.Take();
}

void Monitor::CycleEnded(const CycleReport& report, bool databaseUp, double seconds,
                         const Moment& ended) {
  // Held over the whole of Record, so that no answer or metrics text sees a cycle half counted.
  std::lock_guard lock(mutex_);
  Record(state_, report, databaseUp, seconds, ended);
}

// For a loss noticed between reports. Ready and Check then usually answer with `why` until a cycle
// that has probed the cache replaces both fields. lastComplete stays, since that load did happen.
void Monitor::CacheLost(const std::string& why) {
  std::lock_guard lock(mutex_);
  state_.notLoaded = why;
  state_.completeNow = false;
}

Health Monitor::Check(SteadyTime now) const {
  std::lock_guard lock(mutex_);
  return HealthOf(state_, now, bounds_.maxAge);
}

Health Monitor::Ready() const {
  std::lock_guard lock(mutex_);
  return ReadinessOf(state_);
}

Health Monitor::Live(SteadyTime now) const {
  std::lock_guard lock(mutex_);
  return LivenessOf(state_, started_, now, bounds_.live);
}

std::string Monitor::Metrics(SteadyTime now) const {
  // Read outside the lock: the cycle need not wait on /proc.
  ProcessInfo process{version_, platform::process::ReadSelfFigures()};
  std::function<LogFollowing()> figures;
  {
    // Only the function is copied under the lock. Calling it there would make cycles wait for it,
    // and would deadlock if it called back into this Monitor.
    std::lock_guard lock(mutex_);
    figures = logFigures_;
  }
  std::optional<LogFollowing> log;
  if (figures) log = figures();
  std::lock_guard lock(mutex_);
  if (!log) return Exposition(state_, now, process);
  // The log figures go into a copy, so state_ itself never holds them and each request asks for
  // fresh ones.
  MonitorState state = state_;
  state.log = std::move(log);
  return Exposition(state, now, process);
}

// The function runs on the thread that calls Metrics, without this lock. A request may still be
// running its copy after a newer function is set here, so what it refers to must outlive such
// requests.
void Monitor::FollowLog(std::function<LogFollowing()> figures) {
  std::lock_guard lock(mutex_);
  logFigures_ = std::move(figures);
}

// The pause between cycles plus 600 s for the cycle itself: a pause of 30 s gives a bound of 630
// s. The interval is clamped first, so a negative one counts as 0 and a huge one as 365 days.
std::chrono::seconds LiveBound(std::int64_t interval) {
  constexpr std::chrono::seconds kCycle{600};
  return PauseAfterCycle(std::clamp<std::int64_t>(interval, 0, 365 * 86400), true) + kCycle;
}

// Three intervals, but at least 60 s: an interval of 300 gives 900 s, while 10 would give 30 and
// is raised to 60. A zero or negative interval also ends at 60.
std::chrono::seconds DefaultMaxAge(std::int64_t interval) {
  constexpr std::int64_t kFloor = 60;
  // Past a year the bound means nothing more; the cap keeps the product in range.
  const std::int64_t cycle = std::clamp<std::int64_t>(interval, 0, 365 * 86400);
  return std::chrono::seconds(std::max(kFloor, 3 * cycle));
}

}  // namespace dialstow::service
