// Decoding of escaped text: URL percent escapes.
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

}  // namespace platform::text
