// The metrics' exposition: the text a scrape of /metrics gets, in
// Prometheus's text format, as a plain function of the monitor's state.
#include <algorithm>
#include <array>

#include "platform/text/decimal.h"
#include "service/watch/monitor.h"

namespace dialstow::service {

namespace {

// The position ties a name to its count: writeCycles puts kOutcomeNames[o] on state.cycles[o], so
// "partial" labels slot 1. Reordering the names would mislabel the counts without an error, and a
// fifth name would read a fifth slot of state.cycles.
constexpr std::array<const char*, 4> kOutcomeNames = {"idle", "partial", "full", "failed"};

// Label values may hold a backslash, a quote or a line feed only escaped.
std::string labelValue(std::string_view text) {
  std::string out;
  for (char ch : text) {
    // The text is escaped in one pass, so the backslash put before a quote is not itself escaped
    // again: a\b"c becomes a\\b\"c. Other bytes pass unchanged, UTF-8 sequences included, since
    // none of their bytes equals one of these three characters.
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

// Collects the exposition in one growing string. It does not check the order of calls: a caller
// writes Family once for a name and then all of that name's samples, because the format wants a
// family's lines together under its header.
class Writer {
 public:
  // The three texts go out as they are, with no escaping, so help may hold no line feed or bare
  // backslash; a line feed would end the HELP line early and leave the rest as a broken line.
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
  // Values travel as double, so a counter is exact up to 2^53 (9007199254740992) and rounded
  // beyond it. Only the label's value is escaped; name and labelName must already be valid in the
  // format.
  void Sample(const char* name, double value, std::string_view labelName = {},
              std::string_view label = {}) {
    out_ += name;
    // The label's name decides, not its value: an empty version still gives {version=""}, while a
    // sample without a label name gets no braces.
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
  // Moves the text out, so it is the last call on a writer.
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// The build and the process, as every exporter names them; a figure that
// could not be read is left out.
void writeProcess(Writer& w, const ProcessInfo& process) {
  w.Family("dialstow_build_info", "gauge", "Always 1; the version of the running program.");
  // The version is text and a sample's value is a number, so the version goes into the label and
  // the value stays 1. A new version therefore shows up as a new series.
  w.Sample("dialstow_build_info", 1, "version", process.version);
  const auto& self = process.self;
  // Here and below the test is for presence, not value: a figure read as 0 is still written. The
  // header sits inside the test too, so a missing figure leaves no family without samples.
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

void writeCycles(Writer& w, const MonitorState& state) {
  w.Family("dialstow_cycles_total", "counter", "Load cycles by outcome.");
  // Outcomes that never happened are written as 0, so all four series exist from the first scrape
  // and a later rise can be seen as one.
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
    // The outer test asks whether the answer is known, this one what it was: a cache known to be
    // down gives 0, an unprobed one gives no line.
    w.Sample("dialstow_cache_up", *state.cacheUp ? 1 : 0);
  }
  // Without a log the whole binlog group is left out, so its absence differs from a connection
  // that is down, which gives dialstow_binlog_up 0.
  if (state.log) {
    w.Family("dialstow_binlog_up", "gauge",
             "1 while the connection that follows the database's binary log is up.");
    w.Sample("dialstow_binlog_up", state.log->connected ? 1 : 0);
    w.Family("dialstow_binlog_position_info", "gauge",
             "Always 1; the GTID position of the last commit read from the binary log.");
    // As with the version, the position is carried by the label; each new position starts another
    // series.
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
  // The wall clock's reading serves here, since a timestamp must mean the same on other machines;
  // the age below uses the steady one.
  w.Sample("dialstow_cache_last_complete_timestamp_seconds",
           state.lastComplete ? state.lastComplete->wall : 0);
  // Absent rather than made up until the cache has once been complete.
  if (state.lastComplete) {
    w.Family("dialstow_cache_age_seconds", "gauge", "Time since the cache was last complete.");
    // Taken from the steady clock, so setting the system's time does not move the age. If now was
    // read before the state recorded a newer completion, the difference is negative: -0.2 s is
    // written as 0.
    w.Sample(
        "dialstow_cache_age_seconds",
        std::max(0.0, std::chrono::duration<double>(now - state.lastComplete->steady).count()));
  }
  if (state.maxAge) {
    w.Family("dialstow_cache_max_age_seconds", "gauge",
             "The cache's age past which /healthz fails (maxage, or its default).");
    // The count is passed on without conversion, so the name's seconds hold only while maxAge
    // itself counts in seconds.
    w.Sample("dialstow_cache_max_age_seconds", static_cast<double>(state.maxAge->count()));
  }
}

// Each cache of several on its own, labelled with its server; the families
// above then tell of all of them together.
void writeCaches(Writer& w, const MonitorState& state) {
  // Without this, an empty list would still put out a header for each family below.
  if (state.caches.empty()) return;
  // Writes one header, then a sample for each cache whose value is there. The parameter is auto
  // because each lambda passed below has a type of its own.
  auto family = [&](const char* name, const char* type, const char* help, auto value) {
    w.Family(name, type, help);
    for (const CacheState& cache : state.caches) {
      // An empty result skips this cache alone, and a value of 0 is still written. With one cache
      // up and a second not yet probed, dialstow_cache_server_up has its header and one sample.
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
  // A plain function pointer, which lets the table be constexpr; a lambda put here can capture
  // nothing and must work from the dataset alone.
  double (*value)(const DatasetState&);
};

// A new family needs a row here and a larger array size. Raising the size without adding the row
// would leave a last entry of null pointers, which writeDatasets would then call.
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
  // Families outside, datasets inside: the other nesting would scatter each family's samples.
  // Three datasets give 7 headers and 21 samples; no datasets still give the 7 headers, unlike
  // writeCaches.
  for (const DatasetFamily& family : kDatasetFamilies) {
    w.Family(family.name, family.type, family.help);
    for (const auto& d : state.datasets) w.Sample(family.name, family.value(d), "dataset", d.name);
  }
}

}  // namespace

// The clock reading comes in as an argument, so the same three inputs give the same text. The
// state is read field by field through a reference and must not change during the call, or the
// figures of one scrape could contradict each other.
std::string Exposition(const MonitorState& state, SteadyTime now, const ProcessInfo& process) {
  Writer w;
  writeCycles(w, state);
  writeCache(w, state, now);
  writeCaches(w, state);
  writeDatasets(w, state);
  writeProcess(w, process);
  return w.Take();
}

}  // namespace dialstow::service
