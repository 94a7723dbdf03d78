// The bookkeeping of the watch cycle: which cycles are full, and how the
// seconds slept add up in 32-bit signed arithmetic.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "cmd/watch.h"

namespace {

using dialstow::cmd::nextCycle;

// Runs n cycles from elapsed 0 and returns the 1-based numbers of the full ones.
std::vector<int> fullCycles(std::int32_t reload, std::int64_t interval, int n) {
  std::vector<int> full;
  std::int32_t elapsed = 0;
  for (int cycle = 1; cycle <= n; ++cycle) {
    auto step = nextCycle(elapsed, reload, interval);
    if (step.full) full.push_back(cycle);
    elapsed = step.elapsed_after;
  }
  return full;
}

struct ScheduleCase {
  const char* name;
  std::int32_t reload;
  std::int64_t interval;
  int cycles;
  std::vector<int> want_full;
};

TEST(WatchCycle, full_cycles_follow_the_reload_period) {
  std::vector<int> everyOneAfterFirst;
  for (int i = 2; i <= 20; ++i) everyOneAfterFirst.push_back(i);
  std::vector<int> every;
  for (int i = 1; i <= 20; ++i) every.push_back(i);

  const std::vector<ScheduleCase> cases = {
      {"hour_at_ten_seconds", 3600, 10, 1100, {362, 723, 1084}},
      {"reload_zero_all_but_first", 0, 10, 20, everyOneAfterFirst},
      {"reload_negative_all_full", -1, 10, 20, every},
      {"reload_negative_interval_zero_all_full", -5, 0, 20, every},
      {"interval_zero_never_full", 0, 0, 1000, {}},
      {"interval_zero_large_reload_never_full", 3600, 0, 1000, {}},
      {"reload_equal_to_elapsed_is_not_enough", 20, 10, 8, {4, 7}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fullCycles(c.reload, c.interval, c.cycles), c.want_full) << c.name;
  }
}

struct StepCase {
  const char* name;
  std::int32_t elapsed;
  std::int32_t reload;
  std::int64_t interval;
  bool want_full;
  std::int32_t want_elapsed;
};

TEST(WatchCycle, elapsed_is_32_bit_signed_arithmetic) {
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  const std::vector<StepCase> cases = {
      {"plain_sum", 100, 3600, 10, false, 110},
      {"full_resets_before_adding", 3610, 3600, 10, true, 10},
      {"sum_wraps_to_negative", kMax - 5, kMax, 10, false, kMin + 4},
      {"only_low_32_bits_of_interval", 0, 3600, (std::int64_t{1} << 32) + 7, false, 7},
      {"interval_with_high_bit_pattern_negative", 50, 3600, 0xFFFFFFFFLL, false, 49},
      {"negative_interval_subtracts", 50, 3600, -20, false, 30},
      {"wrapped_negative_elapsed_is_not_full", kMin + 4, 3600, 10, false, kMin + 14},
      {"negative_reload_below_negative_elapsed", -10, -20, 10, true, 10},
  };
  for (const auto& c : cases) {
    auto step = nextCycle(c.elapsed, c.reload, c.interval);
    EXPECT_EQ(step.full, c.want_full) << c.name;
    EXPECT_EQ(step.elapsed_after, c.want_elapsed) << c.name;
  }
}

}  // namespace
