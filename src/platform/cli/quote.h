// Quoting of texts the way the parser's messages show them: a word in double
// quotes with escapes, a letter in single quotes, a word in back quotes when
// it can be shown that way. Shared by the help layout and the error texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::cli {

// "text" with \" \\ \n \t \xff \u0085 ... escapes; printable UTF-8 stays as is.
std::string QuoteString(std::string_view text);
// 'c' with the same escapes, for one code point.
std::string QuoteRune(std::uint32_t code_point);
// `text` when it holds no back quote and no control character other than a
// tab and is valid UTF-8; otherwise QuoteString(text).
std::string BackquoteOrQuote(std::string_view text);
// The text without trailing white space.
std::string_view TrimRightSpace(std::string_view text);

}  // namespace platform::cli
