// HCL, read by hand: only its top-level `key = value` items keep a value;
// a block, a list or an object is skipped as a whole. The lexer walks the
// content once and the skipping keeps its open brackets in a list rather
// than on the call stack, so no nesting can exhaust the stack.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/settings/formats.h"
#include "platform/text/ascii.h"
#include "platform/text/utf8.h"

namespace platform::settings::detail {
namespace {

// Turns HCL text into a flat map from lower-cased keys to single values. ParseHcl asks HclLexer
// for one token at a time, and the lexer's read position is the state that ties the steps
// together: SkipHclCollection moves the same lexer on, so the parse resumes just behind the
// closing bracket. HclNumber turns the text of a number token into an integer or a double. A
// failure in one of these steps is handed up and ends the parse, so a caller gets the whole map or
// an error.
enum class HclKind { Ident, String, Number, Punct, End };

struct HclToken {
  // The text is already decoded: a string has lost its quotes and its escapes are resolved,
  // punctuation is one character, and the end has no text.
  HclKind kind = HclKind::End;
  std::string text;
};

class HclLexer {
 public:
  explicit HclLexer(std::string_view s) : s_(s) {}

  Result<HclToken> Next() {
    // Newlines are skipped like blanks and give no token, so two items may share a line: "a = 1 b
    // = 2" reads as two keys.
    if (auto skipped = SkipSpaceAndComments(); !skipped) return platform::Fail(skipped.error());
    if (pos_ >= s_.size()) return HclToken{HclKind::End, {}};
    const char c = s_[pos_];
    if (c == '=' || c == '{' || c == '}' || c == '[' || c == ']' || c == ',') {
      ++pos_;
      return HclToken{HclKind::Punct, std::string(1, c)};
    }
    if (c == '"') return Wrap(HclKind::String, ReadString());
    if (s_.substr(pos_, 2) == "<<") return Wrap(HclKind::String, ReadHeredoc());
    // A minus or a dot starts a number only with a digit right behind it: ".5" and "-5" do, while
    // "-.5" is an unexpected character.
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
  // Dashes and dots are allowed after the first character, so "a.b-1" is one identifier.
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

  // Takes the longest run shaped like a number without judging it; HclNumber does that. "1e" comes
  // out whole and is refused there, while "1.2.3" gives "1.2" and then ".3", which ParseHcl
  // refuses as a key.
  std::string_view ReadNumber() {
    const std::size_t start = pos_;
    if (s_[pos_] == '-') ++pos_;
    // Hex digits are taken first and returned at once, or the "e" of "0x1e" would be read as an
    // exponent.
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
    // Depth of open braces within an interpolation. While it is above zero, quotes and backslashes
    // are copied as they stand: in "${f("a")}" the inner quotes are at depth 1, the brace brings
    // it back to 0, and the next quote ends the string.
    std::size_t braces = 0;
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      // A newline ends the loop even inside an interpolation, so the string counts as
      // unterminated.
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
        // ReadEscape moves the position past the whole escape itself, so nothing is added to it
        // here.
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
    // From here the position is behind the escape letter, where ReadHex expects the first digit.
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
        // Two digits make one raw byte, which a char can hold; the longer forms are code points
        // and go through the UTF-8 encoder.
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
    // Nothing but blanks may follow the anchor on its line. A carriage return counts as a blank,
    // so files with CRLF ends pass.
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
      // Moved on before the anchor is tested, so that the lexer resumes on the line after the
      // closing anchor.
      pos_ = end == std::string_view::npos ? s_.size() : end + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (TrimBlanks(line) == anchor) return out;
      // The newline is put back after each line, so a body of one line "a" gives "a\n", and an
      // empty body gives an empty string.
      out.append(line);
      out.push_back('\n');
    }
    return Fail("unterminated heredoc");
  }

  // A view, not a copy: the content must outlive the lexer.
  std::string_view s_;
  std::size_t pos_ = 0;
};

// Chooses the base by the text's shape: "0x1e" gives 30, "010" is octal and gives 8, "08" is
// refused, and a lone "0" falls through to decimal.
Result<FileValue> HclNumber(const std::string& text) {
  std::string_view s = text;
  // The test for a hex prefix is needed because "e" is also a hex digit.
  if (s.find_first_of(".eE") != std::string_view::npos && s.find("0x") == std::string_view::npos &&
      s.find("0X") == std::string_view::npos) {
    if (auto d = ParseDouble(s)) return FileValue{*d};
    return Fail("invalid number " + text);
  }
  // The sign is taken off and passed separately, so that -2^63 can be read although its magnitude
  // does not fit a positive 64-bit integer.
  const Sign sign = !s.empty() && s.front() == '-' ? Sign::kNegative : Sign::kPositive;
  if (sign == Sign::kNegative) s.remove_prefix(1);
  std::optional<std::int64_t> value;
  if (s.size() > 2 && (s.substr(0, 2) == "0x" || s.substr(0, 2) == "0X")) {
    value = ParseDigits(s.substr(2), 16, sign);
  } else if (s.size() > 1 && s.front() == '0') {
    value = ParseDigits(s.substr(1), 8, sign);
  } else {
    value = ParseDigits(s, 10, sign);
    if (!value) {
      // The whole text with its sign is read again, so 9223372036854775808 becomes a double
      // instead of an error.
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
    // Brackets within strings, heredocs and comments never get here as punctuation, since the
    // lexer has taken them in; they cannot upset the matching.
    if (token->kind != HclKind::Punct) continue;
    const char c = token->text[0];
    if (c == '[' || c == '{') {
      open_brackets.push_back(c);
    } else if (c == ']' || c == '}') {
      // The loop runs only while a bracket is open, so back() has an element. In "[{]" the "]"
      // meets "{" and fails.
      if (open_brackets.back() != (c == ']' ? '[' : '{')) return Fail("mismatched bracket");
      open_brackets.pop_back();
    }
  }
  return {};
}

}  // namespace

// At the top of the loop the token is the first one of an item, or the end. A key given twice, in
// whatever case, keeps its last value.
Result<FileValues> ParseHcl(std::string_view content) {
  HclLexer lexer(content);
  FileValues values;
  auto token = lexer.Next();
  if (!token) return platform::Fail(token.error());
  while (token->kind != HclKind::End) {
    // The words before "{" or "=": a block such as resource "a" "b" { collects three, and the
    // first alone names the entry.
    std::vector<std::string> keys;
    while (token->kind == HclKind::Ident || token->kind == HclKind::String) {
      keys.push_back(token->text);
      token = lexer.Next();
      if (!token) return platform::Fail(token.error());
    }
    // Reached when an item starts with a number or punctuation, such as a second comma in a row.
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
        // Stored as an integer or a double, whereas a quoted "5" stays text.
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
        // Bare words other than true and false end here, so a reference or a null is an error, not
        // text.
        return Fail("expected a value for " + keys.front());
      }
    } else {
      return Fail("expected \"=\" or a block after " + keys.front());
    }
    token = lexer.Next();
    if (!token) return platform::Fail(token.error());
    // One comma after an item is optional, so "a = 1, b = 2" reads like two lines.
    if (IsPunct(*token, ',')) {
      token = lexer.Next();
      if (!token) return platform::Fail(token.error());
    }
  }
  return values;
}

}  // namespace platform::settings::detail
