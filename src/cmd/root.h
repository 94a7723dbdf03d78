// The program's run: its settings record, the steps every command action
// begins with, and how a run ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "service/changes/change_source.h"

namespace platform::cli {
class Command;
}
namespace platform::settings {
class Reader;
}

namespace dialstow::cmd {

class CommandTree;

// The settings of one run, filled once by InitConfig and handed to the
// action the command line names.
struct Config {
  std::string dbhost;
  std::int64_t dbport = 0;
  std::string dbuser;
  std::string password;
  std::string database;
  std::string dbtls;  // off, required or verify; checked when the pool opens
  std::string dbca;
  std::string memcached;
  std::string verbose;
  // The durations are typed and checked here once, so that nothing past
  // the settings guards them again. The interval is 0 to
  // service::kLongestInterval (see IntervalOf); the reload period fits 32
  // bits, as the setting does; maxage is as given.
  std::chrono::seconds interval{0};
  std::chrono::seconds reload{0};
  std::string filter;
  std::string item;
  std::string metrics;             // host:port of the metrics and health endpoints; empty: none
  std::chrono::seconds maxage{0};  // health bound; 0 or less: the default
  std::int64_t serverid = 0;       // replica id for following the binary log; 0: drawn
  // How watch learns of changes, by kChangesValues.
  service::ChangeKind changes = service::ChangeKind::kPoll;
  // The interval as the settings gave it, which the configuration dump
  // shows (interval is what the run keeps of it).
  std::int64_t intervalGiven = 0;
  // The configuration file: its path (empty: none, --config ""), whether it
  // was there, and whether any setting but verbose came from a flag, the
  // environment or that file (when none did and the built-in file is
  // missing, the run says so: the defaults then explain the first error).
  std::string configFile;
  bool configFileFound = false;
  bool anySettingGiven = false;
};

// The values of verbose the program knows: "debug" adds the debug and timing
// lines; "info", the default, does not. Any other value reads as "info",
// with a warning.
inline constexpr const char* kVerboseValues[] = {"debug", "info"};

// How watch learns of changes: polling the tables' stamps (the default) or
// following the database's binary log, by the setting's values.
struct ChangesValue {
  const char* name;
  service::ChangeKind kind;
};
inline constexpr ChangesValue kChangesValues[] = {{"poll", service::ChangeKind::kPoll},
                                                  {"binlog", service::ChangeKind::kBinlog}};

// The interval a watch keeps of the whole seconds the settings give: below
// 0 as 0, past service::kLongestInterval as that. The one check on the
// interval's way to the schedule, the refill back-off, the monitor, the
// lock and the binary log's reconnects.
std::chrono::seconds IntervalOf(std::int64_t seconds);

// Binds the settings to the flags of the program's tree that declare them.
void BindSettings(platform::settings::Reader& reader, CommandTree& tree);

// The run's settings from a reader that BindSettings bound: the one place
// they are read and checked.
platform::Result<Config> InitConfig(platform::settings::Reader& r, const std::string& cfgFile,
                                    platform::cli::Command& root);

// What the settings counted in seconds (interval, reload, maxage) take, in
// the words that follow a refusal of a value that does not read as one.
inline constexpr const char* kSeconds = "a whole number of seconds";

// The configuration dump without the password: "{dbhost:... item:...}".
std::string ConfigDump(const Config& cfg);

// Each line of text with a syslog priority prefix ("<3>" for '3'), as the
// journal reads it from a service's standard error.
std::string WithPriority(std::string_view text, char priority);

// Verbosity rule, the "config" debug line and the line on the configuration
// file; the first steps of every action.
void BeginAction(const Config& config);

// Whether the run writes the timing lines still pending on its way out. A
// run that stops before its work began (a command line the parser refused,
// connection parameters that can never be used, a cache address without a
// port) ends at once without them; every other run writes them, whatever
// its status.
enum class Epilogue { Write, Skip };

// How an action, and with it the run, ends: the status the process exits
// with, and whether the timing lines are still written.
struct RunEnd {
  int status = 0;
  Epilogue epilogue = Epilogue::Write;
};

// Runs the program's tree on the process's arguments. Only the entry point
// ends the process, with the status this returns.
[[nodiscard]] RunEnd Execute(int argc, char** argv);

}  // namespace dialstow::cmd
