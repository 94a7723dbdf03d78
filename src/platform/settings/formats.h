// The parsers behind ParseContent, one per file format, and the helpers
// they share. Each takes the whole content and returns the top-level keys
// (lower-cased) with their single values; none recurses on the input's
// nesting, so hostile content cannot exhaust the stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/settings/settings.h"
#include "platform/text/ascii.h"

namespace platform::settings::detail {

Result<FileValues> ParseYaml(std::string_view content);
Result<FileValues> ParseJson(std::string_view content);
Result<FileValues> ParseToml(std::string_view content);
Result<FileValues> ParseHcl(std::string_view content);
Result<FileValues> ParseProperties(std::string_view content);
Result<FileValues> ParseDotenv(std::string_view content);
Result<FileValues> ParseIni(std::string_view content);

using text::Lower;
// Digits of the given base with nothing else, no sign or prefix, read as a
// number of the given sign (a sign the caller took off the text); nullopt
// when empty, not digits, or beyond the signed 64-bit range.
enum class Sign { kPositive, kNegative };
std::optional<std::int64_t> ParseDigits(std::string_view digits, int base, Sign sign);
// A decimal floating-point number as strtod reads it in the C locale, but
// all of the text must be used.
std::optional<double> ParseDouble(std::string_view text);

// The blanks that the readers written here trim around keys and values.
inline bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\r' || c == '\v'; }

inline std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The value of the count hex digits at s[at]; nullopt when the text ends
// before them or one is not a hex digit.
inline std::optional<std::uint32_t> ReadHex(std::string_view s, std::size_t at, std::size_t count) {
  if (at + count > s.size()) return std::nullopt;
  std::uint32_t value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    const int d = text::HexDigit(s[i]);
    if (d < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint32_t>(d);
  }
  return value;
}

}  // namespace platform::settings::detail
