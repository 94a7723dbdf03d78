// YAML, JSON and TOML through their libraries. Each library's exceptions
// stop here. Deep nesting is kept off the stack: yaml-cpp bounds its own
// recursion, JSON is read as a stream of events without building a tree,
// and TOML is refused when a line could nest tables beyond a sane depth.
#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "platform/settings/formats.h"
#include "platform/text/quote.h"

namespace platform::settings::detail {
namespace {

bool AllOf(std::string_view text, std::string_view allowed) {
  return !text.empty() && text.find_first_not_of(allowed) == std::string_view::npos;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool IsCoreFloat(std::string_view s) {
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  const auto exponent = s.find_first_of("eE");
  std::string_view mantissa = s.substr(0, exponent);
  if (exponent != std::string_view::npos) {
    std::string_view e = s.substr(exponent + 1);
    if (!e.empty() && (e.front() == '+' || e.front() == '-')) e.remove_prefix(1);
    if (!AllOf(e, "0123456789")) return false;
  }
  const auto dot = mantissa.find('.');
  if (dot == std::string_view::npos) return AllOf(mantissa, "0123456789");
  const std::string_view whole = mantissa.substr(0, dot);
  const std::string_view fraction = mantissa.substr(dot + 1);
  if (whole.empty()) return AllOf(fraction, "0123456789");
  return AllOf(whole, "0123456789") && (fraction.empty() || AllOf(fraction, "0123456789"));
}

// A plain scalar typed by the YAML 1.2 core schema.
FileValue ResolvePlain(const std::string& text) {
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") {
    return Null{};
  }
  if (text == "true" || text == "True" || text == "TRUE") return true;
  if (text == "false" || text == "False" || text == "FALSE") return false;
  const std::string_view s = text;
  if (s.size() > 2 && s.substr(0, 2) == "0o" && AllOf(s.substr(2), "01234567")) {
    if (auto v = ParseDigits(s.substr(2), 8, Sign::kPositive)) return *v;
    return text;  // beyond 64 bits: kept as written
  }
  if (s.size() > 2 && s.substr(0, 2) == "0x" && AllOf(s.substr(2), "0123456789abcdefABCDEF")) {
    if (auto v = ParseDigits(s.substr(2), 16, Sign::kPositive)) return *v;
    return text;
  }
  std::string_view digits = s;
  const Sign sign = !digits.empty() && digits.front() == '-' ? Sign::kNegative : Sign::kPositive;
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
  if (AllOf(digits, "0123456789")) {
    if (auto v = ParseDigits(digits, 10, sign)) return *v;
    // Too large for 64 bits: still a number, held as a fraction.
    if (auto d = ParseDouble(s)) return *d;
    return text;
  }
  if (IsCoreFloat(s)) {
    if (auto d = ParseDouble(s)) return *d;
    return text;
  }
  for (std::string_view inf : {".inf", ".Inf", ".INF"}) {
    if (s == inf || (s.size() == inf.size() + 1 && s.substr(1) == inf &&
                     (s.front() == '+' || s.front() == '-'))) {
      return s.front() == '-' ? -std::numeric_limits<double>::infinity()
                              : std::numeric_limits<double>::infinity();
    }
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  return text;
}

FileValue YamlValue(const YAML::Node& node) {
  if (!node.IsDefined() || node.IsNull()) return Null{};
  if (!node.IsScalar()) return Composite{};
  const std::string& tag = node.Tag();
  // "!" marks a quoted or block scalar: text as written.
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return node.Scalar();
  if (tag == "tag:yaml.org,2002:null") return Null{};
  return ResolvePlain(node.Scalar());
}

// Keeps the top-level keys of the one object at the top; the rest of the
// document only moves the depth counter.
class TopLevelEvents final : public nlohmann::json_sax<nlohmann::json> {
 public:
  FileValues values;
  std::string error;

  bool null() override { return Value(Null{}); }
  bool boolean(bool v) override { return Value(v); }
  bool number_integer(number_integer_t v) override { return Value(std::int64_t{v}); }
  bool number_unsigned(number_unsigned_t v) override {
    if (v <= static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      return Value(static_cast<std::int64_t>(v));
    }
    return Value(static_cast<double>(v));
  }
  bool number_float(number_float_t v, const string_t&) override { return Value(double{v}); }
  bool string(string_t& v) override { return Value(std::move(v)); }
  bool binary(binary_t&) override { return Value(Composite{}); }
  bool start_object(std::size_t) override { return Open(); }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return Refuse("the top level is not an object");
    return Open();
  }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }
  bool key(string_t& k) override {
    if (depth_ == 1) key_ = Lower(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    return Refuse(e.what());
  }

 private:
  bool Value(FileValue v) {
    if (depth_ == 0) return Refuse("the top level is not an object");
    if (depth_ == 1) values[key_] = std::move(v);
    return true;
  }
  bool Open() {
    if (depth_ == 1) values[key_] = Composite{};
    ++depth_;
    return true;
  }
  bool Close() {
    --depth_;
    return true;
  }
  bool Refuse(std::string text) {
    error = std::move(text);
    return false;
  }

  std::size_t depth_ = 0;
  std::string key_;
};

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

Result<FileValues> ParseYaml(std::string_view content) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(content));
  } catch (const YAML::Exception& e) {
    return Fail(std::string("invalid YAML: ") + e.what());
  }
  FileValues values;
  if (!root.IsDefined() || root.IsNull()) return values;  // an empty document
  if (!root.IsMap()) return Fail("the top level of the YAML document is not a mapping");
  try {
    for (const auto& item : root) {
      if (!item.first.IsScalar()) continue;
      values[Lower(item.first.Scalar())] = YamlValue(item.second);
    }
  } catch (const YAML::Exception& e) {
    return Fail(std::string("invalid YAML: ") + e.what());
  }
  return values;
}

Result<FileValues> ParseJson(std::string_view content) {
  TopLevelEvents events;
  bool parsed = false;
  try {
    parsed = nlohmann::json::sax_parse(content, &events, nlohmann::json::input_format_t::json,
                                       /*strict=*/true);
  } catch (const nlohmann::json::exception& e) {
    return Fail(std::string("invalid JSON: ") + e.what());
  }
  if (!parsed) return Fail("invalid JSON: " + events.error);
  return std::move(events.values);
}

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
