#include "cmd/watch.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "cmd/root.h"
#include "cmd/setup.h"
#include "platform/scope_exit.h"
#include "platform/text/printable.h"
#include "platform/text/split.h"
#include "platform/text/utf8.h"
#include "service/dialstow.h"
#include "tracking/tracking.h"

namespace dialstow::cmd {

namespace {

std::string localTime(const std::tm& t) {
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &t);
  return std::string(buf, n);
}

// The manager takes one line of UTF-8 text; a server's message can hold
// line feeds, other control characters or bytes of another encoding. Long
// texts are cut: the log has the whole of it.
std::string oneLine(std::string_view text) {
  constexpr std::size_t kMaxCause = 300;
  std::string out;
  while (!text.empty()) {
    char32_t cp = 0;
    std::size_t n = platform::text::DecodeUtf8(text, cp);
    std::string_view piece = text.substr(0, n == 0 ? 1 : n);
    if (out.size() + piece.size() > kMaxCause) {
      out += "...";
      break;
    }
    if (n == 0) {
      out += '?';
    } else if (cp < 0x20 || cp == 0x7F) {
      out += ' ';
    } else if (!platform::text::IsPrintable(cp)) {
      out += '?';
    } else {
      out += piece;
    }
    text.remove_prefix(piece.size());
  }
  return out;
}

}  // namespace

std::string cycleStatusText(const service::CycleReport& cycle, Database database,
                            const std::tm& ended, const NextCycle& next) {
  std::string out = "Last cycle (";
  out += cycle.full ? "full" : "partial";
  out += ") ended " + localTime(ended) + ": ";
  bool ranLoaders = !cycle.loaded.empty() || !cycle.broken.empty();
  if (!ranLoaders) {
    out += cycle.failed ? "failed: " + oneLine(cycle.cause) : std::string("nothing changed");
  } else {
    if (!cycle.loaded.empty()) out += "loaded " + platform::text::Join(cycle.loaded, ", ");
    if (!cycle.broken.empty()) {
      if (!cycle.loaded.empty()) out += "; ";
      out += "failed " + platform::text::Join(cycle.broken, ", ") + ": " + oneLine(cycle.cause);
    }
    out += "; " + std::to_string(cycle.records) + " records, " + std::to_string(cycle.refused) +
           " refused";
  }
  if (!cycle.notLoaded.empty()) out += "; cache not loaded: " + oneLine(cycle.notLoaded);
  out += database == Database::Up ? "; database up" : "; database down";
  out += "; next cycle " + localTime(next.at);
  if (next.full) out += " (full)";
  return out;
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
    const char* socket = std::getenv("NOTIFY_SOCKET");
    managed_ = socket != nullptr && socket[0] != '\0';
    std::uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
      watchdog_ = std::chrono::microseconds(usec);
    }
  }

  // One message per cycle: ready (the first time), the status line, and a
  // sign of life for the watchdog.
  void cycleDone(const std::string& status) {
    if (!managed_) return;
    std::string message;
    if (!ready_) message += "READY=1\n";
    message += "STATUS=" + status;
    if (watchdog_.count() > 0) message += "\nWATCHDOG=1";
    sd_notify(0, message.c_str());
    ready_ = true;
  }

  bool managed() const { return managed_; }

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
      std::this_thread::sleep_until(
          std::min<std::chrono::steady_clock::time_point>(until, now + step));
      sd_notify(0, "WATCHDOG=1");
    }
  }

 private:
  std::chrono::microseconds watchdog_{0};
  bool managed_ = false;
  bool ready_ = false;
};

}  // namespace

RunEnd watchAction(const Config& config) {
  auto start = tracking::Clock::now();
  platform::ScopeExit timing([&] { tracking::TimeTrack(start, "watchCmd", ""); });
  BeginAction(config);

  // The service holds the pool; the cycle has no way out, so it is never closed.
  Stores stores;
  auto service = openService(config, stores);
  if (!service) {
    timing.Dismiss();
    return {.status = 1, .epilogue = Epilogue::Skip};
  }
  auto& c = *service;

  ServiceManager manager;
  c.SetPace(config.interval, config.reload);
  // The reload period runs on a clock that only goes forward, from the
  // start of the last full cycle (or of watch): the time a cycle takes
  // counts, and so does a wall clock set back or forward.
  using Steady = std::chrono::steady_clock;
  auto lastFull = Steady::now();
  for (;;) {
    const auto began = Steady::now();
    const bool full = service::FullCycleDue(
        std::chrono::floor<std::chrono::seconds>(began - lastFull), config.reload);
    if (full) lastFull = began;
    c.Load(full ? service::CycleKind::kFull : service::CycleKind::kPartial);
    const auto pause = service::PauseAfterCycle(config.interval, c.LastCycle().failed);
    if (manager.managed()) {
      std::time_t now = std::time(nullptr);
      // An interval past any calendar still has to give a time, not an overflow.
      std::time_t then = now + std::min<std::int64_t>(pause.count(), std::int64_t{1} << 40);
      NextCycle next;
      next.full =
          service::FullCycleDue(std::chrono::floor<std::chrono::seconds>(Steady::now() - lastFull) +
                                    std::min(pause, std::chrono::seconds(std::int64_t{1} << 40)),
                                config.reload);
      std::tm ended{};
      localtime_r(&now, &ended);
      localtime_r(&then, &next.at);
      manager.cycleDone(cycleStatusText(
          c.LastCycle(), c.DatabaseUp() ? Database::Up : Database::Down, ended, next));
    }
    manager.sleep(pause.count());
  }
}

}  // namespace dialstow::cmd
