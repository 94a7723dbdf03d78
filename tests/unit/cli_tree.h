// The program's own command tree (src/cmd) with recording actions, so that
// help texts and parser errors are checked byte for byte on the tree the
// program runs, without servers. Each run records, in order, the
// initializers and the action it called.
#pragma once

#include <string>
#include <vector>

#include "cmd/tree.h"
#include "platform/cli/command.h"

namespace clitest {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
  std::vector<std::string> journal;
};

class DialstowTree {
 public:
  DialstowTree();
  ~DialstowTree();
  DialstowTree(const DialstowTree&) = delete;
  DialstowTree& operator=(const DialstowTree&) = delete;

  Outcome Run(const std::vector<std::string>& args);

  std::vector<std::string> journal;
  // When not empty, the first initializer fails with this text.
  std::string init_failure;

 private:
  dialstow::cmd::CommandTree tree_;

 public:
  std::string& cfg_file = tree_.cfgFile;
  platform::cli::Command& root = tree_.root;
  platform::cli::Command& list = tree_.list;
  platform::cli::Command& load = tree_.load;
  platform::cli::Command& watch = tree_.watch;
};

// "run load [a b] {dbhost=x}": the action's command, its leftover
// arguments and the flags given on the command line with their values.
std::string ActionRecord(platform::cli::Command& command, const std::vector<std::string>& args);

// The texts the program promises for this tree.
extern const std::string kGlobalFlags;
extern const std::string kRootUsage;
extern const std::string kListUsage;
extern const std::string kLoadUsage;
extern const std::string kWatchUsage;
extern const std::string kRootHelp;
extern const std::string kListHelp;
extern const std::string kLoadHelp;
extern const std::string kWatchHelp;

}  // namespace clitest
