#include "cmd/list.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cmd/root.h"
#include "cmd/setup.h"
#include "platform/log/log.h"
#include "platform/scope_exit.h"
#include "service/lister.h"
#include "tracking/tracking.h"

namespace dialstow::cmd {

namespace {

std::vector<std::string> splitAll(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::string::size_type from = 0;
  for (;;) {
    auto at = text.find(sep, from);
    if (at == std::string::npos) {
      parts.push_back(text.substr(from));
      return parts;
    }
    parts.push_back(text.substr(from, at - from));
    from = at + 1;
  }
}

// Host and port of the `memcached` setting for the key listing. "[host]:port"
// (an IPv6 address, as the cache client takes it) gives the host without
// its brackets, since nc wants the bare address. Any other value is split at
// every ":" and the first two pieces serve. Nothing when no port is named.
std::optional<std::pair<std::string, std::string>> listingAddress(const std::string& memcached) {
  if (const auto close = memcached.find(']');
      !memcached.empty() && memcached.front() == '[' && close != std::string::npos) {
    if (close + 1 >= memcached.size() || memcached[close + 1] != ':') return std::nullopt;
    auto rest = splitAll(memcached.substr(close + 2), ':');
    return std::pair{memcached.substr(1, close - 1), rest[0]};
  }
  auto pieces = splitAll(memcached, ':');
  if (pieces.size() < 2) return std::nullopt;
  return std::pair{pieces[0], pieces[1]};
}

}  // namespace

RunEnd listAction() {
  auto start = tracking::Clock::now();
  platform::ScopeExit timing([&] { tracking::TimeTrack(start, "listCmd", ""); });
  BeginAction();

  service::lister = service::NewListerService(mcsetup(config));

  platform::Status result;
  if (!config.item.empty()) {
    result = service::lister->ShowCacheByKey(config.item);
  } else {
    const auto address = listingAddress(config.memcached);
    if (!address) {
      platform::log::Error().Msg("memcached port is not specified ");
      timing.Dismiss();
      return {.status = 1, .epilogue = Epilogue::Skip};
    }
    result = service::lister->ShowCacheContent(address->first, address->second, config.filter);
  }
  // An unreachable server, a miss or a bad filter is a failed listing, and
  // scripts that call `list` need to see that in the status.
  return {.status = result ? 0 : 1};
}

}  // namespace dialstow::cmd
