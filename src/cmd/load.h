// The `load` command: one full load cycle.
#pragma once

#include "cmd/root.h"

namespace dialstow::cmd {
[[nodiscard]] RunEnd LoadAction(const Config& config);
}
