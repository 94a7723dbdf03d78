// The text of the state a restart resumes from: one fact a line, its
// fields split by spaces, each value percent-encoded behind a "=" so that
// a stamp or a host name of any bytes survives the round trip. The cache's
// ledger writes its own lines with these, and each change source its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dialstow::service::state_text {

// Stands for a value the server did not give; a value is written with a
// leading "=", so that the empty value and a missing one differ.
inline constexpr std::string_view kNone = "-";

void AppendValue(std::string& out, std::string_view value);
// The value AppendValue wrote; nullopt for anything else.
std::optional<std::string> Value(std::string_view text);
// AppendValue, or kNone for no value.
void AppendOptional(std::string& out, const std::optional<std::string>& value);
// The outer nullopt: text that is neither.
std::optional<std::optional<std::string>> Optional(std::string_view text);
// A number as the writer writes it: no sign but a minus, no leading zero.
std::optional<std::int64_t> Number(std::string_view text);
// A line's fields.
std::vector<std::string_view> Fields(std::string_view line);
// The lines of a text in which each line ends with a line feed; nullopt
// for a text that does not end with one (or is empty: no lines).
std::optional<std::vector<std::string_view>> Lines(std::string_view text);

}  // namespace dialstow::service::state_text
