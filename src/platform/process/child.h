// A child process started without a shell through the search path, with
// pipes to its standard input and output and its standard error on the null
// device, and this process's environment less the withheld variables
// (confine.h); and a line reader for its output.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/text/fd.h"

namespace platform::process {

class Child {
 public:
  // Makes the pipes and starts file (looked up on PATH) with args. A pipe
  // that cannot be made is a failure; a program that cannot be started
  // shows as an output that ends at once (and a non-zero exit status), and
  // StartFailure() then tells why.
  static Result<Child> Start(const std::string& file, const std::vector<std::string>& args);
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();  // closes the pipes and reaps the child

  // Writes all of data to the child's input. A child that has gone away is
  // a failure here, never a SIGPIPE for this process.
  Status Write(std::string_view data);
  void CloseInput();
  int OutputFd() const { return out_fd_.get(); }
  // Ends the child at once (SIGKILL), for a child stuck waiting on something
  // that will not come; Wait() then reaps it. Nothing once it was reaped.
  void Kill();
  // Closes the input (nothing more can be written once it waits) and waits
  // for the child; its exit status, 128 + the signal that ended it, or 127
  // when it could not be started. Later calls give the same value.
  int Wait();

  // Empty when the program started; else why it could not be started.
  const std::string& StartFailure() const { return start_failure_; }

 private:
  Child() = default;
  void Release();  // closes both pipes and reaps the child
  int pid_ = -1;
  text::Fd in_fd_;
  text::Fd out_fd_;
  bool spawn_failed_ = false;
  int status_ = -1;
  std::string start_failure_;
};

// Reads lines from a file descriptor: a line ends at "\n", one "\r" before
// it is dropped, a last line without "\n" still counts. A line longer than
// max_line bytes (counting its "\n") is a failure. With an idle limit, a
// wait in which no byte arrives for that long is a failure too (TimedOut()
// then tells it from the others); data that keeps coming is never cut off,
// however long the whole output takes.
class LineReader {
 public:
  explicit LineReader(int fd, std::size_t max_line = 65536,
                      std::chrono::milliseconds idle_limit = std::chrono::milliseconds(0));
  // The next line; nullopt at the end of the output.
  Result<std::optional<std::string>> Next();
  bool TimedOut() const { return timed_out_; }

 private:
  int fd_;
  std::size_t max_line_;
  std::string buffer_;
  std::size_t start_ = 0;
  std::chrono::milliseconds idle_limit_;
  bool eof_ = false;
  bool timed_out_ = false;
  std::optional<Error> failure_;  // once failed, every later call fails the same way
};

}  // namespace platform::process
