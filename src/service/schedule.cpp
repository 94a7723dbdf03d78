/*
 * Works out when a watcher of the cache runs its next cycle and whether that cycle is a full one,
 * from times passed in; nothing here reads a clock. RefillBackOff stretches the wait between
 * refills while evictions go on. WatchSchedule keeps the start of the last full load and a
 * randomly lengthened period, which Next both tests and renews.
 */
#include "service/schedule.h"

#include <algorithm>
#include <utility>

namespace dialstow::service {

std::chrono::seconds EvictionRetryDelay(int failuresInARow, std::int64_t interval,
                                        std::int64_t reload) {
  // At least 1, so that the clamp below has a valid range when reload is zero or negative. With
  // interval 10 and reload 300, failures in a row give 20, 40, 80, 160 and then 300.
  const std::int64_t cap = std::max<std::int64_t>(reload, 1);
  std::int64_t delay = 2 * std::clamp<std::int64_t>(interval, 1, cap);
  for (int i = 1; i < failuresInARow && delay < cap; ++i) delay *= 2;
  return std::chrono::seconds(std::min(delay, cap));
}

bool FullCycleDue(std::chrono::seconds sinceLastFull, std::int64_t reload) {
  return sinceLastFull.count() > reload;
}

std::int64_t SpreadReload(std::int64_t reload, double random) {
  if (reload <= 0) return reload;
  const std::int64_t most = reload / 10;
  auto part =
      static_cast<std::int64_t>(std::clamp(random, 0.0, 1.0) * static_cast<double>(most + 1));
  // A random of exactly 1.0 gives most + 1: for reload 300 that is 31, cut here to 30, so the
  // period ends at 330.
  part = std::min(part, most);
  // reload is at most the largest int32 the settings take, so this cannot
  // overflow.
  return reload + part;
}

std::chrono::seconds PauseAfterCycle(std::int64_t interval, bool failed) {
  std::chrono::seconds pause(std::max<std::int64_t>(interval, 0));
  if (failed) pause = std::max(pause, kMinPauseAfterFailure);
  return pause;
}

std::chrono::seconds RefillBackOff::AfterEvictions(SteadyTime now) {
  ++failures_;
  const auto delay = EvictionRetryDelay(failures_, interval_, reload_);
  notBefore_ = now + delay;
  return delay;
}

std::chrono::seconds RefillBackOff::Left(SteadyTime now) const {
  if (!notBefore_) return std::chrono::seconds{0};
  // Rounded up, so that a wait of this length cannot end before notBefore_: 0.2 s left gives 1.
  return std::max(std::chrono::ceil<std::chrono::seconds>(*notBefore_ - now),
                  std::chrono::seconds{0});
}

void RefillBackOff::Filled() {
  failures_ = 0;
  notBefore_.reset();
}

WatchSchedule::WatchSchedule(std::int64_t interval, std::int64_t reload, SteadyTime start,
                             std::function<double()> random)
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
  // The first cycle restarts the period as a full one does; a partial cycle leaves both fields
  // alone.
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
  // A pause past any calendar still has to give an answer, not an overflow.
  const std::chrono::seconds most(std::int64_t{1} << 40);
  return FullCycleDue(
      std::chrono::floor<std::chrono::seconds>(now - lastFull_) + std::min(pause, most), period_);
}

}  // namespace dialstow::service
