// The cache record that the loader writes for one result row: the key
// "<prefix>:<key column value>" and the value "<labels joined by ,>|<values
// joined by ,>". Nothing is quoted, escaped or trimmed; NULL is the empty
// text. This is what the dialplan reads.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dialstow::service {

using RowValues = std::vector<std::optional<std::string>>;

// The column that keys the records: the last label equal to keyColumn
// (same bytes, case matters), or the first column when none is.
std::size_t KeyIndex(const std::vector<std::string>& labels, std::string_view keyColumn);

// The part of every value that comes before the row: labels joined by ","
// and the "|" that separates them from the row text.
std::string ValueHeader(const std::vector<std::string>& labels);

// Whether a dataset's records are keyed by a column's value, or all share
// the one key of the prefix alone.
enum class Keying { kKeyed, kUnkeyed };

// Builds the key into out (its capacity is reused from row to row). Keyed,
// the prefix, ":" and the value at keyIndex; unkeyed, the prefix and ":".
void BuildKey(std::string& out, std::string_view prefix, const RowValues& row, std::size_t keyIndex,
              Keying keying);

// Builds the value into out: the header, then the row's values joined by ",".
void BuildValue(std::string& out, std::string_view header, const RowValues& row);

}  // namespace dialstow::service
