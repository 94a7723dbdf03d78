// The digest of what a cache was last sent: which records a load may leave
// unsent, which keys went away, and what it costs at a million records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/cache/record_digest.h"

namespace {

using dialstow::service::HashRecord;
using dialstow::service::RecordDigest;

// Adds the records in the order given, so a key listed twice reaches Next twice and its later
// entry counts as the one stored last.
RecordDigest::Next Records(const std::vector<std::pair<std::string, std::string>>& records) {
  RecordDigest::Next next;
  for (const auto& [key, value] : records) next.Add(HashRecord(key, value));
  return next;
}

TEST(RecordDigest, holds_only_the_value_last_stored_under_a_key) {
  RecordDigest digest;
  EXPECT_FALSE(digest.Holds(HashRecord("sw:u:a", "1")));
  const auto started = RecordDigest::Clock::now();
  // Replace returns how many earlier keys are gone, which is 0 when nothing was held before. With
  // true, the digest also takes the time passed in, as the last check of this test confirms.
  EXPECT_EQ(digest.Replace(Records({{"sw:u:a", "1"}, {"sw:u:b", "2"}}), true, started), 0u);
  struct Case {
    const char* key;
    const char* value;
    bool holds;
  };
  // Key and value must match as a pair: "2" is known under sw:u:b, yet sw:u:a with "2" is refused,
  // and an empty value is no wildcard.
  const std::vector<Case> cases = {{"sw:u:a", "1", true},
                                   {"sw:u:b", "2", true},
                                   {"sw:u:a", "2", false},
                                   {"sw:u:c", "1", false},
                                   {"sw:u:b", "", false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.key) + "=" + tc.value);
    EXPECT_EQ(digest.Holds(HashRecord(tc.key, tc.value)), tc.holds);
  }
  EXPECT_EQ(digest.WrittenAt(), started);
}

TEST(RecordDigest, counts_the_keys_the_next_load_no_longer_produced) {
  RecordDigest digest;
  (void)digest.Replace(Records({{"a", "1"}, {"b", "1"}, {"c", "1"}}), true, {});
  // b went away, c changed, d is new.
  EXPECT_EQ(digest.Replace(Records({{"a", "1"}, {"c", "2"}, {"d", "1"}}), false, {}), 1u);
  // Only b is counted as gone. A changed value such as c's is not a lost key, so the result is 1
  // and not 2.
  EXPECT_FALSE(digest.Holds(HashRecord("b", "1")));
  EXPECT_TRUE(digest.Holds(HashRecord("c", "2")));
  EXPECT_EQ(digest.Size(), 3u);
}

TEST(RecordDigest, a_key_that_came_twice_holds_the_value_stored_last) {
  RecordDigest digest;
  (void)digest.Replace(Records({{"k", "first"}, {"x", "1"}, {"k", "second"}}), true, {});
  // Another key stands between the two entries for k, so the duplicate is not simply the neighbour
  // of the first. Order of adding decides which value stays, and the pair counts once in the size.
  EXPECT_TRUE(digest.Holds(HashRecord("k", "second")));
  EXPECT_FALSE(digest.Holds(HashRecord("k", "first")));
  EXPECT_EQ(digest.Size(), 2u);
}

TEST(RecordDigest, a_load_that_skipped_records_keeps_the_time_of_the_oldest) {
  RecordDigest digest;
  const auto first = RecordDigest::Clock::now();
  (void)digest.Replace(Records({{"a", "1"}}), true, first);
  (void)digest.Replace(Records({{"a", "1"}}), false, first + std::chrono::hours(1));
  // The second load passes false with a time an hour later, yet the first time stays: a record
  // left unsent is only as fresh as the load that last sent it.
  EXPECT_EQ(digest.WrittenAt(), first);
  digest.Clear();
  EXPECT_TRUE(digest.Empty());
}

TEST(RecordDigest, a_load_cut_short_adds_what_it_sent_and_keeps_the_rest) {
  RecordDigest digest;
  const auto first = RecordDigest::Clock::now();
  (void)digest.Replace(Records({{"a", "1"}, {"b", "1"}, {"c", "1"}}), true, first);
  // Unlike Replace, Merge drops no key that is absent from the new records: a and c stay, b takes
  // its new value and d is added, giving four.
  digest.Merge(Records({{"b", "2"}, {"d", "1"}}));
  EXPECT_TRUE(digest.Holds(HashRecord("a", "1")));
  EXPECT_TRUE(digest.Holds(HashRecord("b", "2")));
  EXPECT_FALSE(digest.Holds(HashRecord("b", "1")));
  EXPECT_TRUE(digest.Holds(HashRecord("c", "1")));
  EXPECT_TRUE(digest.Holds(HashRecord("d", "1")));
  EXPECT_EQ(digest.Size(), 4u);
  // Merge is given no time, and a and c still date from the first load.
  EXPECT_EQ(digest.WrittenAt(), first);
}

// The memory the issue bounds: a million records in 16 MB, once built.
TEST(RecordDigest, a_million_records_take_sixteen_megabytes) {
  RecordDigest::Next next;
  std::string key;
  for (int i = 0; i < 1000000; ++i) {
    // The second number alone makes each key distinct; dividing by 100 puts a hundred keys under
    // each tenant number, ending at tenant9999-999999.
    key = "sw:u:tenant" + std::to_string(i / 100) + "-" + std::to_string(i);
    next.Add(HashRecord(key, "value"));
  }
  RecordDigest digest;
  EXPECT_EQ(digest.Replace(std::move(next), true, {}), 0u);
  EXPECT_EQ(digest.Size(), 1000000u);
  // Exactly 16 bytes a record leaves no room for the text itself: the last key alone is 22
  // characters long.
  EXPECT_EQ(digest.Bytes(), 16u * 1000000u);
  EXPECT_TRUE(digest.Holds(HashRecord("sw:u:tenant9999-999999", "value")));
}

}  // namespace
