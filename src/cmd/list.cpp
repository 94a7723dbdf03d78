#include "cmd/list.h"

#include "cmd/root.h"
#include "cmd/setup.h"
#include "platform/log/log.h"
#include "platform/scope_exit.h"
#include "service/lister.h"
#include "store/memcache_address.h"
#include "tracking/tracking.h"

namespace dialstow::cmd {

RunEnd ListAction(const Config& config) {
  auto start = tracking::Clock::now();
  platform::ScopeExit timing([&] { tracking::TimeTrack(start, "listCmd", ""); });
  BeginAction(config);

  auto address = store::ParseHostPort(config.memcached);
  if (!address) {
    platform::log::Error().Msg(address.error().text);
    timing.Dismiss();
    return {.status = 1, .epilogue = Epilogue::Skip};
  }
  service::ListerService lister(OpenCacheClient(*address));

  platform::Status result;
  if (!config.item.empty()) {
    result = lister.ShowCacheByKey(config.item);
  } else {
    // nc reaches a host and a port; a socket path names neither.
    if (address->kind != store::CacheAddress::Kind::kHostPort || !address->port) {
      platform::log::Error().Msg("memcached port is not specified ");
      timing.Dismiss();
      return {.status = 1, .epilogue = Epilogue::Skip};
    }
    result = lister.ShowCacheContent(address->host, *address->port, config.filter);
  }
  // An unreachable server, a miss or a bad filter is a failed listing, and
  // scripts that call `list` need to see that in the status.
  return {.status = result ? 0 : 1};
}

}  // namespace dialstow::cmd
