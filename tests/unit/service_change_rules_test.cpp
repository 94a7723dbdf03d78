// The change source's rules beyond stamps and times: a database server
// that restarted or forgot times, a write transaction that commits late
// in a second already read, and a replaced routine.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "service/plan/polling_stamps.h"
#include "service/plan/table_map.h"

namespace {

namespace service = dialstow::service;
using service::ChangeTimes;
using service::DatabaseServer;
using service::OpenWrite;

// A restart is a different identity, or a start time more than one second away in either
// direction: against 1000, both 999 and 1001 pass as jitter and 1002 does not. With either reading
// missing there is nothing to compare, so the answer is no.
TEST(DatabaseRestarted, another_process_or_a_start_more_than_a_second_apart) {
  const DatabaseServer server{.identity = "db1:3306:1", .started = 1000};
  struct Case {
    const char* name;
    std::optional<DatabaseServer> before, now;
    bool want;
  };
  const std::vector<Case> cases = {
      {"same", server, server, false},
      {"start_one_second_later_is_jitter", server, DatabaseServer{"db1:3306:1", 1001}, false},
      {"start_one_second_earlier_is_jitter", server, DatabaseServer{"db1:3306:1", 999}, false},
      {"start_two_seconds_later", server, DatabaseServer{"db1:3306:1", 1002}, true},
      {"another_server_id", server, DatabaseServer{"db1:3306:2", 1000}, true},
      {"another_host", server, DatabaseServer{"db2:3306:1", 1000}, true},
      {"nothing_before", std::nullopt, server, false},
      {"nothing_now", server, std::nullopt, false},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(service::DatabaseRestarted(tc.before, tc.now), tc.want) << tc.name;
  }
}

TEST(TimesLost, a_time_there_before_and_missing_now) {
  ChangeTimes with;
  // Only slot 1 gets a time. The other slots are empty in both readings, which must not count as a
  // loss.
  with.time[1] = "2026-01-01 10:00:00";
  with.tables["extension_counts"] = {.time = "2026-01-01 10:00:00", .recent = false};
  ChangeTimes sixLost = with;
  sixLost.time[1].reset();
  ChangeTimes otherLost = with;
  otherLost.tables["extension_counts"].time.reset();
  ChangeTimes otherGoneFromTheMap = with;
  // Clearing removes the entry itself, while otherLost keeps the entry without a time. Only the
  // latter is a loss; a table that left the map is no longer watched.
  otherGoneFromTheMap.tables.clear();
  ChangeTimes moved = with;
  moved.time[1] = "2026-01-01 10:00:05";
  struct Case {
    const char* name;
    // The cases refer to the readings above instead of copying them, so those must stay alive and
    // unchanged until the loop has ended.
    const ChangeTimes& before;
    const ChangeTimes& now;
    bool want;
  };
  const std::vector<Case> cases = {
      {"same", with, with, false},
      {"moved", with, moved, false},
      {"six_lost", with, sixLost, true},
      {"other_lost", with, otherLost, true},
      {"null_before_and_now", sixLost, sixLost, false},
      {"other_no_longer_mapped", with, otherGoneFromTheMap, false},
      {"time_came_back", sixLost, with, false},
  };
  for (const auto& tc : cases) EXPECT_EQ(service::TimesLost(tc.before, tc.now), tc.want) << tc.name;
}

// A dataset that fails on a table whose time went missing (the table
// dropped) keeps its retry, but the remembered reading takes the loss:
// the next reading of the same state is no loss, so the full cycle the
// loss cost is not paid again every cycle.
TEST(TimesLost, failed_dataset_on_a_dropped_table_pays_the_loss_once) {
  auto map = service::TableMap::Compiled();
  // The extra table feeds dataset 4, the same one the trunks table in slot 5 feeds, so one failed
  // outcome serves both cases.
  map.FeedTable("trunk_codecs", 4);
  ChangeTimes before;
  // With a time in each of the six slots, the one reset below is the only loss a comparison can
  // find.
  before.time.fill("2026-01-01 10:00:00");
  before.tables["trunk_codecs"] = {.time = "2026-01-01 10:00:00", .recent = false};
  ChangeTimes sixDropped = before;
  sixDropped.time[5].reset();  // trunks
  ChangeTimes otherDropped = before;
  otherDropped.tables["trunk_codecs"].time.reset();
  struct Case {
    const char* name;
    const ChangeTimes& now;
  };
  const std::vector<Case> cases = {{"one_of_the_six", sixDropped},
                                   {"a_mapped_table", otherDropped}};
  const service::PerDataset all{true, true, true, true, true};
  std::array<service::DatasetOutcome, service::kDatasetCount> outcomes{};
  outcomes[4].failed = true;
  for (const auto& tc : cases) {
    // The loss must be seen here first; otherwise its absence after the cycle would prove nothing.
    ASSERT_TRUE(service::TimesLost(before, tc.now)) << tc.name;
    // The empty arguments are the remembered stamps, the latest stamps and the retries. Equal
    // empty stamps show no change, which leaves the times to decide.
    const auto end = service::AfterCycle(map, {}, {}, {}, all, outcomes, before, tc.now);
    EXPECT_TRUE(end.retry[4]) << tc.name;
    // A failed dataset otherwise holds back the time of a table that feeds it alone. A missing
    // time is the exception and is taken over, so comparing with the same reading again finds no
    // loss.
    EXPECT_FALSE(service::TimesLost(end.rememberedTimes, tc.now)) << tc.name;
    // The times ask for nothing more, so the retry flag checked above is what brings the dataset
    // back.
    EXPECT_EQ(service::ChangedDatasets(map, {}, {}, end.rememberedTimes, tc.now),
              service::PerDataset{})
        << tc.name;
  }
}

// Writes are matched by id, not by start: id 99 with the start of id 10 does not stand in for it.
// In the mixed case 10 and 11 are gone, started at :03 and :01, so :01 is the answer. Such times
// have a fixed width, so their text order is their time order.
TEST(EarliestGone, the_earliest_start_of_writes_no_longer_open) {
  const OpenWrite a{.id = "10", .started = "2026-01-01 10:00:03"};
  const OpenWrite b{.id = "11", .started = "2026-01-01 10:00:01"};
  const OpenWrite c{.id = "12", .started = "2026-01-01 10:00:05"};
  struct Case {
    const char* name;
    std::vector<OpenWrite> before, now;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"none_open", {}, {}, std::nullopt},
      {"still_open", {a}, {a}, std::nullopt},
      {"one_gone", {a}, {}, a.started},
      {"new_one_is_not_gone", {}, {c}, std::nullopt},
      {"earliest_of_the_gone", {a, b, c}, {c}, b.started},
      {"same_start_other_id_is_gone", {a}, {OpenWrite{"99", a.started}}, a.started},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(service::EarliestGone(tc.before, tc.now), tc.want) << tc.name;
  }
}

