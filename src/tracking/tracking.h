// The lines that track an operation in the debug log: how long it took
// (TimeTrack) and how many rows it handled (PrintCount). Shared by the
// actions and the services.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace dialstow::tracking {

using Clock = std::chrono::steady_clock;

// Debug line "func <name> <detail>" with the float field secs, the time
// elapsed since start.
void TimeTrack(Clock::time_point start, std::string_view name, std::string_view detail);
// The same with the end of the operation given (lets a caller, or a test,
// fix the measured span).
void TimeTrack(Clock::time_point start, Clock::time_point end, std::string_view name,
               std::string_view detail);

// Whole seconds plus the remaining nanoseconds divided by 10^9.
double Seconds(Clock::duration elapsed);

// Debug line "func <name> <detail>" with the integer field count, read now.
void PrintCount(const std::int64_t& count, std::string_view name, std::string_view detail);

}  // namespace dialstow::tracking
