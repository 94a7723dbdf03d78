// Which code points quoted text may show as they are: letters, marks,
// numbers, punctuation, symbols and the ASCII blank.
#pragma once

namespace platform::text {

bool IsPrintable(char32_t code_point);

}  // namespace platform::text
