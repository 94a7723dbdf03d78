// The known word nearest a mistyped one, for the "did you mean" of a
// warning: a typo in a name is most often one letter left out, added,
// changed or two swapped.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform::text {

// Edits (one character inserted, removed, replaced, or two neighbours
// swapped) that turn a into b, without regard to ASCII case.
std::size_t EditDistance(std::string_view a, std::string_view b);

// The word of known nearest to word by EditDistance; of several as near,
// the first. Empty when known is empty.
std::string Nearest(std::string_view word, const std::vector<std::string>& known);

}  // namespace platform::text
