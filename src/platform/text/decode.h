// Decoding of escaped text: URL percent escapes, and the UTF-8 form of a
// code point for readers that turn \u escapes into text.
#pragma once

#include <string>
#include <string_view>

namespace platform::text {

// %XX (either case) becomes its byte; a % not followed by two hex digits
// stays as it is, so a stray percent sign survives.
std::string UrlDecode(std::string_view text);
// The same into out, replacing what it held: a reader of many keys reuses
// one string.
void UrlDecodeTo(std::string_view text, std::string& out);

// Appends the UTF-8 form of a code point; a surrogate or a value past
// U+10FFFF, which UTF-8 cannot carry, becomes U+FFFD.
void AppendUtf8(std::string& out, char32_t code_point);

}  // namespace platform::text
