// Broken and hostile configuration content: every reader must come back,
// with values or with a refusal, without crashing, hanging or running out
// of stack.
#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/settings/settings.h"
#include "settings_test_util.h"

namespace platform::settings {
namespace {

// Reserves the full length up front, so even a million appends cause no reallocation. Zero times
// gives an empty string.
std::string Repeat(std::string_view part, std::size_t times) {
  std::string out;
  out.reserve(part.size() * times);
  for (std::size_t i = 0; i < times; ++i) out.append(part);
  return out;
}

// Depth for the inputs that repeat a single bracket. Several rows with longer units divide it by
// ten and so nest 100,000 levels.
constexpr std::size_t kDeep = 1'000'000;
// 10 * 2^20 = 10,485,760 bytes, used as the length of one value or, in one dotenv row, of one key.
constexpr std::size_t kHuge = 10u << 20;

// One input and its expected outcome. When parses is false only the refusal is checked and the
// fields after it are ignored. When it is true the key must be present, and its value is compared
// through want or text_size, whichever is set.
struct HostileCase {
  std::string name;
  std::string type;
  std::string content;
  bool parses;
  // When it parses: one key and its value (or only the length of its text).
  std::string key;
  // Left empty, written {} in the rows, it skips the comparison of the value. A list or mapping is
  // expected as Composite{}, so such a row says nothing about the elements.
  std::optional<FileValue> want;
  // Zero means the length is not checked, so a row that expects an empty text has to say so
  // through want.
  std::size_t text_size = 0;
};

// The same depth has different outcomes by format: balanced lists a million deep are read in JSON
// and HCL, and the key after them must still be found, while YAML refuses them. The rows with 100
// levels hold the other side for YAML and TOML, so a stricter limit cannot start to refuse modest
// files unnoticed. The properties row joins lines instead of nesting: one x from the first line,
// 1,000,000 from the repeats and one from the last make kDeep + 2.
std::vector<HostileCase> DeepNesting() {
  const std::string open_lists(kDeep, '[');
  const std::string close_lists(kDeep, ']');
  const std::string open_maps(kDeep, '{');
  return {
      {"yaml flow lists", "yaml", "a: " + open_lists, false, "", {}},
      {"yaml flow maps", "yaml", "a: " + open_maps, false, "", {}},
      {"yaml balanced flow lists",
       "yaml",
       "a: " + open_lists + close_lists + "\nb: 1\n",
       false,
       "",
       {}},
      {"yaml block sequences on one line",
       "yaml",
       "a:\n" + Repeat("- ", kDeep / 10) + "x\n",
       false,
       "",
       {}},
      {"yaml complex keys", "yaml", Repeat("? ", kDeep / 10) + "x\n", false, "", {}},
      {"yaml nesting a config may have", "yaml",
       "a: " + std::string(100, '[') + std::string(100, ']') + "\nb: 1\n", true, "b",
       std::int64_t{1}},
      {"json balanced lists", "json", "{\"a\": " + open_lists + close_lists + ", \"b\": 1}", true,
       "b", std::int64_t{1}},
      {"json unbalanced lists", "json", "{\"a\": " + open_lists, false, "", {}},
      {"json objects", "json", "{\"a\": " + Repeat("{\"k\":", kDeep), false, "", {}},
      {"toml arrays", "toml", "a = " + open_lists, false, "", {}},
      {"toml inline tables", "toml", "a = " + Repeat("{b=", kDeep / 10), false, "", {}},
      {"toml table header", "toml", "[" + Repeat("a.", kDeep / 10) + "a]\nx = 1\n", false, "", {}},
      {"toml dotted key", "toml", Repeat("a.", kDeep / 10) + "a = 1\n", false, "", {}},
      {"toml dotted keys at the refusal limit", "toml",
       "[" + Repeat("a.", 1000) + "a]\n" + Repeat("b.", 1000) + "b = " + std::string(200, '[') +
           std::string(200, ']') + "\n",
       true, "a", Composite{}},
      {"toml nesting a config may have", "toml",
       "a = " + std::string(100, '[') + std::string(100, ']') + "\nb = 1\n", true, "b",
       std::int64_t{1}},
      {"hcl balanced lists", "hcl", "a = " + open_lists + close_lists + "\nb = 1\n", true, "b",
       std::int64_t{1}},
      {"hcl unbalanced objects", "hcl", "a = " + open_maps, false, "", {}},
      {"hcl nested blocks", "hcl", Repeat("a {\n", kDeep / 10), false, "", {}},
      {"properties continuation lines",
       "properties",
       "a = x\\\n" + Repeat("x\\\n", kDeep) + "x\n",
       true,
       "a",
       {},
       kDeep + 2},
  };
}

// Most rows expect a length rather than a text, which keeps a failure message down to two numbers.
// In the backslash rows each pair is one escaped backslash, so kHuge bytes of input come back as
// kHuge / 2 = 5,242,880 characters. The dotenv row writes A and looks up a, because the keys come
// back in lower case.
std::vector<HostileCase> HugeLines() {
  const std::string huge(kHuge, 'x');
  return {
      {"yaml", "yaml", "a: " + huge + "\nb: 1\n", true, "a", {}, kHuge},
      {"json", "json", "{\"a\": \"" + huge + "\"}", true, "a", {}, kHuge},
      {"toml", "toml", "a = \"" + huge + "\"\n", true, "a", {}, kHuge},
      {"hcl", "hcl", "a = \"" + huge + "\"\n", true, "a", {}, kHuge},
      {"properties", "properties", "a=" + huge + "\n", true, "a", {}, kHuge},
      {"dotenv", "dotenv", "A=" + huge + "\n", true, "a", {}, kHuge},
      {"ini", "ini", "a=" + huge + "\n", true, "a", {}, kHuge},
      {"huge key", "dotenv", huge + "=1\n", true, huge, std::string("1")},
      {"yaml backslashes",
       "yaml",
       "a: \"" + Repeat("\\\\", kHuge / 2) + "\"\n",
       true,
       "a",
       {},
       kHuge / 2},
      {"properties backslashes",
       "properties",
       "a=" + Repeat("\\\\", kHuge / 2) + "\n",
       true,
       "a",
       {},
       kHuge / 2},
  };
}

std::vector<HostileCase> OddBytes() {
  using namespace std::string_literals;
  // Rows with a NUL need the s suffix on both content and expected value: built from a plain
  // literal, the string would end at the NUL and the row would test a shorter, harmless text.
  return {
      // NUL inside a value: the text libraries refuse control characters,
      // the line readers keep the bytes as written.
      {"yaml NUL", "yaml", "a: b\0c\nd: 1\n"s, false, "", {}},
      {"yaml NUL in quotes", "yaml", "a: \"b\0c\"\n"s, true, "a", "b\0c"s},
      {"json NUL", "json", "{\"a\": \"b\0c\"}"s, false, "", {}},
      {"toml NUL", "toml", "a = \"b\0c\"\n"s, false, "", {}},
      {"hcl NUL in string", "hcl", "a = \"b\0c\"\n"s, true, "a", "b\0c"s},
      {"hcl NUL outside string", "hcl", "a = 1\0\n"s, false, "", {}},
      {"properties NUL", "properties", "a=b\0c\n"s, true, "a", "b\0c"s},
      {"dotenv NUL", "dotenv", "A=b\0c\n"s, true, "a", "b\0c"s},
      {"ini NUL", "ini", "a=b\0c\n"s, true, "a", "b\0c"s},
      // Invalid UTF-8.
      {"yaml invalid UTF-8", "yaml", "a: \xff\xfe\n", true, "a", std::string("\xff\xfe")},
      {"json invalid UTF-8", "json", "{\"a\": \"\xff\xfe\"}", false, "", {}},
      {"toml invalid UTF-8", "toml", "a = \"\xff\xfe\"\n", false, "", {}},
      {"hcl invalid UTF-8", "hcl", "a = \"\xff\xfe\"\n", true, "a", std::string("\xff\xfe")},
      {"properties invalid UTF-8", "properties", "a=\xff\xfe\n", true, "a",
       std::string("\xff\xfe")},
      {"dotenv invalid UTF-8", "dotenv", "A=\xff\xfe\n", true, "a", std::string("\xff\xfe")},
      {"ini invalid UTF-8", "ini", "a=\xff\xfe\n", true, "a", std::string("\xff\xfe")},
      {"yaml alias to itself", "yaml", "a: &x [*x]\nb: 1\n", true, "a", Composite{}},
      // Truncated escapes at the very end of the content.
      {"hcl escape at end", "hcl", "a = \"\\", false, "", {}},
      {"hcl unicode escape at end", "hcl", "a = \"\\u12", false, "", {}},
      {"properties escape at end", "properties", "a=b\\u12", false, "", {}},
      {"properties backslash at end", "properties", "a=b\\", true, "a", std::string("b")},
      {"dotenv escape at end", "dotenv", "A=\"\\", false, "", {}},
      {"hcl heredoc anchor at end", "hcl", "a = <<EOF", false, "", {}},
  };
}

void Check(const std::vector<HostileCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto values = ParseContent(c.type, c.content);
    // An ASSERT leaves this function, so the first row with the wrong outcome also ends the rows
    // after it.
    ASSERT_EQ(values.has_value(), c.parses);
    if (!c.parses) continue;
    const auto found = values->find(c.key);
    // Must come before the comparisons, which dereference found.
    ASSERT_NE(found, values->end());
    if (c.want) {
      EXPECT_EQ(found->second, *c.want);
    }
    if (c.text_size != 0) {
      EXPECT_EQ(FileValueToText(found->second).size(), c.text_size);
    }
  }
}

// A stack overflow would end the whole test process, so getting through the table is part of the
// check, beside the expected outcomes.
TEST(SettingsHostile, deep_nesting_is_refused_or_read_without_recursion) { Check(DeepNesting()); }

TEST(SettingsHostile, huge_lines_are_read_whole) { Check(HugeLines()); }

TEST(SettingsHostile, nul_bytes_invalid_utf8_and_truncated_escapes) { Check(OddBytes()); }

TEST(SettingsHostile, random_bytes_never_crash_any_reader) {
  // A fixed seed keeps failures reproducible.
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  // A xorshift generator. The state must start non-zero, because zero would map to itself and
  // every draw would then be 0.
  const auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  using namespace std::string_literals;
  // Mostly characters with a meaning in one of the formats, so random text gets past the first
  // byte more often. The s suffix keeps the NUL and the \xff after it in the alphabet.
  const std::string alphabet = "[]{}()\"'\\=:#;!-?&*|>.,0123456789xeEu\n\t \0\xff"s;
  std::size_t parsed = 0;
  for (int round = 0; round < 300; ++round) {
    // Lengths run from 0 to 399, so empty content can occur too.
    std::string content(next() % 400, ' ');
    for (char& c : content) c = alphabet[next() % alphabet.size()];
    // Each content goes to all seven readers, 300 * 7 = 2,100 calls in total. Refusals are fine
    // here; only the successes are counted.
    for (const std::string type : {"yaml", "json", "toml", "hcl", "properties", "dotenv", "ini"}) {
      if (ParseContent(type, content)) ++parsed;
    }
  }
  // Properties accept any text, so at least those 300 rounds parse.
  EXPECT_GE(parsed, 300u);
}

}  // namespace
}  // namespace platform::settings
