/*
 * Splits a descriptor's output into lines through one growing buffer. Next() first serves what is
 * already buffered and only reads, after an optional poll, when no complete line is left. The end
 * of input and any failure are remembered between calls, and the descriptor is left open for its
 * owner.
 */
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "platform/process/child.h"
#include "platform/text/errno_text.h"

namespace platform::process {
namespace {

constexpr std::size_t kChunk = 64 * 1024;

}  // namespace

LineReader::LineReader(int fd, std::size_t max_line, std::chrono::milliseconds idle_limit)
    : fd_(fd), max_line_(max_line), idle_limit_(idle_limit) {}

Result<std::optional<std::string>> LineReader::Next() {
  if (failure_) return platform::Fail(*failure_);
  auto too_long = [&]() -> Result<std::optional<std::string>> {
    failure_ = Error{"read: line longer than " + std::to_string(max_line_) + " bytes"};
    return platform::Fail(*failure_);
  };

  std::size_t searched = start_;  // bytes before this hold no line feed
  for (;;) {
    std::size_t lf = buffer_.find('\n', searched);
    if (lf != std::string::npos) {
      // The line feed counts: with a limit of 5, "abcd\n" passes and "abcde\n" fails.
      if (lf - start_ + 1 > max_line_) return too_long();
      std::size_t end = lf;
      // Comparing with start_ keeps an empty line from looking back into the one before it.
      if (end > start_ && buffer_[end - 1] == '\r') --end;
      std::string line = buffer_.substr(start_, end - start_);
      start_ = lf + 1;
      return line;
    }
    std::size_t pending = buffer_.size() - start_;
    // Longer than the limit without its line feed already: too long whether
    // a line feed or the end follows.
    if (pending > max_line_) return too_long();
    if (eof_) {
      if (pending == 0) return std::nullopt;
      std::string line = buffer_.substr(start_);
      start_ = buffer_.size();
      return line;
    }

    // Returned lines are discarded only when more data is needed, so a buffer full of short lines
    // is not shifted once per line.
    if (start_ > 0) {
      buffer_.erase(0, start_);
      start_ = 0;
    }
    if (idle_limit_.count() > 0) {
      pollfd p{fd_, POLLIN, 0};
      int ready = ::poll(&p, 1, static_cast<int>(idle_limit_.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) {
        timed_out_ = true;
        failure_ = Error{"read: no data for " + std::to_string(idle_limit_.count()) + " ms"};
        return platform::Fail(*failure_);
      }
      // An error or hang-up shows in the read below.
    }
    // Everything pending has been searched by now, so the next search covers only the new bytes.
    searched = buffer_.size();
    buffer_.resize(searched + kChunk);
    ssize_t n = ::read(fd_, buffer_.data() + searched, kChunk);
    if (n < 0) {
      int err = errno;
      // Takes off the unfilled chunk, whose zero bytes would otherwise pass for input on the
      // retry.
      buffer_.resize(searched);
      if (err == EINTR) continue;
      failure_ = Error{"read: " + text::ErrnoText(err)};
      return platform::Fail(*failure_);
    }
    buffer_.resize(searched + static_cast<std::size_t>(n));
    if (n == 0) eof_ = true;
  }
}

}  // namespace platform::process
