// Entry point: prepares the run log, runs the command tree, and writes the
// timing line of the whole run.
#include <mysql.h>

#include <cstdlib>

#include "cmd/root.h"
#include "common/common.h"
#include "platform/log/log.h"

int main(int argc, char** argv) {
  namespace log = platform::log;
  log::SetThreshold(log::Level::Info);
  auto start = dialstow::common::Clock::now();
  log::AddContext("app", std::string("dialstow"));
  // Colour for a person at a terminal; plain text with priorities for the
  // journal, and plain text wherever NO_COLOR asks for it.
  log::SetConsoleStyle(log::ConsoleStyleFromEnvironment());
  // The client library must be set up once before any thread touches it.
  if (mysql_library_init(0, nullptr, nullptr) != 0) {
    log::Error().Msg("could not initialise the database client library");
    return 1;
  }

  int status = dialstow::cmd::Execute(argc, argv);
  if (status == 1 && dialstow::cmd::exitStatus == 0) {
    // A parser failure ends the run at once, without the run's timing line.
    return 1;
  }
  dialstow::common::TimeTrack(start, "main", "");
  return status;
}
