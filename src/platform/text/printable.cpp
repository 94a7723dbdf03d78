/*
 * Answers from a fixed test for ASCII and from a binary search in a range table for the rest.
 */
#include "platform/text/printable.h"

#include <algorithm>
#include <iterator>

namespace platform::text {
namespace {

// Both ends belong to the range.
struct Range {
  char32_t lo;
  char32_t hi;
};

// Sorted, disjoint ranges above ASCII.
constexpr Range kPrintable[] = {
#include "platform/text/printable_table.inc"
};

}  // namespace

bool IsPrintable(char32_t code_point) {
  if (code_point < 0x80) return code_point >= 0x20 && code_point < 0x7F;
  const Range* end = std::end(kPrintable);
  // Finds the first range that starts after the code point. Only the one before it can hold the
  // code point, and there is none when the search stops at the table's start.
  const Range* it = std::upper_bound(std::begin(kPrintable), end, code_point,
                                     [](char32_t cp, const Range& r) { return cp < r.lo; });
  if (it == std::begin(kPrintable)) return false;
  --it;
  return code_point <= it->hi;
}

}  // namespace platform::text
