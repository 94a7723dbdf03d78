#include "cmd/watch.h"

#include <pthread.h>
#include <signal.h>
#include <systemd/sd-daemon.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cmd/root.h"
#include "cmd/setup.h"
#include "cmd/version.h"
#include "cmd/watch_status.h"
#include "platform/http/server.h"
#include "platform/log/log.h"
#include "platform/scope_exit.h"
#include "service/cycle/load_cycle.h"
#include "service/plan/schedule.h"
#include "service/watch/monitor.h"
#include "service/watch/watch_lock.h"
#include "store/memcache_address.h"
#include "tracking/tracking.h"

namespace dialstow::cmd {

namespace {

// SIGHUP would end the process (status 129, which a service manager counts
// as a clean stop, so the service stays down). The settings are read once
// at start, so there is nothing to reload: the signal is held back in every
// thread (those started later inherit the mask) and taken in the sleep,
// with a line that says what to do instead. Must run before any thread
// starts.
void holdHangup() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Under a service manager, systemd is told STOPPING=1 when SIGTERM comes,
// so that `systemctl status` shows the stop under way; the process then
// ends by the signal itself, as it did before, so its exit status and the
// manager's view of the stop do not change. SIGTERM is held back in every
// thread (like SIGHUP, before any thread starts) and taken by a thread of
// its own, which notifies, restores the default action and raises it again
// with the signal unblocked in that thread alone. A SIGTERM that the
// process inherited as ignored stays ignored: it never reaches the waiter.
void holdTerminate() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int taken = 0;
    while (sigwait(&set, &taken) != 0 || taken != SIGTERM) {
    }
    sd_notify(0, "STOPPING=1");
    std::signal(SIGTERM, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    std::raise(SIGTERM);
  }).detach();
}

void waitForHangup(std::chrono::steady_clock::duration wait) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(wait);
  timespec timeout{static_cast<std::time_t>(whole.count()),
                   static_cast<long>(
                       std::chrono::duration_cast<std::chrono::nanoseconds>(wait - whole).count())};
  if (sigtimedwait(&set, nullptr, &timeout) == SIGHUP) {
    platform::log::Warn().Msg(
        "SIGHUP ignored: the settings are read at start only; restart the service to apply "
        "changes");
  }
}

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

  // The same, but over as soon as wake says a change came (it waits up to
  // the deadline it is given): a follower of the binary log loads a change
  // when it arrives, not an interval later. A SIGHUP is answered within a
  // step of kWakeStep.
  void sleepUntilChange(std::chrono::seconds pause,
                        const std::function<bool(std::chrono::steady_clock::time_point)>& wake) {
    using namespace std::chrono;
    constexpr milliseconds kWakeStep{250};
    const auto until = steady_clock::now() + pause;
    auto petted = steady_clock::now();
    for (;;) {
      waitForHangup(steady_clock::duration::zero());
      auto now = steady_clock::now();
      if (now >= until) return;
      if (wake(std::min<steady_clock::time_point>(until, now + kWakeStep))) return;
      if (watchdog_.count() > 0 && steady_clock::now() - petted >= watchdog_ / 2) {
        sd_notify(0, "WATCHDOG=1");
        petted = steady_clock::now();
      }
    }
  }

  // Sleeps, petting the watchdog often enough that a long interval alone
  // never looks like a hang, and answering a SIGHUP (held back by
  // holdHangup) with a log line whenever one comes.
  void sleep(std::chrono::seconds pause) {
    using namespace std::chrono;
    const auto until = steady_clock::now() + pause;
    const auto step = watchdog_.count() == 0
                          ? duration_cast<microseconds>(hours(24))
                          : std::max<microseconds>(watchdog_ / 2, milliseconds(1));
    for (;;) {
      auto now = steady_clock::now();
      auto wake = std::min<steady_clock::time_point>(until, now + step);
      // Also once with no time left, so that a hangup sent during a cycle
      // is told of even without a pause between cycles.
      waitForHangup(wake > now ? wake - now : steady_clock::duration::zero());
      if (steady_clock::now() >= until) return;
      if (watchdog_.count() > 0) sd_notify(0, "WATCHDOG=1");
    }
  }

 private:
  std::chrono::microseconds watchdog_{0};
  bool managed_ = false;
  bool ready_ = false;
};

// The caches the lock is named by: the setting's own text for one, each
// server as listed for several (the lock name sorts them).
std::vector<std::string> cacheServers(const Config& config) {
  auto listed = store::ParseCacheList(config.memcached);
  if (!listed || listed->size() < 2) return {config.memcached};
  std::vector<std::string> servers;
  for (const auto& address : *listed) servers.push_back(address.name);
  return servers;
}

service::Moment momentNow() {
  auto wall = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch());
  return {wall.count(), std::chrono::steady_clock::now()};
}

// The status line of a cycle for the service manager, with when the next
// one comes and whether it is full.
void tellManager(ServiceManager& manager, const service::WatchSchedule& schedule,
                 const service::CycleReport& report, bool databaseUp, std::chrono::seconds pause) {
  std::time_t now = std::time(nullptr);
  std::time_t then = now + pause.count();
  NextCycle next;
  next.full = schedule.NextIsFull(std::chrono::steady_clock::now(), pause);
  std::tm ended{};
  localtime_r(&now, &ended);
  localtime_r(&then, &next.at);
  manager.cycleDone(
      CycleStatusText(report, databaseUp ? Database::Up : Database::Down, ended, next));
}

