/*
 * Writes debug lines for timed operations and row counts, building the message text only once the
 * event is known to be enabled.
 */
#include "tracking/tracking.h"

#include <string>

#include "platform/log/log.h"

namespace dialstow::tracking {
namespace {

std::string FuncMessage(std::string_view name, std::string_view detail) {
  std::string message;
  // The 6 covers the five bytes of "func " and the space between name and detail.
  message.reserve(6 + name.size() + detail.size());
  message += "func ";
  message += name;
  message += ' ';
  message += detail;
  return message;
}

}  // namespace

double Seconds(Clock::duration elapsed) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  // Whole seconds and remainder convert separately to keep precision: 2'500'000'000 ns gives 2 +
  // 0.5 = 2.5, and a negative span keeps its sign in both parts.
  constexpr std::int64_t kPerSecond = 1'000'000'000;
  return static_cast<double>(ns / kPerSecond) + static_cast<double>(ns % kPerSecond) / 1e9;
}

void TimeTrack(Clock::time_point start, std::string_view name, std::string_view detail) {
  TimeTrack(start, Clock::now(), name, detail);
}

void TimeTrack(Clock::time_point start, Clock::time_point end, std::string_view name,
               std::string_view detail) {
  auto event = platform::log::Debug();
  if (!event.Enabled()) return;
  event.Float("secs", Seconds(end - start)).Msg(FuncMessage(name, detail));
}

void PrintCount(const std::int64_t& count, std::string_view name, std::string_view detail) {
  auto event = platform::log::Debug();
  if (!event.Enabled()) return;
  event.Int("count", count).Msg(FuncMessage(name, detail));
}

}  // namespace dialstow::tracking
