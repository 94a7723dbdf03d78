// The one place a run's change source is made: the kind the settings name,
// on the run's database, so that nothing else branches on the kind or
// builds a source it then throws away.
#pragma once

#include <memory>

#include "platform/error.h"
#include "service/changes/binlog_changes.h"
#include "service/changes/change_source.h"
#include "store/mysql_pool.h"

namespace dialstow::service {

// The source of the kind asked for, started. A follower of the binary log
// makes its checks at start (the log on, in rows, the user's rights) and
// fails with the one line it logged; binlog: its settings, unused when
// polling.
[[nodiscard]] platform::Result<std::unique_ptr<ChangeSource>> MakeChangeSource(
    ChangeKind kind, std::shared_ptr<store::MysqlPool> database, BinlogSettings binlog);

}  // namespace dialstow::service