// The bounds of /healthz and /live: the operator's maxage, or three cycles
// when none is set; the longest pause and ten minutes for liveness.
service::Monitor::Bounds monitorBounds(const Config& config) {
  return {.maxAge = config.maxage > std::chrono::seconds{0}
                        ? config.maxage
                        : service::DefaultMaxAge(config.interval),
          .live = service::LiveBound(config.interval)};
}

// Watchers of the same schema and caches take turns: the one holding the
// database's lock loads, the others wait in standby. The server lets the
// lock of a holder gone silent go within the lock's own short bound; a
// standby's waiting session is kept for the bound that also tells a hung
// watch (the longest pause and ten minutes), so it is not logged in anew
// at each try.
void takeTurns(service::LoadCycle& cycle, const Stores& stores, const Config& config) {
  cycle.TakeTurnsBy(std::make_unique<service::DatabaseLock>(
      *stores.pool, service::WatchLockName(config.database, cacheServers(config)),
      service::LiveBound(config.interval)));
}

// What the monitor learns of the cycles besides their reports.
void reportTo(service::Monitor& monitor, service::LoadCycle& cycle) {
  // The source's figures, which the monitor holds beside the source: a
  // scrape never reaches into the source, so the cycle may end first.
  if (auto figures = cycle.ChangeFigures()) monitor.FollowLog(std::move(figures));
  // A loss seen at a cycle's probe fails the health check at once, while
  // that cycle refills the cache.
  cycle.OnLossSeen([&monitor](const std::string& why) { monitor.CacheLost(why); });
}

// The cycles, one after another with their pauses, for as long as the
// cache is this database's.
RunEnd cycleOn(service::LoadCycle& cycle, Stores& stores, service::WatchSchedule& schedule,
               service::Monitor& monitor, bool followLog) {
  ServiceManager manager;
  for (;;) {
    const auto began = std::chrono::steady_clock::now();
    const service::CycleReport report = cycle.Load(schedule.Next(began));
    const bool databaseUp = cycle.Database().up;
    const auto cycleEnd = momentNow();
    monitor.CycleEnded(report, databaseUp,
                       std::chrono::duration<double>(cycleEnd.steady - began).count(), cycleEnd);
    // The cache is another database's: the cycle said so, and a watch that
    // went on would fight that database's watcher over every record.
    if (report.otherDatabase) {
      stores.pool->Close();
      return {.status = 1};
    }
    // A standby holds no session beyond the lock's; its tries come at the
    // pace of failed cycles, so that an interval of 0 is no busy loop.
    if (report.standby) stores.pool->CloseIdle();
    const auto pause = schedule.PauseAfter(report.failed || report.standby);
    if (manager.managed()) tellManager(manager, schedule, report, databaseUp, pause);
    if (followLog) {
      manager.sleepUntilChange(pause, [&cycle](std::chrono::steady_clock::time_point by) {
        return cycle.WaitForChange(by);
      });
    } else {
      manager.sleep(pause);
    }
  }
}

}  // namespace

RunEnd WatchAction(const Config& config) {
  auto start = tracking::Clock::now();
  platform::ScopeExit timing([&] { tracking::TimeTrack(start, "watchCmd", ""); });
  BeginAction(config);
  holdHangup();
  if (const char* socket = std::getenv("NOTIFY_SOCKET"); socket != nullptr && socket[0] != '\0') {
    holdTerminate();
  }

  service::Monitor monitor(monitorBounds(config), momentNow(), ProgramVersion());
  bool unserved = false;
  // After the monitor it reads, so that the server stops before the
  // monitor goes; it reads nothing else.
  auto endpoints = ServeMonitor(config.metrics, monitor, unserved);
  if (unserved) {
    timing.Dismiss();
    return {.status = 1, .epilogue = Epilogue::Skip};
  }

  // The watch owns its schedule: which cycles are full, the pause after
  // each, and the wait before a cache that evicted is filled whole again,
  // which it hands to the cycle. Each stretch between full cycles gets a
  // period of its own, drawn here.
  std::mt19937_64 random{std::random_device{}()};
  service::WatchSchedule schedule(
      config.interval, config.reload, std::chrono::steady_clock::now(),
      [&random] { return std::uniform_real_distribution<double>(0.0, 1.0)(random); });

  // The cycle holds the pool; the loop ends only over a cache of another
  // database.
  Stores stores;
  auto cycle = OpenLoadCycle(config, stores, &schedule.Refill(), config.changes);
  if (!cycle) {
    timing.Dismiss();
    return {.status = 1, .epilogue = Epilogue::Skip};
  }
  takeTurns(*cycle, stores, config);
  reportTo(monitor, *cycle);
  return cycleOn(*cycle, stores, schedule, monitor, config.changes == service::ChangeKind::kBinlog);
}

}  // namespace dialstow::cmd
