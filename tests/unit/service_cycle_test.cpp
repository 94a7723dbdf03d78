// The load cycle's decisions: which datasets a cycle loads, and which stamps
// and retries it keeps once its loaders have ended.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "service/plan/cycle_plan.h"
#include "service/plan/marker_rules.h"
#include "service/plan/polling_stamps.h"
#include "service/plan/schedule.h"

namespace {

using dialstow::service::AfterCycle;
using dialstow::service::CycleKind;
using dialstow::service::DatasetOutcome;
using dialstow::service::DatasetsToLoad;
using dialstow::service::DBTimestamps;
using dialstow::service::Marker;
using dialstow::service::PerDataset;

// Dataset order: users, tenants, queues, conferences, trunks.
constexpr PerDataset kNone{};
constexpr PerDataset kAll{true, true, true, true, true};

// The six stamps differ by a second each, so a stamp copied into the wrong field would show in a
// comparison. Users have two of them, which is why six stamps serve five datasets.
DBTimestamps Stamps() {
  return {.tenantsUpdated = "2026-01-01 10:00:00",
          .userExtensionsUpdated = "2026-01-01 10:00:01",
          .userSettingsUpdated = "2026-01-01 10:00:02",
          .queuesUpdated = "2026-01-01 10:00:03",
          .conferencesUpdated = "2026-01-01 10:00:04",
          .trunksUpdated = "2026-01-01 10:00:05"};
}

// Takes a callable that edits a fresh copy of Stamps() in place, so a case states only the stamps
// that differ from the base.
template <class F>
DBTimestamps Moved(F change) {
  DBTimestamps t = Stamps();
  change(t);
  return t;
}

// The first six fields are the inputs and want is the expected choice. A case without a retry
// isolates the effect of the kind, the marker or a stamp.
struct LoadCase {
  const char* name;
  CycleKind kind;
  Marker marker;
  DBTimestamps remembered;
  DBTimestamps latest;
  PerDataset retry;
  PerDataset want;
};

// A full cycle or a missing marker selects everything. Otherwise the choice joins the datasets
// whose stamps differ from the remembered ones with those due for a retry. Stamps are compared as
// text for equality, not for being later, so an emptied stamp or a trailing blank counts as a
// change.
TEST(CycleDecisions, datasets_to_load) {
  const auto later = "2026-02-01 00:00:00";
  const std::vector<LoadCase> cases = {
      {"nothing_changed", CycleKind::kPartial, Marker::kFound, Stamps(), Stamps(), kNone, kNone},
      {"nothing_changed_full_loads_all", CycleKind::kFull, Marker::kFound, Stamps(), Stamps(),
       kNone, kAll},
      {"nothing_changed_marker_gone_loads_all", CycleKind::kPartial, Marker::kMissing, Stamps(),
       Stamps(), kNone, kAll},
      // Every dataset's records carry their tenant's values.
      {"tenants_stamp_loads_every_dataset", CycleKind::kPartial, Marker::kFound, Stamps(),
       Moved([&](auto& t) { t.tenantsUpdated = later; }), kNone, kAll},
      {"user_extensions_stamp",
       CycleKind::kPartial,
       Marker::kFound,
       Stamps(),
       Moved([&](auto& t) { t.userExtensionsUpdated = later; }),
       kNone,
       {true, false, false, false, false}},
      {"user_settings_stamp",
       CycleKind::kPartial,
       Marker::kFound,
       Stamps(),
       Moved([&](auto& t) { t.userSettingsUpdated = later; }),
       kNone,
       {true, false, false, false, false}},
      {"both_user_stamps_load_users_once",
       CycleKind::kPartial,
       Marker::kFound,
       Stamps(),
       Moved([&](auto& t) {
         // Either stamp alone would select users; moving both must still give the one flag and
         // touch no other dataset.
         t.userExtensionsUpdated = later;
         t.userSettingsUpdated = later;
       }),
       kNone,
       {true, false, false, false, false}},
      {"queues_stamp",
       CycleKind::kPartial,
       Marker::kFound,
       Stamps(),
       Moved([&](auto& t) { t.queuesUpdated = later; }),
       kNone,
       {false, false, true, false, false}},
      {"conferences_stamp",
       CycleKind::kPartial,
       Marker::kFound,
       Stamps(),
       Moved([&](auto& t) { t.conferencesUpdated = later; }),
       kNone,
       {false, false, false, true, false}},
      {"trunks_stamp",
       CycleKind::kPartial,
       Marker::kFound,
       Stamps(),
       Moved([&](auto& t) { t.trunksUpdated = later; }),
       kNone,
       {false, false, false, false, true}},
      {"emptied_table_counts_as_change",
       CycleKind::kPartial,
       Marker::kFound,
       Stamps(),
       Moved([](auto& t) { t.trunksUpdated.clear(); }),
       kNone,
       {false, false, false, false, true}},
      {"empty_table_never_read_is_unchanged",
       CycleKind::kPartial,
       Marker::kFound,
       DBTimestamps{},
       Moved([](auto& t) {
         // Clearing the copy first makes five stamps empty on both sides, which is no change. Only
         // queues goes from empty to a value, so only queues loads.
         t = DBTimestamps{};
         t.queuesUpdated = "2026-01-01 10:00:03";
       }),
       kNone,
       {false, false, true, false, false}},
      {"stamp_differing_in_trailing_blank",
       CycleKind::kPartial,
       Marker::kFound,
       Stamps(),
       Moved([](auto& t) { t.queuesUpdated += ' '; }),
       kNone,
       {false, false, true, false, false}},
      {"failed_dataset_retried_with_stamps_unchanged",
       CycleKind::kPartial,
       Marker::kFound,
       Stamps(),
       Stamps(),
       {false, false, true, false, false},
       {false, false, true, false, false}},
      {"retry_and_other_change",
       CycleKind::kPartial,
       Marker::kFound,
       Stamps(),
       Moved([&](auto& t) { t.conferencesUpdated = later; }),
       {true, false, false, false, false},
       {true, false, false, true, false}},
  };
  // The held datasets are left out of this call, so a missing marker selects all five; the cases
  // with held datasets have a test of their own.
  for (const auto& c : cases) {
    EXPECT_EQ(DatasetsToLoad(c.kind, c.marker, c.remembered, c.latest, c.retry), c.want) << c.name;
  }
}

// The defaults describe a cycle that loaded everything without trouble, so a case names only what
// departs from that. outcomes has one entry per dataset, in dataset order, and counts only where
// loaded is set.
struct EndCase {
  const char* name;
  DBTimestamps remembered = Stamps();
  DBTimestamps latest;
  PerDataset retry{};
  PerDataset loaded = kAll;
  std::array<DatasetOutcome, 5> outcomes{};
  DBTimestamps wantOld;
  PerDataset wantRetry{};
  bool wantWhole = true;
  bool wantMarker = true;
};

// A stamp is held back only when the loads of the datasets it feeds did not succeed; otherwise the
// latest value is remembered. Failed and lost both set the retry and keep the marker away. Refused
// records make the cycle less than whole but move the stamps on, as loading the same records again
// would not change the refusal.
TEST(CycleDecisions, stamps_kept_after_the_cycle) {
  const auto later = "2026-02-01 00:00:00";
  const DBTimestamps allLater{later, later, later, later, later, later};
  const DatasetOutcome ok{};
  const DatasetOutcome failed{.failed = true};
  const DatasetOutcome refused{.refused = 3};
  const DatasetOutcome lost{.lost = 5};
  constexpr PerDataset kUsers{true, false, false, false, false};
  constexpr PerDataset kQueues{false, false, true, false, false};
  // The users' two stamps stay together when users failed; the rest move on.
  const DBTimestamps usersHeldBack = Moved([&](auto& t) {
    // The tenants stamp moves on although users failed, because the four other datasets it feeds
    // were loaded.
    t.tenantsUpdated = later;
    t.queuesUpdated = later;
    t.conferencesUpdated = later;
    t.trunksUpdated = later;
  });
  // The next two stand for cycles that load only part of the datasets: a stamp moves on whether
  // its dataset was loaded or was not started at all.
  const DBTimestamps trunksLater = Moved([&](auto& t) { t.trunksUpdated = later; });
  const DBTimestamps queuesLater = Moved([&](auto& t) { t.queuesUpdated = later; });
  const DBTimestamps noConferences = Moved([](auto& t) { t.conferencesUpdated.clear(); });
  // A stamp whose read failed kept its previous value in latest.
  const DBTimestamps tenantReadFailed = Moved([&](auto& t) { t.userExtensionsUpdated = later; });

  // Two cases need care. With only trunks loaded, the moved queues stamp is still taken, since no
  // failed load holds it back. In the repeated failure the queues stamp never moved, so
  // remembering it loses nothing and the retry flag alone carries the work forward.
  const std::vector<EndCase> cases = {
      {.name = "all_loaded_take_new_stamps", .latest = allLater, .wantOld = allLater},
      {.name = "failed_users_keep_both_old_stamps",
       .latest = allLater,
       .outcomes = {failed, ok, ok, ok, ok},
       .wantOld = usersHeldBack,
       .wantRetry = kUsers,
       .wantWhole = false,
       .wantMarker = false},
      {.name = "refused_records_move_stamps_on_and_allow_the_marker",
       .latest = allLater,
       .outcomes = {ok, ok, refused, ok, ok},
       .wantOld = allLater,
       .wantWhole = false},
      // Records lost to a connection failure are a passing fault: the
      // dataset is loaded again and the marker stays away.
      {.name = "lost_records_keep_stamps_and_marker_away",
       .latest = allLater,
       .outcomes = {lost, ok, ok, ok, ok},
       .wantOld = usersHeldBack,
       .wantRetry = kUsers,
       .wantWhole = false,
       .wantMarker = false},
      {.name = "refused_and_lost_count_as_lost",
       .latest = allLater,
       .outcomes = {DatasetOutcome{.refused = 1, .lost = 1}, ok, ok, ok, ok},
       .wantOld = usersHeldBack,
       .wantRetry = kUsers,
       .wantWhole = false,
       .wantMarker = false},
      {.name = "retried_dataset_that_loads_clears_its_retry",
       .latest = Stamps(),
       .retry = kQueues,
       .loaded = kQueues,
       .wantOld = Stamps()},
      {.name = "retry_of_a_dataset_that_fails_again_stays",
       .latest = trunksLater,
       .retry = kQueues,
       .loaded = {false, false, true, false, true},
       .outcomes = {ok, ok, failed, ok, ok},
       .wantOld = trunksLater,
       .wantRetry = kQueues,
       .wantWhole = false,
       .wantMarker = false},
      {.name = "stamp_of_a_dataset_not_started_is_taken",
       .latest = queuesLater,
       .loaded = {false, false, false, false, true},
       .wantOld = queuesLater},
      {.name = "failed_stamp_read_in_full_cycle_remembers_the_previous_value",
       .latest = tenantReadFailed,
       .wantOld = tenantReadFailed},
      {.name = "emptied_table_remembered_as_empty",
       .latest = noConferences,
       .loaded = {false, false, false, true, false},
       .wantOld = noConferences},
  };
  for (const auto& c : cases) {
    // Change times are left out of this call, so the stamps alone are put to the test here.
    auto end = AfterCycle(c.remembered, c.latest, c.retry, c.loaded, c.outcomes);
    EXPECT_EQ(end.remembered, c.wantOld) << c.name;
    EXPECT_EQ(end.retry, c.wantRetry) << c.name;
    EXPECT_EQ(end.whole, c.wantWhole) << c.name;
    EXPECT_EQ(end.markerAllowed, c.wantMarker) << c.name;
  }
}

// A failed dataset comes back in the next partial cycle even though its
// stamps did not move, and only once its load succeeded is it left alone.
TEST(CycleDecisions, failed_dataset_is_loaded_until_it_succeeds) {
  const DBTimestamps stamps = Stamps();
  DBTimestamps remembered;  // first cycle of the process: nothing remembered
  PerDataset retry{};

  // The missing marker alone would select everything, and so would the empty remembered stamps,
  // which differ from each latest one.
  auto wanted = DatasetsToLoad(CycleKind::kPartial, Marker::kMissing, remembered, stamps, retry);
  ASSERT_EQ(wanted, kAll);
  // Only the second outcome, the tenants, fails.
  auto end = AfterCycle(remembered, stamps, retry, wanted,
                        {DatasetOutcome{}, DatasetOutcome{.failed = true}, DatasetOutcome{},
                         DatasetOutcome{}, DatasetOutcome{}});
  // The tenants table fed the four datasets that loaded, so its stamp moves
  // on with them; the retry alone brings the tenants back.
  EXPECT_EQ(end.remembered.tenantsUpdated, stamps.tenantsUpdated);

  // The marker is given as found so that it selects nothing by itself. The remembered stamps now
  // equal the latest ones, which leaves the retry as the sole reason to load.
  wanted = DatasetsToLoad(CycleKind::kPartial, Marker::kFound, end.remembered, stamps, end.retry);
  EXPECT_EQ(wanted, (PerDataset{false, true, false, false, false}));
  // Empty outcomes mean neither failed, refused nor lost records, so this load succeeds and clears
  // the retry.
  end = AfterCycle(end.remembered, stamps, end.retry, wanted, {});
  EXPECT_EQ(end.remembered, stamps);

  EXPECT_EQ(DatasetsToLoad(CycleKind::kPartial, Marker::kFound, end.remembered, stamps, end.retry),
            kNone);
}

// The start is the server's time less its uptime: 1765800100 - 100 and 1765800160 - 160 both give
// 1765800000. Two readings of one process thus agree although both figures moved. A figure that is
// absent or not wholly a number gives no identity at all, not a partial one.
TEST(CycleDecisions, server_identity_from_stats) {
  using Stats = std::vector<std::pair<std::string, std::string>>;
  using dialstow::service::IdentityFromStats;
  using dialstow::service::ServerIdentity;
  struct Case {
    const char* name;
    Stats stats;
    std::optional<ServerIdentity> want;
  };
  const std::vector<Case> cases = {
      {"pid_and_start",
       {{"pid", "4242"}, {"uptime", "100"}, {"time", "1765800100"}},
       ServerIdentity{"4242", 1765800000}},
      {"later_stats_same_start",
       {{"pid", "4242"}, {"uptime", "160"}, {"time", "1765800160"}},
       ServerIdentity{"4242", 1765800000}},
      {"no_pid", {{"uptime", "100"}, {"time", "1765800100"}}, std::nullopt},
      {"no_uptime", {{"pid", "1"}, {"time", "1765800100"}}, std::nullopt},
      {"time_not_a_number", {{"pid", "1"}, {"uptime", "1"}, {"time", "soon"}}, std::nullopt},
      {"pid_not_a_number", {{"pid", "1x"}, {"uptime", "1"}, {"time", "2"}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(IdentityFromStats(c.stats), c.want) << c.name;
}

}  // namespace

namespace {

using dialstow::service::CacheCounters;
using dialstow::service::CacheLoss;
using dialstow::service::CountersFromStats;
using dialstow::service::EvictionRetryDelay;
using dialstow::service::ItemsTakenBetween;
using dialstow::service::LossBetween;
using dialstow::service::MarkerWithheld;
using dialstow::service::ServerIdentity;
using dialstow::service::StartMark;
using dialstow::service::Withheld;

// Held datasets are exempt from the load that a missing marker forces, but not from a changed
// stamp or a retry. With users and trunks held, a moved trunks stamp brings trunks back while
// users stay out. A full cycle loads them regardless.
TEST(CycleDecisions, held_datasets_load_only_when_changed_or_failed) {
  const PerDataset usersAndTrunksHeld{true, false, false, false, true};
  struct Case {
    const char* name;
    CycleKind kind;
    Marker marker;
    DBTimestamps latest;
    PerDataset retry;
    PerDataset held;
    PerDataset want;
  };
  const std::vector<Case> cases = {
      {"missing_marker_loads_what_is_not_held", CycleKind::kPartial, Marker::kMissing, Stamps(),
       kNone, usersAndTrunksHeld, PerDataset{false, true, true, true, false}},
      {"held_and_changed_loads", CycleKind::kPartial, Marker::kMissing,
       Moved([](DBTimestamps& t) { t.trunksUpdated = "2026-01-02 00:00:00"; }), kNone,
       usersAndTrunksHeld, PerDataset{false, true, true, true, true}},
      {"held_and_failed_loads", CycleKind::kPartial, Marker::kMissing, Stamps(),
       PerDataset{true, false, false, false, false}, usersAndTrunksHeld,
       PerDataset{true, true, true, true, false}},
      {"all_held_nothing_changed_loads_nothing", CycleKind::kPartial, Marker::kMissing, Stamps(),
       kNone, kAll, kNone},
      {"full_cycle_ignores_what_is_held", CycleKind::kFull, Marker::kMissing, Stamps(), kNone, kAll,
       kAll},
      {"marker_found_holds_all", CycleKind::kPartial, Marker::kFound, Stamps(), kNone, kNone,
       kNone},
  };
  // The remembered stamps are the same in each case, so a change can come only from latest.
  for (const auto& c : cases) {
    EXPECT_EQ(DatasetsToLoad(c.kind, c.marker, Stamps(), c.latest, c.retry, c.held), c.want)
        << c.name;
  }
}

// An empty evictions or flushes argument leaves that line out, as if the server had not given it.
// An empty pid is still sent, as a line with an empty value. Time 1000 less uptime 100 makes the
// start 900.
std::vector<std::pair<std::string, std::string>> StatsOf(std::string pid, std::string evictions,
                                                         std::string flushes) {
  std::vector<std::pair<std::string, std::string>> stats = {
      {"pid", std::move(pid)}, {"uptime", "100"}, {"time", "1000"}, {"limit_maxbytes", "2097152"}};
  if (!evictions.empty()) stats.emplace_back("evictions", std::move(evictions));
  if (!flushes.empty()) stats.emplace_back("cmd_flush", std::move(flushes));
  return stats;
}

TEST(CycleDecisions, counters_from_stats) {
  auto got = CountersFromStats(StatsOf("42", "7", "3"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->identity, (ServerIdentity{"42", 900}));
  EXPECT_EQ(got->evictions, 7);
  EXPECT_EQ(got->flushes, 3);
  EXPECT_EQ(got->limitMaxbytes, 2097152);
  EXPECT_EQ(got->now, 1000);
  // Without either counter nothing can be told of losses.
  EXPECT_FALSE(CountersFromStats(StatsOf("42", "", "3")).has_value());
  EXPECT_FALSE(CountersFromStats(StatsOf("42", "7", "")).has_value());
  // A number with anything after it is refused whole, not read as 7.
  EXPECT_FALSE(CountersFromStats(StatsOf("42", "7x", "3")).has_value());
  // Counters mean something only for a known process, so a reading without an identity is dropped
  // even with both counters present.
  EXPECT_FALSE(CountersFromStats(StatsOf("", "7", "3")).has_value());
}

// A missing reading is unknown, and a changed pid or start is another server, whose counters
// cannot be compared with the old ones. Within one process a flush outranks evictions, because it
// empties the cache and the eviction count adds nothing to that. A counter that went back without
// a new identity makes the pair unusable.
TEST(CycleDecisions, loss_between_two_readings_and_the_marker) {
  const CacheCounters base{.identity = {"42", 900}, .evictions = 10, .flushes = 2};
  // Returns an optional so that an altered reading and a missing one fit the same field of a case.
  auto with = [&](auto change) {
    CacheCounters c = base;
    change(c);
    return std::optional<CacheCounters>(c);
  };
  struct Case {
    const char* name;
    std::optional<CacheCounters> before;
    std::optional<CacheCounters> after;
    CacheLoss loss;
    Withheld withheld;  // for a cycle with every dataset held
  };
  // The start is part of the identity for the sake of a reused pid: moving it by 90 seconds with
  // pid 42 unchanged still means another server. Evictions going from 10 to 9 cannot happen in one
  // counting run, hence unknown.
  const std::vector<Case> cases = {
      {"nothing_moved", base, base, CacheLoss::kNone, Withheld::kNo},
      {"limit_alone_does_not_count", base, with([](CacheCounters& c) { c.limitMaxbytes = 1; }),
       CacheLoss::kNone, Withheld::kNo},
      {"evicted", base, with([](CacheCounters& c) { c.evictions += 1; }), CacheLoss::kEvicted,
       Withheld::kEvicted},
      {"flushed_keeps_pid_and_uptime", base, with([](CacheCounters& c) { c.flushes += 1; }),
       CacheLoss::kFlushed, Withheld::kFlushed},
      {"flush_outranks_evictions", base,
       with([](CacheCounters& c) { c.flushes += 1, c.evictions += 5; }), CacheLoss::kFlushed,
       Withheld::kFlushed},
      {"restarted", base, with([](CacheCounters& c) { c.identity.pid = "43"; }),
       CacheLoss::kServerChanged, Withheld::kServerChanged},
      {"pid_reused_after_restart", base, with([](CacheCounters& c) { c.identity.started += 90; }),
       CacheLoss::kServerChanged, Withheld::kServerChanged},
      {"counters_went_back", base, with([](CacheCounters& c) { c.evictions -= 1; }),
       CacheLoss::kUnknown, Withheld::kStatsUnknown},
      {"unread_before", std::nullopt, base, CacheLoss::kUnknown, Withheld::kStatsUnknown},
      {"unread_after", base, std::nullopt, CacheLoss::kUnknown, Withheld::kStatsUnknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LossBetween(c.before, c.after), c.loss) << c.name;
    // The loss goes straight into the marker's decision, so the two columns also fix how a loss
    // maps to a reason for withholding.
    EXPECT_EQ(MarkerWithheld(true, LossBetween(c.before, c.after)), c.withheld) << c.name;
  }
  // Missing datasets are named only when no loss is known. With both, the loss is the reason
  // given, as the next line shows.
  EXPECT_EQ(MarkerWithheld(false, CacheLoss::kNone), Withheld::kDatasetsMissing);
  EXPECT_EQ(MarkerWithheld(false, CacheLoss::kEvicted), Withheld::kEvicted);
}

// Items gone from one server process that its own deletes do not account
// for: another client's deletes, and items dropped as a slab page moved.
TEST(CycleDecisions, items_taken_by_others_between_two_readings) {
  // Taken items are the growth in deletes less this program's own, plus the growth in items
  // dropped on a move: 5 deletes with 4 of its own leave 1, and 1 foreign delete with 2 dropped
  // items gives 3.
  const CacheCounters base{
      .identity = {"42", 900}, .evictions = 10, .flushes = 2, .deletes = 30, .droppedOnMove = 1};
  auto with = [&](auto change) {
    CacheCounters c = base;
    change(c);
    return std::optional<CacheCounters>(c);
  };
  struct Case {
    const char* name;
    std::optional<CacheCounters> before;
    std::optional<CacheCounters> after;
    // The number of deletes this side accounts for. It may exceed what the server counted, as a
    // delete that misses is no hit there, and the result then stays at 0.
    std::int64_t own;
    std::int64_t want;
  };
  // A figure of -1 means the server did not give it. Going from -1 to 7 must therefore give 0 and
  // not 8, and a figure that fell or came from another process gives 0 too.
  const std::vector<Case> cases = {
      {"nothing_moved", base, base, 0, 0},
      {"own_deletes_alone", base, with([](CacheCounters& c) { c.deletes += 4; }), 4, 0},
      {"another_clients_delete", base, with([](CacheCounters& c) { c.deletes += 5; }), 4, 1},
      {"dropped_moving_a_page", base, with([](CacheCounters& c) { c.droppedOnMove += 2; }), 0, 2},
      {"both", base, with([](CacheCounters& c) { c.deletes += 1, c.droppedOnMove += 2; }), 0, 3},
      {"own_misses_counted_as_deletes_never_go_below_none", base, base, 3, 0},
      {"another_server", base,
       with([](CacheCounters& c) { c.identity.pid = "43", c.deletes += 9; }), 0, 0},
      {"figure_not_given", with([](CacheCounters& c) { c.deletes = -1; }),
       with([](CacheCounters& c) { c.deletes = 7; }), 0, 0},
      {"figure_went_back", base, with([](CacheCounters& c) { c.deletes = 2; }), 0, 0},
      {"unread_before", std::nullopt, base, 0, 0},
      {"unread_after", base, std::nullopt, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ItemsTakenBetween(c.before, c.after, c.own), c.want) << c.name;
  }
  // Told by the server's stats, where it gives them.
  auto stats = StatsOf("42", "7", "3");
  // Unlike evictions and flushes, this figure is optional: the reading is still valid without it,
  // and -1 keeps "not given" apart from a true count of 0.
  EXPECT_EQ(CountersFromStats(stats)->deletes, -1);
  // The deletes come from delete_hits, which counts only deletes that found an item.
  stats.emplace_back("delete_hits", "12");
  stats.emplace_back("slab_reassign_evictions_nomem", "3");
  EXPECT_EQ(CountersFromStats(stats)->deletes, 12);
  EXPECT_EQ(CountersFromStats(stats)->droppedOnMove, 3);
  // A start mark gone names the loss first; taken items withhold alone.
  EXPECT_EQ(MarkerWithheld(true, CacheLoss::kNone, StartMark::kKept, 1), Withheld::kTaken);
  // Taken items outrank missing datasets as the reason, so the order from first to last is a
  // counted loss, a start mark gone, items taken, datasets missing.
  EXPECT_EQ(MarkerWithheld(false, CacheLoss::kNone, StartMark::kKept, 1), Withheld::kTaken);
  EXPECT_EQ(MarkerWithheld(true, CacheLoss::kEvicted, StartMark::kKept, 1), Withheld::kEvicted);
  EXPECT_EQ(MarkerWithheld(true, CacheLoss::kNone, StartMark::kGone, 1), Withheld::kStartMarkGone);
}

// A start mark gone withholds the marker whatever else held; a counter
// that moved names the loss more precisely.
TEST(CycleDecisions, start_mark_gone_withholds_the_marker) {
  using dialstow::service::StartMark;
  struct Case {
    const char* name;
    bool everyHeld;
    CacheLoss loss;
    StartMark mark;
    Withheld want;
  };
  // Only with the loss at none does the missing mark become the reason, and then it also comes
  // before missing datasets. An unreadable reading still counts as a loss and keeps its own name.
  const std::vector<Case> cases = {
      {"kept_all_held", true, CacheLoss::kNone, StartMark::kKept, Withheld::kNo},
      {"gone_all_held", true, CacheLoss::kNone, StartMark::kGone, Withheld::kStartMarkGone},
      {"gone_datasets_missing", false, CacheLoss::kNone, StartMark::kGone,
       Withheld::kStartMarkGone},
      {"gone_and_flushed", true, CacheLoss::kFlushed, StartMark::kGone, Withheld::kFlushed},
      {"gone_and_evicted", true, CacheLoss::kEvicted, StartMark::kGone, Withheld::kEvicted},
      {"gone_and_restarted", true, CacheLoss::kServerChanged, StartMark::kGone,
       Withheld::kServerChanged},
      {"gone_stats_unknown", true, CacheLoss::kUnknown, StartMark::kGone, Withheld::kStatsUnknown},
  };
  // The count of taken items is left out, so it cannot be what withholds the marker in these
  // cases.
  for (const auto& c : cases) {
    EXPECT_EQ(MarkerWithheld(c.everyHeld, c.loss, c.mark), c.want) << c.name;
  }
}

// The marker expires with the oldest record it covers; memcached is always
// given the absolute form, which it reads only for values over 30 days.
TEST(CycleDecisions, marker_expires_with_the_oldest_record) {
  using dialstow::service::AbsoluteExpiration;
  using dialstow::service::MarkerExpiresAt;
  using dialstow::service::RecordsExpire;
  // The expected time is the smallest one known. Datasets without a known time are skipped, not
  // read as 0, which would make the marker look long expired. Only when none is known does the
  // second argument, 99, stand in.
  struct Case {
    const char* name;
    RecordsExpire expire;
    std::int64_t want;
  };
  const std::vector<Case> cases = {
      {"oldest_of_all", {1800, 1500, 1900, 1700, 1600}, 1500},
      {"unknown_ones_do_not_count", {std::nullopt, 1700, std::nullopt, 1600, std::nullopt}, 1600},
      {"none_known_is_the_fallback", {}, 99},
  };
  for (const auto& c : cases) EXPECT_EQ(MarkerExpiresAt(c.expire, 99), c.want) << c.name;

  // The input is 64 bits wide and the result 32, so the value has to be brought into range at both
  // ends before it is narrowed.
  struct Absolute {
    const char* name;
    std::int64_t unixTime;
    std::int32_t want;
  };
  // Thirty days are 30 * 86400 = 2592000 seconds, and memcached reads values up to that as a span
  // from now. Anything at or below it is raised to 2592001, which is a moment in 1970 and so
  // already past. That keeps 0 from meaning "never expires" and a negative time from being passed
  // on.
  const std::vector<Absolute> absolute = {
      {"a_real_time", 1797465600, 1797465600},
      {"just_over_thirty_days", 2592001, 2592001},
      {"thirty_days_would_be_relative", 2592000, 2592001},
      {"zero_would_never_expire", 0, 2592001},
      {"negative", -5, 2592001},
      {"past_2038_is_the_latest", std::int64_t{1} << 40, 2147483647},
  };
  for (const auto& c : absolute) EXPECT_EQ(AbsoluteExpiration(c.unixTime), c.want) << c.name;
}

// A failed removal of stale records loads its dataset again at the next
// cycle, once per failure: a second failure in a row waits for a change.
TEST(CycleDecisions, failed_removal_is_retried_once) {
  using dialstow::service::RetryRemoval;
  // A dataset is wanted again when its removal failed and this cycle was not already the retry of
  // such a failure.
  struct Case {
    const char* name;
    PerDataset kept;
    PerDataset retriedNow;
    PerDataset want;
  };
  // In the third case users and trunks both kept stale records, but users had just been retried,
  // so only trunks come back. A retry that worked keeps nothing and asks for nothing, even with
  // all flags set in retriedNow.
  const std::vector<Case> cases = {
      {"nothing_kept", kNone, kNone, kNone},
      {"kept_first_time", PerDataset{true, false, false, false, true}, kNone,
       PerDataset{true, false, false, false, true}},
      {"kept_again_after_a_retry", PerDataset{true, false, false, false, true},
       PerDataset{true, false, false, false, false}, PerDataset{false, false, false, false, true}},
      {"retry_that_removed", kNone, kAll, kNone},
  };
  for (const auto& c : cases) EXPECT_EQ(RetryRemoval(c.kept, c.retriedNow), c.want) << c.name;
}

// The delay is the interval doubled once per failure in a row: 10 seconds give 20, 40 and, at the
// fifth, 10 * 32 = 320. The ninth would be 5120 and is cut to the reload period of 3600. An
// interval of 0 counts as 1, and a reload period of 0 or less still waits 1 second, so the retries
// never spin.
TEST(CycleDecisions, eviction_retry_delay_grows_and_stops_at_the_reload_period) {
  struct Case {
    const char* name;
    // Counts the failures in a row including the latest, so it starts at 1. The case with 1000
    // shows that the doubling has to stop at the cap: 2 to the power of 1000 fits no integer.
    int failures;
    std::int64_t interval;
    std::int64_t reload;
    std::int64_t want;
  };
  // A negative interval reaches no schedule: the settings read it as 0
  // (tests/unit/cmd_duration_settings_test.cpp).
  const std::vector<Case> cases = {
      {"first_skips_a_cycle", 1, 10, 3600, 20},
      {"second_doubles", 2, 10, 3600, 40},
      {"fifth", 5, 10, 3600, 320},
      {"capped_at_reload", 9, 10, 3600, 3600},
      {"many_in_a_row_stay_capped", 1000, 10, 3600, 3600},
      {"interval_zero_counts_as_a_second", 1, 0, 3600, 2},
      {"interval_zero_third_in_a_row", 3, 0, 3600, 8},
      {"interval_beyond_reload", 1, 7200, 3600, 3600},
      {"reload_zero_waits_a_second", 4, 10, 0, 1},
      {"reload_negative_waits_a_second", 2, 10, -5, 1},
      {"longest_interval_and_reload", 1000, 365 * 86400, 2147483647, 2147483647},
  };
  for (const auto& c : cases) {
    // The last case starts from a year, 31536000 seconds, with the cap at the largest 32-bit
    // value, so the steps below the cap must not overflow either.
    EXPECT_EQ(EvictionRetryDelay(c.failures, std::chrono::seconds(c.interval),
                                 std::chrono::seconds(c.reload))
                  .count(),
              c.want)
        << c.name;
  }
}

// Change times beside the stamps: a table changed when its time differs
// from the last reading (gone missing included), or when a reading fell
// within the second of its change; a table without times leaves the
// decision to its stamp.
TEST(CycleDecisions, change_times_decide_beside_the_stamps) {
  using dialstow::service::ChangeTimes;
  const std::string at = "2026-01-01 10:00:00";
  const std::string next = "2026-01-01 10:00:01";
  // Sets the six tables to the same time and then replaces the time and the recent flag of one, so
  // a pair of such readings differs in at most that table.
  auto times = [&](std::size_t table, std::optional<std::string> time, bool recent = false) {
    ChangeTimes out;
    out.time.fill(at);
    out.time[table] = std::move(time);
    out.recent[table] = recent;
    return out;
  };
  // Slots in the arrays of times, which are tables and not datasets: trunks are table 5 but
  // dataset 4, because users have two tables.
  constexpr std::size_t kTenants = 0, kUserSettings = 2, kTrunks = 5;
  struct Case {
    const char* name;
    ChangeTimes rememberedTimes;
    ChangeTimes latestTimes;
    DBTimestamps latest = Stamps();
    PerDataset want;
  };
  // A recent flag on either side forces a load although the times agree. Times have whole seconds,
  // so a change after the reading but within its second leaves the same text; the next reading
  // therefore looks again. A time missing on both sides says nothing, and there only a moved stamp
  // can select the dataset.
  const std::vector<Case> cases = {
      {.name = "same_times_nothing_loads",
       .rememberedTimes = times(kTrunks, at),
       .latestTimes = times(kTrunks, at),
       .want = kNone},
      {.name = "a_delete_moves_only_the_time",
       .rememberedTimes = times(kTrunks, at),
       .latestTimes = times(kTrunks, next),
       .want = {false, false, false, false, true}},
      {.name = "user_settings_time_loads_users",
       .rememberedTimes = times(kUserSettings, at),
       .latestTimes = times(kUserSettings, next),
       .want = {true, false, false, false, false}},
      {.name = "tenants_time_loads_every_dataset",
       .rememberedTimes = times(kTenants, at),
       .latestTimes = times(kTenants, next),
       .want = kAll},
      {.name = "time_gone_missing_after_a_server_restart_loads_once",
       .rememberedTimes = times(kTrunks, at),
       .latestTimes = times(kTrunks, std::nullopt),
       .want = {false, false, false, false, true}},
      {.name = "missing_times_on_both_sides_leave_it_to_the_stamps",
       .rememberedTimes = times(kTrunks, std::nullopt),
       .latestTimes = times(kTrunks, std::nullopt),
       .want = kNone},
      {.name = "missing_times_and_a_moved_stamp_load",
       .rememberedTimes = times(kTrunks, std::nullopt),
       .latestTimes = times(kTrunks, std::nullopt),
       .latest = Moved([](auto& t) { t.trunksUpdated = "2026-03-01 00:00:00"; }),
       .want = {false, false, false, false, true}},
      {.name = "first_time_after_a_restart_loads",
       .rememberedTimes = times(kTrunks, std::nullopt),
       .latestTimes = times(kTrunks, at),
       .want = {false, false, false, false, true}},
      {.name = "last_reading_within_its_second_looks_again",
       .rememberedTimes = times(kTrunks, at, true),
       .latestTimes = times(kTrunks, at),
       .want = {false, false, false, false, true}},
      {.name = "reading_within_its_second_loads",
       .rememberedTimes = times(kTrunks, at),
       .latestTimes = times(kTrunks, at, true),
       .want = {false, false, false, false, true}},
  };
  for (const auto& c : cases) {
    // Found marker, no retry and nothing held: the times and the latest stamps are the only
    // possible reasons to load.
    EXPECT_EQ(DatasetsToLoad(CycleKind::kPartial, Marker::kFound, Stamps(), c.latest, kNone, kNone,
                             c.rememberedTimes, c.latestTimes),
              c.want)
        << c.name;
  }
}

// The times remembered after a cycle follow the stamps' rule: a table whose
// every loaded dataset failed keeps its old time and reading, any other
// takes the new one.
TEST(CycleDecisions, change_times_kept_after_the_cycle) {
  using dialstow::service::ChangeTimes;
  ChangeTimes before;
  before.time.fill("2026-01-01 10:00:00");
  // The flag is set for table 0 alone and for none in after, so the comparison shows whether the
  // flag was held back together with its time.
  before.recent[0] = true;
  ChangeTimes after;
  after.time.fill("2026-01-01 10:00:09");
  const DatasetOutcome ok{};
  const DatasetOutcome failed{.failed = true};
  struct Case {
    const char* name;
    PerDataset loaded;
    std::array<DatasetOutcome, 5> outcomes;
    std::vector<std::size_t> heldBack;  // tables that keep the old reading
  };
  // Only loaded datasets have a say. In the third case users and tenants ran and both failed, so
  // tables 0, 1 and 2 stay old; the tenants table feeds three more datasets, but they did not run.
  // In the second case those did run and succeed, so table 0 moves on.
  const std::vector<Case> cases = {
      {"all_loaded", kAll, {ok, ok, ok, ok, ok}, {}},
      {"users_failed_hold_both_user_tables", kAll, {failed, ok, ok, ok, ok}, {1, 2}},
      {"tenants_table_held_only_when_every_fed_dataset_failed",
       {true, true, false, false, false},
       {failed, failed, ok, ok, ok},
       {0, 1, 2}},
      {"trunks_failed_alone", kAll, {ok, ok, ok, ok, failed}, {5}},
  };
  for (const auto& c : cases) {
    // The stamps are equal before and after, so what this checks comes from the times alone.
    auto end = AfterCycle(Stamps(), Stamps(), kNone, c.loaded, c.outcomes, before, after);
    for (std::size_t t = 0; t < 6; ++t) {
      const bool held = std::find(c.heldBack.begin(), c.heldBack.end(), t) != c.heldBack.end();
      EXPECT_EQ(end.rememberedTimes.time[t], held ? before.time[t] : after.time[t])
          << c.name << " " << t;
      EXPECT_EQ(end.rememberedTimes.recent[t], held ? before.recent[t] : after.recent[t])
          << c.name << " " << t;
    }
  }
}

// Every table of the mapping feeds at least its own dataset, and the
// tenants table every dataset, since every procedure joins it.
TEST(CycleDecisions, every_dataset_is_fed_by_a_table_of_its_own) {
  using dialstow::service::SourceTables;
  // Gathers the datasets that some table other than tenants feeds.
  PerDataset fed{};
  for (const auto& table : SourceTables()) {
    int count = 0;
    for (std::size_t d = 0; d < 5; ++d) {
      if (!table.feeds[d]) continue;
      ++count;
      // The tenants table is left out because it feeds all five datasets and would hide one that
      // lacks a table of its own.
      if (std::string(table.name) != "tenants") fed[d] = true;
    }
    EXPECT_GE(count, 1) << table.name;
  }
  // The tenants table must also come first, as the arrays of times and the tests above address it
  // by slot 0.
  EXPECT_EQ(SourceTables()[0].feeds, kAll);
  fed[1] = true;  // the tenants dataset's own table is the tenants table
  EXPECT_EQ(fed, kAll);
}

// Adds a random share of a tenth of the period and never shortens it: 3600 gives 3600 to 3960. A
// period under 10 has no whole second to add, so 9 stays 9, and zero or negative periods come back
// unchanged.
TEST(CycleDecisions, reload_period_is_spread_by_up_to_a_tenth) {
  using dialstow::service::SpreadReload;
  struct Case {
    std::int64_t reload;
    double random;
    // A range instead of one value, because half of 360 may round either way: 3779 to 3781 all
    // pass.
    std::int64_t low, high;
  };
  // A random value above its range, 1.5, is held to the full tenth and gives 3960. The last case
  // passes the 32-bit maximum by 214748364, so the sum has to be made in 64 bits.
  const std::vector<Case> cases = {{3600, 0.0, 3600, 3600},
                                   {3600, 0.999999, 3960, 3960},
                                   {3600, 0.5, 3779, 3781},
                                   {60, 0.7, 64, 64},
                                   {9, 0.99, 9, 9},
                                   {0, 0.5, 0, 0},
                                   {-5, 0.5, -5, -5},
                                   {3600, 1.5, 3960, 3960},
                                   {2147483647, 0.999999, 2147483647, 2147483647 + 214748364LL}};
  for (const auto& c : cases) {
    const auto got = SpreadReload(std::chrono::seconds(c.reload), c.random).count();
    EXPECT_GE(got, c.low) << c.reload << " " << c.random;
    EXPECT_LE(got, c.high) << c.reload << " " << c.random;
  }
  // Watchers drawing their own parts spread over the whole tenth.
  std::vector<std::int64_t> drawn;
  // The draws are even steps from 0.00 to 0.99 rather than random numbers, so the result is the
  // same on each run.
  for (int i = 0; i < 100; ++i) {
    drawn.push_back(SpreadReload(std::chrono::seconds(3600), i / 100.0).count());
  }
  EXPECT_EQ(*std::min_element(drawn.begin(), drawn.end()), 3600);
  // The highest draw adds 0.99 of 360, about 356 seconds, so the top lies near 3956 and clears
  // 3950 however it is rounded.
  EXPECT_GE(*std::max_element(drawn.begin(), drawn.end()), 3950);
}

}  // namespace
