// Texts in double quotes with escapes, the way messages show words that may
// hold anything: \" \\ \a \b \f \n \r \t \v, \xNN for other control bytes,
// DEL and bytes that are not valid UTF-8, \uXXXX or \UXXXXXXXX for other
// non-printable code points; printable UTF-8 stays as it is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::text {

// One code point, escaped as inside quotes of the given kind (' or ").
void AppendEscaped(std::string& out, char32_t code_point, char quote);

void AppendQuoted(std::string& out, std::string_view text);
std::string Quote(std::string_view text);

// The bytes in double quotes with every byte outside printable ASCII, and
// the quote and the backslash, as \xNN: for texts that end up where only
// ASCII is safe to show (a host name in a connection error).
std::string QuoteAscii(std::string_view bytes);

}  // namespace platform::text
