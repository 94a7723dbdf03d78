/*
 * Builds quoted text by reading one UTF-8 sequence at a time and choosing between the character
 * itself and an escape. A byte that starts no valid sequence is escaped alone and reading resumes
 * at the next byte, so any input gets through. QuoteAscii skips the decoding and works on single
 * bytes.
 */
#include "platform/text/quote.h"

#include "platform/text/printable.h"
#include "platform/text/utf8.h"

namespace platform::text {
namespace {

void AppendHex(std::string& out, char32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Takes four bits at a time from the top, keeping leading zeros: 0x1b with two digits gives
  // "1b".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

}  // namespace

void AppendEscaped(std::string& out, char32_t cp, char quote) {
  // Comes before the printable test, which would let both characters through bare. Only the quote
  // in use is escaped, so a ' inside double quotes stays.
  if (cp == static_cast<char32_t>(quote) || cp == '\\') {
    out += '\\';
    out += static_cast<char>(cp);
    return;
  }
  if (IsPrintable(cp)) {
    AppendUtf8(out, cp);
    return;
  }
  switch (cp) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (cp < 0x20 || cp == 0x7F) {
    out += "\\x";
    AppendHex(out, cp, 2);
  } else if (cp < 0x10000) {
    out += "\\u";
    AppendHex(out, cp, 4);
  } else {
    out += "\\U";
    AppendHex(out, cp, 8);
  }
}

void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  while (!text.empty()) {
    char32_t cp = 0;
    std::size_t len = DecodeUtf8(text, cp);
    if (len == 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(text[0]), 2);
      len = 1;
    } else {
      AppendEscaped(out, cp, '"');
    }
    text.remove_prefix(len);
  }
  out += '"';
}

std::string Quote(std::string_view text) {
  std::string out;
  AppendQuoted(out, text);
  return out;
}

std::string QuoteAscii(std::string_view bytes) {
  std::string out = "\"";
  for (const char c : bytes) {
    const auto ch = static_cast<unsigned char>(c);
    if (ch >= 0x20 && ch < 0x7f && ch != '"' && ch != '\\') {
      out += c;
    } else {
      out += "\\x";
      AppendHex(out, ch, 2);
    }
  }
  return out + "\"";
}

}  // namespace platform::text
