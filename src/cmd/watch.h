// The `watch` command: load cycles for ever, a full one after each reload period.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "cmd/root.h"
#include "service/cycle/cycle_report.h"

namespace dialstow::cmd {
// Never returns: the cycle has no way out.
RunEnd WatchAction(const Config& config);

// What the service manager shows for the last cycle (the text after
// "STATUS="): when it ended, full or partial, what it loaded or why it
// failed, the database state, and when the next cycle starts. One line of
// printable text, whatever the failure's own text holds.
struct NextCycle {
  std::tm at{};  // local time
  bool full = false;
};
// The state of the database after the cycle.
enum class Database { Up, Down };
std::string CycleStatusText(const service::CycleReport& cycle, Database database,
                            const std::tm& ended, const NextCycle& next);
}  // namespace dialstow::cmd
