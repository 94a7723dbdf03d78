#include "platform/cli/quote.h"

#include <cstddef>

namespace platform::cli {
namespace {

constexpr std::uint32_t kInvalid = 0xFFFFFFFF;

// Decodes one UTF-8 sequence at text[pos]; returns kInvalid (width 1) for
// a byte that does not start a well-formed, shortest-form sequence.
std::uint32_t DecodeRune(std::string_view text, std::size_t pos, std::size_t& width) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const unsigned char lead = byte(0);
  width = 1;
  if (lead < 0x80) return lead;
  std::size_t need = 0;
  std::uint32_t cp = 0, min = 0;
  if ((lead & 0xE0) == 0xC0) {
    need = 1, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    need = 2, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    need = 3, cp = lead & 0x07, min = 0x10000;
  } else {
    return kInvalid;
  }
  if (pos + need >= text.size()) return kInvalid;
  for (std::size_t i = 1; i <= need; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return kInvalid;
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kInvalid;
  width = need + 1;
  return cp;
}

void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

void AppendHex(std::string& out, std::uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

// Printable as it stands: ASCII graphics and blank, and code points beyond
// the C1 controls other than the few invisible separators.
bool Printable(std::uint32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp != 0x7F;
  if (cp < 0xA0) return false;
  return cp != 0xAD && cp != 0x2028 && cp != 0x2029 && cp != 0xFEFF;
}

void AppendEscaped(std::string& out, std::uint32_t cp, char quote) {
  if (cp == static_cast<std::uint32_t>(quote) || cp == '\\') {
    out += '\\';
    out += static_cast<char>(cp);
    return;
  }
  if (Printable(cp)) {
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

}  // namespace

std::string QuoteString(std::string_view text) {
  std::string out = "\"";
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t width = 1;
    const std::uint32_t cp = DecodeRune(text, pos, width);
    if (cp == kInvalid) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(text[pos]), 2);
    } else {
      AppendEscaped(out, cp, '"');
    }
    pos += width;
  }
  out += '"';
  return out;
}

std::string QuoteRune(std::uint32_t code_point) {
  std::string out = "'";
  if (code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) code_point = 0xFFFD;
  AppendEscaped(out, code_point, '\'');
  out += '\'';
  return out;
}

std::string BackquoteOrQuote(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t width = 1;
    const std::uint32_t cp = DecodeRune(text, pos, width);
    if (cp == kInvalid || cp == '`' || cp == 0xFEFF || (cp < ' ' && cp != '\t') || cp == 0x7F) {
      return QuoteString(text);
    }
    pos += width;
  }
  std::string out = "`";
  out += text;
  out += '`';
  return out;
}

std::string_view TrimRightSpace(std::string_view text) {
  while (!text.empty()) {
    const char c = text.back();
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') break;
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace platform::cli
