/*
 * Formats result rows as cache keys and values. KeyIndex and ValueHeader depend only on the
 * labels; their results are passed to BuildKey and BuildValue for each row.
 */
#include "service/plan/record.h"

namespace dialstow::service {

std::size_t KeyIndex(const std::vector<std::string>& labels, std::string_view keyColumn) {
  std::size_t index = 0;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    // No break, so the last of several equal labels wins.
    if (labels[i] == keyColumn) index = i;
  }
  return index;
}

std::string ValueHeader(const std::vector<std::string>& labels) {
  std::string header;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) header += ',';
    header += labels[i];
  }
  header += '|';
  return header;
}

void BuildKey(std::string& out, std::string_view prefix, const RowValues& row, std::size_t keyIndex,
              Keying keying) {
  out.assign(prefix);
  out += ':';
  // A NULL or an index beyond the row leaves "prefix:", the same key as unkeyed records.
  if (keying == Keying::kKeyed && keyIndex < row.size() && row[keyIndex]) out += *row[keyIndex];
}

void BuildValue(std::string& out, std::string_view header, const RowValues& row) {
  out.assign(header);
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (i > 0) out += ',';
    if (row[i]) out += *row[i];
  }
}

}  // namespace dialstow::service
