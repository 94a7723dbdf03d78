/*
 * Makes the source for the kind given and hands it back through the interface; the log follower is
 * also started here, and when that fails its error is returned and the follower is destroyed.
 */
#include "service/changes/change_source_factory.h"

#include <utility>

#include "service/changes/polling_changes.h"

namespace dialstow::service {

platform::Result<std::unique_ptr<ChangeSource>> MakeChangeSource(
    ChangeKind kind, std::shared_ptr<store::MysqlPool> database, BinlogSettings binlog) {
  switch (kind) {
    case ChangeKind::kPoll:
      return std::make_unique<PollingChangeSource>(std::move(database));
    case ChangeKind::kBinlog: {
      auto follower = std::make_unique<BinlogChangeSource>(std::move(database), std::move(binlog));
      if (auto started = follower->Start(); !started) return platform::Fail(started.error());
      return follower;
    }
  }
  // Both kinds return above, so only a value outside the enumeration gets here.
  return platform::Fail("unknown kind of change source");
}

}  // namespace dialstow::service
