// The schedule of `watch`: when a cycle is full, how long watch pauses
// after one, and how long a cache that evicted waits before it is filled
// whole again. A single `load` has none: it runs one full cycle.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "service/plan/cycle_plan.h"

namespace dialstow::service {

// The watch loop's clock. A cycle is full once more whole seconds than the
// reload period have passed since the last full cycle started (or since
// watch started), measured, not summed from the pauses, so that cycles
// that take long, or an interval of 0, still bring the full reload on time.
bool FullCycleDue(std::chrono::seconds sinceLastFull, std::chrono::seconds reload);
// The reload period of one stretch between full cycles: reload plus a
// random part of up to a tenth of it, in whole seconds, drawn from random
// (a uniform value below 1). Watchers started together, such as a fleet
// upgraded at once, so drift apart instead of reloading in step.
std::chrono::seconds SpreadReload(std::chrono::seconds reload, double random);

// The longest interval a watch keeps between cycles; the settings read a
// longer one as this, and one below 0 as 0. Past a year a pause means
// nothing more, and every clock the interval reaches holds it: the steady
// clock's nanoseconds of a sleep or a wait, the server's idle bound of the
// lock. So the interval every function here takes is 0 to this. The
// reload period is as the settings take it, within 32 bits, which those
// clocks hold too.
constexpr std::chrono::seconds kLongestInterval = std::chrono::days{365};
// The pause after a cycle: the interval, but at least kMinPauseAfterFailure
// after a failed one, so that an outage with an interval of 0 does not
// become hundreds of logins a second.
constexpr std::chrono::seconds kMinPauseAfterFailure{1};
std::chrono::seconds PauseAfterCycle(std::chrono::seconds interval, bool failed);

// How long after a cycle that lost records to evictions the cache waits
// before it is filled whole again: a cache too small for the PBX would
// otherwise be refilled, and evict again, every interval. The wait doubles
// with each such cycle in a row (from twice the interval, at least 1 s) and
// never passes the reload period, when a full cycle comes anyway.
std::chrono::seconds EvictionRetryDelay(int failuresInARow, std::chrono::seconds interval,
                                        std::chrono::seconds reload);

using SteadyTime = std::chrono::steady_clock::time_point;

// The wait before a cache that evicted is filled whole again. The watch's
// schedule owns it and hands it to the cycle, whose ledger counts the
// cycles that lost records to evictions.
class RefillBackOff {
 public:
  RefillBackOff(std::chrono::seconds interval, std::chrono::seconds reload)
      : interval_(interval), reload_(reload) {}

  // Counts one more cycle in a row that lost records to evictions; the
  // wait from now before the next refill.
  std::chrono::seconds AfterEvictions(SteadyTime now);
  // The whole seconds left of the wait (rounded up), 0 when none.
  std::chrono::seconds Left(SteadyTime now) const;
  bool Waiting(SteadyTime now) const { return notBefore_ && now < *notBefore_; }
  // The cache was marked loaded: the count starts over.
  void Filled();

 private:
  std::chrono::seconds interval_;
  std::chrono::seconds reload_;
  int failures_ = 0;  // cycles in a row that lost records to evictions
  std::optional<SteadyTime> notBefore_;
};

// The cycles of one watch. The reload period runs on a clock that only
// goes forward, from the start of the last full cycle (or of watch): the
// time a cycle takes counts, and so does a wall clock set back or forward.
class WatchSchedule {
 public:
  // random draws a uniform value below 1, for the spread of each period.
  WatchSchedule(std::chrono::seconds interval, std::chrono::seconds reload, SteadyTime start,
                std::function<double()> random);

  // The kind of the cycle that begins now. The first resumes: it goes on
  // from the state the last complete cycle left in the cache when that
  // fits, and otherwise loads everything. A full one starts a new period.
  CycleKind Next(SteadyTime began);
  // The pause after a cycle.
  std::chrono::seconds PauseAfter(bool failed) const;
  // Whether the cycle after a pause from now will be full.
  bool NextIsFull(SteadyTime now, std::chrono::seconds pause) const;
  RefillBackOff& Refill() { return refill_; }

 private:
  std::chrono::seconds interval_;
  std::chrono::seconds reload_;
  std::function<double()> random_;
  SteadyTime lastFull_;
  // Each stretch between full cycles gets a period of its own, so that
  // watchers started at once do not reload the database in step.
  std::chrono::seconds period_;
  bool first_ = true;
  RefillBackOff refill_;
};

}  // namespace dialstow::service
