#include "cmd/load.h"

#include "cmd/root.h"
#include "cmd/setup.h"
#include "platform/scope_exit.h"
#include "service/dialstow.h"
#include "tracking/tracking.h"

namespace dialstow::cmd {

RunEnd loadAction(const Config& config) {
  auto start = tracking::Clock::now();
  platform::ScopeExit timing([&] { tracking::TimeTrack(start, "loadCmd", ""); });
  BeginAction(config);

  Stores stores;
  auto service = openService(config, stores);
  if (!service) {
    timing.Dismiss();
    return {.status = 1, .epilogue = Epilogue::Skip};
  }
  // Declared after the timing guard, so the pool is closed before the
  // "loadCmd" line is written.
  platform::ScopeExit closePool([&stores] { stores.pool->Close(); });

  bool whole = false;
  if (service->DatabaseUp()) whole = service->Load(service::CycleKind::kFull);
  // A load that did not put every dataset in the cache must not look like
  // success to the operator's scripts or the service manager.
  return {.status = whole ? 0 : 1};
}

}  // namespace dialstow::cmd
