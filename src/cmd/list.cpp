#include "cmd/list.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cmd/root.h"
#include "cmd/setup.h"
#include "common/common.h"
#include "platform/log/log.h"
#include "service/lister.h"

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

void listAction(platform::cli::Command&, const std::vector<std::string>&) {
  auto start = common::Clock::now();
  common::ScopeExit timing([&] { common::TimeTrack(start, "listCmd", ""); });
  BeginAction();

  service::lister = service::NewListerService(mcsetup(config));

  platform::Status result;
  if (!config.item.empty()) {
    result = service::lister->ShowCacheByKey(config.item);
  } else {
    const auto address = listingAddress(config.memcached);
    if (!address) {
      platform::log::Error().Msg("memcached port is not specified ");
      std::exit(1);
    }
    result = service::lister->ShowCacheContent(address->first, address->second, config.filter);
  }
  // An unreachable server, a miss or a bad filter is a failed listing, and
  // scripts that call `list` need to see that in the status.
  if (!result) exitStatus = 1;
}

}  // namespace

platform::cli::Command listCmd(
    "list", "Display the content of the cache",
    "Displays all the keys in memcached. With -f parameter allows to specify part of the key as a "
    "string or a regular expression, and list all the keys matching\n\tthe expression. With -r "
    "parameter it will display the value of the item that matches the specifed key",
    listAction);

void addListCommand(platform::cli::Command& root) {
  root.AddCommand(listCmd);
  listCmd.PersistentFlags().String("filter", '\0', "", "Regex to use when listing item keys");
  listCmd.PersistentFlags().String("item", '\0', "", "Item key");
}

}  // namespace dialstow::cmd
