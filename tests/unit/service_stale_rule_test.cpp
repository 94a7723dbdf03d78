// Which enumerated keys count as stale records: only keys under "<prefix>:"
// of a dataset read whole in the cycle and not produced by it. Prefixes that
// share letters ("sw:t" and "sw:tr") must not take each other's keys, and
// nothing outside the datasets (marker, probe, other writers) is ever stale.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "service/stale_records.h"

namespace {

using dialstow::service::StaleRecords;

const std::vector<std::string> kPrefixes = {"sw:u", "sw:t", "sw:q", "sw:c", "sw:tr"};
constexpr std::size_t kUsers = 0, kTenants = 1, kTrunks = 4;

struct RuleCase {
  const char* key;
  std::optional<std::size_t> want;  // with every dataset read whole, none seen
};

TEST(StaleRule, key_belongs_to_exactly_its_own_prefix) {
  const std::vector<RuleCase> cases = {
      {"sw:u:acme-201", kUsers},
      {"sw:u:", kUsers},  // a NULL key value
      {"sw:t:", kTenants},  // the unkeyed tenants record
      {"sw:t:acme", kTenants},
      {"sw:tr:acme-sipgate", kTrunks},
      {"sw:t:r", kTenants},
      {"sw:tr:", kTrunks},
      {"sw:t", std::nullopt},
      {"sw:tr", std::nullopt},
      {"sw:u", std::nullopt},
      {"sw:uu:x", std::nullopt},
      {"sw:x:1", std::nullopt},
      {"sw:loaded", std::nullopt},
      {"foo", std::nullopt},
      {"xsw:u:a", std::nullopt},
      {"SW:U:a", std::nullopt},
      {"", std::nullopt},
      {"sw::u:a", std::nullopt},
  };
  StaleRecords stale(kPrefixes);
  for (const auto& p : kPrefixes) stale.ReadWhole(p);
  for (const auto& tc : cases) {
    EXPECT_EQ(stale.StaleOf(tc.key), tc.want) << tc.key;
  }
}

TEST(StaleRule, seen_keys_and_datasets_not_read_whole_stay) {
  StaleRecords stale(kPrefixes);
  stale.ReadWhole("sw:t");
  stale.ReadWhole("sw:s");  // no such dataset: changes nothing
  stale.ReadWhole("sw:");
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
  StaleRecords stale(kPrefixes);
  stale.ReadWhole("sw:t");
  stale.Saw("sw:t:");
  EXPECT_EQ(stale.StaleOf("sw:t:"), std::nullopt);
  EXPECT_EQ(stale.StaleOf("sw:t:acme"), kTenants) << "keyed record of an earlier run";
}

}  // namespace
