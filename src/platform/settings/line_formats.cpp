// The small formats read by hand: HCL's top-level `key = value` items,
// Java properties, dotenv lines and INI sections. Each walks the content
// once, with no recursion, and refuses malformed input as a whole.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/settings/formats.h"
#include "platform/text/ascii.h"
#include "platform/text/decode.h"

namespace platform::settings::detail {
namespace {

std::string_view DropByteOrderMark(std::string_view content) {
  if (content.substr(0, 3) == "\xEF\xBB\xBF") content.remove_prefix(3);
  return content;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\r' || c == '\v'; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  return s;
}

std::optional<std::uint32_t> ReadHex(std::string_view s, std::size_t at, std::size_t count) {
  if (at + count > s.size()) return std::nullopt;
  std::uint32_t value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    const int d = text::HexDigit(s[i]);
    if (d < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint32_t>(d);
  }
  return value;
}

// Splits content into lines without their end ("\n", "\r\n").
class Lines {
 public:
  explicit Lines(std::string_view content) : rest_(content) {}
  bool Next(std::string_view& line) {
    if (done_) return false;
    const auto end = rest_.find('\n');
    if (end == std::string_view::npos) {
      line = rest_;
      done_ = true;
    } else {
      line = rest_.substr(0, end);
      rest_.remove_prefix(end + 1);
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return true;
  }

 private:
  std::string_view rest_;
  bool done_ = false;
};

// ---- HCL ------------------------------------------------------------------

enum class HclKind { Ident, String, Number, Punct, End };

struct HclToken {
  HclKind kind = HclKind::End;
  std::string text;
};

class HclLexer {
 public:
  explicit HclLexer(std::string_view s) : s_(s) {}

  Result<HclToken> Next() {
    if (auto skipped = SkipSpaceAndComments(); !skipped) return platform::Fail(skipped.error());
    if (pos_ >= s_.size()) return HclToken{HclKind::End, {}};
    const char c = s_[pos_];
    if (c == '=' || c == '{' || c == '}' || c == '[' || c == ']' || c == ',') {
      ++pos_;
      return HclToken{HclKind::Punct, std::string(1, c)};
    }
    if (c == '"') return Wrap(HclKind::String, ReadString());
    if (s_.substr(pos_, 2) == "<<") return Wrap(HclKind::String, ReadHeredoc());
    if (IsDigit(c) || ((c == '-' || c == '.') && pos_ + 1 < s_.size() && IsDigit(s_[pos_ + 1]))) {
      return HclToken{HclKind::Number, std::string(ReadNumber())};
    }
    if (IsIdentStart(c)) {
      const std::size_t start = pos_;
      while (pos_ < s_.size() && IsIdentChar(s_[pos_])) ++pos_;
      return HclToken{HclKind::Ident, std::string(s_.substr(start, pos_ - start))};
    }
    return Fail("unexpected character at offset " + std::to_string(pos_));
  }

 private:
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }
  static bool IsIdentStart(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  }
  static bool IsIdentChar(char c) { return IsIdentStart(c) || IsDigit(c) || c == '-' || c == '.'; }

  static Result<HclToken> Wrap(HclKind kind, Result<std::string> text) {
    if (!text) return platform::Fail(text.error());
    return HclToken{kind, std::move(*text)};
  }

