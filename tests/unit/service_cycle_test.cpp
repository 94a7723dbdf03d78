// The load cycle's decisions: which datasets a cycle loads, and which stamps
// and retries it keeps once its loaders have ended.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "service/cycle.h"

namespace {

using dialstow::service::AfterCycle;
using dialstow::service::DatasetOutcome;
using dialstow::service::DatasetsToLoad;
using dialstow::service::DBTimestamps;
using dialstow::service::PerDataset;

// Dataset order: users, tenants, queues, conferences, trunks.
constexpr PerDataset kNone{};
constexpr PerDataset kAll{true, true, true, true, true};

DBTimestamps Stamps() {
  return {.tenantsUpdated = "2026-01-01 10:00:00",
          .userExtensionsUpdated = "2026-01-01 10:00:01",
          .userSettingsUpdated = "2026-01-01 10:00:02",
          .queuesUpdated = "2026-01-01 10:00:03",
          .conferencesUpdated = "2026-01-01 10:00:04",
          .trunksUpdated = "2026-01-01 10:00:05"};
}

template <class F>
DBTimestamps Moved(F change) {
  DBTimestamps t = Stamps();
  change(t);
  return t;
}

struct LoadCase {
  const char* name;
  bool full;
  bool marker;
  DBTimestamps oldT;
  DBTimestamps newT;
  PerDataset retry;
  PerDataset want;
};

TEST(CycleDecisions, datasets_to_load) {
  const auto later = "2026-02-01 00:00:00";
  const std::vector<LoadCase> cases = {
      {"nothing_changed", false, true, Stamps(), Stamps(), kNone, kNone},
      {"nothing_changed_full_loads_all", true, true, Stamps(), Stamps(), kNone, kAll},
      {"nothing_changed_marker_gone_loads_all", false, false, Stamps(), Stamps(), kNone, kAll},
      {"tenants_stamp",
       false,
       true,
       Stamps(),
       Moved([&](auto& t) { t.tenantsUpdated = later; }),
       kNone,
       {false, true, false, false, false}},
      {"user_extensions_stamp",
       false,
       true,
       Stamps(),
       Moved([&](auto& t) { t.userExtensionsUpdated = later; }),
       kNone,
       {true, false, false, false, false}},
      {"user_settings_stamp",
       false,
       true,
       Stamps(),
       Moved([&](auto& t) { t.userSettingsUpdated = later; }),
       kNone,
       {true, false, false, false, false}},
      {"both_user_stamps_load_users_once",
       false,
       true,
       Stamps(),
       Moved([&](auto& t) {
         t.userExtensionsUpdated = later;
         t.userSettingsUpdated = later;
       }),
       kNone,
       {true, false, false, false, false}},
      {"queues_stamp",
       false,
       true,
       Stamps(),
       Moved([&](auto& t) { t.queuesUpdated = later; }),
       kNone,
       {false, false, true, false, false}},
      {"conferences_stamp",
       false,
       true,
       Stamps(),
       Moved([&](auto& t) { t.conferencesUpdated = later; }),
       kNone,
       {false, false, false, true, false}},
      {"trunks_stamp",
       false,
       true,
       Stamps(),
       Moved([&](auto& t) { t.trunksUpdated = later; }),
       kNone,
       {false, false, false, false, true}},
      {"emptied_table_counts_as_change",
       false,
       true,
       Stamps(),
       Moved([](auto& t) { t.trunksUpdated.clear(); }),
       kNone,
       {false, false, false, false, true}},
      {"empty_table_never_read_is_unchanged",
       false,
       true,
       DBTimestamps{},
       Moved([](auto& t) {
         t = DBTimestamps{};
         t.queuesUpdated = "2026-01-01 10:00:03";
       }),
       kNone,
       {false, false, true, false, false}},
      {"stamp_differing_in_trailing_blank",
       false,
       true,
       Stamps(),
       Moved([](auto& t) { t.tenantsUpdated += ' '; }),
       kNone,
       {false, true, false, false, false}},
      {"failed_dataset_retried_with_stamps_unchanged",
       false,
       true,
       Stamps(),
       Stamps(),
       {false, false, true, false, false},
       {false, false, true, false, false}},
      {"retry_and_other_change",
       false,
       true,
       Stamps(),
       Moved([&](auto& t) { t.conferencesUpdated = later; }),
       {true, false, false, false, false},
       {true, false, false, true, false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DatasetsToLoad(c.full, c.marker, c.oldT, c.newT, c.retry), c.want) << c.name;
  }
}

struct EndCase {
  const char* name;
  DBTimestamps oldT;
  DBTimestamps newT;
  PerDataset retry;
  PerDataset loaded;
  std::array<DatasetOutcome, 5> outcomes;
  DBTimestamps wantOld;
  PerDataset wantRetry;
  bool wantWhole;
};

TEST(CycleDecisions, stamps_kept_after_the_cycle) {
  const auto later = "2026-02-01 00:00:00";
  const DBTimestamps allLater{later, later, later, later, later, later};
  const DatasetOutcome ok{};
  const DatasetOutcome failed{.failed = true};
  const DatasetOutcome refused{.refused = 3};
  // The users' two stamps stay together when users failed; the rest move on.
  const DBTimestamps usersHeldBack = Moved([&](auto& t) {
    t.tenantsUpdated = later;
    t.queuesUpdated = later;
    t.conferencesUpdated = later;
    t.trunksUpdated = later;
  });

  const std::vector<EndCase> cases = {
      {"all_loaded_take_new_stamps",
       Stamps(),
       allLater,
       kNone,
       kAll,
       {ok, ok, ok, ok, ok},
       allLater,
       kNone,
       true},
      {"failed_users_keep_both_old_stamps",
       Stamps(),
       allLater,
       kNone,
       kAll,
       {failed, ok, ok, ok, ok},
       usersHeldBack,
       {true, false, false, false, false},
       false},
      {"refused_records_move_stamps_on_but_not_whole",
       Stamps(),
       allLater,
       kNone,
       kAll,
       {ok, ok, refused, ok, ok},
       allLater,
       kNone,
       false},
      {"retried_dataset_that_loads_clears_its_retry",
       Stamps(),
       Stamps(),
       {false, false, true, false, false},
       {false, false, true, false, false},
       {ok, ok, ok, ok, ok},
       Stamps(),
       kNone,
       true},
      {"retry_of_a_dataset_not_started_stays",
       Stamps(),
       Moved([&](auto& t) { t.trunksUpdated = later; }),
       {false, false, true, false, false},
       {false, false, true, false, true},
       {ok, ok, failed, ok, ok},
       Moved([&](auto& t) { t.trunksUpdated = later; }),
       {false, false, true, false, false},
       false},
      {"stamp_of_a_dataset_not_started_is_taken",
       Stamps(),
       Moved([&](auto& t) { t.queuesUpdated = later; }),
       kNone,
       {false, false, false, false, true},
       {ok, ok, ok, ok, ok},
       Moved([&](auto& t) { t.queuesUpdated = later; }),
       kNone,
       true},
      // A stamp whose read failed kept its previous value in newT; a full
      // cycle then remembers that value.
      {"failed_stamp_read_in_full_cycle",
       Stamps(),
       Moved([&](auto& t) {
         t.userExtensionsUpdated = later;
         t.tenantsUpdated = Stamps().tenantsUpdated;
       }),
       kNone,
       kAll,
       {ok, ok, ok, ok, ok},
       Moved([&](auto& t) { t.userExtensionsUpdated = later; }),
       kNone,
       true},
      {"emptied_table_remembered_as_empty",
       Stamps(),
       Moved([](auto& t) { t.conferencesUpdated.clear(); }),
       kNone,
       {false, false, false, true, false},
       {ok, ok, ok, ok, ok},
       Moved([](auto& t) { t.conferencesUpdated.clear(); }),
       kNone,
       true},
  };
  for (const auto& c : cases) {
    auto end = AfterCycle(c.oldT, c.newT, c.retry, c.loaded, c.outcomes);
    EXPECT_EQ(end.oldT, c.wantOld) << c.name;
    EXPECT_EQ(end.retry, c.wantRetry) << c.name;
    EXPECT_EQ(end.whole, c.wantWhole) << c.name;
  }
}

// A failed dataset comes back in the next partial cycle even though its
// stamps did not move, and only once its load succeeded is it left alone.
TEST(CycleDecisions, failed_dataset_is_loaded_until_it_succeeds) {
  const DBTimestamps stamps = Stamps();
  DBTimestamps oldT;  // first cycle of the process: nothing remembered
  PerDataset retry{};

  auto wanted = DatasetsToLoad(false, false, oldT, stamps, retry);
  ASSERT_EQ(wanted, kAll);
  auto end = AfterCycle(oldT, stamps, retry, wanted,
                        {DatasetOutcome{}, DatasetOutcome{.failed = true}, DatasetOutcome{},
                         DatasetOutcome{}, DatasetOutcome{}});
  EXPECT_TRUE(end.oldT.tenantsUpdated.empty());

  wanted = DatasetsToLoad(false, true, end.oldT, stamps, end.retry);
  EXPECT_EQ(wanted, (PerDataset{false, true, false, false, false}));
  end = AfterCycle(end.oldT, stamps, end.retry, wanted, {});
  EXPECT_EQ(end.oldT, stamps);

  EXPECT_EQ(DatasetsToLoad(false, true, end.oldT, stamps, end.retry), kNone);
}

}  // namespace
