/*
 * Cuts text at a separator into views and joins words into a new string; the views last only as
 * long as the text they point into.
 */
#include "platform/text/split.h"

namespace platform::text {

std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const auto at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    // Must come before the removal: npos + 1 wraps to 0, and the loop would never end.
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

std::string Join(const std::vector<std::string>& words, std::string_view between) {
  std::string text;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) text += between;
    text += words[i];
  }
  return text;
}

}  // namespace platform::text
