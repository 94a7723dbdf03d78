#include "cmd/load.h"

#include "cmd/root.h"
#include "cmd/setup.h"
#include "platform/scope_exit.h"
#include "service/cycle/load_cycle.h"
#include "tracking/tracking.h"

namespace dialstow::cmd {

RunEnd LoadAction(const Config& config) {
  auto start = tracking::Clock::now();
  platform::ScopeExit timing([&] { tracking::TimeTrack(start, "loadCmd", ""); });
  BeginAction(config);

  Stores stores;
  // A single load has no pace to keep: no refill back-off; and no later
  // cycle to follow the binary log for, so it reads the stamps.
  auto cycle = OpenLoadCycle(config, stores, nullptr, service::ChangeKind::kPoll);
  if (!cycle) {
    timing.Dismiss();
    return {.status = 1, .epilogue = Epilogue::Skip};
  }
  // Declared after the timing guard, so the pool is closed before the
  // "loadCmd" line is written.
  platform::ScopeExit closePool([&stores] { stores.pool->Close(); });

  bool whole = false;
  if (cycle->Database().up) {
    const service::CycleReport report = cycle->Load(service::CycleKind::kFull);
    whole = report.whole;
    // A cycle that reached the cache and did not end in the marker has
    // changed records under an earlier marker, if there is one.
    // Another database's marker is not this run's to take. Of several
    // caches, those reached and left not complete lose theirs.
    if ((report.cacheUp == true || !report.caches.empty()) && !report.complete &&
        !report.otherDatabase) {
      cycle->ForgetMarker();
    }
  }
  // A load that did not put every dataset in the cache must not look like
  // success to the operator's scripts or the service manager.
  return {.status = whole ? 0 : 1};
}

}  // namespace dialstow::cmd
