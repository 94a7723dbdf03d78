// Texts in double quotes with escapes, the way messages show words that may
// hold anything: \" \\ \a \b \f \n \r \t \v, \xNN for other control bytes,
// DEL and bytes that are not valid UTF-8, \uXXXX or \UXXXXXXXX for other
// non-printable code points; printable UTF-8 stays as it is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::text {

// Decodes one UTF-8 sequence at the start of s; its length, or 0 when the
// first byte does not begin a valid, shortest-form sequence (surrogates and
// values past U+10FFFF are invalid too).
std::size_t DecodeUtf8(std::string_view s, char32_t& code_point);

// One code point, escaped as inside quotes of the given kind (' or ").
void AppendEscaped(std::string& out, char32_t code_point, char quote);

void AppendQuoted(std::string& out, std::string_view text);
std::string Quote(std::string_view text);

}  // namespace platform::text
