// Log helpers shared by the actions and the services: how long an operation
// took, and how many rows a loader call handled.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <utility>

namespace dialstow::common {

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

// Runs a callable on scope exit; used to arrange timing and count lines on
// every way out of an operation. A run that ends before its work began
// dismisses it, so that no timing line claims work that never happened.
template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() {
    if (armed_) f_();
  }
  void Dismiss() { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

}  // namespace dialstow::common
