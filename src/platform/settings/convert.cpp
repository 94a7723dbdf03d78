// Conversions between file values, text and integers. The integer reading
// follows the rules of prefixed integer literals with digit separators, so
// that "0x1e", "0o17", "010", "0b101" and "1_000" all read as users expect.
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "platform/settings/formats.h"
#include "platform/settings/settings.h"
#include "platform/text/decimal.h"
#include "platform/text/number.h"

namespace platform::settings {
namespace detail {

namespace {

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  const char l = text::LowerChar(c);
  if (l >= 'a' && l <= 'z') return l - 'a' + 10;
  return 99;
}

}  // namespace

std::optional<std::int64_t> ParseDigits(std::string_view digits, int base, Sign sign) {
  if (digits.empty()) return std::nullopt;
  const bool negative = sign == Sign::kNegative;
  std::uint64_t value = 0;
  const auto max = std::numeric_limits<std::uint64_t>::max();
  for (char c : digits) {
    const int d = DigitValue(c);
    if (d >= base) return std::nullopt;
    const auto b = static_cast<std::uint64_t>(base);
    const auto u = static_cast<std::uint64_t>(d);
    if (value > (max - u) / b) return std::nullopt;
    value = value * b + u;
  }
  const std::uint64_t limit = std::uint64_t{1} << 63;
  if (!negative && value >= limit) return std::nullopt;
  if (negative && value > limit) return std::nullopt;
  // Modular conversion: -(2^63) comes out right.
  return negative ? static_cast<std::int64_t>(~value + 1) : static_cast<std::int64_t>(value);
}

std::optional<double> ParseDouble(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Only the plain decimal forms: from_chars would also take "inf" and "nan".
  if (text.empty() || text.find_first_not_of("0123456789.eE+-") != std::string_view::npos) {
    return std::nullopt;
  }
  double value = 0;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace detail

namespace {

// Drops a fraction made only of zeros: "10.0" and "10.00" become "10",
// while "10." keeps its dot and later fails to read.
std::string_view DropZeroFraction(std::string_view text) {
  const auto dot = text.rfind('.');
  if (dot == std::string_view::npos) return text;
  const auto fraction = text.substr(dot + 1);
  if (fraction.empty() || fraction.find_first_not_of('0') != std::string_view::npos) return text;
  return text.substr(0, dot);
}

Result<std::int64_t> TruncateDouble(double value) {
  // Not-a-number is refused before this. A number no integer setting can
  // hold is refused too: a nearest value would be a setting nobody wrote.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (value >= kTwo63 || value < -kTwo63) return Fail("value out of range");
  return static_cast<std::int64_t>(value);  // cuts toward zero
}

}  // namespace

Result<std::int64_t> TextToInt(std::string_view text) {
  // The same prefixed forms as an integer flag on the command line, after
  // a fraction of zeros is dropped; the reason for text that does not read
  // is the flag's, so that both say the same.
  return text::ParseInt(DropZeroFraction(text));
}

Result<std::int64_t> FileValueToInt(const FileValue& value) {
  return std::visit(
      [](const auto& v) -> Result<std::int64_t> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return TextToInt(v);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return v;
        } else if constexpr (std::is_same_v<T, double>) {
          if (std::isnan(v)) return Fail("not a number");
          return TruncateDouble(v);
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? 1 : 0;
        } else if constexpr (std::is_same_v<T, Composite>) {
          return Fail("a list or a mapping is not an integer");
        } else {
          return Fail("no value");
        }
      },
      value);
}

std::string FileValueToText(const FileValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return std::to_string(v);
        } else if constexpr (std::is_same_v<T, double>) {
          return text::ShortestDecimal(v);
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else {
          return {};
        }
      },
      value);
}

}  // namespace platform::settings