  Status SkipSpaceAndComments() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (IsBlank(c) || c == '\n') {
        ++pos_;
      } else if (c == '#' || s_.substr(pos_, 2) == "//") {
        const auto end = s_.find('\n', pos_);
        pos_ = end == std::string_view::npos ? s_.size() : end + 1;
      } else if (s_.substr(pos_, 2) == "/*") {
        const auto end = s_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) return Fail("unterminated comment");
        pos_ = end + 2;
      } else {
        break;
      }
    }
    return {};
  }

  std::string_view ReadNumber() {
    const std::size_t start = pos_;
    if (s_[pos_] == '-') ++pos_;
    if (s_.substr(pos_, 2) == "0x" || s_.substr(pos_, 2) == "0X") {
      pos_ += 2;
      while (pos_ < s_.size() && text::HexDigit(s_[pos_]) >= 0) ++pos_;
      return s_.substr(start, pos_ - start);
    }
    while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
    }
    return s_.substr(start, pos_ - start);
  }

  // A double-quoted string on one line. An interpolation "${...}" is kept
  // as written, quotes inside it included.
  Result<std::string> ReadString() {
    ++pos_;
    std::string out;
    std::size_t braces = 0;
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == '\n') break;
      if (braces == 0 && c == '"') {
        ++pos_;
        return out;
      }
      if (s_.substr(pos_, 2) == "${") {
        ++braces;
        out += "${";
        pos_ += 2;
        continue;
      }
      if (braces > 0) {
        if (c == '{') ++braces;
        if (c == '}') --braces;
        out.push_back(c);
        ++pos_;
        continue;
      }
      if (c == '\\') {
        if (auto escaped = ReadEscape(out); !escaped) return platform::Fail(escaped.error());
        continue;
      }
      out.push_back(c);
      ++pos_;
    }
    return Fail("unterminated string");
  }

  Status ReadEscape(std::string& out) {
    if (pos_ + 1 >= s_.size()) return Fail("unterminated string");
    const char e = s_[pos_ + 1];
    pos_ += 2;
    switch (e) {
      case 'a':
        out.push_back('\a');
        return {};
      case 'b':
        out.push_back('\b');
        return {};
      case 'f':
        out.push_back('\f');
        return {};
      case 'n':
        out.push_back('\n');
        return {};
      case 'r':
        out.push_back('\r');
        return {};
      case 't':
        out.push_back('\t');
        return {};
      case 'v':
        out.push_back('\v');
        return {};
      case '\\':
        out.push_back('\\');
        return {};
      case '"':
        out.push_back('"');
        return {};
      case 'x':
      case 'u':
      case 'U': {
        const std::size_t count = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        const auto value = ReadHex(s_, pos_, count);
        if (!value) return Fail("invalid escape in string");
        pos_ += count;
        if (e == 'x') {
          out.push_back(static_cast<char>(*value));
        } else {
          text::AppendUtf8(out, *value);
        }
        return {};
      }
      default:
        return Fail("invalid escape in string");
    }
  }

  // <<ANCHOR or <<-ANCHOR, then lines up to one that holds the anchor alone.
  Result<std::string> ReadHeredoc() {
    pos_ += 2;
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    const std::size_t start = pos_;
    while (pos_ < s_.size() && (IsIdentChar(s_[pos_]) && s_[pos_] != '.')) ++pos_;
    const std::string_view anchor = s_.substr(start, pos_ - start);
    if (anchor.empty()) return Fail("heredoc without anchor");
    const auto line_end = s_.find('\n', pos_);
    if (line_end == std::string_view::npos ||
        !TrimBlanks(s_.substr(pos_, line_end - pos_)).empty()) {
      return Fail("unterminated heredoc");
    }
    pos_ = line_end + 1;
    std::string out;
    while (pos_ < s_.size()) {
      const auto end = s_.find('\n', pos_);
      const std::size_t stop = end == std::string_view::npos ? s_.size() : end;
      std::string_view line = s_.substr(pos_, stop - pos_);
      pos_ = end == std::string_view::npos ? s_.size() : end + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (TrimBlanks(line) == anchor) return out;
      out.append(line);
      out.push_back('\n');
    }
    return Fail("unterminated heredoc");
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

Result<FileValue> HclNumber(const std::string& text) {
  std::string_view s = text;
  if (s.find_first_of(".eE") != std::string_view::npos && s.find("0x") == std::string_view::npos &&
      s.find("0X") == std::string_view::npos) {
    if (auto d = ParseDouble(s)) return FileValue{*d};
    return Fail("invalid number " + text);
  }
  const bool negative = !s.empty() && s.front() == '-';
  if (negative) s.remove_prefix(1);
  std::optional<std::int64_t> value;
  if (s.size() > 2 && (s.substr(0, 2) == "0x" || s.substr(0, 2) == "0X")) {
    value = ParseDigits(s.substr(2), 16, negative);
  } else if (s.size() > 1 && s.front() == '0') {
    value = ParseDigits(s.substr(1), 8, negative);
  } else {
    value = ParseDigits(s, 10, negative);
    if (!value) {
      if (auto d = ParseDouble(text)) return FileValue{*d};  // beyond 64 bits
    }
  }
  if (!value) return Fail("invalid number " + text);
  return FileValue{*value};
}

bool IsPunct(const HclToken& t, char c) { return t.kind == HclKind::Punct && t.text[0] == c; }

// Skips a list or an object, whose opening token was just read, keeping
// the open brackets in a list of its own rather than on the call stack.
Status SkipHclCollection(HclLexer& lexer, char open) {
  std::vector<char> open_brackets{open};
  while (!open_brackets.empty()) {
    auto token = lexer.Next();
    if (!token) return platform::Fail(token.error());
    if (token->kind == HclKind::End) return Fail("unterminated list or object");
    if (token->kind != HclKind::Punct) continue;
    const char c = token->text[0];
    if (c == '[' || c == '{') {
      open_brackets.push_back(c);
    } else if (c == ']' || c == '}') {
      if (open_brackets.back() != (c == ']' ? '[' : '{')) return Fail("mismatched bracket");
      open_brackets.pop_back();
    }
  }
  return {};
}

// ---- dotenv keys ----------------------------------------------------------

bool IsEnvKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.';
}

}  // namespace

