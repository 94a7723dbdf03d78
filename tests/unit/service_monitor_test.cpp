// The health decision, the outcome of a cycle and the metrics text, from
// made-up cycle reports and moments: no server, no clock.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "service/watch/monitor.h"

namespace {

using namespace std::chrono_literals;
using dialstow::service::CycleOutcome;
using dialstow::service::CycleReport;
using dialstow::service::DatasetReport;
using dialstow::service::Moment;
using dialstow::service::MonitorState;
using dialstow::service::SteadyTime;

// The zero of the monotonic time line: each steady time in these tests is this plus a whole number
// of seconds, so an expected age is a plain subtraction, such as 60 s - 50 s = 10 s.
const SteadyTime kStart{};

// Moves both clocks by the same offset: At(10s) is wall time 1800000010 and kStart + 10 s. Ages
// are checked against the steady half and *_timestamp_seconds series against the wall half, so the
// two must advance together for the expected numbers to agree.
Moment At(std::chrono::seconds since, double wall = 1'800'000'000) {
  return {wall + static_cast<double>(since.count()), kStart + since};
}

// Builds the report of one dataset's load. `failed` is separate from the counts, because a load
// can lose or refuse records without having failed as a whole; a test that wants both has to say
// both.
DatasetReport DatasetLoad(const char* name, std::int64_t stored, std::int64_t refused = 0,
                          std::int64_t lost = 0, bool failed = false) {
  DatasetReport run;
  run.name = name;
  run.failed = failed;
  // The row count is derived, so that each row read is accounted for as stored, refused or lost:
  // ("users", 7, 2, 1) gives 10 rows.
  run.summary.rows = stored + refused + lost;
  run.summary.stored = stored;
  run.summary.refused = refused;
  run.summary.lost = lost;
  // A quarter of a second has an exact binary form, so the duration gauge can be compared as the
  // text "0.25".
  run.seconds = 0.25;
  return run;
}

// A cycle that reached the cache and left it complete. The flags are set without looking at the
// runs: a failed or lossy dataset passed in here still gives complete = true and leaves `failed`
// alone, so callers that need another result change those fields afterwards.
CycleReport Loaded(std::vector<DatasetReport> runs) {
  CycleReport r;
  r.datasets = std::move(runs);
  r.cacheUp = true;
  r.complete = true;
  return r;
}

// A cycle that found the cache already complete and had nothing to load. The empty dataset list is
// what makes its outcome idle, while `complete` still renews the age: that is how a quiet database
// keeps the health check passing.
CycleReport Idle() {
  CycleReport r;
  r.cacheUp = true;
  r.complete = true;
  r.markerAtProbe = true;
  return r;
}

// The database failed after the probe: the cycle saw the cache, with its
// marker or without, and loaded nothing.
CycleReport DatabaseLostAfterProbe(bool marker) {
  // Differs from DatabaseDown in that the probe took place, so cacheUp and the marker are known.
  // The marker then settles readiness: with it the cache still counts as holding a complete load,
  // without it a previous good cycle no longer helps.
  CycleReport r;
  r.failed = true;
  r.cause = "database: Error 2013: Lost connection";
  r.cacheUp = true;
  r.markerAtProbe = marker;
  return r;
}

// A dataset's procedure is gone: the server refused the call.
CycleReport ProcedureMissing(bool marker) {
  // Starting from Loaded keeps cacheUp true: the cache answered, and one dataset's load failed.
  // The fields below then turn the cycle into a failed, incomplete one.
  CycleReport r = Loaded({DatasetLoad("trunks", 0, 0, 0, true)});
  r.failed = true;
  r.complete = false;
  r.markerAtProbe = marker;
  // The text has no "database:" prefix, unlike the causes of a lost or refused connection. The
  // readiness test tells from that prefix whether the database is up, so here it counts as up.
  r.cause = "Error 1305 (42000): PROCEDURE pbx.load_trunkinfo does not exist";
  return r;
}

// Leaves cacheUp unset, which is not the same as false. After this cycle the state keeps what an
// earlier one learned: a cache that was down stays unreachable, one that was up stays up, and one
// that was not yet probed has no dialstow_cache_up sample.
CycleReport DatabaseDown() {
  CycleReport r;
  r.failed = true;
  r.cause = "database: Error 2002: Can't connect";
  return r;  // ended before its probe: nothing known of the cache
}

// Neither failed nor complete: the cycle itself went well, but found records gone. The marker
// stays true from Idle, so the cases built on this show that notLoaded outweighs a marker that is
// still present.
CycleReport Evicted() {
  CycleReport r = Idle();
  r.complete = false;
  r.notLoaded = "the cache evicted records since the last cycle";
  return r;
}

// Sets cacheUp to an explicit false, the answer of a probe that was made and got nowhere. Health
// and readiness fail on it at once, without waiting for the age to pass the bound.
CycleReport CacheDown() {
  CycleReport r;
  r.failed = true;
  r.cause = "cache: connection refused";
  r.cacheUp = false;
  return r;
}

// The whole set of datasets, which a cycle must load for its outcome to be full rather than
// partial. The counts enter later sums, such as 10 users here plus 7 in a second cycle giving 17,
// so a change to them changes expected values elsewhere.
std::vector<DatasetReport> AllFive() {
  return {DatasetLoad("users", 10), DatasetLoad("tenants", 3), DatasetLoad("queues", 4),
          DatasetLoad("conferences", 4), DatasetLoad("trunks", 3)};
}

TEST(CycleOutcomeOf, follows_what_the_cycle_loaded) {
  // Loaded does not derive the cycle's failure from its runs, so the flag has to be set by hand as
  // well as on the dataset.
  CycleReport failedDataset = Loaded({DatasetLoad("trunks", 0, 0, 0, true)});
  failedDataset.failed = true;
  // Partial because one dataset of the five was loaded; the refused record neither makes the cycle
  // failed nor is the reason it is not full.
  CycleReport refusedOnly = Loaded({DatasetLoad("users", 9, 1)});
  struct Case {
    const char* name;
    CycleReport report;
    CycleOutcome want;
  };
  const std::vector<Case> cases = {
      {"nothing_loaded", Idle(), CycleOutcome::kIdle},
      {"every_dataset", Loaded(AllFive()), CycleOutcome::kFull},
      {"some_datasets", Loaded({DatasetLoad("users", 10), DatasetLoad("queues", 4)}),
       CycleOutcome::kPartial},
      {"refused_records_are_not_a_failure", refusedOnly, CycleOutcome::kPartial},
      {"a_failed_dataset", failedDataset, CycleOutcome::kFailed},
      {"ended_early", DatabaseDown(), CycleOutcome::kFailed},
  };
  // The table is walked with EXPECT rather than ASSERT and the case name is added to the message,
  // so one wrong outcome does not hide the others.
  for (const auto& c : cases) {
    EXPECT_EQ(dialstow::service::OutcomeOf(c.report), c.want) << c.name;
  }
}

// A sequence of cycles and, after the last, the health seen some seconds
// later with a bound of 30 s.
TEST(HealthOf, answers_for_the_last_complete_cycle_and_the_bound) {
  // `at` is when the cycle ended, counted from kStart, as is `asked` below. The age in an expected
  // reason is therefore `asked` minus the `at` of the last complete step.
  struct Step {
    CycleReport report;
    std::chrono::seconds at;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::chrono::seconds asked;
    bool ok;
    const char* reason;
  };
  // The bound is inclusive: with a load at 0 s, 30 s is still healthy and 31 s is not. Age is
  // judged after the harder facts: an unreachable cache or lost records fail within seconds of a
  // complete load. A later DatabaseDown lifts neither of them; it replaces the cause in the
  // unreachable message but leaves the lost-records message as it was.
  const std::vector<Case> cases = {
      {"before_any_cycle", {}, 0s, false, "no cycle has run yet"},
      {"just_loaded",
       {{Loaded(AllFive()), 0s}},
       1s,
       true,
       "ok: the cache was last complete 1 s ago"},
      {"idle_cycles_keep_it_current",
       {{Loaded(AllFive()), 0s}, {Idle(), 25s}, {Idle(), 50s}},
       60s,
       true,
       "ok: the cache was last complete 10 s ago"},
      {"database_down_within_the_bound",
       {{Loaded(AllFive()), 0s}, {DatabaseDown(), 10s}},
       30s,
       true,
       "ok: the cache was last complete 30 s ago"},
      {"database_down_past_the_bound",
       {{Loaded(AllFive()), 0s}, {DatabaseDown(), 10s}},
       31s,
       false,
       "the cache was last complete 31 s ago, more than 30 s: database: Error 2002: Can't "
       "connect"},
      {"cache_down_fails_at_once",
       {{Loaded(AllFive()), 0s}, {CacheDown(), 1s}},
       2s,
       false,
       "the cache cannot be reached: cache: connection refused"},
      {"cache_down_then_database_down_still_unreachable",
       {{Loaded(AllFive()), 0s}, {CacheDown(), 1s}, {DatabaseDown(), 2s}},
       3s,
       false,
       "the cache cannot be reached: database: Error 2002: Can't connect"},
      {"records_lost_fail_at_once",
       {{Loaded(AllFive()), 0s}, {Evicted(), 1s}},
       2s,
       false,
       "the cache is not loaded: the cache evicted records since the last cycle"},
      {"records_lost_then_database_down",
       {{Loaded(AllFive()), 0s}, {Evicted(), 1s}, {DatabaseDown(), 2s}},
       3s,
       false,
       "the cache is not loaded: the cache evicted records since the last cycle"},
      {"refilled_after_losing_records",
       {{Loaded(AllFive()), 0s}, {Evicted(), 1s}, {Loaded(AllFive()), 2s}},
       3s,
       true,
       "ok: the cache was last complete 1 s ago"},
      {"never_complete",
       {{DatabaseDown(), 0s}},
       1s,
       false,
       "the cache has not been complete since start: database: Error 2002: Can't connect"},
      {"back_after_an_outage",
       {{Loaded(AllFive()), 0s}, {CacheDown(), 1s}, {Loaded(AllFive()), 100s}},
       101s,
       true,
       "ok: the cache was last complete 1 s ago"},
  };
  for (const auto& c : cases) {
    // A fresh state for each case, since Record accumulates into it and an earlier case's complete
    // load would otherwise leak into the next.
    MonitorState state;
    for (const auto& step : c.steps) {
      // The database flag is true even for DatabaseDown steps, so the health answers checked here
      // follow from the reports and their causes and not from that flag.
      dialstow::service::Record(state, step.report, true, 0.5, At(step.at));
    }
    // HealthOf takes the steady time alone. A jump of the wall clock therefore cannot age the
    // cache or make it look fresh.
    auto health = dialstow::service::HealthOf(state, kStart + c.asked, 30s);
    EXPECT_EQ(health.ok, c.ok) << c.name;
    EXPECT_EQ(health.reason, c.reason) << c.name;
  }
}

// A loss seen mid-cycle fails the check at once, over a cache that was
// complete a moment ago; the cycle that refills it brings it back.
TEST(Monitor, cache_lost_fails_the_check_at_once) {
  const Moment start = At(0s);
  dialstow::service::Monitor monitor({.maxAge = 60s, .live = 60s}, start, "test");
  monitor.CycleEnded(Loaded(AllFive()), true, 1, start);
  // Asserted, not just expected: the failures below prove something about CacheLost only if both
  // probes passed right before it.
  ASSERT_TRUE(monitor.Check(start.steady + 1s).ok);
  ASSERT_TRUE(monitor.Ready().ok);
  // Called between two CycleEnded calls, as when a loss is noticed before the cycle is over. No
  // report is recorded, yet both Check and Ready have to turn and give the same reason; at 2 s the
  // 60 s age bound plays no part.
  monitor.CacheLost("the cache was flushed since the last cycle");
  const std::string why = "the cache is not loaded: the cache was flushed since the last cycle";
  const auto lost = monitor.Check(start.steady + 2s);
  EXPECT_FALSE(lost.ok);
  EXPECT_EQ(lost.reason, why);
  EXPECT_FALSE(monitor.Ready().ok);
  EXPECT_EQ(monitor.Ready().reason, why);
  // A complete cycle clears the loss without any other call, so Check and Ready pass again at
  // once.
  monitor.CycleEnded(Loaded(AllFive()), true, 1, At(3s));
  EXPECT_TRUE(monitor.Check(start.steady + 4s).ok);
  EXPECT_TRUE(monitor.Ready().ok);
}

// The larger of three intervals and 60 s. The step lies at 20 s: 3 x 20 = 60 equals the floor, 3 x
// 21 = 63 is the first value above it. An interval of 0 also gets the floor, not a bound of zero
// that each check would miss.
TEST(DefaultMaxAge, three_intervals_at_least_a_minute) {
  struct Case {
    std::int64_t interval;
    std::int64_t want;
  };
  // A negative interval, or one past a year, reaches no bound: the settings
  // read it as 0 or a year (tests/unit/cmd_duration_settings_test.cpp).
  for (const Case& c : std::vector<Case>{
           {10, 60}, {0, 60}, {20, 60}, {21, 63}, {3600, 10800}, {365 * 86400, 3 * 365 * 86400}}) {
    EXPECT_EQ(dialstow::service::DefaultMaxAge(std::chrono::seconds(c.interval)).count(), c.want)
        << c.interval;
  }
}

// The value of one sample in the exposition text, or nothing.
std::optional<std::string> Sample(const std::string& text, const std::string& series) {
  // Looks for the line that starts with the full series, labels included, and a space. The space
  // keeps a name from matching a longer one or its labelled form, and comment lines start with
  // '#', so they are passed over. The value is returned as text, which means that number
  // formatting is tested too: a timestamp must read 1800000000, not 1.8e+09.
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(series + " ", 0) == 0) return line.substr(series.size() + 1);
  }
  // An absent series differs from one that shows "0", and many tests below depend on telling the
  // two apart.
  return std::nullopt;
}

