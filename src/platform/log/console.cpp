// The console writer: one coloured, human-readable line per finished record.
//
// Colour placement: every coloured piece is "ESC[<code>m" + text + "ESC[0m",
// and the blanks that separate the parts always sit outside the sequences,
// so a reset never swallows a blank. The time and the label are each one
// coloured piece; a bold label nests the colour inside bold (two resets).
// For a field only the name and its "=" are inside the cyan piece; the value
// follows the reset uncoloured, so an empty text value leaves the reset as
// the last thing of that field.
//
// Without colour the same pieces are written without their sequences, so
// the line is otherwise the same byte for byte. For the journal each line
// (and each further line of a message that holds a line feed, which the
// journal stores as an entry of its own) starts with the syslog priority.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include "platform/log/log.h"
#include "platform/text/decimal.h"
#include "platform/text/quote.h"

namespace platform::log {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDarkGrey = "\x1b[90m";
constexpr std::string_view kCyan = "\x1b[36m";
constexpr std::string_view kMagenta = "\x1b[35m";
constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kBold = "\x1b[1m";

void AppendColoured(std::string& out, bool colour, std::string_view sequence,
                    std::string_view text) {
  if (colour) out += sequence;
  out += text;
  if (colour) out += kReset;
}

void AppendLevel(std::string& out, bool colour, Level level) {
  switch (level) {
    case Level::Trace:
      AppendColoured(out, colour, kMagenta, "TRC");
      return;
    case Level::Debug:
      AppendColoured(out, colour, kYellow, "DBG");
      return;
    case Level::Info:
      AppendColoured(out, colour, kGreen, "INF");
      return;
    case Level::Warn:
      AppendColoured(out, colour, kRed, "WRN");
      return;
    case Level::Error:
    case Level::Fatal:
    case Level::Panic: {
      std::string_view label = level == Level::Error   ? "ERR"
                               : level == Level::Fatal ? "FTL"
                                                       : "PNC";
      if (colour) out += kBold;
      AppendColoured(out, colour, kRed, label);
      if (colour) out += kReset;
      return;
    }
  }
  out += "???";
}

// syslog(3) priorities, as the journal reads them from a "<N>" prefix.
char Priority(Level level) {
  switch (level) {
    case Level::Trace:
    case Level::Debug:
      return '7';  // LOG_DEBUG
    case Level::Info:
      return '6';  // LOG_INFO
    case Level::Warn:
      return '4';  // LOG_WARNING
    case Level::Error:
      return '3';  // LOG_ERR
    case Level::Fatal:
      return '2';  // LOG_CRIT
    case Level::Panic:
      return '0';  // LOG_EMERG
  }
  return '6';
}

bool NeedsQuotes(std::string_view text) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= ' ' || c == '"' || c == '\\' || c >= 0x7F) return true;
  }
  return false;
}

void AppendValue(std::string& out, const Value& value) {
  if (const auto* text = std::get_if<std::string>(&value)) {
    if (NeedsQuotes(*text)) {
      text::AppendQuoted(out, *text);
    } else {
      out += *text;
    }
  } else if (const auto* i = std::get_if<std::int64_t>(&value)) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, *i);
    out.append(buf, res.ptr);
  } else if (const auto* d = std::get_if<double>(&value)) {
    text::AppendShortestDecimal(out, *d);
  } else if (const auto* b = std::get_if<bool>(&value)) {
    out += *b ? "true" : "false";
  }
}

}  // namespace

std::string FormatFieldValue(const Value& value) {
  std::string out;
  AppendValue(out, value);
  return out;
}

std::string FormatConsoleLine(const Record& record, const std::tm& local_time,
                              const ConsoleStyle& style) {
  std::string out;
  out.reserve(96 + record.message.size() + record.fields.size() * 32);
  const bool colour = style.colour;
  const std::string prefix =
      style.priority ? std::string{'<', Priority(record.level), '>'} : std::string();
  out += prefix;

  int hour = local_time.tm_hour % 12;
  if (hour == 0) hour = 12;
  char clock[32];
  int n = std::snprintf(clock, sizeof clock, "%d:%02d%s", hour, local_time.tm_min,
                        local_time.tm_hour < 12 ? "AM" : "PM");
  AppendColoured(out, colour, kDarkGrey,
                 std::string_view(clock, n > 0 ? static_cast<std::size_t>(n) : 0));

  out += ' ';
  AppendLevel(out, colour, record.level);

  if (!record.message.empty()) {
    out += ' ';
    if (prefix.empty()) {
      out += record.message;
    } else {
      for (char ch : record.message) {
        out += ch;
        if (ch == '\n') out += prefix;
      }
    }
  }

  std::vector<const Field*> fields;
  fields.reserve(record.fields.size());
  for (const Field& f : record.fields) fields.push_back(&f);
  // Byte order of the names: std::string compares as unsigned char.
  std::stable_sort(fields.begin(), fields.end(),
                   [](const Field* a, const Field* b) { return a->name < b->name; });
  for (const Field* f : fields) {
    out += ' ';
    if (colour) out += kCyan;
    out += f->name;
    out += '=';
    if (colour) out += kReset;
    AppendValue(out, f->value);
  }

  out += '\n';
  return out;
}

}  // namespace platform::log
