#include "cmd/list.h"

#include "cmd/root.h"
#include "cmd/setup.h"
#include "platform/log/log.h"
#include "platform/scope_exit.h"
#include "service/cache/lister.h"
#include "store/memcache_address.h"
#include "tracking/tracking.h"

namespace dialstow::cmd {

RunEnd ListAction(const Config& config) {
  auto start = tracking::Clock::now();
  platform::ScopeExit timing([&] { tracking::TimeTrack(start, "listCmd", ""); });
  BeginAction(config);

  auto addresses = store::ParseCacheList(config.memcached);
  if (!addresses) {
    platform::log::Error().Msg(addresses.error().text);
    timing.Dismiss();
    return {.status = 1, .epilogue = Epilogue::Skip};
  }
  // Every cache holds the same records, so the first one answers for all.
  if (addresses->size() > 1) {
    platform::log::Warn()
        .Str("server", addresses->front().name)
        .Int("servers", static_cast<std::int64_t>(addresses->size()))
        .Msg("memcached names several servers; list reads the first");
  }
  const store::CacheAddress* address = &addresses->front().address;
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