// A late commit leaves its table's time at the second of its first change:
// every table whose time is at or after the gone write's start counts.
TEST(ChangedSince, tables_at_or_after_the_start_feed_their_datasets) {
  auto map = service::TableMap::Compiled();
  map.FeedTable("extension_counts", 1);
  // Slots left without a time feed nothing, whatever the start asked for; queues and conferences
  // therefore stay false throughout.
  ChangeTimes now;
  now.time[2] = "2026-01-01 10:00:03";  // user_settings: users
  now.time[5] = "2026-01-01 10:00:02";  // trunks
  now.tables["extension_counts"] = {.time = "2026-01-01 10:00:04", .recent = false};
  struct Case {
    const char* name;
    std::string since;
    service::PerDataset want;
  };
  // From :03 on, extension_counts at :04 and user_settings at :03 count while trunks at :02 does
  // not, which gives tenants and users. The bound is inclusive because times have whole seconds
  // and a commit may share the second of the start.
  const std::vector<Case> cases = {
      {"after_everything", "2026-01-01 10:00:05", {false, false, false, false, false}},
      {"same_second_counts", "2026-01-01 10:00:04", {false, true, false, false, false}},
      {"two_tables", "2026-01-01 10:00:03", {true, true, false, false, false}},
      {"all_three", "2026-01-01 09:59:59", {true, true, false, false, true}},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(service::ChangedSince(map, now, tc.since), tc.want) << tc.name;
  }
}

TEST(ChangedDatasets, replaced_routine_and_other_tables_feed_by_the_map) {
  auto map = service::TableMap::Compiled();
  // The compiled map already ties load_queueinfo to the queues, dataset 2; only the extra table
  // has to be added by hand.
  map.FeedTable("extension_counts", 1);
  ChangeTimes before;
  before.routines["load_queueinfo"] = {.time = "2026-01-01 10:00:00", .recent = false};
  before.routines["unrelated"] = {.time = "2026-01-01 10:00:00", .recent = false};
  before.tables["extension_counts"] = {.time = "2026-01-01 10:00:00", .recent = false};
  // Each case starts from a fresh copy of before, so a change made for one cannot leak into the
  // next.
  auto with = [&](auto change) {
    ChangeTimes out = before;
    change(out);
    return out;
  };
  struct Case {
    const char* name;
    ChangeTimes now;
    service::PerDataset want;
  };
  // Any difference in a time counts, even a text such as "y" that is no time at all. The recent
  // flag counts with the time unchanged, since a second change in the same second would leave the
  // same time. Names the map does not know select nothing.
  const std::vector<Case> cases = {
      {"nothing", before, {}},
      {"procedure_replaced",
       with([](auto& t) { t.routines["load_queueinfo"].time = "2026-01-01 10:00:09"; }),
       {false, false, true, false, false}},
      {"procedure_replaced_within_the_second_read",
       with([](auto& t) { t.routines["load_queueinfo"].recent = true; }),
       {false, false, true, false, false}},
      {"unrelated_routine", with([](auto& t) { t.routines["unrelated"].time = "x"; }), {}},
      {"other_table",
       with([](auto& t) { t.tables["extension_counts"].time = "y"; }),
       {false, true, false, false, false}},
      {"table_not_in_the_map", with([](auto& t) { t.tables["fresh"] = {}; }), {}},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(service::ChangedDatasets(map, {}, {}, before, tc.now), tc.want) << tc.name;
  }
}

}  // namespace
