/*
 * Builds the quoted forms used in messages, replacing or falling back where a text cannot be shown
 * as it is, and trims trailing white space.
 */
#include "platform/cli/quote.h"

#include <cstddef>

#include "platform/text/quote.h"
#include "platform/text/utf8.h"

namespace platform::cli {

std::string QuoteRune(std::uint32_t code_point) {
  std::string out = "'";
  // Surrogates and numbers past 0x10FFFF are not characters, so U+FFFD stands in for them.
  if (code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) code_point = 0xFFFD;
  text::AppendEscaped(out, static_cast<char32_t>(code_point), '\'');
  out += '\'';
  return out;
}

std::string BackquoteOrQuote(std::string_view text) {
  for (std::string_view rest = text; !rest.empty();) {
    char32_t cp = 0;
    const std::size_t width = text::DecodeUtf8(rest, cp);
    // Width 0 means undecodable bytes; going on would also loop for ever, since nothing would be
    // removed.
    if (width == 0 || cp == '`' || cp == 0xFEFF || (cp < ' ' && cp != '\t') || cp == 0x7F) {
      return text::Quote(text);
    }
    rest.remove_prefix(width);
  }
  std::string out = "`";
  out += text;
  out += '`';
  return out;
}

// The result views the caller's characters and must not outlive them.
std::string_view TrimRightSpace(std::string_view text) {
  while (!text.empty()) {
    const char c = text.back();
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') break;
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace platform::cli
