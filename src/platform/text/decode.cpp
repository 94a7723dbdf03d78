/*
 * Turns percent escapes back into bytes in one pass from left to right. What an escape yields is
 * not decoded again, so "%2541" gives "%41".
 */
#include "platform/text/decode.h"

#include "platform/text/ascii.h"

namespace platform::text {

std::string UrlDecode(std::string_view text) {
  std::string out;
  UrlDecodeTo(text, out);
  return out;
}

void UrlDecodeTo(std::string_view text, std::string& out) {
  // text must not view into out, which is emptied before the first byte is read.
  out.clear();
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 &&
        HexDigit(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
}

}  // namespace platform::text
