// The settings reader's view of a command-line flag. The settings know
// nothing of the command-line parser; the program joins the two here.
#pragma once

#include <memory>

#include "platform/cli/command.h"
#include "platform/settings/settings.h"

namespace dialstow::cmd {

// The flag as the settings reader asks about it. The view holds on to the
// flag, which must outlive it.
[[nodiscard]] std::unique_ptr<const platform::settings::BoundFlag> SettingsView(
    const platform::cli::Flag& flag);

}  // namespace dialstow::cmd
