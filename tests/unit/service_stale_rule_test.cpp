// Which enumerated keys count as stale records: only keys under "<prefix>:"
// of a dataset read whole in the cycle and not produced by it. Prefixes that
// share letters ("sw:t" and "sw:tr") must not take each other's keys, and
// nothing outside the datasets (marker, probe, other writers) is ever stale.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "service/cache/stale_records.h"

namespace {

using dialstow::service::RecordDigest;
using dialstow::service::StaleRecords;
constexpr auto kAllConfirmed = StaleRecords::Confirmed::kAll;

const std::vector<std::string> kPrefixes = {"sw:u", "sw:t", "sw:q", "sw:c", "sw:tr"};
constexpr std::size_t kUsers = 0, kTenants = 1, kTrunks = 4;

struct RuleCase {
  const char* key;
  std::optional<std::size_t> want;  // with every dataset read whole, none seen
};

TEST(StaleRule, key_belongs_to_exactly_its_own_prefix) {
  const std::vector<RuleCase> cases = {
      {"sw:u:acme-201", kUsers}, {"sw:u:", kUsers},  // a NULL key value
      {"sw:t:", kTenants},                           // the unkeyed tenants record
      {"sw:t:acme", kTenants},   {"sw:tr:acme-sipgate", kTrunks},
      {"sw:t:r", kTenants},      {"sw:tr:", kTrunks},
      {"sw:t", std::nullopt},    {"sw:tr", std::nullopt},
      {"sw:u", std::nullopt},    {"sw:uu:x", std::nullopt},
      {"sw:x:1", std::nullopt},  {"sw:loaded", std::nullopt},
      {"foo", std::nullopt},     {"xsw:u:a", std::nullopt},
      {"SW:U:a", std::nullopt},  {"", std::nullopt},
      {"sw::u:a", std::nullopt},
  };
  StaleRecords stale(kPrefixes, {});
  for (const auto& p : kPrefixes) stale.ReadWhole(p, kAllConfirmed);
  for (const auto& tc : cases) {
    EXPECT_EQ(stale.StaleOf(tc.key), tc.want) << tc.key;
  }
}

TEST(StaleRule, seen_keys_and_datasets_not_read_whole_stay) {
  StaleRecords stale(kPrefixes, {});
  stale.ReadWhole("sw:t", kAllConfirmed);
  stale.ReadWhole("sw:s", kAllConfirmed);  // no such dataset: changes nothing
  stale.ReadWhole("sw:", kAllConfirmed);
  stale.Saw("sw:t:acme");
  stale.Saw("sw:u:acme-201");

  EXPECT_EQ(stale.StaleOf("sw:t:acme"), std::nullopt) << "seen in this load";
  EXPECT_EQ(stale.StaleOf("sw:t:globex"), kTenants);
  EXPECT_EQ(stale.StaleOf("sw:t:"), kTenants) << "unkeyed record of an earlier keyed run";
  // The trunks share the letters but were not read whole.
  EXPECT_EQ(stale.StaleOf("sw:tr:acme-sipgate"), std::nullopt);
  EXPECT_EQ(stale.StaleOf("sw:u:acme-202"), std::nullopt) << "users not read whole";
  EXPECT_EQ(stale.StaleOf("sw:q:acme-support"), std::nullopt);
}

TEST(StaleRule, unkeyed_load_keeps_only_its_one_key) {
  StaleRecords stale(kPrefixes, {});
  stale.ReadWhole("sw:t", kAllConfirmed);
  stale.Saw("sw:t:");
  EXPECT_EQ(stale.StaleOf("sw:t:"), std::nullopt);
  EXPECT_EQ(stale.StaleOf("sw:t:acme"), kTenants) << "keyed record of an earlier run";
}

struct CasCase {
  const char* name;
  const char* key;
  std::uint64_t cas;
  StaleRecords::CasTest cas_test;
  std::optional<std::size_t> want;
  std::int64_t expires = 0;  // as the listing gives it; 0 for none
};

// The server's CAS values decide alone only for a dataset whose every store
// was confirmed, in the server's life the mark was read in, and only to
// remove: memcached gives a record a new CAS value when it moves the
// record's slab page, so a newer one proves nothing. A record stored in a
// second after the load began, by its expiry, is kept; otherwise the
// filter's "not seen" removes, and nothing else does.
TEST(StaleRule, older_cas_removes_only_where_every_store_was_confirmed) {
  constexpr std::uint64_t kMark = 1000;
  constexpr std::int64_t kStart = 1800000000;
  constexpr std::int64_t kDay = 86400;
  constexpr std::int64_t kStoredBefore = kStart - 7 + kDay;
  constexpr std::int64_t kFirstSecond = kStart + kDay;
  constexpr std::int64_t kStoredAfter = kStart + 3 + kDay;
  constexpr auto kOn = StaleRecords::CasTest::kOn;
  constexpr auto kOff = StaleRecords::CasTest::kOff;
  const std::vector<CasCase> cases = {
      {"older_than_the_load", "sw:u:a", 999, kOn, kUsers},
      {"stored_by_the_load", "sw:u:a", 1001, kOn, std::nullopt, kStoredAfter},
      {"unknown_cas", "sw:u:a", 0, kOn, std::nullopt},
      {"another_life_of_the_server", "sw:u:a", 999, kOff, std::nullopt},
      {"store_not_confirmed", "sw:q:a", 999, kOn, std::nullopt},
      {"left_unchanged_by_the_load", "sw:q:a", 999, kOn, std::nullopt, kStoredBefore},
      {"not_read_whole", "sw:c:a", 1, kOn, std::nullopt},
      {"outside_every_dataset", "sw:loaded", 1, kOn, std::nullopt},
      {"probe", "foo", 1, kOn, std::nullopt},
      {"not_seen_is_stale_whatever_the_cas", "sw:u:b", 5000, kOff, kUsers},
      {"not_seen_unconfirmed_is_stale", "sw:q:b", 999, kOn, std::size_t{2}},
      // Stored after the load began and not by this load: another writer,
      // whose view of the database may be newer; the next load decides.
      {"not_seen_but_stored_during_the_load", "sw:u:b", 5000, kOn, std::nullopt, kStoredAfter},
      {"not_seen_unconfirmed_stored_during_the_load", "sw:q:b", 5000, kOn, std::nullopt,
       kStoredAfter},
      // Left from an earlier load, moved by the server after the mark: its
      // CAS value is new, its expiry is its old store's.
      {"record_moved_after_the_mark_is_stale", "sw:u:b", 5000, kOn, kUsers, kStoredBefore},
      {"record_moved_unconfirmed_is_stale", "sw:q:b", 5000, kOn, std::size_t{2}, kStoredBefore},
      // The load's first second holds stores from before its start too.
      {"not_seen_stored_in_the_first_second", "sw:u:b", 5000, kOn, kUsers, kFirstSecond},
      {"seen_stored_in_the_first_second", "sw:u:a", 5000, kOn, std::nullopt, kFirstSecond},
      {"not_seen_never_expiring", "sw:u:b", 5000, kOn, kUsers, 0},
  };
  StaleRecords stale(kPrefixes, {.mark = kMark, .time = kStart});
  stale.ReadWhole("sw:u", kAllConfirmed);
  stale.ReadWhole("sw:q", StaleRecords::Confirmed::kNotAll);
  stale.Saw("sw:u:a");
  stale.Saw("sw:q:a");
  stale.Saw("sw:c:a");
  for (const auto& tc : cases) {
    EXPECT_EQ(stale.StaleOf(tc.key, tc.cas, tc.cas_test, tc.expires), tc.want) << tc.name;
  }

  // No mark nor time (a server without CAS values, stats unread): the
  // filter alone decides, whatever the expiry says.
  StaleRecords unmarked(kPrefixes, {});
  unmarked.ReadWhole("sw:u", kAllConfirmed);
  unmarked.Saw("sw:u:a");
  EXPECT_EQ(unmarked.StaleOf("sw:u:a", 999, kOn), std::nullopt);
  EXPECT_EQ(unmarked.StaleOf("sw:u:b", 999, kOn), kUsers);
  EXPECT_EQ(unmarked.StaleOf("sw:u:b", 999, kOn, kStoredAfter), kUsers);
}

// Where the load kept every key it produced, those keys decide in place of
// the filter: exact, where the filter may keep a stale key by chance.
TEST(StaleRule, the_loads_own_keys_decide_where_it_kept_them) {
  RecordDigest::Next next;
  next.Add(dialstow::service::HashRecord("sw:u:a", "v"));
  next.Add(dialstow::service::HashRecord("sw:u:", "v"));
  StaleRecords stale(kPrefixes, {.mark = 1000, .time = 1800000000});
  stale.ReadWhole("sw:u", StaleRecords::Confirmed::kNotAll, RecordDigest::Sorted(std::move(next)));
  stale.ReadWhole("sw:q", StaleRecords::Confirmed::kNotAll);
  // Seen, but not among the load's keys: a key the filter would keep.
  stale.Saw("sw:u:b");
  stale.Saw("sw:q:b");
  EXPECT_EQ(stale.StaleOf("sw:u:a", 5000), std::nullopt);
  EXPECT_EQ(stale.StaleOf("sw:u:"), std::nullopt);
  EXPECT_EQ(stale.StaleOf("sw:u:b", 5000), kUsers);
  EXPECT_EQ(stale.StaleOf("sw:u:c"), kUsers);
  EXPECT_EQ(stale.StaleOf("sw:q:b"), std::nullopt) << "no keys kept: the filter decides";
}

}  // namespace
