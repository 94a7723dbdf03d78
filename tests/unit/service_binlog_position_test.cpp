// The GTID position a follower of the binary log keeps, in its text form
// (the server's, and the resume state's): per domain, the last GTID read.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "service/changes/binlog_changes.h"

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

// A commit's end in the log against a snapshot's place: files count up by
// the number after their last dot, past a width change too.
TEST(BinlogPosition, log_spots_order_by_file_number_then_offset) {
  using dialstow::service::AtOrPast;
  using dialstow::service::LogSpot;
  struct Case {
    LogSpot at;
    LogSpot spot;
    bool want;
  };
  const std::vector<Case> cases = {
      {{"bin.000001", 500}, {"bin.000001", 500}, true},
      {{"bin.000001", 501}, {"bin.000001", 500}, true},
      {{"bin.000001", 499}, {"bin.000001", 500}, false},
      {{"bin.000002", 4}, {"bin.000001", 9000}, true},
      {{"bin.000001", 9000}, {"bin.000002", 4}, false},
      {{"bin.1000000", 4}, {"bin.999999", 9000}, true},
      // A name that does not count says nothing of the order.
      {{"bin", 9000}, {"bin.000001", 4}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AtOrPast(c.at, c.spot), c.want)
        << c.at.file << ":" << c.at.offset << " against " << c.spot.file << ":" << c.spot.offset;
  }
}

// Whether the reader has read up to where the server's log stood (after a
// resume), or a cache's state stands within the server's history: every
// domain the target names, by its sequence as a number, whatever server
// wrote it.
TEST(BinlogPosition, covers_a_target_only_where_every_domain_has_come_that_far) {
  using dialstow::service::Covers;
  using dialstow::service::Sequences;
  struct Case {
    std::string position;
    std::string target;
    bool want;
  };
  const std::vector<Case> cases = {
      {"0-1-10", "0-1-10", true},
      {"0-1-11", "0-1-10", true},
      {"0-1-9", "0-1-10", false},
      // By number, not by text: 10 is past 9.
      {"0-1-10", "0-1-9", true},
      {"0-2-10", "0-1-10", true},
      {"0-1-10", "0-1-10,1-1-3", false},
      {"0-1-10,1-1-2", "0-1-10,1-1-3", false},
      {"0-1-10,1-1-3", "0-1-10", true},
      {"", "", true},
      {"", "0-1-1", false},
  };
  for (const auto& c : cases) {
    auto position = ParsePosition(c.position);
    auto target = ParsePosition(c.target);
    ASSERT_TRUE(position && target) << c.position << " against " << c.target;
    EXPECT_EQ(Covers(*position, Sequences(*target)), c.want)
        << c.position << " against " << c.target;
  }
}

}  // namespace
