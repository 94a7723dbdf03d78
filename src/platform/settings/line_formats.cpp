// The line formats read by hand: Java properties, dotenv lines and INI
// sections. Each walks the content once, with no recursion, and refuses
// malformed input as a whole.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/settings/formats.h"
#include "platform/text/utf8.h"

namespace platform::settings::detail {
namespace {

// Turns three line-based formats into maps from lower-cased keys to text; no value is converted to
// a number or a boolean here. Properties and INI take their lines from Lines, while dotenv keeps
// its own offset into the content, because a quoted value there may run over line ends. Properties
// joins continued lines first, then splits key from value, and decodes escapes last. In all three
// a later entry replaces an earlier one with the same key, and a malformed entry fails the whole
// parse.
std::string_view DropByteOrderMark(std::string_view content) {
  // Left in place, these bytes would become part of the first key or stop it from being read.
  if (content.substr(0, 3) == "\xEF\xBB\xBF") content.remove_prefix(3);
  return content;
}

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  return s;
}

// Splits content into lines without their end ("\n", "\r\n").
class Lines {
 public:
  explicit Lines(std::string_view content) : rest_(content) {}
  bool Next(std::string_view& line) {
    if (done_) return false;
    const auto end = rest_.find('\n');
    if (end == std::string_view::npos) {
      // What follows the last newline is handed out too, even when empty: "a\n" gives "a" and then
      // an empty line, which the callers skip.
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
  // Needed beside rest_, since an empty rest may still be a last line to hand out.
  bool done_ = false;
};

// ---- dotenv keys ----------------------------------------------------------

bool IsEnvKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.';
}

// ---- properties -----------------------------------------------------------

// Decodes the escapes of a properties key or value: \t \n \r \f, \uXXXX
// (with surrogate pairs), and a backslash before any other character
// stands for that character.
Result<std::string> UnescapeProperty(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      // A lone backslash at the very end stands for nothing and is dropped.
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
        // Leaves i on the last hex digit; the loop's own step moves past it.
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

// Backslashes pair up from the left, so an even run at the end is all escaped ones. An odd run
// leaves one over, which continues the line.
bool EndsWithOddBackslashes(std::string_view s) {
  std::size_t count = 0;
  while (count < s.size() && s[s.size() - 1 - count] == '\\') ++count;
  return count % 2 == 1;
}

// Narrower than IsBlank: a carriage return or a vertical tab within a line belongs to the key or
// value.
bool IsPropertyBlank(char c) { return c == ' ' || c == '\t' || c == '\f'; }

// Trims the front only, because blanks at the end of a properties value are part of it.
std::string_view TrimPropertyBlanks(std::string_view s) {
  while (!s.empty() && IsPropertyBlank(s.front())) s.remove_prefix(1);
  return s;
}

}  // namespace

// ---- the readers: properties, dotenv, INI ----------------------------------

Result<FileValues> ParseProperties(std::string_view content) {
  FileValues values;
  Lines lines(DropByteOrderMark(content));
  std::string_view line;
  while (lines.Next(line)) {
    line = TrimPropertyBlanks(line);
    if (line.empty() || line.front() == '#' || line.front() == '!') continue;
    std::string logical(line);
    while (EndsWithOddBackslashes(logical)) {
      // Drops the continuing backslash and joins the next line without its leading blanks: "a =
      // 1,\" and "   2" give "a = 1,2". The joined line is not tested for a comment mark.
      logical.pop_back();
      std::string_view next;
      if (!lines.Next(next)) break;
      logical.append(TrimPropertyBlanks(next));
    }
    // Taken once the joining is done, since appending may move the string's storage and leave an
    // earlier view dangling.
    const std::string_view text = logical;
    std::size_t i = 0;
    while (i < text.size()) {
      const char c = text[i];
      if (c == '\\') {
        // Steps over the escaped character, so it cannot end the key: "a\=b=c" has the key "a=b"
        // and the value "c".
        i += 2;
        continue;
      }
      if (c == '=' || c == ':' || IsPropertyBlank(c)) break;
      ++i;
    }
    // Decoded after the split; the other way round, an escaped separator would look like a real
    // one.
    auto key = UnescapeProperty(text.substr(0, std::min(i, text.size())));
    if (!key) return platform::Fail(key.error());
    std::string_view rest = i < text.size() ? text.substr(i) : std::string_view{};
    rest = TrimPropertyBlanks(rest);
    // Blanks alone separate too, so "a b" gives "b". At most one "=" or ":" is taken off, so "a =
    // = b" gives "= b".
    if (!rest.empty() && (rest.front() == '=' || rest.front() == ':')) {
      rest = TrimPropertyBlanks(rest.substr(1));
    }
    auto value = UnescapeProperty(rest);
    if (!value) return platform::Fail(value.error());
    values[Lower(*key)] = std::move(*value);
  }
  return values;
}

namespace {

// An unquoted dotenv value: a "#" at the start or after a blank begins a
// comment.
std::string unquotedDotenvValue(std::string_view rest) {
  std::size_t cut = rest.size();
  for (std::size_t i = 0; i < rest.size(); ++i) {
    // "a #b" gives "a", while "a#b" stays whole.
    if (rest[i] == '#' && (i == 0 || IsBlank(rest[i - 1]))) {
      cut = i;
      break;
    }
  }
  return std::string(TrimBlanks(rest.substr(0, cut)));
}

// What a backslash and e stand for in a double-quoted dotenv value; an
// escape it does not know stays as written.
void appendDotenvEscape(std::string& value, char e) {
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
}

// The quoted value whose opening quote is content[open]; it may run over
// several lines of the content. The position after the closing quote, or
// nothing when the quote is never closed.
std::optional<std::size_t> readQuotedDotenv(std::string_view content, std::size_t open,
                                            std::string& value) {
  const char quote = content[open];
  std::size_t i = open + 1;
  while (i < content.size()) {
    const char c = content[i];
    if (c == quote) return i + 1;
    // Within single quotes a backslash is an ordinary character. In double quotes the pair is
    // consumed together, so an escaped quote never reaches the test for the closing one.
    if (quote == '"' && c == '\\' && i + 1 < content.size()) {
      appendDotenvEscape(value, content[i + 1]);
      i += 2;
      continue;
    }
    value.push_back(c);
    ++i;
  }
  return std::nullopt;
}

}  // namespace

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
    // May end up one past the content's size, which ends the loop.
    pos = end + 1;
    if (line.empty() || line.front() == '#') continue;
    // The word counts as a prefix only before a blank, so "export=1" sets a key named "export".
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
      values[key] = unquotedDotenvValue(rest);
      continue;
    }
    std::string value;
    // The line and its trimmed rest are still views into the content, so the pointer difference is
    // the quote's offset there. Copying the line into a string would break this.
    const auto after_quote =
        readQuotedDotenv(content, static_cast<std::size_t>(rest.data() - content.data()), value);
    if (!after_quote) return Fail("unterminated quote in dotenv file");
    // The closing quote may be several lines down, so the end of its line is looked up afresh.
    end = line_end(*after_quote);
    const std::string_view after = TrimBlanks(content.substr(*after_quote, end - *after_quote));
    if (!after.empty() && after.front() != '#') return Fail("invalid line in dotenv file");
    // Goes on behind the closing quote's line; otherwise the value's inner lines would be read as
    // entries.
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
      // A [default] header in any case returns to the top level, even after other sections.
      section = Lower(name) == "default" ? std::string() : std::string(name);
      continue;
    }
    // The first of either sign splits, so "a:b=c" has the key "a" and the value "b=c".
    const auto delimiter = line.find_first_of("=:");
    if (delimiter == std::string_view::npos) return Fail("key-value delimiter not found");
    const std::string_view key = TrimBlanks(line.substr(0, delimiter));
    if (key.empty()) return Fail("empty key");
    std::string_view value = TrimBlanks(line.substr(delimiter + 1));
    // The size test keeps a lone quote from counting as both ends.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    } else {
      // Starts at 1 so that there is a character before to look at; a value such as "#fff"
      // therefore keeps its leading mark, and "x ;y" is cut to "x".
      for (std::size_t i = 1; i < value.size(); ++i) {
        if ((value[i] == '#' || value[i] == ';') && IsBlank(value[i - 1])) {
          value = TrimBlanks(value.substr(0, i));
          break;
        }
      }
    }
    // The joined name is lower-cased as a whole: "Host" under [Db] becomes "db.host".
    values[Lower(section.empty() ? std::string(key) : section + "." + std::string(key))] =
        std::string(value);
  }
  return values;
}

}  // namespace platform::settings::detail
