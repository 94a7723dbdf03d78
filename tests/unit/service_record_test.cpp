// The cache record built from one result row: which column keys it, and
// how labels and values are joined, byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/plan/record.h"

namespace {

using dialstow::service::BuildKey;
using dialstow::service::BuildValue;
using dialstow::service::KeyIndex;
using dialstow::service::Keying;
using dialstow::service::RowValues;
using dialstow::service::ValueHeader;

// The wanted result is a zero-based position in labels, not a label.
struct KeyIndexCase {
  const char* name;
  std::vector<std::string> labels;
  const char* key_column;
  std::size_t want;
};

TEST(KeyIndex, picks_the_column_by_exact_label) {
  // Labels are compared whole and with case. Position 0 stands for no match and for no columns as
  // well as for a match on the first column, so a caller can't tell these apart and must not take
  // 0 as proof that the column exists.
  const std::vector<KeyIndexCase> cases = {
      {"only_match", {"tenant", "name", "ext"}, "name", 1},
      {"no_match_takes_first", {"id", "ext"}, "name", 0},
      {"last_equal_label_wins", {"name", "x", "name", "y"}, "name", 2},
      {"case_differs_no_match", {"id", "Name", "NAME"}, "name", 0},
      {"longer_label_no_match", {"id", "name "}, "name", 0},
      {"prefix_label_no_match", {"id", "nam"}, "name", 0},
      {"no_columns", {}, "name", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KeyIndex(c.labels, c.key_column), c.want) << c.name;
  }
}

// The key column is given by label and goes through KeyIndex, so each case covers column choice
// and joining together. A std::nullopt in the row is a null value.
struct RecordCase {
  const char* name;
  std::vector<std::string> labels;
  RowValues row;
  const char* prefix;
  const char* key_column;
  Keying keying;
  std::string want_key;
  std::string want_value;
};

TEST(Record, joins_labels_and_values_unescaped) {
  // A key is the prefix, a colon and the key value; a value is the labels, a bar and the row, both
  // joined by commas. Since nothing is escaped, a comma or bar inside the data looks like a
  // separator. The binary case gives its length, 12 characters of text plus 3 bytes, because a
  // plain literal would end at the zero byte.
  const std::vector<RecordCase> cases = {
      {.name = "description_example",
       .labels = {"name", "tenant", "note"},
       .row = {"support", "main", std::nullopt},
       .prefix = "sw:q",
       .key_column = "name",
       .keying = Keying::kKeyed,
       .want_key = "sw:q:support",
       .want_value = "name,tenant,note|support,main,"},
      {.name = "null_and_empty_alike",
       .labels = {"a", "b", "c"},
       .row = {"", std::nullopt, "x"},
       .prefix = "sw:u",
       .key_column = "c",
       .keying = Keying::kKeyed,
       .want_key = "sw:u:x",
       .want_value = "a,b,c|,,x"},
      {.name = "null_key_gives_bare_prefix",
       .labels = {"name", "v"},
       .row = {std::nullopt, "1"},
       .prefix = "sw:c",
       .key_column = "name",
       .keying = Keying::kKeyed,
       .want_key = "sw:c:",
       .want_value = "name,v|,1"},
      {.name = "unkeyed_ignores_the_key_value",
       .labels = {"tenant", "name"},
       .row = {"acme", "Acme"},
       .prefix = "sw:t",
       .key_column = "tenant",
       .keying = Keying::kUnkeyed,
       .want_key = "sw:t:",
       .want_value = "tenant,name|acme,Acme"},
      {.name = "separators_copied_as_they_come",
       .labels = {"na,me", "x|y"},
       .row = {"a,b", "c|d\r\ne:f"},
       .prefix = "sw:tr",
       .key_column = "na,me",
       .keying = Keying::kKeyed,
       .want_key = "sw:tr:a,b",
       .want_value = "na,me,x|y|a,b,c|d\r\ne:f"},
      {.name = "binary_bytes_kept",
       .labels = {"name", "blob"},
       .row = {"k", std::string("\0\xff\x01", 3)},
       .prefix = "sw:q",
       .key_column = "name",
       .keying = Keying::kKeyed,
       .want_key = "sw:q:k",
       .want_value = std::string("name,blob|k,\0\xff\x01", 15)},
      {.name = "blank_in_key_kept_for_the_client_to_refuse",
       .labels = {"name"},
       .row = {"a b"},
       .prefix = "sw:u",
       .key_column = "name",
       .keying = Keying::kKeyed,
       .want_key = "sw:u:a b",
       .want_value = "name|a b"},
      {.name = "no_columns",
       .labels = {},
       .row = {},
       .prefix = "sw:u",
       .key_column = "name",
       .keying = Keying::kKeyed,
       .want_key = "sw:u:",
       .want_value = "|"},
  };
  for (const auto& c : cases) {
    // Both strings start filled to show that the builders overwrite and do not append, so one pair
    // of buffers can serve row after row. The old value is longer than any wanted one, so a
    // leftover tail would show.
    std::string key = "left over from an earlier row";
    std::string value = "left over from an earlier row, longer than the next one";
    // With no columns this is 0 while the row is empty, so BuildKey has to cope with an index past
    // the end; the wanted key is then the bare prefix and colon.
    std::size_t index = KeyIndex(c.labels, c.key_column);
    BuildKey(key, c.prefix, c.row, index, c.keying);
    // The header depends on the labels alone, so one header can serve each row of a result.
    BuildValue(value, ValueHeader(c.labels), c.row);
    EXPECT_EQ(key, c.want_key) << c.name;
    EXPECT_EQ(value, c.want_value) << c.name;
  }
}

}  // namespace
