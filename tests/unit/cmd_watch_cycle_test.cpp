// The clock of the watch cycle: which cycles are full, measured in seconds
// since the last full one whatever the interval, and how long watch pauses
// after a cycle.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "cmd/root.h"
#include "service/plan/schedule.h"

namespace {

using dialstow::cmd::IntervalOf;
using dialstow::service::FullCycleDue;
using dialstow::service::PauseAfterCycle;
using std::chrono::seconds;

// Runs n cycles, each taking `takes` seconds and followed by its pause,
// on a simulated clock; returns the 1-based numbers of the full ones. The
// interval is the setting as given, read as the settings read it.
std::vector<int> fullCycles(seconds reload, std::int64_t interval, seconds takes, int n) {
  std::vector<int> full;
  seconds now{0};
  seconds lastFull{0};
  for (int cycle = 1; cycle <= n; ++cycle) {
    if (FullCycleDue(now - lastFull, reload)) {
      full.push_back(cycle);
      lastFull = now;
    }
    now += takes + PauseAfterCycle(IntervalOf(interval), /*failed=*/false);
  }
  return full;
}

struct ScheduleCase {
  const char* name;
  seconds reload;
  std::int64_t interval;
  seconds takes;
  int cycles;
  std::vector<int> want_full;
};

TEST(WatchCycle, full_cycles_follow_the_reload_period) {
  std::vector<int> everyOneAfterFirst;
  for (int i = 2; i <= 20; ++i) everyOneAfterFirst.push_back(i);
  std::vector<int> every;
  for (int i = 1; i <= 20; ++i) every.push_back(i);

  const std::vector<ScheduleCase> cases = {
      {"hour_at_ten_seconds", seconds{3600}, 10, seconds{0}, 1100, {362, 723, 1084}},
      {"reload_zero_all_but_first", seconds{0}, 10, seconds{0}, 20, everyOneAfterFirst},
      {"reload_negative_all_full", seconds{-1}, 10, seconds{0}, 20, every},
      {"reload_negative_interval_zero_all_full", seconds{-5}, 0, seconds{0}, 20, every},
      {"reload_equal_to_elapsed_is_not_enough", seconds{20}, 10, seconds{0}, 8, {4, 7}},
      // The time a cycle takes counts towards the period.
      {"long_cycles_count", seconds{20}, 10, seconds{5}, 8, {3, 5, 7}},
      // An interval of 0 no longer stops the clock.
      {"interval_zero_still_reloads_on_time", seconds{3}, 0, seconds{1}, 10, {5, 9}},
      {"interval_negative_still_reloads_on_time", seconds{3}, -7, seconds{2}, 8, {3, 5, 7}},
      // A period far beyond the 32-bit range does not wrap into a negative one.
      {"reload_beyond_32_bits_never_due_soon",
       seconds{std::int64_t{1} << 33},
       10,
       seconds{0},
       100,
       {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fullCycles(c.reload, c.interval, c.takes, c.cycles), c.want_full) << c.name;
  }
}

struct PauseCase {
  const char* name;
  std::int64_t interval;
  bool failed;
  seconds want;
};

TEST(WatchCycle, pause_is_the_interval_and_at_least_a_second_after_a_failure) {
  const std::vector<PauseCase> cases = {
      {"interval_after_success", 10, false, seconds{10}},
      {"interval_after_failure", 10, true, seconds{10}},
      {"zero_after_success_no_pause", 0, false, seconds{0}},
      {"zero_after_failure_pauses", 0, true, seconds{1}},
      {"negative_after_success_no_pause", -5, false, seconds{0}},
      {"negative_after_failure_pauses", -5, true, seconds{1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PauseAfterCycle(IntervalOf(c.interval), c.failed), c.want) << c.name;
  }
}

}  // namespace
