// The cache record built from one result row: which column keys it, and
// how labels and values are joined, byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/record.h"

namespace {

using dialstow::service::BuildKey;
using dialstow::service::BuildValue;
using dialstow::service::KeyIndex;
using dialstow::service::RowValues;
using dialstow::service::ValueHeader;

struct KeyIndexCase {
  const char* name;
  std::vector<std::string> labels;
  const char* key_column;
  std::size_t want;
};

TEST(KeyIndex, picks_the_column_by_exact_label) {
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

struct RecordCase {
  const char* name;
  std::vector<std::string> labels;
  RowValues row;
  const char* prefix;
  const char* key_column;
  bool keyed;
  std::string want_key;
  std::string want_value;
};

TEST(Record, joins_labels_and_values_unescaped) {
  const std::vector<RecordCase> cases = {
      {"description_example",
       {"name", "tenant", "note"},
       {"support", "main", std::nullopt},
       "sw:q",
       "name",
       true,
       "sw:q:support",
       "name,tenant,note|support,main,"},
      {"null_and_empty_alike",
       {"a", "b", "c"},
       {"", std::nullopt, "x"},
       "sw:u",
       "c",
       true,
       "sw:u:x",
       "a,b,c|,,x"},
      {"null_key_gives_bare_prefix",
       {"name", "v"},
       {std::nullopt, "1"},
       "sw:c",
       "name",
       true,
       "sw:c:",
       "name,v|,1"},
      {"unkeyed_ignores_the_key_value",
       {"tenant", "name"},
       {"acme", "Acme"},
       "sw:t",
       "tenant",
       false,
       "sw:t:",
       "tenant,name|acme,Acme"},
      {"separators_copied_as_they_come",
       {"na,me", "x|y"},
       {"a,b", "c|d\r\ne:f"},
       "sw:tr",
       "na,me",
       true,
       "sw:tr:a,b",
       "na,me,x|y|a,b,c|d\r\ne:f"},
      {"binary_bytes_kept",
       {"name", "blob"},
       {"k", std::string("\0\xff\x01", 3)},
       "sw:q",
       "name",
       true,
       "sw:q:k",
       std::string("name,blob|k,\0\xff\x01", 15)},
      {"blank_in_key_kept_for_the_client_to_refuse",
       {"name"},
       {"a b"},
       "sw:u",
       "name",
       true,
       "sw:u:a b",
       "name|a b"},
      {"no_columns", {}, {}, "sw:u", "name", true, "sw:u:", "|"},
  };
  for (const auto& c : cases) {
    std::string key = "left over from an earlier row";
    std::string value = "left over from an earlier row, longer than the next one";
    std::size_t index = KeyIndex(c.labels, c.key_column);
    BuildKey(key, c.prefix, c.row, index, c.keyed);
    BuildValue(value, ValueHeader(c.labels), c.row);
    EXPECT_EQ(key, c.want_key) << c.name;
    EXPECT_EQ(value, c.want_value) << c.name;
  }
}

}  // namespace
