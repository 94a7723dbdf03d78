/*
 * Writes values as printable text and reads values and numbers back strictly. Spaces and line
 * feeds inside a value become percent codes, so Lines and then Fields can split on those bytes
 * without cutting a value. The readers refuse other spellings, so a value that decodes encodes to
 * the same text again.
 */
#include "service/plan/state_text.h"

#include "platform/text/number.h"
#include "platform/text/split.h"

namespace dialstow::service::state_text {

namespace {

// Lower case gives -1, since AppendValue writes upper-case digits only.
int hexDigit(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

}  // namespace

void AppendValue(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '=';
  for (const char ch : value) {
    const auto byte = static_cast<unsigned char>(ch);
    // The value a b% comes out as =a%20b%25.
    if (byte > 0x20 && byte < 0x7F && byte != '%') {
      out += ch;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
}

std::optional<std::string> Value(std::string_view text) {
  if (text.empty() || text.front() != '=') return std::nullopt;
  text.remove_prefix(1);
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = hexDigit(text[i + 1]);
      const int lo = hexDigit(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // %25 gives 2 * 16 + 5 = 37, the percent sign, and passes; %41 gives 65, a plain A, and is
      // refused.
      const int decoded = hi * 16 + lo;
      // Only what the writer escapes: one text, one encoding.
      if (decoded > 0x20 && decoded < 0x7F && decoded != '%') return std::nullopt;
      out += static_cast<char>(decoded);
      i += 2;
    } else if (byte > 0x20 && byte < 0x7F) {
      out += text[i];
    } else {
      return std::nullopt;
    }
  }
  return out;
}

void AppendOptional(std::string& out, const std::optional<std::string>& value) {
  if (value) {
    AppendValue(out, *value);
  } else {
    out += kNone;
  }
}

std::optional<std::optional<std::string>> Optional(std::string_view text) {
  // This cannot clash with a value that is a lone minus, which is written =-.
  if (text == kNone) return std::optional<std::string>{};
  auto value = Value(text);
  if (!value) return std::nullopt;
  return std::optional<std::string>(std::move(*value));
}

std::optional<std::int64_t> Number(std::string_view text) {
  auto value = platform::text::ParseDecimal<std::int64_t>(text);
  // 007 parses to 7, which prints as 7, so it is refused.
  if (!value || std::to_string(*value) != text) return std::nullopt;
  return value;
}

std::vector<std::string_view> Fields(std::string_view line) {
  return platform::text::Split(line, ' ');
}

std::optional<std::vector<std::string_view>> Lines(std::string_view text) {
  if (text.empty() || text.back() != '\n') return std::nullopt;
  // The last line feed ends a line and separates nothing, so it goes before the split.
  text.remove_suffix(1);
  return platform::text::Split(text, '\n');
}

}  // namespace dialstow::service::state_text
