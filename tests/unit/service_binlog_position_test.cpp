// The GTID position a follower of the binary log keeps, in its text form
// (the server's, and the resume state's): per domain, the last GTID read.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "service/binlog_changes.h"

namespace {

using dialstow::service::ParsePosition;
using dialstow::service::PositionText;

TEST(BinlogPosition, reads_what_the_server_writes_and_writes_it_back) {
  struct Case {
    std::string text;
    std::map<std::string, std::string> byDomain;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"0-1-42", {{"0", "0-1-42"}}},
      {"0-1-42,7-3-9", {{"0", "0-1-42"}, {"7", "7-3-9"}}},
      {"0-4294967295-18446744073709551615", {{"0", "0-4294967295-18446744073709551615"}}},
  };
  for (const auto& c : cases) {
    auto parsed = ParsePosition(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(*parsed, c.byDomain) << c.text;
    EXPECT_EQ(PositionText(*parsed), c.text);
  }
}

// What goes into the replica's session variable must be a position and
// nothing else: a quote or a statement never reaches the server.
TEST(BinlogPosition, refuses_text_that_is_not_a_position) {
  for (const std::string text :
       {"0-1", "0-1-2-3", "0-1-x", "0-1-2,", ",0-1-2", "0-1-2 ", "0-1-2'; DROP TABLE users; --",
        "-1-1-2", "0--2", "0-1-2,0-2-3", "0-1-123456789012345678901"}) {
    EXPECT_EQ(ParsePosition(text), std::nullopt) << text;
  }
}

}  // namespace