// Four cycles: a full one, a partial one that loses a record, and two failed ones. Counters must
// add up over them (stale records 2 + 3 = 5, users stored 10 + 7 = 17), while the duration and
// database gauges show the last cycle alone.
TEST(Exposition, counts_accumulate_and_gauges_follow_the_last_cycle) {
  MonitorState state;
  CycleReport first = Loaded(AllFive());
  first.staleRemoved = 2;
  dialstow::service::Record(state, first, true, 1.5, At(0s));
  CycleReport second = Loaded({DatasetLoad("users", 7, 2, 1)});
  // Loaded had set this to true. Were it left so, the last complete time would move to 1800000010
  // and the age at 40 s would be 30 instead of the expected 40.
  second.complete = false;
  second.staleRemoved = 3;
  dialstow::service::Record(state, second, true, 0.75, At(10s));
  // The cause is the same as in other tests, but here the flag is false: dialstow_database_up
  // follows this argument. The report says nothing about the cache, so dialstow_cache_up stays 1.
  dialstow::service::Record(state, DatabaseDown(), false, 0.125, At(20s));
  dialstow::service::Record(state, DatabaseDown(), false, 0.125, At(30s));
  const std::string text = dialstow::service::Exposition(state, kStart + 40s);

  struct Want {
    std::string series;
    std::string value;
  };
  const std::vector<Want> wants = {
      {"dialstow_cycles_total{outcome=\"idle\"}", "0"},
      {"dialstow_cycles_total{outcome=\"partial\"}", "1"},
      {"dialstow_cycles_total{outcome=\"full\"}", "1"},
      {"dialstow_cycles_total{outcome=\"failed\"}", "2"},
      {"dialstow_cycle_duration_seconds", "0.125"},
      {"dialstow_database_up", "0"},
      {"dialstow_standby", "0"},
      {"dialstow_cache_up", "1"},  // the last probe reached it
      {"dialstow_stale_records_removed_total", "5"},
      {"dialstow_cache_last_complete_timestamp_seconds", "1800000000"},
      {"dialstow_cache_age_seconds", "40"},
      {"dialstow_dataset_records_stored_total{dataset=\"users\"}", "17"},
      {"dialstow_dataset_records_refused_total{dataset=\"users\"}", "2"},
      {"dialstow_dataset_records_lost_total{dataset=\"users\"}", "1"},
      {"dialstow_dataset_records_stored_total{dataset=\"trunks\"}", "3"},
      {"dialstow_dataset_load_duration_seconds{dataset=\"users\"}", "0.25"},
      // Lost records make the users' load of the second cycle incomplete.
      {"dialstow_dataset_last_complete_load_timestamp_seconds{dataset=\"users\"}", "1800000000"},
      {"dialstow_dataset_last_complete_load_timestamp_seconds{dataset=\"queues\"}", "1800000000"},
  };
  for (const auto& w : wants) {
    EXPECT_EQ(Sample(text, w.series), std::optional<std::string>(w.value)) << w.series << "\n"
                                                                           << text;
  }
  // Every family is announced once, before its samples, with a type.
  static const std::regex sample(R"(^([a-z_]+)(\{[a-z_]+="[^"\\\n]*"\})? \S+$)");
  // HELP and TYPE lines are told apart from samples by this pattern. The sample pattern above
  // takes a lowercase name with at most one label and no timestamp after the value, so a family
  // with a digit in its name or a second label needs that pattern widened.
  static const std::regex meta(R"(^# (HELP|TYPE) ([a-z_]+) .+$)");
  // Family names in the order of their TYPE lines; the last one is the family that the samples
  // being read must belong to.
  std::vector<std::string> typed;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, meta)) {
      if (m[1] == "TYPE") typed.push_back(m[2]);
      continue;
    }
    // A malformed line ends the test here, because the match groups read below would hold nothing
    // useful after a failed match.
    ASSERT_TRUE(std::regex_match(line, m, sample)) << line;
    // Guards typed.back(), which is undefined on an empty vector, and catches a sample that comes
    // before the first TYPE line.
    ASSERT_FALSE(typed.empty()) << line;
    // The names must be equal, not merely share a prefix, so samples of one family may not be
    // scattered among another's. A histogram, whose samples carry suffixes such as _bucket, would
    // not pass this as it stands.
    EXPECT_EQ(m[1].str(), typed.back()) << line;
  }
}

