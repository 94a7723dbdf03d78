#include "cmd/list.h"

#include <string>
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
    auto pieces = splitAll(config.memcached, ':');
    if (pieces.size() < 2) {
      platform::log::Error().Msg("memcached port is not specified ");
      timing.Dismiss();
      return {.status = 1, .epilogue = Epilogue::Skip};
    }
    result = service::lister->ShowCacheContent(pieces[0], pieces[1], config.filter);
  }
  // An unreachable server, a miss or a bad filter is a failed listing, and
  // scripts that call `list` need to see that in the status.
  return {.status = result ? 0 : 1};
}

}  // namespace dialstow::cmd
