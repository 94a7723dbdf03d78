// Entry point: prepares the run log, runs the command tree, and writes the
// timing line of the whole run.
#include "cmd/root.h"
#include "platform/log/log.h"
#include "store/mysql_pool.h"
#include "tracking/tracking.h"

int main(int argc, char** argv) {
  namespace log = platform::log;
  log::SetThreshold(log::Level::Info);
  auto start = dialstow::tracking::Clock::now();
  log::AddContext("app", std::string("dialstow"));
  // Colour for a person at a terminal; plain text with priorities for the
  // journal, and plain text wherever NO_COLOR asks for it.
  log::SetConsoleStyle(log::ConsoleStyleFromEnvironment());
  // The client library must be set up once before any thread touches it.
  if (!store::InitClientLibrary()) {
    log::Error().Msg("could not initialise the database client library");
    return 1;
  }

  auto end = dialstow::cmd::Execute(argc, argv);
  if (end.epilogue == dialstow::cmd::Epilogue::Write) {
    dialstow::tracking::TimeTrack(start, "main", "");
  }
  return end.status;
}