// A resumed start loads nothing: each dataset's last complete load is the
// time the state it resumed from tells, until a load of its own; a state
// that does not know a dataset leaves it at 0, and a later load of this
// run wins over an older time a takeover's state tells.
TEST(Exposition, resumed_start_shows_the_states_load_times) {
  MonitorState state;
  CycleReport resumed = Idle();
  // Wall times well before this run's 1800000000, so the source of a shown time can be read off
  // the number: 17... comes from the resumed state, 18... from this run or from the later
  // takeover.
  resumed.resumedLoads = {{.name = "users", .wall = 1'700'000'100},
                          {.name = "queues", .wall = 1'700'000'300}};
  dialstow::service::Record(state, resumed, true, 0.1, At(0s));
  const std::string last = "dialstow_dataset_last_complete_load_timestamp_seconds";
  std::string text = dialstow::service::Exposition(state, kStart + 1s);
  EXPECT_EQ(Sample(text, last + "{dataset=\"users\"}"), std::optional<std::string>("1700000100"))
      << text;
  EXPECT_EQ(Sample(text, last + "{dataset=\"queues\"}"), std::optional<std::string>("1700000300"));
  // The resumed state did not name trunks. The series is still there with 0, so an alert on an old
  // load time can see the dataset.
  EXPECT_EQ(Sample(text, last + "{dataset=\"trunks\"}"), std::optional<std::string>("0"));

  // A load of this run's own: it puts users at 1800000010, while queues keeps the 1700000300 it
  // resumed with.
  dialstow::service::Record(state, Loaded({DatasetLoad("users", 10)}), true, 0.1, At(10s));
  CycleReport takenOver = Idle();
  // One older and one newer time than the state has. For users 1700000500 is below 1800000010 and
  // must be dropped; for queues 1800000020 is above 1700000300 and must be taken. Overwriting
  // without comparing would set the users' time back.
  takenOver.resumedLoads = {{.name = "users", .wall = 1'700'000'500},
                            {.name = "queues", .wall = 1'800'000'020}};
  dialstow::service::Record(state, takenOver, true, 0.1, At(20s));
  text = dialstow::service::Exposition(state, kStart + 21s);
  EXPECT_EQ(Sample(text, last + "{dataset=\"users\"}"), std::optional<std::string>("1800000010"));
  EXPECT_EQ(Sample(text, last + "{dataset=\"queues\"}"), std::optional<std::string>("1800000020"));
}

// Without a complete load there is nothing to count an age from. The age series is left out, since
// a 0 would read as a cache that is perfectly fresh; the last complete timestamp is shown as 0
// instead.
TEST(Exposition, no_age_before_the_cache_was_ever_complete) {
  MonitorState state;
  EXPECT_EQ(Sample(dialstow::service::Exposition(state, kStart), "dialstow_cache_age_seconds"),
            std::nullopt);
  // A cycle has now run and probed the cache, so dialstow_cache_up appears with 0. The age must
  // stay absent: it depends on a complete load and not on a cycle having ended.
  dialstow::service::Record(state, CacheDown(), true, 0.1, At(5s));
  const std::string text = dialstow::service::Exposition(state, kStart + 10s);
  EXPECT_EQ(Sample(text, "dialstow_cache_age_seconds"), std::nullopt);
  EXPECT_EQ(Sample(text, "dialstow_cache_last_complete_timestamp_seconds"),
            std::optional<std::string>("0"));
  EXPECT_EQ(Sample(text, "dialstow_cache_up"), std::optional<std::string>("0"));
}

// The bound /healthz judges the age by is a series of its own, so that an
// alert compares the age with the run's own maxage, before any cycle too.
TEST(Monitor, metrics_name_the_max_age_the_health_check_uses) {
  const Moment start = At(0s);
  // Two different bounds, so that a fixed number in the metrics could not pass for the configured
  // one.
  for (const auto maxAge : {60s, 90s}) {
    dialstow::service::Monitor monitor({.maxAge = maxAge, .live = 60s}, start, "test");
    EXPECT_EQ(Sample(monitor.Metrics(start.steady), "dialstow_cache_max_age_seconds"),
              std::optional<std::string>(std::to_string(maxAge.count())));
    monitor.CycleEnded(Loaded(AllFive()), true, 1, start);
    // One second past the bound: the series must not change with age, and the check at the same
    // moment must fail, which ties the exported number to the one in use.
    const std::string text = monitor.Metrics(start.steady + maxAge + 1s);
    EXPECT_EQ(Sample(text, "dialstow_cache_max_age_seconds"),
              std::optional<std::string>(std::to_string(maxAge.count())));
    EXPECT_FALSE(monitor.Check(start.steady + maxAge + 1s).ok);
  }
  // The bare function, given just a state and a time, has no bound to show, so it leaves the
  // series out rather than printing a default. Monitor is what supplies it.
  EXPECT_EQ(Sample(dialstow::service::Exposition(MonitorState{}, kStart),
                   "dialstow_cache_max_age_seconds"),
            std::nullopt);
}

// The binary log's series exist only while following it; the lag only once
// a commit that touched the schema arrived.
TEST(Exposition, binary_log_series_only_when_following_it) {
  MonitorState state;
  EXPECT_EQ(Sample(dialstow::service::Exposition(state, kStart), "dialstow_binlog_up"),
            std::nullopt);
  // Set directly on the state, without a recorded cycle: these series depend on `log` alone. Being
  // present but not connected gives dialstow_binlog_up 0, where a state without `log` gives no
  // series at all.
  state.log = dialstow::service::LogFollowing{.connected = false,
                                              .position = "0-1-7",
                                              .transactions = 0,
                                              .lagSeconds = std::nullopt,
                                              .cannotFollow = ""};
  std::string text = dialstow::service::Exposition(state, kStart);
  EXPECT_EQ(Sample(text, "dialstow_binlog_up"), std::optional<std::string>("0"));
  // The position is text, so it travels as a label on a sample whose value is the constant 1. A
  // new position makes a new series.
  EXPECT_EQ(Sample(text, "dialstow_binlog_position_info{position=\"0-1-7\"}"),
            std::optional<std::string>("1"));
  EXPECT_EQ(Sample(text, "dialstow_binlog_lag_seconds"), std::nullopt);
  // The whole value is replaced, as the follower moved on. The position now has a comma in it,
  // which must not upset the label, and a lag is known, so its series appears.
  state.log = dialstow::service::LogFollowing{.connected = true,
                                              .position = "0-1-9,1-2-3",
                                              .transactions = 2,
                                              .lagSeconds = 0.25,
                                              .cannotFollow = ""};
  text = dialstow::service::Exposition(state, kStart);
  EXPECT_EQ(Sample(text, "dialstow_binlog_up"), std::optional<std::string>("1"));
  EXPECT_EQ(Sample(text, "dialstow_binlog_transactions_total"), std::optional<std::string>("2"));
  EXPECT_EQ(Sample(text, "dialstow_binlog_lag_seconds"), std::optional<std::string>("0.25"));
}

// A database that answers while its log cannot be followed takes changes
// the cache never gets: over a cache complete a moment ago, both probes
// fail and say why; a follower that is merely reconnecting fails neither.
TEST(HealthOf, fails_while_the_binary_log_cannot_be_followed) {
  // `connected` is false in both cases; the text in `cannotFollow` is what separates them. An
  // empty one means that following is merely interrupted, and neither probe may fail for that.
  struct Case {
    const char* name;
    std::string cannotFollow;
    bool ok;
    std::string health;
    std::string ready;
  };
  const std::vector<Case> cases = {
      {"log_off", "log_bin is OFF", false, "the binary log cannot be followed: log_bin is OFF",
       "the binary log cannot be followed: log_bin is OFF"},
      {"reconnecting", "", true, "ok: the cache was last complete 1 s ago",
       "ready: the cache holds a complete load"},
  };
  for (const auto& c : cases) {
    MonitorState state;
    // A complete load one second before the question, so the age and the cache's content cannot be
    // what fails the probes.
    dialstow::service::Record(state, Loaded(AllFive()), true, 0.5, At(0s));
    state.log = dialstow::service::LogFollowing{.connected = false,
                                                .position = "0-1-7",
                                                .transactions = 0,
                                                .lagSeconds = std::nullopt,
                                                .cannotFollow = c.cannotFollow};
    auto health = dialstow::service::HealthOf(state, kStart + 1s, 30s);
    EXPECT_EQ(health.ok, c.ok) << c.name;
    EXPECT_EQ(health.reason, c.health) << c.name;
    // Takes no time and no bound: readiness has no notion of age, so the reason to refuse must
    // come from the state itself.
    auto ready = dialstow::service::ReadinessOf(state);
    EXPECT_EQ(ready.ok, c.ok) << c.name;
    EXPECT_EQ(ready.reason, c.ready) << c.name;
  }
}

// Readiness follows whether the cache holds a complete load, as the last
// cycle that saw the cache found it, and not the database or the age.
TEST(ReadinessOf, follows_the_cache_not_the_database) {
  // Each case is a run of cycles and the readiness after the last of them. A step needs no time
  // here, because readiness does not depend on one.
  struct Case {
    const char* name;
    std::vector<CycleReport> cycles;
    bool ready;
    const char* reason;
  };
  // Read the cases in pairs. The same database failure leaves a loaded cache ready and an empty
  // one not; the same missing procedure is harmless with the marker and not without it.
  // Unreachable and lost-records states outlast the good load before them, and a new complete load
  // clears the loss.
  const std::vector<Case> cases = {
      {"before_any_cycle", {}, false, "no cycle has run yet"},
      {"database_down_at_start",
       {DatabaseDown()},
       false,
       "the cache does not hold a complete load: database: Error 2002: Can't connect"},
      {"loaded", {Loaded(AllFive())}, true, "ready: the cache holds a complete load"},
      {"database_down_for_many_cycles",
       {Loaded(AllFive()), DatabaseDown(), DatabaseDown(), DatabaseDown()},
       true,
       "ready: the cache holds a complete load; the database is down"},
      {"database_lost_after_a_probe_that_found_the_marker",
       {Loaded(AllFive()), DatabaseLostAfterProbe(true)},
       true,
       "ready: the cache holds a complete load; the database is down"},
      {"database_lost_after_a_probe_without_the_marker",
       {Loaded(AllFive()), DatabaseLostAfterProbe(false)},
       false,
       "the cache does not hold a complete load: database: Error 2013: Lost connection"},
      {"resumed_with_nothing_to_load", {Idle()}, true, "ready: the cache holds a complete load"},
      // The dataset's records from its last load stay, and so does the
      // marker: the cache serves a complete load (the failure is an alert's).
      {"procedure_missing_over_a_complete_cache",
       {Loaded(AllFive()), ProcedureMissing(true)},
       true,
       "ready: the cache holds a complete load"},
      {"procedure_missing_at_start",
       {ProcedureMissing(false)},
       false,
       "the cache does not hold a complete load: Error 1305 (42000): PROCEDURE "
       "pbx.load_trunkinfo does not exist"},
      {"cache_down",
       {Loaded(AllFive()), CacheDown()},
       false,
       "the cache cannot be reached: cache: connection refused"},
      {"cache_down_then_database_down",
       {Loaded(AllFive()), CacheDown(), DatabaseDown()},
       false,
       "the cache cannot be reached: database: Error 2002: Can't connect"},
      {"records_lost",
       {Loaded(AllFive()), Evicted()},
       false,
       "the cache is not loaded: the cache evicted records since the last cycle"},
      {"refilled",
       {Loaded(AllFive()), Evicted(), Loaded(AllFive())},
       true,
       "ready: the cache holds a complete load"},
  };
  for (const auto& c : cases) {
    MonitorState state;
    bool up = true;
    for (const auto& report : c.cycles) {
      // Works the database flag out of the cause: "database: Error 2002..." means down, while
      // "Error 1305..." and "cache: ..." mean that it answered. This flag is why some ready
      // answers end in "the database is down" and the missing procedure's does not.
      up = !(report.failed && report.cause.rfind("database:", 0) == 0);
      // All cycles end at the same moment, which readiness must not mind.
      dialstow::service::Record(state, report, up, 0.5, At(0s));
    }
    auto ready = dialstow::service::ReadinessOf(state);
    EXPECT_EQ(ready.ok, c.ready) << c.name;
    EXPECT_EQ(ready.reason, c.reason) << c.name;
    // The gauge says the same as the probe while the cache answers.
    if (!c.cycles.empty() && state.cacheUp != false && state.notLoaded.empty()) {
      // The condition leaves out the cases where probe and gauge may differ: no cycle yet, an
      // unreachable cache, and known lost records. A cache whose state is still unknown is let
      // through, so database_down_at_start is compared too and must show 0.
      EXPECT_EQ(Sample(dialstow::service::Exposition(state, kStart), "dialstow_cache_complete"),
                std::optional<std::string>(c.ready ? "1" : "0"))
          << c.name;
    }
  }
}

// Liveness: a cycle ended within the bound (from the start before the
// first), whatever the cycles' outcome.
TEST(LivenessOf, asks_only_whether_cycles_end) {
  // Ages are measured against a bound of 120 s, from the latest end, or from the start if `ends`
  // is empty.
  struct Case {
    const char* name;
    std::vector<std::chrono::seconds> ends;  // failed cycles count as much
    std::chrono::seconds asked;
    bool ok;
    const char* reason;
  };
  // The bound is inclusive again: a cycle that ended at 10 s is alive at 130 s and stuck at 131 s.
  // In cycles_ending the gap from 20 s to 200 s is longer than the bound but does not count
  // against it, since the last end alone matters: 250 - 200 = 50.
  const std::vector<Case> cases = {
      {"first_cycle_running", {}, 100s, true, "alive: no cycle has ended yet; started 100 s ago"},
      {"first_cycle_stuck",
       {},
       121s,
       false,
       "no cycle has ended yet; started 121 s ago, more than 120 s"},
      {"cycles_ending", {10s, 20s, 200s}, 250s, true, "alive: the last cycle ended 50 s ago"},
      {"at_the_bound", {10s}, 130s, true, "alive: the last cycle ended 120 s ago"},
      {"stuck_after_a_cycle",
       {10s},
       131s,
       false,
       "the last cycle ended 121 s ago, more than 120 s"},
  };
  for (const auto& c : cases) {
    MonitorState state;
    // Each cycle is a failed one, so an alive answer shows that a long database outage does not
    // get the process restarted.
    for (auto end : c.ends) dialstow::service::Record(state, DatabaseDown(), false, 0.1, At(end));
    // The start moment is passed apart from the state, because a state in which no cycle has ended
    // has no time of its own to count from.
    auto live = dialstow::service::LivenessOf(state, At(0s), kStart + c.asked, 120s);
    EXPECT_EQ(live.ok, c.ok) << c.name;
    EXPECT_EQ(live.reason, c.reason) << c.name;
  }
}

// The interval plus 600 s: 10 gives 610 and 3600 gives 4200. An interval of 0 gives 601, so it
// counts as a pause of one second. Unlike the max age there is no factor, and a year's interval
// adds the same ten minutes.
TEST(LiveBound, the_longest_pause_and_ten_minutes) {
  struct Case {
    std::int64_t interval;
    std::int64_t want;
  };
  for (const Case& c :
       std::vector<Case>{{10, 610}, {0, 601}, {3600, 4200}, {365 * 86400, 365 * 86400 + 600}}) {
    EXPECT_EQ(dialstow::service::LiveBound(std::chrono::seconds(c.interval)).count(), c.want)
        << c.interval;
  }
}

// What a scrape shows in the states an operator alerts on.
TEST(Exposition, series_in_the_states_an_operator_alerts_on) {
  // Evictions are set on two cycles of different kinds, one still complete and one that lost
  // records, so the total of 7 + 5 = 12 shows that they are counted whatever the cycle found. The
  // last one leaves the cache incomplete.
  CycleReport evicting = Idle();
  evicting.evictions = 7;
  CycleReport evictingMore = Evicted();
  evictingMore.evictions = 5;
  struct Case {
    const char* name;
    std::vector<std::pair<CycleReport, bool>> cycles;  // report, database up
    // A value of nullopt demands that the series be absent, which an expected "0" would not
    // accept.
    std::vector<std::pair<std::string, std::optional<std::string>>> want;
  };
  // Loads count attempts, failed ones included: trunks is loaded once and fails twice, giving 3
  // loads and 2 failures, while users has no failures. A lost record counts as a failure even
  // though the dataset's own `failed` flag is false.
  const std::vector<Case> cases = {
      // Every dataset's series from the first scrape, the cache not yet
      // probed: no made-up 0 for it.
      {"before_any_cycle",
       {},
       {{"dialstow_cache_up", std::nullopt},
        {"dialstow_cache_complete", "0"},
        {"dialstow_database_up", "0"},
        {"dialstow_dataset_records_stored_total{dataset=\"users\"}", "0"},
        {"dialstow_dataset_load_failures_total{dataset=\"trunks\"}", "0"},
        {"dialstow_dataset_last_complete_load_timestamp_seconds{dataset=\"conferences\"}", "0"},
        {"dialstow_cache_evictions_total", "0"}}},
      {"database_down_at_start",
       {{DatabaseDown(), false}, {DatabaseDown(), false}},
       {{"dialstow_cache_up", std::nullopt},
        {"dialstow_database_up", "0"},
        {"dialstow_cache_complete", "0"},
        {"dialstow_cycles_total{outcome=\"failed\"}", "2"},
        {"dialstow_dataset_loads_total{dataset=\"users\"}", "0"}}},
      // The server answered with a refusal: the database is up, the
      // dataset's failures count.
      {"procedure_missing",
       {{Loaded(AllFive()), true}, {ProcedureMissing(true), true}, {ProcedureMissing(true), true}},
       {{"dialstow_database_up", "1"},
        {"dialstow_cache_up", "1"},
        {"dialstow_dataset_load_failures_total{dataset=\"trunks\"}", "2"},
        {"dialstow_dataset_loads_total{dataset=\"trunks\"}", "3"},
        {"dialstow_dataset_load_failures_total{dataset=\"users\"}", "0"},
        {"dialstow_dataset_last_complete_load_timestamp_seconds{dataset=\"trunks\"}",
         "1800000000"}}},
      {"lost_records_count_as_a_failure",
       {{Loaded({DatasetLoad("queues", 3, 0, 1)}), true}},
       {{"dialstow_dataset_load_failures_total{dataset=\"queues\"}", "1"}}},
      // A resumed start with nothing to load: complete, every series there.
      {"resumed",
       {{Idle(), true}},
       {{"dialstow_cache_up", "1"},
        {"dialstow_cache_complete", "1"},
        {"dialstow_dataset_records_stored_total{dataset=\"tenants\"}", "0"},
        {"dialstow_dataset_load_failures_total{dataset=\"tenants\"}", "0"}}},
      {"evictions_add_up",
       {{Loaded(AllFive()), true}, {evicting, true}, {evictingMore, true}},
       {{"dialstow_cache_evictions_total", "12"}, {"dialstow_cache_complete", "0"}}},
  };
  for (const auto& c : cases) {
    MonitorState state;
    for (const auto& [report, up] : c.cycles) {
      // Each cycle ends at 0 s, so a dataset with a complete load behind it shows 1800000000.
      dialstow::service::Record(state, report, up, 0.5, At(0s));
    }
    const std::string text = dialstow::service::Exposition(state, kStart + 1s);
    for (const auto& [series, value] : c.want) {
      // Both sides are optional, so one comparison covers a wrong value, a missing series and one
      // that should not be there. The full text in the message shows which it was.
      EXPECT_EQ(Sample(text, series), value) << c.name << ": " << series << "\n" << text;
    }
  }
}

TEST(Exposition, build_and_process_figures_as_exporters_name_them) {
  // The figures are made up rather than read from the running process. Virtual memory is left
  // unset on purpose, for the last check of the test.
  dialstow::service::ProcessInfo process;
  process.version = "1.2.3";
  // The half second makes the formatting prove itself: eleven significant digits must survive,
  // where a stream's default of six would round the start time away.
  process.self.startTime = 1'700'000'000.5;
  process.self.cpuSeconds = 2.25;
  process.self.residentBytes = 4096;
  process.self.openFds = 9;
  process.self.maxFds = 1024;
  const std::string text = dialstow::service::Exposition(MonitorState{}, kStart, process);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"dialstow_build_info{version=\"1.2.3\"}", "1"},
      {"process_start_time_seconds", "1700000000.5"},
      {"process_cpu_seconds_total", "2.25"},
      {"process_resident_memory_bytes", "4096"},
      {"process_open_fds", "9"},
      {"process_max_fds", "1024"},
  };
  for (const auto& [series, value] : want) {
    EXPECT_EQ(Sample(text, series), std::optional<std::string>(value)) << series << "\n" << text;
  }
  // The type matters for this one because rates are taken over it; Sample sees values alone and
  // would not notice a gauge.
  EXPECT_NE(text.find("# TYPE process_cpu_seconds_total counter\n"), std::string::npos);
  // A figure that could not be read is left out, not shown as 0.
  EXPECT_EQ(Sample(text, "process_virtual_memory_bytes"), std::nullopt);
}

// A watcher in standby is alive and healthy but not ready (it cannot vouch
// for the cache), says so in its gauge, and counts no cycle; taking the
// lock over brings the cache's own answers back.
TEST(Monitor, standby_shows_in_the_gauge_and_the_probes) {
  const Moment start = At(0s);
  dialstow::service::Monitor monitor({.maxAge = 60s, .live = 60s}, start, "test");
  // A standby cycle carries no more than its flag: no datasets, nothing known of the cache, not
  // complete. That Check passes on it must therefore come from the flag.
  CycleReport standby;
  standby.standby = true;
  for (int tick = 1; tick <= 3; ++tick) {
    // Ends at 50, 100 and 150 s, each within the 60 s bound of the one before.
    monitor.CycleEnded(standby, true, 0.01, At(std::chrono::seconds(tick * 50)));
  }
  // 155 s after the start, far beyond both 60 s bounds, but 5 s after the last try. Liveness has
  // to count from that try, and Check must not apply the age bound, since this process has loaded
  // nothing.
  const auto now = start.steady + 155s;
  std::string text = monitor.Metrics(now);
  EXPECT_EQ(Sample(text, "dialstow_standby"), std::optional<std::string>("1")) << text;
  EXPECT_EQ(Sample(text, "dialstow_cycles_total{outcome=\"idle\"}"),
            std::optional<std::string>("0"));
  EXPECT_EQ(Sample(text, "dialstow_cache_complete"), std::optional<std::string>("0"));
  EXPECT_TRUE(monitor.Check(now).ok) << monitor.Check(now).reason;
  EXPECT_EQ(monitor.Check(now).reason,
            "standby: another watcher holds the lock and loads the cache");
  EXPECT_FALSE(monitor.Ready().ok);
  // The standby's tries keep it alive past the bound since start.
  EXPECT_TRUE(monitor.Live(now).ok) << monitor.Live(now).reason;

  // The takeover is just an ordinary report without the standby flag. It must clear the gauge and
  // be the first cycle counted: full goes to 1, and the three standby ticks left idle at 0.
  monitor.CycleEnded(Loaded(AllFive()), true, 1, At(160s));
  text = monitor.Metrics(start.steady + 161s);
  EXPECT_EQ(Sample(text, "dialstow_standby"), std::optional<std::string>("0"));
  EXPECT_EQ(Sample(text, "dialstow_cycles_total{outcome=\"full\"}"),
            std::optional<std::string>("1"));
  EXPECT_TRUE(monitor.Check(start.steady + 161s).ok);
  EXPECT_TRUE(monitor.Ready().ok);
}

}  // namespace

namespace {

// Several caches: each gets its own series, labelled with its server, and
// the families of one cache keep telling of all of them together.
TEST(Exposition, each_of_several_caches_has_series_of_its_own) {
  using dialstow::service::CacheReport;
  MonitorState state;
  // The datasets are those of a normal full load; the per-server reports are added beside them and
  // have counts of their own, which need not match the datasets' sums.
  CycleReport cycle = Loaded(AllFive());
  cycle.caches = {
      CacheReport{
          .name = "a:11211",
          .up = true,
          .complete = true,
          .notLoaded = "",
          .stored = {.rows = 10, .stored = 4, .refused = 0, .lost = 0, .bytes = 40, .unchanged = 6},
          .staleRemoved = 0,
          .evictions = 0},
      CacheReport{.name = "b:11211",
                  .up = false,
                  .complete = false,
                  .notLoaded = "",
                  .stored = {},
                  .staleRemoved = 0,
                  .evictions = 3}};
  // The totals are set by hand to what one server being down means for all: neither up nor
  // complete, although a:11211 is both. Record takes them as the report gives them, next to the
  // servers' own values.
  cycle.complete = false;
  cycle.cacheUp = false;
  dialstow::service::Record(state, cycle, true, 1, At(0s));
  // The same cycle once more, to separate counters from gauges: stored goes from 4 to 8, unchanged
  // from 6 to 12, bytes from 40 to 80 and evictions from 3 to 6, while up and complete stay 0 or
  // 1.
  dialstow::service::Record(state, cycle, true, 1, At(10s));
  const std::string text = dialstow::service::Exposition(state, kStart + 20s);
  struct Want {
    std::string series;
    std::string value;
  };
  const std::vector<Want> wants = {
      {"dialstow_cache_server_up{cache=\"a:11211\"}", "1"},
      {"dialstow_cache_server_up{cache=\"b:11211\"}", "0"},
      {"dialstow_cache_server_complete{cache=\"a:11211\"}", "1"},
      {"dialstow_cache_server_complete{cache=\"b:11211\"}", "0"},
      {"dialstow_cache_server_records_stored_total{cache=\"a:11211\"}", "8"},
      {"dialstow_cache_server_records_unchanged_total{cache=\"a:11211\"}", "12"},
      {"dialstow_cache_server_written_bytes_total{cache=\"a:11211\"}", "80"},
      {"dialstow_cache_server_evictions_total{cache=\"b:11211\"}", "6"},
      {"dialstow_cache_server_last_complete_timestamp_seconds{cache=\"b:11211\"}", "0"},
      {"dialstow_cache_complete", "0"},
      {"dialstow_cache_up", "0"},
  };
  for (const auto& want : wants) {
    // A plain string is compared with an optional one here; an absent series is equal to no
    // string, so it fails as a wrong value does.
    EXPECT_EQ(Sample(text, want.series), want.value) << want.series << "\n" << text;
  }
  // One cache alone has none of them.
  MonitorState one;
  // Loaded leaves `caches` empty, and with that no name starting with the servers' prefix may
  // appear, neither as a sample nor in a HELP or TYPE line, since the whole text is searched.
  dialstow::service::Record(one, Loaded(AllFive()), true, 1, At(0s));
  EXPECT_EQ(dialstow::service::Exposition(one, kStart).find("dialstow_cache_server_"),
            std::string::npos);
}

}  // namespace
