// The `list` command: keys held by the cache server, or one item's value.
#pragma once

#include "platform/cli/command.h"

namespace dialstow::cmd {
void addListCommand(platform::cli::Command& root);
}
