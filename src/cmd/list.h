// The `list` command: keys held by the cache server, or one item's value.
#pragma once

#include "cmd/root.h"

namespace dialstow::cmd {
[[nodiscard]] RunEnd ListAction(const Config& config);
}
