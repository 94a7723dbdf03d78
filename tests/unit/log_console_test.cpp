// The console line: time, label, message and fields, with their colours,
// and how each kind of field value is written.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "platform/log/log.h"
#include "support/run.h"

namespace {

using platform::log::Field;
using platform::log::FormatConsoleLine;
using platform::log::FormatFieldValue;
using platform::log::Level;
using platform::log::Record;
using platform::log::Value;

// Gives 9 March 2024 at the chosen hour and minute: tm_year counts from 1900 and tm_mon from 0.
// The date and the 42 seconds are in no expected line, so a format that let either through would
// fail the comparisons.
std::tm At(int hour, int minute) {
  std::tm t{};
  t.tm_year = 124;
  t.tm_mon = 2;
  t.tm_mday = 9;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = 42;
  return t;
}

// Takes its arguments by value and moves them into the record. The fields keep the order given
// here, which the tests of sorting rely on.
Record Make(Level level, std::string message, std::vector<Field> fields = {}) {
  Record r;
  r.level = level;
  r.message = std::move(message);
  r.fields = std::move(fields);
  return r;
}

// The coloured time of At(17, 1): 17:01 on the twelve-hour clock, with its own reset. A test that
// compares with it has to pass that same time.
const std::string kTime = "\x1b[90m5:01PM\x1b[0m";

struct LevelCase {
  Level level;
  std::string label;  // with its colour sequences
};

// Error, Fatal and Panic are bold and red, one sequence inside the other, so two resets close the
// label; the lower levels have one colour and one reset.
TEST(ConsoleLine, every_level_has_its_label_and_colour) {
  const std::vector<LevelCase> cases = {
      {Level::Trace, "\x1b[35mTRC\x1b[0m"},
      {Level::Debug, "\x1b[33mDBG\x1b[0m"},
      {Level::Info, "\x1b[32mINF\x1b[0m"},
      {Level::Warn, "\x1b[31mWRN\x1b[0m"},
      {Level::Error, "\x1b[1m\x1b[31mERR\x1b[0m\x1b[0m"},
      {Level::Fatal, "\x1b[1m\x1b[31mFTL\x1b[0m\x1b[0m"},
      {Level::Panic, "\x1b[1m\x1b[31mPNC\x1b[0m\x1b[0m"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatConsoleLine(Make(c.level, "m"), At(17, 1)), kTime + " " + c.label + " m\n")
        << c.label;
  }
}

struct TimeCase {
  int hour;
  int minute;
  std::string shown;
};

// Hours 0 and 12 both read 12, told apart by AM and PM; 13 to 23 lose twelve, so 13:05 is 1:05PM.
// The minute, unlike the hour, keeps its two digits.
TEST(ConsoleLine, time_is_twelve_hour_clock_without_leading_zero) {
  const std::vector<TimeCase> cases = {
      {0, 0, "12:00AM"},   {0, 30, "12:30AM"},  {9, 5, "9:05AM"},  {11, 59, "11:59AM"},
      {12, 0, "12:00PM"},  {12, 7, "12:07PM"},  {13, 5, "1:05PM"}, {17, 1, "5:01PM"},
      {22, 10, "10:10PM"}, {23, 59, "11:59PM"},
  };
  for (const auto& c : cases) {
    // With an empty message and no fields the line ends right behind the label, without a trailing
    // blank.
    EXPECT_EQ(FormatConsoleLine(Make(Level::Debug, ""), At(c.hour, c.minute)),
              "\x1b[90m" + c.shown + "\x1b[0m \x1b[33mDBG\x1b[0m\n")
        << c.hour << ":" << c.minute;
  }
}

struct LineCase {
  std::string what;
  Record record;
  std::string plain;  // the line without colour sequences
};

TEST(ConsoleLine, example_lines_read_as_described) {
  // A blank is put between the parts whatever the message ends with, so "func loadCmd " and its
  // fields stand two blanks apart. Quotes are added to field values only; the message goes out
  // raw.
  const std::vector<LineCase> cases = {
      {"timing line with empty detail keeps two blanks",
       Make(Level::Debug, "func loadCmd ", {{"app", "dialstow"}, {"secs", 2.318704211}}),
       "5:01PM DBG func loadCmd  app=dialstow secs=2.318704211\n"},
      {"query line quotes a text with a blank",
       Make(Level::Debug, "query", {{"app", "dialstow"}, {"query", "call load_userinfo"}}),
       "5:01PM DBG query app=dialstow query=\"call load_userinfo\"\n"},
      {"error line", Make(Level::Error, "memcached port is not specified ", {{"app", "dialstow"}}),
       "5:01PM ERR memcached port is not specified  app=dialstow\n"},
      {"empty message is left out with its blank", Make(Level::Debug, "", {{"app", "dialstow"}}),
       "5:01PM DBG app=dialstow\n"},
      {"no fields: the line ends after the message", Make(Level::Info, "hello"),
       "5:01PM INF hello\n"},
      {"empty text value leaves nothing after =",
       Make(Level::Debug, "list keys", {{"app", "dialstow"}, {"filter", ""}}),
       "5:01PM DBG list keys app=dialstow filter=\n"},
      {"message is raw: no quoting, line feed breaks the line",
       Make(Level::Error, "bad \"x\"\nnext", {{"app", "dialstow"}}),
       "5:01PM ERR bad \"x\"\nnext app=dialstow\n"},
      {"count line",
       Make(Level::Debug, "func loadCacheFromQuery call load_userinfo",
            {{"app", "dialstow"}, {"count", std::int64_t{-3}}}),
       "5:01PM DBG func loadCacheFromQuery call load_userinfo app=dialstow count=-3\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(testsupport::StripColours(FormatConsoleLine(c.record, At(17, 1))), c.plain) << c.what;
  }
}

TEST(ConsoleLine, field_name_and_equals_are_cyan_value_is_not) {
  // The reset comes after the equals sign and before the value, so the value is shown in the
  // terminal's own colour.
  EXPECT_EQ(FormatConsoleLine(
                Make(Level::Debug, "func loadCmd ", {{"app", "dialstow"}, {"secs", 2.318704211}}),
                At(17, 1)),
            kTime + " \x1b[33mDBG\x1b[0m func loadCmd  \x1b[36mapp=\x1b[0mdialstow \x1b[36msecs=" +
                "\x1b[0m2.318704211\n");
  EXPECT_EQ(FormatConsoleLine(Make(Level::Error, "", {{"filter", ""}}), At(17, 1)),
            kTime + " \x1b[1m\x1b[31mERR\x1b[0m\x1b[0m \x1b[36mfilter=\x1b[0m\n");
}

TEST(ConsoleLine, fields_sorted_by_byte_order_of_name) {
  // The bytes have to compare as unsigned: 0xC3 would be negative as a signed char and sort before
  // B (0x42). cacheLoaded comes before count because a is below o; case is not folded, so Zeta
  // stands before _x.
  Record r = Make(Level::Debug, "",
                  {{"secs", 1.5},
                   {"dbhost", "h"},
                   {"count", std::int64_t{1}},
                   {"\xc3\xa9t\xc3\xa9", "e"},
                   {"app", "dialstow"},
                   {"zz", "z"},
                   {"Zeta", "Z"},
                   {"cacheLoaded", true},
                   {"_x", "u"},
                   {"database", "d"},
                   {"B", "b"}});
  // Capitals, then "_", then small letters, and a name starting with a byte
  // above 0x7F last.
  EXPECT_EQ(testsupport::StripColours(FormatConsoleLine(r, At(17, 1))),
            "5:01PM DBG B=b Zeta=Z _x=u app=dialstow cacheLoaded=true count=1 database=d "
            "dbhost=h secs=1.5 zz=z \xc3\xa9t\xc3\xa9=e\n");
}

TEST(ConsoleLine, equal_names_keep_the_order_they_were_added) {
  // The sort has to be stable: a moves to the front, while the two k fields stay 1, then 2, and
  // neither replaces the other.
  Record r = Make(Level::Debug, "", {{"k", "1"}, {"a", "x"}, {"k", "2"}});
  EXPECT_EQ(testsupport::StripColours(FormatConsoleLine(r, At(17, 1))), "5:01PM DBG a=x k=1 k=2\n");
}

// Without colour the line is the coloured one with its sequences taken
// out, byte for byte; the journal's lines add the priority in front.
TEST(ConsoleLine, plain_and_journal_styles_differ_from_the_coloured_line_only_as_described) {
  const std::vector<Record> records = {
      Make(Level::Debug, "func loadCmd ", {{"app", "dialstow"}, {"secs", 2.318704211}}),
      Make(Level::Error, "could not connect to the database",
           {{"app", "dialstow"}, {"error", "Error 2002: Can't connect"}}),
      Make(Level::Error, "", {{"filter", ""}}),
      Make(Level::Info, "x\x1b[31my"),
  };
  // A call without a style gives the coloured line with no priority, which is the reference here;
  // both settings are spelled out for the other two styles.
  const platform::log::ConsoleStyle plain{.colour = false, .priority = false};
  const platform::log::ConsoleStyle journal{.colour = false, .priority = true};
  for (const auto& r : records) {
    std::string coloured = FormatConsoleLine(r, At(17, 1));
    // A message is written raw, so the one with an escape keeps it.
    std::string expected = r.message.find('\x1b') == std::string::npos
                               ? testsupport::StripColours(coloured)
                               : "5:01PM INF x\x1b[31my\n";
    EXPECT_EQ(FormatConsoleLine(r, At(17, 1), plain), expected) << r.message;
    // Covers the levels in the list above: Debug is 7, Info 6, and the rest count as Error, 3. A
    // record of another level needs its own branch here.
    std::string prefix = r.level == Level::Debug ? "<7>" : r.level == Level::Info ? "<6>" : "<3>";
    EXPECT_EQ(FormatConsoleLine(r, At(17, 1), journal), prefix + expected) << r.message;
  }
}

struct PriorityCase {
  Level level;
  std::string line;
};

TEST(ConsoleLine, journal_lines_carry_the_syslog_priority_of_their_level) {
  // A lower number is more severe. Trace and Debug share 7, as syslog has no level below debug; 1
  // and 5 are given to no level.
  const std::vector<PriorityCase> cases = {
      {Level::Trace, "<7>5:01PM TRC m\n"}, {Level::Debug, "<7>5:01PM DBG m\n"},
      {Level::Info, "<6>5:01PM INF m\n"},  {Level::Warn, "<4>5:01PM WRN m\n"},
      {Level::Error, "<3>5:01PM ERR m\n"}, {Level::Fatal, "<2>5:01PM FTL m\n"},
      {Level::Panic, "<0>5:01PM PNC m\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatConsoleLine(Make(c.level, "m"), At(17, 1), {.colour = false, .priority = true}),
              c.line);
  }
}

// The journal stores each line of a message that holds line feeds as an
// entry of its own; every one of them keeps the level's priority, so that
// selecting the errors selects the whole of each error.
TEST(ConsoleLine, journal_gives_each_line_of_a_message_its_priority) {
  // The message ends with a line feed, so the blank and the fields land on a third line, which
  // gets its own <3>: two line feeds in the message make three priorities.
  Record r = Make(Level::Error, "first\nsecond\n", {{"app", "dialstow"}});
  EXPECT_EQ(FormatConsoleLine(r, At(17, 1), {.colour = false, .priority = true}),
            "<3>5:01PM ERR first\n<3>second\n<3> app=dialstow\n");
  EXPECT_EQ(FormatConsoleLine(r, At(17, 1), {.colour = false, .priority = false}),
            "5:01PM ERR first\nsecond\n app=dialstow\n");
}

struct ValueCase {
  std::string what;
  // Holds text, an integer, a float or a truth value in the rows below; the type decides how it is
  // written.
  Value value;
  std::string shown;
};

// An encoded U+FFFD is a valid character and stays, while a broken byte is escaped, so the two can
// be told apart in the line.
TEST(FieldValue, text_is_quoted_and_escaped_only_when_needed) {
  using std::string;
  const std::vector<ValueCase> cases = {
      {"plain word", string("dialstow"), "dialstow"},
      {"punctuation that needs no quotes", string("a=b:c/d~"), "a=b:c/d~"},
      {"empty text", string(""), ""},
      {"blank", string("call load_userinfo"), "\"call load_userinfo\""},
      {"only a blank", string(" "), "\" \""},
      {"double quote", string("a\"b"), "\"a\\\"b\""},
      {"backslash", string("a\\b"), "\"a\\\\b\""},
      {"named control escapes", string("\a\b\f\n\r\t\v"), "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {"NUL", string("a\0b", 3), "\"a\\x00b\""},
      {"escape character", string("\x1b[0m"), "\"\\x1b[0m\""},
      {"unit separator", string("\x1f"), "\"\\x1f\""},
      {"DEL", string("\x7f"), "\"\\x7f\""},
      {"printable non-ASCII stays", string("caf\xc3\xa9"), "\"caf\xc3\xa9\""},
      {"CJK stays", string("\xe6\x97\xa5\xe6\x9c\xac"), "\"\xe6\x97\xa5\xe6\x9c\xac\""},
      {"emoji stays", string("\xf0\x9f\x98\x80"), "\"\xf0\x9f\x98\x80\""},
      {"encoded U+FFFD stays", string("\xef\xbf\xbd"), "\"\xef\xbf\xbd\""},
      {"zero width space U+200B", string("a\xe2\x80\x8b"), "\"a\\u200b\""},
      {"C1 control U+0085", string("\xc2\x85"), "\"\\u0085\""},
      {"no-break space U+00A0", string("\xc2\xa0"), "\"\\u00a0\""},
      {"line separator U+2028", string("\xe2\x80\xa8"), "\"\\u2028\""},
      {"private use U+E000", string("\xee\x80\x80"), "\"\\ue000\""},
      {"tag U+E0001 above the BMP", string("\xf3\xa0\x80\x81"), "\"\\U000e0001\""},
      {"noncharacter U+10FFFF", string("\xf4\x8f\xbf\xbf"), "\"\\U0010ffff\""},
      {"lone byte 0xFF", string("\xff"), "\"\\xff\""},
      {"lone continuation byte", string("a\x80z"), "\"a\\x80z\""},
      {"truncated sequence", string("a\xc3"), "\"a\\xc3\""},
      {"truncated before an ASCII byte", string("\xe2\x80z"), "\"\\xe2\\x80z\""},
      {"overlong slash", string("\xc0\xaf"), "\"\\xc0\\xaf\""},
      {"overlong three-byte form", string("\xe0\x80\xaf"), "\"\\xe0\\x80\\xaf\""},
      {"surrogate half", string("\xed\xa0\x80"), "\"\\xed\\xa0\\x80\""},
      {"beyond U+10FFFF", string("\xf4\x90\x80\x80"), "\"\\xf4\\x90\\x80\\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFieldValue(c.value), c.shown) << c.what;
}

TEST(FieldValue, numbers_and_truth_values) {
  // Floats use the fewest digits that read back as the same value, filled up with zeros in place
  // of an exponent: 1.2345e22 is 12345 and 18 zeros, the largest double 17 digits and 292 zeros. A
  // negative zero keeps its sign, and positive infinity carries a plus that other positive values
  // lack.
  const std::vector<ValueCase> cases = {
      {"zero", std::int64_t{0}, "0"},
      {"negative integer", std::int64_t{-42}, "-42"},
      {"largest integer", std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
      {"smallest integer", std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {"small float without exponent", 0.000512, "0.000512"},
      {"one and a half", 1.5, "1.5"},
      {"whole float has no point", 2.0, "2"},
      {"float zero", 0.0, "0"},
      {"negative float", -2.5, "-2.5"},
      {"shortest form of 0.1", 0.1, "0.1"},
      {"timing value", 2.318704211, "2.318704211"},
      {"tiny", 1e-7, "0.0000001"},
      {"large without exponent", 1e21, "1000000000000000000000"},
      {"large shortest digits then zeros", 1.2345e22, "12345000000000000000000"},
      {"negative small", -0.000512, "-0.000512"},
      {"largest double", 1.7976931348623157e308, "17976931348623157" + std::string(292, '0')},
      {"smallest subnormal", 5e-324, "0." + std::string(323, '0') + "5"},
      {"negative zero", -0.0, "-0"},
      {"not a number", std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {"infinity", std::numeric_limits<double>::infinity(), "+Inf"},
      {"negative infinity", -std::numeric_limits<double>::infinity(), "-Inf"},
      {"true", true, "true"},
      {"false", false, "false"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFieldValue(c.value), c.shown) << c.what;
}

}  // namespace
