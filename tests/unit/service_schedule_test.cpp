// The watch's schedule: the kind of each cycle (the first resumes, a full
// one once the spread reload period has passed, measured from the start of
// the last full cycle), the pause after each, and the refill back-off that
// the schedule hands to the cycle.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "service/plan/schedule.h"

namespace {

using dialstow::service::CycleKind;
using dialstow::service::RefillBackOff;
using dialstow::service::SteadyTime;
using dialstow::service::WatchSchedule;
using std::chrono::seconds;

struct KindCase {
  const char* name;
  seconds interval;
  seconds reload;
  double random;                // every draw of the spread
  std::vector<seconds> starts;  // when each cycle begins, from the watch's start
  std::vector<CycleKind> want;
};

TEST(WatchSchedule, kind_of_each_cycle) {
  constexpr auto R = CycleKind::kResume;
  constexpr auto F = CycleKind::kFull;
  constexpr auto P = CycleKind::kPartial;
  const std::vector<KindCase> cases = {
      {.name = "first_resumes_then_partial_until_the_period_passes",
       .interval = seconds(10),
       .reload = seconds(30),
       .random = 0,
       .starts = {seconds(0), seconds(10), seconds(30), seconds(31), seconds(41)},
       .want = {R, P, P, F, P}},
      {.name = "period_runs_from_the_last_full_cycle_not_the_first",
       .interval = seconds(10),
       .reload = seconds(30),
       .random = 0,
       .starts = {seconds(5), seconds(36), seconds(60), seconds(66), seconds(67)},
       .want = {R, F, P, P, F}},
      {.name = "the_spread_lengthens_the_period_by_up_to_a_tenth",
       .interval = seconds(1),
       .reload = seconds(100),
       .random = 0.99,  // a period of 110 s
       .starts = {seconds(0), seconds(101), seconds(110), seconds(111)},
       .want = {R, P, P, F}},
      {.name = "an_interval_of_zero_still_brings_the_full_reload",
       .interval = seconds(0),
       .reload = seconds(2),
       .random = 0,
       .starts = {seconds(0), seconds(1), seconds(2), seconds(3), seconds(4)},
       .want = {R, P, P, F, P}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SteadyTime start{};
    WatchSchedule schedule(c.interval, c.reload, start, [&c] { return c.random; });
    std::vector<CycleKind> got;
    for (const auto at : c.starts) got.push_back(schedule.Next(start + at));
    EXPECT_EQ(got, c.want);
  }
}

TEST(WatchSchedule, next_is_full_once_the_pause_passes_the_period) {
  const SteadyTime start{};
  WatchSchedule schedule(seconds(10), seconds(30), start, [] { return 0.0; });
  ASSERT_EQ(schedule.Next(start), CycleKind::kResume);
  EXPECT_FALSE(schedule.NextIsFull(start + seconds(5), schedule.PauseAfter(false)));
  EXPECT_TRUE(schedule.NextIsFull(start + seconds(21), schedule.PauseAfter(false)));
  // A pause past any calendar gives an answer, not an overflow.
  EXPECT_TRUE(schedule.NextIsFull(start, seconds(std::int64_t{1} << 62)));
}

TEST(WatchSchedule, pause_after_a_failed_cycle_is_at_least_a_second) {
  const SteadyTime start{};
  EXPECT_EQ(WatchSchedule(seconds(0), seconds(30), start, [] { return 0.0; }).PauseAfter(true),
            seconds(1));
  EXPECT_EQ(WatchSchedule(seconds(0), seconds(30), start, [] { return 0.0; }).PauseAfter(false),
            seconds(0));
  EXPECT_EQ(WatchSchedule(seconds(7), seconds(30), start, [] { return 0.0; }).PauseAfter(true),
            seconds(7));
}

// Each cycle in a row that lost records to evictions doubles the wait, up
// to the reload period; a cycle that marks the cache loaded starts over.
TEST(RefillBackOff, doubles_until_filled_then_starts_over) {
  const SteadyTime now{};
  RefillBackOff refill(seconds(5), seconds(60));
  EXPECT_FALSE(refill.Waiting(now));
  EXPECT_EQ(refill.Left(now), seconds(0));
  std::vector<std::int64_t> waits;
  for (int i = 0; i < 5; ++i) waits.push_back(refill.AfterEvictions(now).count());
  EXPECT_EQ(waits, (std::vector<std::int64_t>{10, 20, 40, 60, 60}));
  EXPECT_TRUE(refill.Waiting(now + seconds(59)));
  EXPECT_EQ(refill.Left(now + std::chrono::milliseconds(59500)), seconds(1)) << "rounded up";
  EXPECT_FALSE(refill.Waiting(now + seconds(60)));
  EXPECT_EQ(refill.Left(now + seconds(90)), seconds(0));
  refill.Filled();
  EXPECT_FALSE(refill.Waiting(now));
  EXPECT_EQ(refill.AfterEvictions(now), seconds(10));
}

}  // namespace
