// Decoding of escaped text: the cache server's %XX key encoding, and the
// UTF-8 form the settings readers give a \u escape.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/text/decode.h"
#include "platform/text/utf8.h"

namespace {

using platform::text::AppendUtf8;
using platform::text::UrlDecode;

TEST(UrlDecode, decodes_escapes_and_keeps_stray_percent_signs) {
  struct Case {
    std::string in, out;
  };
  // A percent sign is decoded only with two hex digits after it. Otherwise it stays and reading
  // goes on, so "%zz%41" still gives "%zzA". A plus is not turned into a blank. The "%FF%00x" case
  // passes a length of 3 because a plain literal would end at the NUL byte.
  for (const Case& c : std::vector<Case>{
           {"plain", "plain"},
           {"sw%3Au%3A1001", "sw:u:1001"},
           {"sw%3au", "sw:u"},
           {"%25", "%"},
           {"%C3%A9t%C3%A9", "\xc3\xa9t\xc3\xa9"},
           {"%FF%00x", std::string("\xff\0x", 3)},
           {"100%", "100%"},
           {"%4", "%4"},
           {"%zz%41", "%zzA"},
           {"a+b", "a+b"},
       }) {
    EXPECT_EQ(UrlDecode(c.in), c.out) << c.in;
  }
}

TEST(AppendUtf8, encodes_each_length_and_replaces_what_utf8_cannot_carry) {
  struct Case {
    char32_t code_point;
    std::string out;
  };
  // The values sit on both sides of each length change: 0x7F takes one byte, 0x80 two. Surrogates
  // and anything above 0x10FFFF become U+FFFD, the bytes ef bf bd.
  for (const Case& c : std::vector<Case>{
           {U'A', "A"},
           {0x0, std::string("\0", 1)},
           {0x7F, "\x7f"},
           {0x80, "\xc2\x80"},
           {0x7FF, "\xdf\xbf"},
           {0x800, "\xe0\xa0\x80"},
           {0xFFFF, "\xef\xbf\xbf"},
           {0x10000, "\xf0\x90\x80\x80"},
           {0x10FFFF, "\xf4\x8f\xbf\xbf"},
           {0xD800, "\xef\xbf\xbd"},
           {0xDFFF, "\xef\xbf\xbd"},
           {0x110000, "\xef\xbf\xbd"},
       }) {
    // Text already in the string must survive the append.
    std::string out = "x";
    AppendUtf8(out, c.code_point);
    EXPECT_EQ(out, "x" + c.out) << static_cast<unsigned>(c.code_point);
  }
}

}  // namespace
