// UTF-8 in both directions: one sequence read into its code point, one code
// point written as its sequence. The quoting of messages, the readers of \u
// escapes and the status line of the service manager share these.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::text {

// Decodes one UTF-8 sequence at the start of s; its length, or 0 when the
// first byte does not begin a valid, shortest-form sequence (surrogates and
// values past U+10FFFF are invalid too).
std::size_t DecodeUtf8(std::string_view s, char32_t& code_point);

// Appends the UTF-8 form of a code point; a surrogate or a value past
// U+10FFFF, which UTF-8 cannot carry, becomes U+FFFD.
void AppendUtf8(std::string& out, char32_t code_point);

}  // namespace platform::text
