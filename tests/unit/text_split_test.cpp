// Words taken apart at a separator and put together with one: empty pieces
// are pieces too, so that a text split and joined again comes back whole.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/text/split.h"

namespace {

using platform::text::Join;
using platform::text::Split;

TEST(SplitJoin, every_piece_kept_and_joined_back_whole) {
  struct Case {
    std::string text;
    std::vector<std::string> pieces;
  };
  const std::vector<Case> cases = {
      {"", {""}},          {"a", {"a"}},
      {"a:b", {"a", "b"}}, {"a::b", {"a", "", "b"}},
      {":", {"", ""}},     {"host:11211:", {"host", "11211", ""}},
  };
  for (const auto& c : cases) {
    const auto views = Split(c.text, ':');
    const std::vector<std::string> got(views.begin(), views.end());
    EXPECT_EQ(got, c.pieces) << c.text;
    EXPECT_EQ(Join(got, ":"), c.text) << c.text;
  }
  EXPECT_EQ(Join({}, ", "), "");
  EXPECT_EQ(Join({"users", "tenants"}, ", "), "users, tenants");
}

}  // namespace
