// The program's command tree: names, help texts and flags. The actions are
// the caller's, so that the parser can be tested on this very tree without
// servers; the program hands in its own (root.cpp).
#pragma once

#include <string>

#include "platform/cli/command.h"

namespace dialstow::cmd {

struct TreeActions {
  platform::cli::Command::Action list;
  platform::cli::Command::Action load;
  platform::cli::Command::Action watch;
  platform::cli::Command::Action version;
};

// The commands and flags are added in a fixed order, which is the order
// their help lists and the settings reader binds them in.
class CommandTree {
 public:
  explicit CommandTree(TreeActions actions);
  CommandTree(const CommandTree&) = delete;
  CommandTree& operator=(const CommandTree&) = delete;

  std::string cfgFile;  // the --config flag's value
  platform::cli::Command root;
  platform::cli::Command list;
  platform::cli::Command load;
  platform::cli::Command watch;
  platform::cli::Command version;
};

}  // namespace dialstow::cmd
