/*
 * Measures how far apart two words are and picks the closest from a list. Each candidate is
 * compared on its own, at a cost that grows with the product of the two lengths. No distance is
 * too large: a list with any word in it gives an answer, however unlike.
 */
#include "platform/text/nearest.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "platform/text/ascii.h"

namespace platform::text {

std::size_t EditDistance(std::string_view a, std::string_view b) {
  const std::string x = Lower(a);
  const std::string y = Lower(b);
  // Three rows of the optimal-string-alignment table: the swap looks two
  // rows back.
  std::vector<std::size_t> before(y.size() + 1), last(y.size() + 1), row(y.size() + 1);
  for (std::size_t j = 0; j <= y.size(); ++j) last[j] = j;
  for (std::size_t i = 1; i <= x.size(); ++i) {
    row[0] = i;
    for (std::size_t j = 1; j <= y.size(); ++j) {
      const std::size_t change = x[i - 1] == y[j - 1] ? 0 : 1;
      row[j] = std::min({last[j] + 1, row[j - 1] + 1, last[j - 1] + change});
      // "ab" against "ba" costs 2 by single edits; here before[0] + 1 brings it down to 1.
      if (i > 1 && j > 1 && x[i - 1] == y[j - 2] && x[i - 2] == y[j - 1]) {
        row[j] = std::min(row[j], before[j - 2] + 1);
      }
    }
    // Moves the rows up by one; row is left with the oldest values, which the next round
    // overwrites.
    std::swap(before, last);
    std::swap(last, row);
  }
  return last[y.size()];
}

std::string Nearest(std::string_view word, const std::vector<std::string>& known) {
  std::string best;
  std::size_t best_distance = std::numeric_limits<std::size_t>::max();
  for (const std::string& candidate : known) {
    const std::size_t distance = EditDistance(word, candidate);
    if (distance < best_distance) {
      best = candidate;
      best_distance = distance;
    }
  }
  return best;
}

}  // namespace platform::text
