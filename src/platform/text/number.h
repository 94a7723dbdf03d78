// Readers of numbers. For the values of integer and switch flags, what
// users of such command lines expect (0x1e, 0o17, 010, 0b101, -5, 1_000;
// true, T, 0 ...), with a fault described the way the parser reports it:
// `strconv.ParseInt: parsing "abc": invalid syntax`. For what servers send,
// plain decimal numbers and nothing else.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>

#include "platform/error.h"

namespace platform::text {

// A signed 64-bit integer whose base follows its prefix: "0x" 16, "0o" or a
// leading "0" 8, "0b" 2, otherwise 10 (prefix letters in either case). An
// optional sign; underscores only between digits or after the prefix.
Result<std::int64_t> ParseInt(std::string_view text);

// 1 t T TRUE true True, 0 f F FALSE false False.
Result<bool> ParseBool(std::string_view text);

// The whole of text as a plain decimal number, the way servers write their
// counters: digits, with a leading "-" only for a signed T. nullopt for
// anything else (an empty text, a blank, a "+", a base prefix) and for a
// value outside T.
template <std::integral T>
std::optional<T> ParseDecimal(std::string_view text) {
  T value{};
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace platform::text