// ---- the readers: HCL, properties, dotenv, INI ----------------------------

Result<FileValues> ParseHcl(std::string_view content) {
  HclLexer lexer(content);
  FileValues values;
  auto token = lexer.Next();
  if (!token) return platform::Fail(token.error());
  while (token->kind != HclKind::End) {
    std::vector<std::string> keys;
    while (token->kind == HclKind::Ident || token->kind == HclKind::String) {
      keys.push_back(token->text);
      token = lexer.Next();
      if (!token) return platform::Fail(token.error());
    }
    if (keys.empty()) return Fail("expected a key");
    if (IsPunct(*token, '{')) {  // a block: name "label" { ... }
      if (auto skipped = SkipHclCollection(lexer, '{'); !skipped) {
        return platform::Fail(skipped.error());
      }
      values[Lower(keys.front())] = Composite{};
    } else if (IsPunct(*token, '=') && keys.size() == 1) {
      auto value = lexer.Next();
      if (!value) return platform::Fail(value.error());
      const std::string key = Lower(keys.front());
      if (value->kind == HclKind::String) {
        values[key] = std::move(value->text);
      } else if (value->kind == HclKind::Number) {
        auto number = HclNumber(value->text);
        if (!number) return platform::Fail(number.error());
        values[key] = *number;
      } else if (value->kind == HclKind::Ident &&
                 (value->text == "true" || value->text == "false")) {
        values[key] = value->text == "true";
      } else if (IsPunct(*value, '[') || IsPunct(*value, '{')) {
        if (auto skipped = SkipHclCollection(lexer, value->text[0]); !skipped) {
          return platform::Fail(skipped.error());
        }
        values[key] = Composite{};
      } else {
        return Fail("expected a value for " + keys.front());
      }
    } else {
      return Fail("expected \"=\" or a block after " + keys.front());
    }
    token = lexer.Next();
    if (!token) return platform::Fail(token.error());
    if (IsPunct(*token, ',')) {
      token = lexer.Next();
      if (!token) return platform::Fail(token.error());
    }
  }
  return values;
}

namespace {

// Decodes the escapes of a properties key or value: \t \n \r \f, \uXXXX
// (with surrogate pairs), and a backslash before any other character
// stands for that character.
Result<std::string> UnescapeProperty(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      if (s[i] != '\\') out.push_back(s[i]);
      continue;
    }
    const char e = s[++i];
    switch (e) {
      case 't':
        out.push_back('\t');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'u': {
        auto unit = ReadHex(s, i + 1, 4);
        if (!unit) return Fail("invalid unicode escape");
        i += 4;
        std::uint32_t cp = *unit;
        if (cp >= 0xD800 && cp <= 0xDBFF && s.substr(i + 1, 2) == "\\u") {
          if (auto low = ReadHex(s, i + 3, 4); low && *low >= 0xDC00 && *low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
            i += 6;
          }
        }
        text::AppendUtf8(out, cp);
        break;
      }
      default:
        out.push_back(e);
    }
  }
  return out;
}

bool EndsWithOddBackslashes(std::string_view s) {
  std::size_t count = 0;
  while (count < s.size() && s[s.size() - 1 - count] == '\\') ++count;
  return count % 2 == 1;
}

bool IsPropertyBlank(char c) { return c == ' ' || c == '\t' || c == '\f'; }

std::string_view TrimPropertyBlanks(std::string_view s) {
  while (!s.empty() && IsPropertyBlank(s.front())) s.remove_prefix(1);
  return s;
}

}  // namespace

Result<FileValues> ParseProperties(std::string_view content) {
  FileValues values;
  Lines lines(DropByteOrderMark(content));
  std::string_view line;
  while (lines.Next(line)) {
    line = TrimPropertyBlanks(line);
    if (line.empty() || line.front() == '#' || line.front() == '!') continue;
    std::string logical(line);
    while (EndsWithOddBackslashes(logical)) {
      logical.pop_back();
      std::string_view next;
      if (!lines.Next(next)) break;
      logical.append(TrimPropertyBlanks(next));
    }
    const std::string_view text = logical;
    std::size_t i = 0;
    while (i < text.size()) {
      const char c = text[i];
      if (c == '\\') {
        i += 2;
        continue;
      }
      if (c == '=' || c == ':' || IsPropertyBlank(c)) break;
      ++i;
    }
    auto key = UnescapeProperty(text.substr(0, std::min(i, text.size())));
    if (!key) return platform::Fail(key.error());
    std::string_view rest = i < text.size() ? text.substr(i) : std::string_view{};
    rest = TrimPropertyBlanks(rest);
    if (!rest.empty() && (rest.front() == '=' || rest.front() == ':')) {
      rest = TrimPropertyBlanks(rest.substr(1));
    }
    auto value = UnescapeProperty(rest);
    if (!value) return platform::Fail(value.error());
    values[Lower(*key)] = std::move(*value);
  }
  return values;
}

