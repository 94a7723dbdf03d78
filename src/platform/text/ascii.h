// ASCII case folding and hex digits. Names, keys and numbers in this
// program's inputs are ASCII; these never look at the locale, so a process
// that sets one reads them the same way.
#pragma once

#include <string>
#include <string_view>

namespace platform::text {

constexpr char LowerChar(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char UpperChar(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// The text with A-Z (or a-z) folded; every other byte as it is.
std::string Lower(std::string_view text);
std::string Upper(std::string_view text);

// 0-15 for 0-9, a-f, A-F; -1 for anything else.
constexpr int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace platform::text
