// Shell completion scripts for a command tree: bash, zsh, fish and
// PowerShell. Each script is generated from the tree as it stands (command
// names, and every command's flags including the persistent flags it
// inherits) and needs nothing but the shell itself.
#pragma once

#include <string>
#include <string_view>

#include "platform/cli/command.h"
#include "platform/error.h"

namespace platform::cli {

// The shells a script can be made for, in the order the parser offers them.
inline constexpr std::string_view kCompletionShells[] = {"bash", "zsh", "fish", "powershell"};

// The script for one shell ("bash", "zsh", "fish", "powershell") that
// completes the program named by the root of the command's tree.
Result<std::string> CompletionScript(Command& command, std::string_view shell);

}  // namespace platform::cli
