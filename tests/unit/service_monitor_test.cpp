// The health decision, the outcome of a cycle and the metrics text, from
// made-up cycle reports and moments: no server, no clock.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "service/monitor.h"

namespace {

using namespace std::chrono_literals;
using dialstow::service::CycleOutcome;
using dialstow::service::CycleReport;
using dialstow::service::DatasetReport;
using dialstow::service::Moment;
using dialstow::service::MonitorState;
using dialstow::service::SteadyTime;

const SteadyTime kStart{};

Moment At(std::chrono::seconds since, double wall = 1'800'000'000) {
  return {wall + static_cast<double>(since.count()), kStart + since};
}

DatasetReport DatasetLoad(const char* name, std::int64_t stored, std::int64_t refused = 0,
                          std::int64_t lost = 0, bool failed = false) {
  DatasetReport run;
  run.name = name;
  run.failed = failed;
  run.summary.rows = stored + refused + lost;
  run.summary.stored = stored;
  run.summary.refused = refused;
  run.summary.lost = lost;
  run.seconds = 0.25;
  return run;
}

CycleReport Loaded(std::vector<DatasetReport> runs) {
  CycleReport r;
  r.datasets = std::move(runs);
  r.cacheUp = true;
  r.complete = true;
  return r;
}

CycleReport Idle() {
  CycleReport r;
  r.cacheUp = true;
  r.complete = true;
  return r;
}

CycleReport DatabaseDown() {
  CycleReport r;
  r.failed = true;
  r.cause = "database: Error 2002: Can't connect";
  return r;  // ended before its probe: nothing known of the cache
}

CycleReport Evicted() {
  CycleReport r = Idle();
  r.complete = false;
  r.notLoaded = "the cache evicted records since the last cycle";
  return r;
}

CycleReport CacheDown() {
  CycleReport r;
  r.failed = true;
  r.cause = "cache: connection refused";
  r.cacheUp = false;
  return r;
}

std::vector<DatasetReport> AllFive() {
  return {DatasetLoad("users", 10), DatasetLoad("tenants", 3), DatasetLoad("queues", 4),
          DatasetLoad("conferences", 4), DatasetLoad("trunks", 3)};
}

TEST(CycleOutcomeOf, follows_what_the_cycle_loaded) {
  CycleReport failedDataset = Loaded({DatasetLoad("trunks", 0, 0, 0, true)});
  failedDataset.failed = true;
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
  for (const auto& c : cases) {
    EXPECT_EQ(dialstow::service::OutcomeOf(c.report), c.want) << c.name;
  }
}

// A sequence of cycles and, after the last, the health seen some seconds
// later with a bound of 30 s.
TEST(HealthOf, answers_for_the_last_complete_cycle_and_the_bound) {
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
    MonitorState state;
    for (const auto& step : c.steps) {
      dialstow::service::Record(state, step.report, true, 0.5, At(step.at));
    }
    auto health = dialstow::service::HealthOf(state, kStart + c.asked, 30s);
    EXPECT_EQ(health.ok, c.ok) << c.name;
    EXPECT_EQ(health.reason, c.reason) << c.name;
  }
}

// A loss seen mid-cycle fails the check at once, over a cache that was
// complete a moment ago; the cycle that refills it brings it back.
TEST(Monitor, cache_lost_fails_the_check_at_once) {
  dialstow::service::Monitor monitor(60s);
  const Moment start = At(0s);
  monitor.CycleEnded(Loaded(AllFive()), true, 1, start);
  ASSERT_TRUE(monitor.Check(start.steady + 1s).ok);
  monitor.CacheLost("the cache was flushed since the last cycle");
  const auto lost = monitor.Check(start.steady + 2s);
  EXPECT_FALSE(lost.ok);
  EXPECT_EQ(lost.reason, "the cache is not loaded: the cache was flushed since the last cycle");
  monitor.CycleEnded(Loaded(AllFive()), true, 1, At(3s));
  EXPECT_TRUE(monitor.Check(start.steady + 4s).ok);
}

TEST(DefaultMaxAge, three_intervals_at_least_a_minute) {
  struct Case {
    std::int64_t interval;
    std::int64_t want;
  };
  for (const Case& c : std::vector<Case>{{10, 60},
                                         {0, 60},
                                         {-5, 60},
                                         {20, 60},
                                         {21, 63},
                                         {3600, 10800},
                                         {std::int64_t{1} << 62, 3 * 365 * 86400}}) {
    EXPECT_EQ(dialstow::service::DefaultMaxAge(c.interval).count(), c.want) << c.interval;
  }
}

// The value of one sample in the exposition text, or nothing.
std::optional<std::string> Sample(const std::string& text, const std::string& series) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(series + " ", 0) == 0) return line.substr(series.size() + 1);
  }
  return std::nullopt;
}

TEST(Exposition, counts_accumulate_and_gauges_follow_the_last_cycle) {
  MonitorState state;
  CycleReport first = Loaded(AllFive());
  first.staleRemoved = 2;
  dialstow::service::Record(state, first, true, 1.5, At(0s));
  CycleReport second = Loaded({DatasetLoad("users", 7, 2, 1)});
  second.complete = false;
  second.staleRemoved = 3;
  dialstow::service::Record(state, second, true, 0.75, At(10s));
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
  static const std::regex meta(R"(^# (HELP|TYPE) ([a-z_]+) .+$)");
  std::vector<std::string> typed;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, meta)) {
      if (m[1] == "TYPE") typed.push_back(m[2]);
      continue;
    }
    ASSERT_TRUE(std::regex_match(line, m, sample)) << line;
    ASSERT_FALSE(typed.empty()) << line;
    EXPECT_EQ(m[1].str(), typed.back()) << line;
  }
}

TEST(Exposition, no_age_before_the_cache_was_ever_complete) {
  MonitorState state;
  EXPECT_EQ(Sample(dialstow::service::Exposition(state, kStart), "dialstow_cache_age_seconds"),
            std::nullopt);
  dialstow::service::Record(state, CacheDown(), true, 0.1, At(5s));
  const std::string text = dialstow::service::Exposition(state, kStart + 10s);
  EXPECT_EQ(Sample(text, "dialstow_cache_age_seconds"), std::nullopt);
  EXPECT_EQ(Sample(text, "dialstow_cache_last_complete_timestamp_seconds"),
            std::optional<std::string>("0"));
  EXPECT_EQ(Sample(text, "dialstow_cache_up"), std::optional<std::string>("0"));
}

}  // namespace
