// A secret kept out of someone else's text: every occurrence, and the head
// of it left at the end of a text that was cut short.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/text/mask.h"

namespace {

struct MaskCase {
  const char* name;
  std::string text, secret, want;
};

TEST(MaskSecret, hides_the_secret_wherever_it_stands) {
  const std::vector<MaskCase> cases = {
      {"empty_secret_changes_nothing", "Access denied for user 'x'", "",
       "Access denied for user 'x'"},
      {"absent_secret_changes_nothing", "Unknown database 'pbx'", "s3cr3t-pw",
       "Unknown database 'pbx'"},
      {"echoed_user_name",
       "Error 1045 (28000): Access denied for user 's3cr3t-pw'@'localhost' (using password: YES)",
       "s3cr3t-pw",
       "Error 1045 (28000): Access denied for user '***'@'localhost' (using password: YES)"},
      {"every_occurrence", "s3cr3t-pw and s3cr3t-pws3cr3t-pw", "s3cr3t-pw", "*** and ******"},
      {"whole_text", "s3cr3t-pw", "s3cr3t-pw", "***"},
      {"cut_short_after_the_head", "signal: s3cr3", "s3cr3t-pw", "signal: ***"},
      {"head_shorter_than_three_bytes_is_ordinary_text", "tail s3", "s3cr3t-pw", "tail s3"},
      {"head_of_three_bytes_is_masked", "tail s3c", "s3cr3t-pw", "tail ***"},
      {"occurrences_taken_left_to_right", "aaaaa", "aa", "******a"},
      {"secret_with_quote_and_backslash", "user 'a\"b\\c' refused", "a\"b\\c",
       "user '***' refused"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::text::MaskSecret(c.text, c.secret), c.want) << c.name;
  }
}

}  // namespace
