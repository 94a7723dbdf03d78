#include "platform/text/decimal.h"

#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>

namespace platform::text {

// The fewest significant digits that read back as the same double, laid out
// positionally: 0.000512, 1.5, 2, 12345000000000000000000. (to_chars in fixed
// form would print 1.2345e22 as its exact value, 12344999999999999737856:
// as short in characters, but not in digits.)
void AppendShortestDecimal(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
    return;
  }
  char sci[64];
  auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  if (res.ec != std::errc()) return;
  std::string_view s(sci, static_cast<std::size_t>(res.ptr - sci));
  if (s.front() == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  std::size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e)) {
    if (c != '.') digits += c;
  }
  std::string_view exponent = s.substr(e + 1);
  if (!exponent.empty() && exponent.front() == '+') exponent.remove_prefix(1);
  int exp = 0;
  std::from_chars(exponent.data(), exponent.data() + exponent.size(), exp);
  // Digits before the decimal point.
  long point = static_cast<long>(exp) + 1;
  long count = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
}

std::string ShortestDecimal(double value) {
  std::string out;
  AppendShortestDecimal(out, value);
  return out;
}

}  // namespace platform::text
