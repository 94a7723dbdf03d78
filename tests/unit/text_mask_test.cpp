// A secret kept out of someone else's text: every occurrence that stands as
// a value, and the head of it left at the end of a text that was cut short;
// never a part of a longer name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/text/mask.h"

namespace {

struct MaskCase {
  const char* name;
  std::string text, secret, want;
};

TEST(MaskSecret, hides_the_secret_where_it_stands_as_a_value) {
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
      // A short secret is also part of names the server writes: those stay
      // as they are, and the secret is masked where it stands as a value.
      {"inside_a_schema_name_stays",
       "Error 1305 (42000): PROCEDURE fp_big.load_trunkinfo does not exist", "fp",
       "Error 1305 (42000): PROCEDURE fp_big.load_trunkinfo does not exist"},
      {"end_of_a_name_stays", "Unknown database 'pbxfp'", "fp", "Unknown database 'pbxfp'"},
      {"name_beyond_ascii_stays",
       "Unknown database 'caf\xc3\xa9"
       "fp'",
       "fp",
       "Unknown database 'caf\xc3\xa9"
       "fp'"},
      {"value_beside_a_name", "row 2 holds fp, not fp_big", "fp", "row 2 holds ***, not fp_big"},
      {"quoted_value", "user 'fp'@'localhost'", "fp", "user '***'@'localhost'"},
      {"whole_name_before_a_dot", "PROCEDURE fp.load_trunkinfo", "fp",
       "PROCEDURE ***.load_trunkinfo"},
      {"secret_written_again_and_again", "signal: fpfpfp", "fp", "signal: *********"},
      {"head_cut_short_inside_a_name_stays", "database pbxs3cr3", "s3cr3t-pw", "database pbxs3cr3"},
      {"secret_edged_by_punctuation_is_masked_between_letters", "x-pw-y", "-pw-", "x***y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::text::MaskSecret(c.text, c.secret), c.want) << c.name;
  }
}

}  // namespace
