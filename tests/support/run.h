// Runs a program (by default the built dialstow) as a child with a chosen
// environment and captures its standard output, standard error and status.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/paths.h"

namespace testsupport {

struct RunResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status; -1 when ended by a signal
  int signal = 0;   // the signal that ended it, if any
  bool timed_out = false;
};

struct RunOptions {
  // Replaces the whole environment; PATH is kept from this process unless
  // given. Unset: a clean environment with PATH and HOME only (so that no
  // DBHOST or PASSWORD of the caller leaks into a test).
  std::map<std::string, std::string> env;
  bool inherit_env = false;
  std::string working_dir;
  std::optional<std::string> stdin_data;  // unset: /dev/null
  std::chrono::milliseconds timeout{30000};
  std::string program = testsupport::BinaryPath();
  // Sets JOURNAL_STREAM to the device and inode of the child's standard
  // error, the way systemd tells a service that its stream is the journal.
  bool journal_stream = false;
};

RunResult Run(const std::vector<std::string>& args, const RunOptions& options = {});

// A child left running (for `watch`): output goes to files under a scratch
// folder, read while it runs.
class Background {
 public:
  Background(const std::vector<std::string>& args, const RunOptions& options = {});
  ~Background();  // SIGKILL and reap
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  std::string Out() const;
  std::string Err() const;
  bool Running();
  // Sends a signal and waits (up to timeout) for the end; the status as in RunResult.
  RunResult Stop(int signal, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  int Pid() const { return pid_; }

 private:
  int pid_ = -1;
  std::string dir_;
  bool reaped_ = false;
  RunResult result_;
};

// Polls cond every 20 ms until it holds or the time is up.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout);

// Removes ANSI colour sequences, for comparing log lines by their words.
std::string StripColours(const std::string& text);

}  // namespace testsupport
