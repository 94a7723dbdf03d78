// Conversions of environment and file values into text and integer
// settings.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/settings/settings.h"
#include "settings_test_util.h"

namespace platform::settings {
namespace {

// The bottom end comes from numeric_limits because C++ reads -9223372036854775808 as a minus
// applied to 9223372036854775808, and that number does not fit a signed 64-bit literal.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(SettingsTextToInt, reads_prefixed_signed_integers_and_refuses_anything_else) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> want;  // nullopt: the text does not read
  };
  // The prefix picks the base: 0x is 16, 0o is 8, 0b is 2, and a bare leading zero means octal
  // too. So "010" gives 1*8 + 0 = 8, while "08" fails because 8 is no octal digit. The sign stands
  // before the prefix, as in "-0x10" for -16.
  const std::vector<Case> cases = {
      {"10", 10},
      {"0x1e", 30},
      {"0X1E", 30},
      {"0o17", 15},
      {"0O17", 15},
      {"010", 8},
      {"0b101", 5},
      {"0B101", 5},
      {"0", 0},
      {"+7", 7},
      {"-0x10", -16},
      {"-010", -8},
      // A fraction of zeros goes first; anything else after the dot fails.
      {"10.0", 10},
      {"10.00", 10},
      {"-10.0", -10},
      {"0x1e.0", 30},
      {"10.", std::nullopt},
      {"10.5", std::nullopt},
      {".0", std::nullopt},
      {"1.0.0", std::nullopt},
      {"1e3", std::nullopt},
      // Underscores only between digits or right after a base prefix.
      {"1_000", 1000},
      {"0x_1f", 31},
      {"0_7", 7},
      {"0b1_01", 5},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {"1__0", std::nullopt},
      {"0x_", std::nullopt},
      // Text that does not read.
      {"abc", std::nullopt},
      {"ten", std::nullopt},
      {"10s", std::nullopt},
      {"1h", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+", std::nullopt},
      {"--1", std::nullopt},
      {" 10", std::nullopt},
      {"10 ", std::nullopt},
      {"0x", std::nullopt},
      {"0b", std::nullopt},
      {"0xg", std::nullopt},
      {"08", std::nullopt},
      {"0b102", std::nullopt},
      {"0o8", std::nullopt},
      // The signed 64-bit range, and one beyond each end.
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"0x7fffffffffffffff", kMax},
      {"0x8000000000000000", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = TextToInt(c.text);
    // Asks whether a number is wanted, not whether it is nonzero: the row "0" wants 0 and still
    // belongs in this branch.
    if (c.want) {
      // Leaves the test before *got is read from a result that holds no number.
      ASSERT_TRUE(got.has_value()) << "text \"" << c.text << "\": " << got.error().text;
      EXPECT_EQ(*got, *c.want) << "text \"" << c.text << "\"";
    } else {
      // The message may read *got because GoogleTest evaluates it only when the expectation fails,
      // which is when a number is there.
      EXPECT_FALSE(got.has_value()) << "text \"" << c.text << "\" read as " << *got;
    }
  }
}

TEST(SettingsTextToInt, refusal_gives_the_reason_the_flag_parser_gives) {
  const auto got = TextToInt("10s");
  ASSERT_FALSE(got.has_value());
  // The message is compared whole, with the refused text quoted inside it.
  EXPECT_EQ(got.error().text, "strconv.ParseInt: parsing \"10s\": invalid syntax");
}

TEST(SettingsFileValueToInt, takes_integers_cuts_fractions_reads_text_and_refuses_the_rest) {
  struct Case {
    std::string name;
    FileValue value;
    std::optional<std::int64_t> want;  // nullopt: refused
  };
  // NaN compares false with both ends of the range, so a check made of "too small" and "too large"
  // alone would let it pass; it needs a row of its own.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The double -9223372036854775808.0 is exactly -2^63, so the bottom edge can be hit and must be
  // accepted. Text goes by the same rules as in TextToInt, hence "0x1e" gives 30 and "10s" is
  // refused.
  const std::vector<Case> cases = {
      {"integer", std::int64_t{30}, 30},
      {"negative integer", std::int64_t{-5}, -5},
      {"fraction cut toward zero", 10.9, 10},
      {"negative fraction cut toward zero", -10.9, -10},
      {"fraction beyond the range is refused", 1e300, std::nullopt},
      {"negative fraction beyond the range is refused", -1e300, std::nullopt},
      {"fraction at the bottom edge", -9223372036854775808.0, kMin},
      {"not a number", nan, std::nullopt},
      {"true", true, 1},
      {"false", false, 0},
      {"prefixed text", std::string("0x1e"), 30},
      {"text with zero fraction", std::string("10.0"), 10},
      {"unreadable text", std::string("abc"), std::nullopt},
      {"text with a unit", std::string("10s"), std::nullopt},
      {"list or mapping", Composite{}, std::nullopt},
      {"null", Null{}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = FileValueToInt(c.value);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text;
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      EXPECT_FALSE(got.has_value()) << c.name;
    }
  }
}

TEST(SettingsFileValueToText, writes_numbers_in_shortest_decimal_form_without_exponent) {
  struct Case {
    FileValue value;
    std::string want;
  };
  // A whole double loses its fraction, so 10.0 becomes "10". For 1.2345e22 the shortest digits are
  // 12345, filled up with zeros to 23 places. Composite and Null both give empty text, so the text
  // alone does not tell them from an empty string.
  const std::vector<Case> cases = {
      {std::string("db2"), "db2"},
      {std::string(""), ""},
      {std::int64_t{42}, "42"},
      {std::int64_t{-7}, "-7"},
      {kMin, "-9223372036854775808"},
      {10.0, "10"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {1e21, "1000000000000000000000"},
      // Shortest digits, not the exact binary value (12344999999999999737856).
      {1.2345e22, "12345000000000000000000"},
      {1e-7, "0.0000001"},
      {123456789.125, "123456789.125"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {true, "true"},
      {false, "false"},
      {Composite{}, ""},
      {Null{}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FileValueToText(c.value), c.want) << ::testing::PrintToString(c.value);
  }
}

TEST(SettingsFileValueToText, subnormal_fraction_is_written_in_full) {
  // The smallest double is 2^-1074, about 4.94e-324, and the single digit 5 is enough to read it
  // back. Written out, that is "0.", then 323 zeros, then "5": 2 + 323 + 1 = 326 characters.
  const std::string text = FileValueToText(std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(text.substr(0, 3), "0.0");
  EXPECT_EQ(text.back(), '5');
  EXPECT_EQ(text.size(), 326u);
}

}  // namespace
}  // namespace platform::settings
