// The quoting in the parser's messages: words in double quotes with escapes
// (the platform's one quoting routine), letters in single quotes, words in
// back quotes when they can be shown that way.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/cli/quote.h"
#include "platform/text/quote.h"

namespace {

TEST(TextQuote, texts_are_quoted_with_escapes_and_printable_letters_kept) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  // The case with a zero byte needs the explicit length, since a string built from the bare
  // literal would end before that byte.
  const std::vector<Case> cases = {
      {"", "\"\""},
      {"dialstow", "\"dialstow\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {std::string("nul\0", 4), "\"nul\\x00\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xe2\x82\xac", "\"\xe2\x82\xac\""},
      {"\xc2\x85", "\"\\u0085\""},
      {"\xff", "\"\\xff\""},
      {"\xc3", "\"\\xc3\""},
      {"\xc0\xaf", "\"\\xc0\\xaf\""},  // overlong form
      {"'", "\"'\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(platform::text::Quote(c.text), c.quoted);
  }
}

TEST(CliQuote, letters_back_quoted_words_and_trimmed_texts) {
  EXPECT_EQ(platform::cli::QuoteRune('x'), "'x'");
  EXPECT_EQ(platform::cli::QuoteRune('\''), "'\\''");
  EXPECT_EQ(platform::cli::QuoteRune('"'), "'\"'");
  EXPECT_EQ(platform::cli::QuoteRune('\t'), "'\\t'");
  // The argument is a code point, not a byte: U+00C3 is written as its two UTF-8 bytes, c3 83.
  EXPECT_EQ(platform::cli::QuoteRune(0xc3), "'\xc3\x83'");

  // Back quotes offer no escapes, so the text inside stands as it is, even a tab. A back quote, a
  // line break or invalid UTF-8 makes the function fall back to double quotes.
  EXPECT_EQ(platform::cli::BackquoteOrQuote("foo"), "`foo`");
  EXPECT_EQ(platform::cli::BackquoteOrQuote("a\tb"), "`a\tb`");
  EXPECT_EQ(platform::cli::BackquoteOrQuote(""), "``");
  EXPECT_EQ(platform::cli::BackquoteOrQuote("a`b"), "\"a`b\"");
  EXPECT_EQ(platform::cli::BackquoteOrQuote("a\nb"), "\"a\\nb\"");
  EXPECT_EQ(platform::cli::BackquoteOrQuote("\xff"), "\"\\xff\"");

  EXPECT_EQ(platform::cli::TrimRightSpace("text \t\r\n\v\f"), "text");
  EXPECT_EQ(platform::cli::TrimRightSpace(" \n"), "");
  EXPECT_EQ(platform::cli::TrimRightSpace(" a b"), " a b");
}

}  // namespace
