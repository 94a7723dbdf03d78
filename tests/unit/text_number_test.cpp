// The readers of integer and switch values, and how they describe a fault.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/text/number.h"
#include "platform/text/quote.h"

namespace {

using platform::text::ParseBool;
using platform::text::ParseInt;

// The 64-bit limits, shared by the ParseInt cases and the ParseDecimal cases further down.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST(CliNumber, integers_read_in_the_base_their_prefix_names) {
  struct Case {
    std::string text;
    std::int64_t value;
  };
  // A leading zero alone means octal, so "010" and "0_10" are both 8. The two ends of the range
  // are not symmetric: the magnitude 0x8000000000000000 fits only with a minus sign, where it
  // gives kMin.
  const std::vector<Case> cases = {
      {"0", 0},
      {"7", 7},
      {"-5", -5},
      {"+5", 5},
      {"-0", 0},
      {"0x1e", 30},
      {"0X1e", 30},
      {"0xFF", 255},
      {"0o17", 15},
      {"0O17", 15},
      {"010", 8},
      {"0b101", 5},
      {"0B11", 3},
      {"00", 0},
      {"1_000", 1000},
      {"1_000_000", 1000000},
      {"0x_1e", 30},  // the prefix counts as a digit before an underscore
      {"0_10", 8},
      {"-0x8000000000000000", kMin},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"0x7fffffffffffffff", kMax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto value = ParseInt(c.text);
    // An ASSERT leaves the test at the first failure, so the value below is not read from a result
    // that holds a fault; the remaining cases are then not run.
    ASSERT_TRUE(value.has_value()) << value.error().text;
    EXPECT_EQ(*value, c.value);
  }
}

TEST(CliNumber, integer_faults_are_described_like_the_number_reader_does) {
  struct Case {
    std::string text;
    std::string fault;
  };
  // The argument arrives with its quotes and escapes already in place, as it must appear in the
  // message: a newline in the input shows up as a backslash and an n.
  const auto syntax = [](const std::string& quoted) {
    return "strconv.ParseInt: parsing " + quoted + ": invalid syntax";
  };
  const auto range = [](const std::string& quoted) {
    return "strconv.ParseInt: parsing " + quoted + ": value out of range";
  };
  // Blanks are not trimmed, and an underscore must stand between digits or between a base prefix
  // and a digit, which rules out "_1", "1_" and "1__0". "08" fails because its leading zero
  // selects octal, where 8 is no digit. One step past either limit, as in 9223372036854775808, is
  // a range fault and not a syntax fault.
  const std::vector<Case> cases = {
      {"", syntax("\"\"")},
      {"abc", syntax("\"abc\"")},
      {"10.0", syntax("\"10.0\"")},
      {"10.", syntax("\"10.\"")},
      {"1e3", syntax("\"1e3\"")},
      {" 5", syntax("\" 5\"")},
      {"5 ", syntax("\"5 \"")},
      {"+", syntax("\"+\"")},
      {"-", syntax("\"-\"")},
      {"+-1", syntax("\"+-1\"")},
      {"0x", syntax("\"0x\"")},
      {"0b", syntax("\"0b\"")},
      {"0b102", syntax("\"0b102\"")},
      {"08", syntax("\"08\"")},
      {"0o8", syntax("\"0o8\"")},
      {"0xg", syntax("\"0xg\"")},
      {"_1", syntax("\"_1\"")},
      {"1_", syntax("\"1_\"")},
      {"1__0", syntax("\"1__0\"")},
      {"-_1", syntax("\"-_1\"")},
      {"0x1e\n", syntax("\"0x1e\\n\"")},
      {"9223372036854775808", range("\"9223372036854775808\"")},
      {"-9223372036854775809", range("\"-9223372036854775809\"")},
      {"99999999999999999999", range("\"99999999999999999999\"")},
      {"0x10000000000000000", range("\"0x10000000000000000\"")},
      {"18446744073709551616", range("\"18446744073709551616\"")},
      // Too large before the bad letter is reached: the size is the fault.
      {"99999999999999999999x", range("\"99999999999999999999x\"")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto value = ParseInt(c.text);
    // The value is streamed only when the check fails, which is just when there is one to read.
    ASSERT_FALSE(value.has_value()) << *value;
    EXPECT_EQ(value.error().text, c.fault);
  }
}

TEST(CliNumber, switches_take_the_usual_truth_words_only) {
  for (const char* on : {"1", "t", "T", "TRUE", "true", "True"}) {
    SCOPED_TRACE(on);
    // The result is compared without being unwrapped, so a fault fails this check as well as a
    // wrong value.
    EXPECT_EQ(ParseBool(on), true);
  }
  for (const char* off : {"0", "f", "F", "FALSE", "false", "False"}) {
    SCOPED_TRACE(off);
    EXPECT_EQ(ParseBool(off), false);
  }
  // Case is not simply ignored: "True" is accepted above but "tRUE" is not. A leading blank is not
  // skipped either.
  for (const char* bad : {"", "yes", "on", "tRUE", "2", " true"}) {
    SCOPED_TRACE(bad);
    const auto value = ParseBool(bad);
    ASSERT_FALSE(value.has_value());
    // The expected text is built with Quote, so this check also depends on that function, while
    // the integer cases spell their quotes out by hand.
    EXPECT_EQ(value.error().text,
              "strconv.ParseBool: parsing " + platform::text::Quote(bad) + ": invalid syntax");
  }
}

}  // namespace

namespace {

using platform::text::ParseDecimal;

// What servers write in their counters and fields is read as plain decimal
// digits only: anything a person might add (a sign, a blank, a base
// prefix, an underscore) is not a number there.
TEST(ServerNumber, plain_decimal_or_nothing) {
  struct Case {
    std::string text;
    // An empty optional means the reader of that type must refuse the text; the same text may
    // still be valid for the other type.
    std::optional<std::int64_t> as_signed;
    std::optional<std::uint64_t> as_unsigned;
  };
  // The two types part in two places: "-1" is read only as signed, and 9223372036854775808, one
  // above kMax, only as unsigned. 18446744073709551616 is 2 to the 64th and fits neither.
  const std::vector<Case> cases = {
      {"0", 0, 0u},
      {"42", 42, 42u},
      {"-1", -1, std::nullopt},
      {"9223372036854775807", kMax, 9223372036854775807u},
      {"9223372036854775808", std::nullopt, 9223372036854775808u},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"+1", std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt},
      {"1 ", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
      {"1_000", std::nullopt, std::nullopt},
      {"12a", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Two empty optionals compare equal, so refusals need no branch of their own. The quotes in
    // the message make an empty text or a stray blank visible.
    EXPECT_EQ(ParseDecimal<std::int64_t>(c.text), c.as_signed) << '"' << c.text << '"';
    EXPECT_EQ(ParseDecimal<std::uint64_t>(c.text), c.as_unsigned) << '"' << c.text << '"';
  }
}

}  // namespace
