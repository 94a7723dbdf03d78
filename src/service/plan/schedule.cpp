/*
 * Times repeating cycles: whether the next one is full, how long to pause after one, and how long
 * to hold off a refill after evictions. The free functions work from their arguments alone, while
 * the classes keep clock readings, the drawn period and the failure count between calls.
 */
#include "service/plan/schedule.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace dialstow::service {

std::chrono::seconds EvictionRetryDelay(int failuresInARow, std::chrono::seconds interval,
                                        std::chrono::seconds reload) {
  const auto cap = std::max(reload, std::chrono::seconds{1});
  // With an interval of 60 and a reload of 3600, the waits run 120, 240, 480, 960, 1920, then
  // 3600.
  auto delay = 2 * std::clamp(interval, std::chrono::seconds{1}, cap);
  // Stopping at the cap keeps a long run of failures from overflowing the delay.
  for (int i = 1; i < failuresInARow && delay < cap; ++i) delay *= 2;
  return std::min(delay, cap);
}

bool FullCycleDue(std::chrono::seconds sinceLastFull, std::chrono::seconds reload) {
  return sinceLastFull > reload;
}

std::chrono::seconds SpreadReload(std::chrono::seconds reload, double random) {
  if (reload <= std::chrono::seconds{0}) return reload;
  const std::int64_t most = reload.count() / 10;
  // For a reload of 3600 the part is 0 to 360; a draw of exactly 1.0 would give 361, hence the min
  // below.
  auto part =
      static_cast<std::int64_t>(std::clamp(random, 0.0, 1.0) * static_cast<double>(most + 1));
  part = std::min(part, most);
  return reload + std::chrono::seconds(part);
}

std::chrono::seconds PauseAfterCycle(std::chrono::seconds interval, bool failed) {
  return failed ? std::max(interval, kMinPauseAfterFailure) : interval;
}

std::chrono::seconds RefillBackOff::AfterEvictions(SteadyTime now) {
  ++failures_;
  const auto delay = EvictionRetryDelay(failures_, interval_, reload_);
  notBefore_ = now + delay;
  return delay;
}

std::chrono::seconds RefillBackOff::Left(SteadyTime now) const {
  if (!notBefore_) return std::chrono::seconds{0};
  return std::max(std::chrono::ceil<std::chrono::seconds>(*notBefore_ - now),
                  std::chrono::seconds{0});
}

void RefillBackOff::Filled() {
  failures_ = 0;
  notBefore_.reset();
}

// random_ and reload_ are declared before period_, so both are set when the first period is drawn.
WatchSchedule::WatchSchedule(std::chrono::seconds interval, std::chrono::seconds reload,
                             SteadyTime start, std::function<double()> random)
    : interval_(interval),
      reload_(reload),
      random_(std::move(random)),
      lastFull_(start),
      period_(SpreadReload(reload_, random_())),
      refill_(interval, reload) {}

CycleKind WatchSchedule::Next(SteadyTime began) {
  const bool due =
      FullCycleDue(std::chrono::floor<std::chrono::seconds>(began - lastFull_), period_);
  const auto kind = first_ ? CycleKind::kResume : due ? CycleKind::kFull : CycleKind::kPartial;
  // The resuming cycle starts a new period too, even when none is due.
  if (first_ || due) {
    lastFull_ = began;
    period_ = SpreadReload(reload_, random_());
  }
  first_ = false;
  return kind;
}

std::chrono::seconds WatchSchedule::PauseAfter(bool failed) const {
  return PauseAfterCycle(interval_, failed);
}

bool WatchSchedule::NextIsFull(SteadyTime now, std::chrono::seconds pause) const {
  // Adding whole seconds after the floor gives what Next measures if it begins exactly then.
  return FullCycleDue(std::chrono::floor<std::chrono::seconds>(now - lastFull_) + pause, period_);
}

}  // namespace dialstow::service
