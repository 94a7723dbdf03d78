// Which code points the console writer may show as they are inside a quoted
// value: letters, marks, numbers, punctuation, symbols and the ASCII blank.
#pragma once

namespace platform::log {

bool IsPrintable(char32_t code_point);

}  // namespace platform::log
