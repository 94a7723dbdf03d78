#include "cmd/watch.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "cmd/root.h"
#include "cmd/setup.h"
#include "platform/scope_exit.h"
#include "service/dialstow.h"
#include "tracking/tracking.h"

namespace dialstow::cmd {

std::int32_t elapsed = 0;

CycleStep nextCycle(std::int32_t elapsed_now, std::int32_t reload, std::int64_t interval) {
  bool full = reload < elapsed_now;
  std::int32_t base = full ? 0 : elapsed_now;
  // Only the low 32 bits of the interval count, and the sum wraps.
  auto sum = static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(interval);
  return {full, static_cast<std::int32_t>(sum)};
}

namespace {

// Under a service manager that asked for it (NOTIFY_SOCKET and
// WATCHDOG_USEC in the environment), watch reports ready after its first
// cycle and pets the watchdog after each one, so a cycle stuck on a silent
// network gets the service restarted. Without those variables these calls
// do nothing.
class ServiceManager {
 public:
  ServiceManager() {
    std::uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
      watchdog_ = std::chrono::microseconds(usec);
    }
  }

  void cycleDone() {
    if (!ready_) {
      sd_notify(0, "READY=1");
      ready_ = true;
    }
    if (watchdog_.count() > 0) sd_notify(0, "WATCHDOG=1");
  }

  // Sleeps, petting the watchdog often enough that a long interval alone
  // never looks like a hang.
  void sleep(std::int64_t seconds) {
    if (seconds <= 0) return;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    if (watchdog_.count() == 0) {
      std::this_thread::sleep_until(until);
      return;
    }
    auto step = std::max<std::chrono::microseconds>(watchdog_ / 2, std::chrono::milliseconds(1));
    for (;;) {
      auto now = std::chrono::steady_clock::now();
      if (now >= until) return;
      std::this_thread::sleep_until(std::min<std::chrono::steady_clock::time_point>(
          until, now + step));
      sd_notify(0, "WATCHDOG=1");
    }
  }

 private:
  std::chrono::microseconds watchdog_{0};
  bool ready_ = false;
};

}  // namespace

RunEnd watchAction() {
  auto start = tracking::Clock::now();
  platform::ScopeExit timing([&] { tracking::TimeTrack(start, "watchCmd", ""); });
  BeginAction();

  // The service holds the pool; the cycle has no way out, so it is never closed.
  if (!openServiceStores(config)) {
    timing.Dismiss();
    return {.status = 1, .epilogue = Epilogue::Skip};
  }
  auto& c = service::c;

  ServiceManager manager;
  for (;;) {
    auto step = nextCycle(elapsed, config.reload, config.interval);
    c.Load(step.full);
    manager.cycleDone();
    manager.sleep(config.interval);
    elapsed = step.elapsed_after;
  }
}

}  // namespace dialstow::cmd
