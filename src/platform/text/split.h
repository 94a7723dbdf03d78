// Words of a text split at a separator, and words joined with one: the
// settings and their status texts are built and taken apart with these.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform::text {

// Every piece between separators, empty ones included: "a::b" gives "a",
// "", "b"; the empty text gives one empty piece. The pieces are views into
// text.
std::vector<std::string_view> Split(std::string_view text, char separator);

// The words with between after every word but the last.
std::string Join(const std::vector<std::string>& words, std::string_view between);

}  // namespace platform::text
