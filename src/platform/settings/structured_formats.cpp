// YAML and JSON through their libraries (TOML's reader is in
// toml_reader.cpp). Each library's exceptions stop here. Deep nesting is
// kept off the stack: yaml-cpp bounds its own recursion, and JSON is read as
// a stream of events without building a tree.
#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/settings/formats.h"

namespace platform::settings::detail {
namespace {

// Empty text is refused, and the number checks rely on it: a lone "-" has no digits left once its
// sign is removed, so it stays text.
bool AllOf(std::string_view text, std::string_view allowed) {
  return !text.empty() && text.find_first_not_of(allowed) == std::string_view::npos;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool IsCoreFloat(std::string_view s) {
  // In "-1.5e-3" the sign goes first, then "e" splits the rest into "1.5" and "-3". The exponent
  // must keep digits after its own sign, so "1e" and "1e+" are refused.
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
  // At least one side of the dot needs digits: ".5" and "5." pass, "." alone does not.
  if (whole.empty()) return AllOf(fraction, "0123456789");
  return AllOf(whole, "0123456789") && (fraction.empty() || AllOf(fraction, "0123456789"));
}

// A plain scalar typed by the YAML 1.2 core schema.
FileValue ResolvePlain(const std::string& text) {
  // The order of the tests matters: whole words come first, then integers, then fractions, since a
  // run of digits would also pass as a fraction. What matches nothing is returned as text, so this
  // cannot fail.
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") {
    return Null{};
  }
  if (text == "true" || text == "True" || text == "TRUE") return true;
  if (text == "false" || text == "False" || text == "FALSE") return false;
  const std::string_view s = text;
  // The octal and hexadecimal forms take no sign, so "-0x10" falls through all the tests and stays
  // text.
  if (s.size() > 2 && s.substr(0, 2) == "0o" && AllOf(s.substr(2), "01234567")) {
    if (auto v = ParseDigits(s.substr(2), 8, Sign::kPositive)) return *v;
    return text;  // beyond 64 bits: kept as written
  }
  if (s.size() > 2 && s.substr(0, 2) == "0x" && AllOf(s.substr(2), "0123456789abcdefABCDEF")) {
    if (auto v = ParseDigits(s.substr(2), 16, Sign::kPositive)) return *v;
    return text;
  }
  std::string_view digits = s;
  // The sign is kept apart because the 64-bit limit depends on it: 9223372036854775808 fits only
  // as a negative number.
  const Sign sign = !digits.empty() && digits.front() == '-' ? Sign::kNegative : Sign::kPositive;
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
  // A leading zero does not mean octal here: plain 0755 is read in base 10.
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
    // The size is compared before the first character is cut off. For "-.inf" the size is 5, one
    // more than ".inf", the rest matches and the front gives the sign. Without a sign the front is
    // the dot, which means positive.
    if (s == inf || (s.size() == inf.size() + 1 && s.substr(1) == inf &&
                     (s.front() == '+' || s.front() == '-'))) {
      return s.front() == '-' ? -std::numeric_limits<double>::infinity()
                              : std::numeric_limits<double>::infinity();
    }
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  return text;
}

// A quoted "true" or "123" stays text, while the plain form becomes a truth value or a number. A
// scalar with a tag not named here is typed by its text, like a plain one.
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
  // The library reports integers without a minus sign here. 9223372036854775807 still fits and
  // stays an integer; one more is held as a fraction, so that it does not wrap to a negative
  // number.
  bool number_unsigned(number_unsigned_t v) override {
    if (v <= static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      return Value(static_cast<std::int64_t>(v));
    }
    return Value(static_cast<double>(v));
  }
  bool number_float(number_float_t v, const string_t&) override { return Value(double{v}); }
  bool string(string_t& v) override { return Value(std::move(v)); }
  // JSON text has no binary values, but the base class requires the method.
  bool binary(binary_t&) override { return Value(Composite{}); }
  bool start_object(std::size_t) override { return Open(); }
  bool start_array(std::size_t) override {
    // An array at the top would raise the depth to 1, and its elements would then be stored as if
    // they belonged to a key.
    if (depth_ == 0) return Refuse("the top level is not an object");
    return Open();
  }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }
  bool key(string_t& k) override {
    // Only keys of the top object are kept. In {"a":{"b":1},"C":2} the key "b" arrives at depth 2
    // and is ignored, so "a" stays Composite and the next stored key is "c".
    if (depth_ == 1) key_ = Lower(k);
    return true;
  }
  // Returning false makes the parser stop and report failure; the text is kept for ParseJson to
  // put in its message.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    return Refuse(e.what());
  }

 private:
  // Depth 0 means no object is open yet, so a document that is just 42 is refused. Deeper than 1
  // the value is dropped, as Open has already marked its key Composite. A repeated key, also one
  // that differs only in case, takes the later value.
  bool Value(FileValue v) {
    if (depth_ == 0) return Refuse("the top level is not an object");
    if (depth_ == 1) values[key_] = std::move(v);
    return true;
  }
  bool Open() {
    // The mark is set before the depth goes up, while key_ still names the entry that holds this
    // list or object. The top object opens at depth 0 and sets none.
    if (depth_ == 1) values[key_] = Composite{};
    ++depth_;
    return true;
  }
  bool Close() {
    --depth_;
    return true;
  }
  bool Refuse(std::string text) {
    // Each callback that returns false goes through here, so error is filled whenever a callback
    // stops the parse.
    error = std::move(text);
    return false;
  }

  std::size_t depth_ = 0;
  std::string key_;
};

}  // namespace

Result<FileValues> ParseYaml(std::string_view content) {
  YAML::Node root;
  try {
    // Load reads the first document only; anything after a further "---" is not used.
    root = YAML::Load(std::string(content));
  } catch (const YAML::Exception& e) {
    return Fail(std::string("invalid YAML: ") + e.what());
  }
  FileValues values;
  if (!root.IsDefined() || root.IsNull()) return values;  // an empty document
  if (!root.IsMap()) return Fail("the top level of the YAML document is not a mapping");
  // Walking the nodes can throw as well, so it has its own guard and no library exception reaches
  // the caller.
  try {
    for (const auto& item : root) {
      // A key that is a list, a mapping or null has no text to look up and is skipped without an
      // error.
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
    // Strict parsing makes text after the closing brace an error instead of ignoring it.
    parsed = nlohmann::json::sax_parse(content, &events, nlohmann::json::input_format_t::json,
                                       /*strict=*/true);
  } catch (const nlohmann::json::exception& e) {
    return Fail(std::string("invalid JSON: ") + e.what());
  }
  if (!parsed) return Fail("invalid JSON: " + events.error);
  // The move is written out because a member of a local object would otherwise be copied on
  // return.
  return std::move(events.values);
}

}  // namespace platform::settings::detail
