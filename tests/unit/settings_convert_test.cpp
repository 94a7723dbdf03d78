// Conversions of environment and file values into text and integer
// settings.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "platform/settings/settings.h"
#include "settings_test_util.h"

namespace platform::settings {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(SettingsTextToInt, reads_prefixed_signed_integers_and_gives_zero_otherwise) {
  struct Case {
    std::string text;
    std::int64_t want;
  };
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
      {"10.", 0},
      {"10.5", 0},
      {".0", 0},
      {"1.0.0", 0},
      {"1e3", 0},
      // Underscores only between digits or right after a base prefix.
      {"1_000", 1000},
      {"0x_1f", 31},
      {"0_7", 7},
      {"0b1_01", 5},
      {"_1", 0},
      {"1_", 0},
      {"1__0", 0},
      {"0x_", 0},
      // Text that does not read.
      {"abc", 0},
      {"", 0},
      {"-", 0},
      {"+", 0},
      {"--1", 0},
      {" 10", 0},
      {"10 ", 0},
      {"0x", 0},
      {"0b", 0},
      {"0xg", 0},
      {"08", 0},
      {"0b102", 0},
      {"0o8", 0},
      // The signed 64-bit range, and one beyond each end.
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"9223372036854775808", 0},
      {"-9223372036854775809", 0},
      {"0x7fffffffffffffff", kMax},
      {"0x8000000000000000", 0},
      {"18446744073709551616", 0},
      {"99999999999999999999999999", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TextToInt(c.text), c.want) << "text \"" << c.text << "\"";
  }
}

TEST(SettingsFileValueToInt, takes_integers_cuts_fractions_and_reads_text) {
  struct Case {
    std::string name;
    FileValue value;
    std::int64_t want;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {"integer", std::int64_t{30}, 30},
      {"negative integer", std::int64_t{-5}, -5},
      {"fraction cut toward zero", 10.9, 10},
      {"negative fraction cut toward zero", -10.9, -10},
      {"fraction beyond the range saturates", 1e300, kMax},
      {"negative fraction beyond the range saturates", -1e300, kMin},
      {"not a number", nan, 0},
      {"true", true, 1},
      {"false", false, 0},
      {"prefixed text", std::string("0x1e"), 30},
      {"text with zero fraction", std::string("10.0"), 10},
      {"unreadable text", std::string("abc"), 0},
      {"list or mapping", Composite{}, 0},
      {"null", Null{}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(FileValueToInt(c.value), c.want) << c.name;
}

TEST(SettingsFileValueToText, writes_numbers_in_shortest_decimal_form_without_exponent) {
  struct Case {
    FileValue value;
    std::string want;
  };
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
  const std::string text = FileValueToText(std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(text.substr(0, 3), "0.0");
  EXPECT_EQ(text.back(), '5');
  EXPECT_EQ(text.size(), 326u);
}

}  // namespace
}  // namespace platform::settings
