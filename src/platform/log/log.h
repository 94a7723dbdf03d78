// The process-wide structured logger: levels, one atomic threshold, context
// fields carried by every event, and a console writer on standard error.
//
//   log::Debug().Str("query", text).Msg("query");
//
// An event below the threshold is dropped when it is created: the returned
// Event is inert, so nothing is built, formatted or written.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform::log {

enum class Level : std::int32_t {
  Trace = -1,
  Debug = 0,
  Info = 1,
  Warn = 2,
  Error = 3,
  Fatal = 4,
  Panic = 5,
};

// Atomic; only the main thread writes it, before workers exist.
void SetThreshold(Level level);
Level Threshold();

using Value = std::variant<std::string, std::int64_t, double, bool>;
struct Field {
  std::string name;
  Value value;
};

// A finished event as the console writer sees it.
struct Record {
  Level level = Level::Info;
  std::vector<Field> fields;  // context fields first, then the event's own, in order
  std::time_t time = 0;       // wall-clock second at which the message was given
  std::string message;        // empty: no message
};

// How the console writer dresses a line. The default is the coloured line.
struct ConsoleStyle {
  bool colour = true;     // ANSI colour sequences around time, label, field names
  bool priority = false;  // a syslog priority prefix ("<3>" for error, ...) per line
};

// The style the process's environment asks for: no colour when NO_COLOR is
// set and not empty; no colour and priority prefixes when standard error is
// the journal's stream (JOURNAL_STREAM holds "device:inode" of the stream
// systemd connected, which must be standard error's own, since a child may
// inherit the variable with other streams).
ConsoleStyle ConsoleStyleFromEnvironment();

// Builds the console line (ending in "\n") for a record, with the time shown
// in the given local time.
std::string FormatConsoleLine(const Record& record, const std::tm& local_time,
                              const ConsoleStyle& style = {});

// A field value as the console writer shows it after "name=": text quoted
// and escaped when it needs it (nothing for empty text), integers in decimal,
// floats in the shortest positional form that reads back the same, true/false.
std::string FormatFieldValue(const Value& value);

// Where finished lines go. The default writes each line to standard error
// in a single write(2); on failure it writes a one-line notice and drops it.
using Sink = std::function<void(std::string_view line)>;

// Adds a context field to every later event (the entry point adds app=dialstow).
void AddContext(std::string name, Value value);
// Replaces the output; pass nullptr to restore standard error. For tests.
void SetSink(Sink sink);
// How later lines are dressed (the entry point passes the environment's).
void SetConsoleStyle(ConsoleStyle style);
// Removes context fields and restores the default sink and style. For tests.
void Reset();

class Event {
 public:
  Event() = default;  // inert
  explicit Event(Level level);
  Event(Event&&) noexcept;
  Event& operator=(Event&&) noexcept;
  ~Event();

  bool Enabled() const { return record_ != nullptr; }

  Event& Str(std::string_view name, std::string_view value);
  Event& Int(std::string_view name, std::int64_t value);
  Event& Float(std::string_view name, double value);
  Event& Bool(std::string_view name, bool value);

  // Completes the event: time stamp, format, one write. The event is spent.
  void Msg(std::string_view message);

 private:
  std::unique_ptr<Record> record_;
};

// Each returns an inert Event when the level is below the threshold.
Event Trace();
Event Debug();
Event Info();
Event Warn();
Event Error();

}  // namespace platform::log
