// TOML through toml++. The library's exceptions stop here, and text that
// reaches its faults is refused before it sees it. Deep nesting is kept off
// the stack: a file is refused when a line could nest tables beyond a sane
// depth.
#include <toml++/toml.h>

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "platform/settings/formats.h"
#include "platform/text/quote.h"

namespace platform::settings::detail {
namespace {

// A dotted key or a table header nests one table per dot, and toml++ builds
// and frees such tables recursively; its own limit covers only arrays and
// inline tables. With at most this many dots on a line no file can nest
// deeper than a few thousand levels.
constexpr std::size_t kMaxTomlDotsPerLine = 1000;

bool TomlNestsTooDeep(std::string_view content) {
  std::size_t dots = 0;
  for (char c : content) {
    if (c == '\n') {
      dots = 0;
    } else if (c == '.' && ++dots > kMaxTomlDotsPerLine) {
      return true;
    }
  }
  return false;
}

// toml++ 3.3 has two faults that hostile text reaches. Its test for
// non-ASCII blanks ends in "unreachable" for most code points below U+2090
// (and some near U+FEFF), and it asks that test about any character that
// is not inside a string or comment, and about the first character after a
// line-ending backslash in a multi-line basic string. And a control
// character right after "[" breaks an assertion of its key parser. So the
// library never sees a control character other than tab and line breaks,
// nor text that is not UTF-8 (TOML allows neither anywhere). Then it parses
// a copy in which every non-ASCII character is a back quote, which is
// invalid everywhere but in strings and comments: only when that copy
// parses, so that every such character sits where the library never asks
// about blanks, does it see the text itself. The one refusal of valid TOML
// is a non-ASCII character as the first one after a line-ending backslash,
// which costs a configuration file nothing.
constexpr char kStandIn = '`';

Status TomlRefusal(std::size_t line, std::size_t column, const std::string& why) {
  return Fail("invalid TOML: line " + std::to_string(line) + ", column " + std::to_string(column) +
              ": " + why);
}

// Checks the bytes and gives the copy with a stand-in per non-ASCII
// character (so that lines and columns, counted in characters, still match).
Result<std::string> TomlStandInCopy(std::string_view s) {
  std::string copy;
  copy.reserve(s.size());
  std::size_t line = 1, column = 1, pos = 0;
  while (pos < s.size()) {
    const auto b = static_cast<unsigned char>(s[pos]);
    std::size_t length = 1;
    if (b < 0x80) {
      if ((b < 0x20 && b != '\t' && b != '\n' && b != '\r') || b == 0x7f) {
        return Fail(TomlRefusal(line, column, "control character " + text::Quote(s.substr(pos, 1)))
                        .error());
      }
      copy.push_back(s[pos]);
    } else {
      std::uint32_t cp = 0;
      if (b >= 0xc2 && b <= 0xdf) {
        length = 2, cp = b & 0x1fu;
      } else if (b >= 0xe0 && b <= 0xef) {
        length = 3, cp = b & 0x0fu;
      } else if (b >= 0xf0 && b <= 0xf4) {
        length = 4, cp = b & 0x07u;
      } else {
        return Fail(TomlRefusal(line, column, "invalid UTF-8").error());
      }
      bool valid = pos + length <= s.size();
      for (std::size_t i = 1; valid && i < length; ++i) {
        const auto next = static_cast<unsigned char>(s[pos + i]);
        valid = (next & 0xc0u) == 0x80u;
        cp = (cp << 6) | (next & 0x3fu);
      }
      const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
      if (!valid || cp < least[length] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
        return Fail(TomlRefusal(line, column, "invalid UTF-8").error());
      }
      // A byte-order mark at the very start is skipped by the library.
      if (pos == 0 && cp == 0xfeff) {
        copy.append(s.substr(0, 3));
      } else {
        copy.push_back(kStandIn);
      }
    }
    if (s[pos] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
    pos += length;
  }
  return copy;
}

// In a document that parses, finds a non-ASCII character that comes first
// after a line-ending backslash of a multi-line basic string.
Status TomlLineEndingBackslashes(std::string_view s) {
  std::size_t line = 1, column = 1, pos = 0;
  const auto step = [&] {
    if (s[pos] == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(s[pos]) & 0xc0u) != 0x80u) {
      ++column;
    }
    ++pos;
  };
  const auto at = [&](std::string_view token) { return s.substr(pos, token.size()) == token; };
  const auto blank = [&] {
    return s[pos] == ' ' || s[pos] == '\t' || s[pos] == '\r' || s[pos] == '\n';
  };
  while (pos < s.size()) {
    const char c = s[pos];
    if (c == '#') {
      while (pos < s.size() && s[pos] != '\n') step();
      continue;
    }
    if (c != '"' && c != '\'') {
      step();
      continue;
    }
    const std::string triple(3, c);
    const bool multi_line = at(triple);
    for (int i = 0; i < (multi_line ? 3 : 1); ++i) step();
    while (pos < s.size()) {
      if (multi_line && at(triple)) {
        // Up to two quotes may stand right before the closing three.
        for (int i = 0; i < 5 && pos < s.size() && s[pos] == c; ++i) step();
        break;
      }
      if (!multi_line && s[pos] == c) {
        step();
        break;
      }
      if (c == '"' && s[pos] == '\\') {
        step();
        if (pos >= s.size()) break;
        if (multi_line && blank()) {
          while (pos < s.size() && blank()) step();
          if (pos < s.size() && static_cast<unsigned char>(s[pos]) >= 0x80) {
            return TomlRefusal(line, column,
                               "non-ASCII character right after a line-ending backslash");
          }
          continue;
        }
      }
      step();
    }
  }
  return {};
}

FileValue TomlValue(const toml::node& node) {
  if (auto v = node.as_string()) return v->get();
  if (auto v = node.as_integer()) return std::int64_t{v->get()};
  if (auto v = node.as_floating_point()) return double{v->get()};
  if (auto v = node.as_boolean()) return bool{v->get()};
  if (node.is_date() || node.is_time() || node.is_date_time()) {
    std::ostringstream text;
    node.visit([&text](const auto& value) {
      if constexpr (toml::is_date<decltype(value)> || toml::is_time<decltype(value)> ||
                    toml::is_date_time<decltype(value)>) {
        text << value;
      }
    });
    return text.str();
  }
  return Composite{};
}

}  // namespace

Result<FileValues> ParseToml(std::string_view content) {
  if (TomlNestsTooDeep(content)) return Fail("invalid TOML: keys nest too deeply");
  const auto copy = TomlStandInCopy(content);
  if (!copy) return Fail(copy.error());
  // Whether a refusal names a stand-in in the library's message as what it
  // stands for, or leaves the message as the library wrote it.
  enum class StandIns { kNamed, kAsWritten };
  const auto refusal = [](const toml::parse_error& e, StandIns stand_ins) {
    std::string why(e.description());
    for (const auto& [quoted, meant] :
         {std::pair{std::string("'\\") + kStandIn + "'",
                    std::string("a backslash and a non-ASCII character")},
          std::pair{std::string("'") + kStandIn + "'", std::string("a non-ASCII character")}}) {
      if (const auto found = why.find(quoted);
          stand_ins == StandIns::kNamed && found != std::string::npos) {
        why.replace(found, quoted.size(), meant);
      }
    }
    const auto& at = e.source().begin;
    return TomlRefusal(at.line, at.column, why).error();
  };
  if (*copy != content) {
    try {
      (void)toml::parse(*copy);
    } catch (const toml::parse_error& e) {
      // The stand-in is named as what it stands for, unless the text holds
      // a back quote of its own.
      return Fail(refusal(e, content.find(kStandIn) == std::string_view::npos
                                 ? StandIns::kNamed
                                 : StandIns::kAsWritten));
    }
    if (auto st = TomlLineEndingBackslashes(content); !st) return Fail(st.error());
  }
  toml::table table;
  try {
    table = toml::parse(content);
  } catch (const toml::parse_error& e) {
    return Fail(refusal(e, StandIns::kAsWritten));
  }
  FileValues values;
  for (const auto& [key, node] : table) values[Lower(key.str())] = TomlValue(node);
  return values;
}

}  // namespace platform::settings::detail
