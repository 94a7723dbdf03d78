#include "cmd/load.h"

#include <vector>

#include "cmd/root.h"
#include "cmd/setup.h"
#include "common/common.h"
#include "service/dialstow.h"

namespace dialstow::cmd {

namespace {

void loadAction(platform::cli::Command&, const std::vector<std::string>&) {
  auto start = common::Clock::now();
  common::ScopeExit timing([&] { common::TimeTrack(start, "loadCmd", ""); });
  BeginAction();

  auto pool = openServiceStores(config);
  // Declared after the timing guard, so the pool is closed before the
  // "loadCmd" line is written.
  common::ScopeExit closePool([&pool] { pool->Close(); });

  auto& c = service::c;
  bool whole = false;
  if (c.DBStatus) whole = c.Load(true);
  // A load that did not put every dataset in the cache must not look like
  // success to the operator's scripts or the service manager.
  if (!whole) exitStatus = 1;
}

}  // namespace

platform::cli::Command loadCmd(
    "load", "Load data from MySQL database into memcached",
    "Reads data from various database tables, formats the data so that it can be accessed easily "
    "by Asterisk\n\t\tdialplann, and loads data into memcached servers.",
    loadAction);

void addLoadCommand(platform::cli::Command& root) { root.AddCommand(loadCmd); }

}  // namespace dialstow::cmd
