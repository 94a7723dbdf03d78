// The `watch` command: load cycles for ever, a full one after each reload period.
#pragma once

#include <cstdint>

#include "cmd/root.h"

namespace dialstow::cmd {
// Never returns: the cycle has no way out.
RunEnd watchAction();

// Seconds slept since the last full cycle, as 32-bit signed arithmetic.
extern std::int32_t elapsed;

// One step of the cycle's bookkeeping: whether the next cycle is full, and
// elapsed after it and its sleep (the sum wraps around in 32 bits).
struct CycleStep {
  bool full;
  std::int32_t elapsed_after;
};
CycleStep nextCycle(std::int32_t elapsed_now, std::int32_t reload, std::int64_t interval);
}  // namespace dialstow::cmd
