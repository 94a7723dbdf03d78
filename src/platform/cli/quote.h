// Quoting of texts the way the parser's messages show them, beside the
// platform's one routine for a word in double quotes (text::Quote): a letter
// in single quotes, a word in back quotes when it can be shown that way.
// Shared by the help layout and the error texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::cli {

// 'c' with the same escapes, for one code point.
std::string QuoteRune(std::uint32_t code_point);
// `text` when it holds no back quote and no control character other than a
// tab and is valid UTF-8; otherwise text::Quote(text).
std::string BackquoteOrQuote(std::string_view text);
// The text without trailing white space.
std::string_view TrimRightSpace(std::string_view text);

}  // namespace platform::cli
