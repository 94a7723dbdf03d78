// The program's command tree, its settings record and the steps every
// command action begins with.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/cli/command.h"

namespace dialstow::cmd {

// The settings of one run, filled once by initConfig.
struct Config {
  std::string dbhost;
  std::string dbuser;
  std::string password;
  std::string database;
  std::string memcached;
  std::string verbose;
  std::int64_t interval = 0;
  std::int32_t reload = 0;
  std::string filter;
  std::string item;
};

extern Config config;
extern std::string cfgFile;

extern platform::cli::Command rootCmd;
extern platform::cli::Command listCmd;
extern platform::cli::Command loadCmd;
extern platform::cli::Command watchCmd;

// Fills config from flags, environment, the configuration file and defaults.
// Fails, naming the file or the setting, when the file cannot be used or an
// integer setting does not read.
platform::Status initConfig();

// The configuration dump without the password: "{dbhost:... item:...}".
std::string ConfigDump(const Config& cfg);

// Verbosity rule then the "config" debug line; the first steps of every action.
void BeginAction();

// Runs the tree on the process's arguments. Returns the exit status the
// entry point ends with: 1 after a parser failure, otherwise the status the
// action left in exitStatus.
int Execute(int argc, char** argv);

// Set by an action that wants the process to end with a failure status
// after its normal return (the entry point still writes its timing line).
extern int exitStatus;

}  // namespace dialstow::cmd
