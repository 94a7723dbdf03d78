// The run log caught in process: while a LogCapture lives, every line the
// logger writes lands in it instead of on standard error, in the order the
// logger wrote them. The lines are kept as written (colours, time and line
// feed included) so that each suite can take them apart its own way.
//
// It starts from a clean log (no context) at the debug threshold, and leaves
// the log as a fresh process has it (console, info), so that no test sees
// another's settings. Threads may log while it collects.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/log.h"
#include "support/run.h"

namespace testsupport {

// One console line taken apart: "<time> <LVL> <message> <fields>", the time
// without a blank in it.
struct LogLine {
  std::string level;  // "DBG", "ERR", ...; empty when the line has no such label
  std::string rest;   // the message and the fields
  std::string whole;  // the line without colours and without its line feed
};

inline LogLine SplitLogLine(const std::string& raw) {
  LogLine line;
  line.whole = StripColours(raw);
  if (!line.whole.empty() && line.whole.back() == '\n') line.whole.pop_back();
  auto blank = line.whole.find(' ');
  if (blank == std::string::npos || line.whole.size() < blank + 5) {
    line.rest = line.whole;
  } else {
    line.level = line.whole.substr(blank + 1, 3);
    line.rest = line.whole.substr(blank + 5);
  }
  return line;
}

class LogCapture {
 public:
  LogCapture() {
    platform::log::Reset();
    platform::log::SetThreshold(platform::log::Level::Debug);
    Listen();
  }
  ~LogCapture() {
    platform::log::Reset();
    platform::log::SetThreshold(platform::log::Level::Info);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Points the log at this capture again, after a test reset the log or
  // sent it elsewhere for a while.
  void Listen() {
    platform::log::SetSink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }

  // A copy: the logger may be adding lines from other threads.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<LogLine> SplitLines() const {
    std::vector<LogLine> lines;
    for (const auto& raw : Lines()) lines.push_back(SplitLogLine(raw));
    return lines;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace testsupport
