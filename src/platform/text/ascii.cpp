/*
 * Folds ASCII letters in a copy of the text, byte by byte, so the length stays the same.
 */
#include "platform/text/ascii.h"

namespace platform::text {

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = LowerChar(c);
  return out;
}

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = UpperChar(c);
  return out;
}

}  // namespace platform::text
