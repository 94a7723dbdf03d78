// Floating-point numbers as people read them in logs and settings: the
// fewest significant digits that read back as the same double, laid out
// positionally, never with an exponent.
#pragma once

#include <string>

namespace platform::text {

// 0.000512, 1.5, 2, 12345000000000000000000; NaN, +Inf, -Inf.
void AppendShortestDecimal(std::string& out, double value);
std::string ShortestDecimal(double value);

}  // namespace platform::text