Result<FileValues> ParseDotenv(std::string_view content) {
  FileValues values;
  content = DropByteOrderMark(content);
  std::size_t pos = 0;
  const auto line_end = [&](std::size_t from) {
    const auto end = content.find('\n', from);
    return end == std::string_view::npos ? content.size() : end;
  };
  while (pos < content.size()) {
    std::size_t end = line_end(pos);
    std::string_view line = TrimBlanks(content.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line.front() == '#') continue;
    if (line.substr(0, 6) == "export" && line.size() > 6 && IsBlank(line[6])) {
      line = TrimLeft(line.substr(6));
    }
    std::size_t k = 0;
    while (k < line.size() && IsEnvKeyChar(line[k])) ++k;
    if (k == 0) return Fail("invalid line in dotenv file");
    const std::string key = Lower(line.substr(0, k));
    std::string_view rest = TrimLeft(line.substr(k));
    if (rest.empty() || (rest.front() != '=' && rest.front() != ':')) {
      return Fail("invalid line in dotenv file");
    }
    rest = TrimLeft(rest.substr(1));
    if (rest.empty() || (rest.front() != '"' && rest.front() != '\'')) {
      // Unquoted: a "#" at the start or after a blank begins a comment.
      std::size_t cut = rest.size();
      for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == '#' && (i == 0 || IsBlank(rest[i - 1]))) {
          cut = i;
          break;
        }
      }
      values[key] = std::string(TrimBlanks(rest.substr(0, cut)));
      continue;
    }
    // Quoted: may run over several lines of the content.
    const char quote = rest.front();
    std::size_t i = static_cast<std::size_t>(rest.data() - content.data()) + 1;
    std::string value;
    bool closed = false;
    while (i < content.size()) {
      const char c = content[i];
      if (c == quote) {
        closed = true;
        ++i;
        break;
      }
      if (quote == '"' && c == '\\' && i + 1 < content.size()) {
        const char e = content[i + 1];
        switch (e) {
          case 'n':
            value.push_back('\n');
            break;
          case 'r':
            value.push_back('\r');
            break;
          case 't':
            value.push_back('\t');
            break;
          case '"':
          case '\\':
          case '$':
            value.push_back(e);
            break;
          default:
            value.push_back('\\');
            value.push_back(e);
        }
        i += 2;
        continue;
      }
      value.push_back(c);
      ++i;
    }
    if (!closed) return Fail("unterminated quote in dotenv file");
    end = line_end(i);
    const std::string_view after = TrimBlanks(content.substr(i, end - i));
    if (!after.empty() && after.front() != '#') return Fail("invalid line in dotenv file");
    pos = end + 1;
    values[key] = std::move(value);
  }
  return values;
}

Result<FileValues> ParseIni(std::string_view content) {
  FileValues values;
  // Keys before the first header, and those of a [default] section, are
  // top-level settings; a key of any other section is held as
  // "section.key", which names no setting.
  std::string section;
  Lines lines(DropByteOrderMark(content));
  std::string_view line;
  while (lines.Next(line)) {
    line = TrimBlanks(line);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      const auto close = line.find(']');
      if (close == std::string_view::npos || close == 0) return Fail("invalid section header");
      const std::string_view name = TrimBlanks(line.substr(1, close - 1));
      if (name.empty()) return Fail("empty section name");
      section = Lower(name) == "default" ? std::string() : std::string(name);
      continue;
    }
    const auto delimiter = line.find_first_of("=:");
    if (delimiter == std::string_view::npos) return Fail("key-value delimiter not found");
    const std::string_view key = TrimBlanks(line.substr(0, delimiter));
    if (key.empty()) return Fail("empty key");
    std::string_view value = TrimBlanks(line.substr(delimiter + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    } else {
      for (std::size_t i = 1; i < value.size(); ++i) {
        if ((value[i] == '#' || value[i] == ';') && IsBlank(value[i - 1])) {
          value = TrimBlanks(value.substr(0, i));
          break;
        }
      }
    }
    values[Lower(section.empty() ? std::string(key) : section + "." + std::string(key))] =
        std::string(value);
  }
  return values;
}

}  // namespace platform::settings::detail
