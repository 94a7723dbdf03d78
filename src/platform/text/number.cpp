/*
 * Turns flag text into integers and booleans, or into a fault that quotes the whole input. An
 * integer loses its sign, then its base prefix, and its digits are gathered in an unsigned 64-bit
 * value; the signed range is checked only at the end. Underscores are skipped while gathering, and
 * their places are checked afterwards over the text that still has its prefix.
 */
#include "platform/text/number.h"

#include <limits>
#include <string>

#include "platform/text/ascii.h"
#include "platform/text/quote.h"

namespace platform::text {
namespace {

bool IsDigitOf(char c, bool hex) {
  return (c >= '0' && c <= '9') || (hex && LowerChar(c) >= 'a' && LowerChar(c) <= 'f');
}

// Underscores must stand between digits, or between the base prefix and a
// digit; never first, last or doubled.
bool UnderscoresWellPlaced(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  std::size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (LowerChar(s[1]) == 'b' || LowerChar(s[1]) == 'o' || LowerChar(s[1]) == 'x')) {
    // A prefix counts as a digit just seen, which lets "0x_1f" pass, while "_1", "1__0" and "1_"
    // fail.
    i = 2;
    saw = '0';
    hex = LowerChar(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    if (IsDigitOf(s[i], hex)) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

platform::Failure Fault(std::string_view function, std::string_view text, std::string_view what) {
  return Fail("strconv." + std::string(function) + ": parsing " + Quote(text) + ": " +
              std::string(what));
}

// The base a number's prefix names (0b, 0o, 0x, or a bare leading 0 for
// octal), taken off the digits; 10 without one.
unsigned TakeBase(std::string_view& digits) {
  // digits must not be empty. A lettered prefix needs something after it: "0x" alone is taken as
  // octal and leaves "x", which ParseInt then refuses as a digit. A lone "0" leaves nothing, and
  // the value stays 0.
  if (digits[0] != '0') return 10;
  if (digits.size() >= 3) {
    switch (LowerChar(digits[1])) {
      case 'b':
        digits.remove_prefix(2);
        return 2;
      case 'o':
        digits.remove_prefix(2);
        return 8;
      case 'x':
        digits.remove_prefix(2);
        return 16;
      default:
        break;
    }
  }
  digits.remove_prefix(1);
  return 8;
}

}  // namespace

Result<std::int64_t> ParseInt(std::string_view text) {
  constexpr std::string_view kFunction = "ParseInt";
  const auto syntax = [&] { return Fault(kFunction, text, "invalid syntax"); };
  const auto range = [&] { return Fault(kFunction, text, "value out of range"); };

  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return syntax();

  std::string_view digits = body;
  const unsigned base = TakeBase(digits);

  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The smallest n whose product with base no longer fits 64 bits. For base 10 it is
  // 1844674407370955162; one less, times ten, is 18446744073709551610 and still fits.
  const std::uint64_t cutoff = kMax / base + 1;
  std::uint64_t n = 0;
  bool underscores = false;
  for (const char c : digits) {
    unsigned d = 0;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (LowerChar(c) >= 'a' && LowerChar(c) <= 'z') {
      d = static_cast<unsigned>(LowerChar(c) - 'a') + 10;
    } else {
      return syntax();
    }
    if (d >= base) return syntax();
    // Too large already: the rest of the text is not looked at.
    if (n >= cutoff) return range();
    n *= base;
    const std::uint64_t next = n + d;
    // The product fits, but adding the digit can still wrap: 18446744073709551610 + 6 becomes 0,
    // which is below n.
    if (next < n) return range();
    n = next;
  }
  if (underscores && !UnderscoresWellPlaced(body)) return syntax();

  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  if (!negative && n >= kLimit) return range();
  if (negative && n > kLimit) return range();
  if (negative) {
    // 2^63 has no positive int64_t to negate, so the minimum is returned directly.
    return n == kLimit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(n);
  }
  return static_cast<std::int64_t>(n);
}

Result<bool> ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    return false;
  }
  return Fault("ParseBool", text, "invalid syntax");
}

}  // namespace platform::text
