// A child process started without a shell through the search path, with
// pipes to its standard input and output and its standard error on the null
// device; and a line reader for its output.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace platform::process {

class Child {
 public:
  // Makes the pipes and starts file (looked up on PATH) with args. A pipe
  // that cannot be made is a failure; a program that cannot be started
  // shows as an output that ends at once (and a non-zero exit status).
  static Result<Child> Start(const std::string& file, const std::vector<std::string>& args);
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();  // closes the pipes and reaps the child

  Status Write(std::string_view data);
  void CloseInput();
  int OutputFd() const { return out_fd_; }
  // Waits for the child; its exit status, or 127 when it could not be started.
  int Wait();

 private:
  Child() = default;
  int pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  bool spawn_failed_ = false;
};

// Reads lines from a file descriptor: a line ends at "\n", one "\r" before
// it is dropped, a last line without "\n" still counts. A line longer than
// max_line bytes (counting its "\n") is a failure.
class LineReader {
 public:
  explicit LineReader(int fd, std::size_t max_line = 65536);
  // The next line; nullopt at the end of the output.
  Result<std::optional<std::string>> Next();

 private:
  int fd_;
  std::size_t max_line_;
  std::string buffer_;
  std::size_t start_ = 0;
  bool eof_ = false;
};

}  // namespace platform::process
