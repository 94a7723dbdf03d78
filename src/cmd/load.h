// The `load` command: one full load cycle.
#pragma once

#include "platform/cli/command.h"

namespace dialstow::cmd {
void addLoadCommand(platform::cli::Command& root);
}
