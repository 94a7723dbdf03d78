// The cache ledger's rules, one transition a row: a state, an event (with
// what the cache's counters and items said), and the state, the writes and
// what the ledger tells that must follow. The ledger's I/O around them is
// tested over a fake cache in service_load_cycle_test.cpp.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "service/cycle/cache_ledger_rules.h"

namespace {

namespace service = dialstow::service;
namespace ledger = service::ledger;
using service::CacheCounters;
using service::LedgerSays;
using service::LedgerState;
using service::LedgerWrites;
using service::Marker;
using service::PerDataset;
using service::ServerIdentity;
using service::StartMark;
using service::Withheld;

// The two identities differ in both pid and start time, so a row using kRestarted shows a
// different process but not which of the two fields gave it away.
const ServerIdentity kServer{.pid = "7", .started = 900};
const ServerIdentity kRestarted{.pid = "8", .started = 5000};
constexpr PerDataset kAll{true, true, true, true, true};
// Queues sit at index 2, the same index the row for queues alone uses when it sets
// recordsExpire[2] and loadedAt[2]. Reordering the datasets means changing both places.
constexpr PerDataset kQueues{false, false, true, false, false};
constexpr std::int64_t kDay = 86400;

// One reading of the cache's counters, at 1000 on its clock unless told.
CacheCounters reading(std::int64_t evictions = 0, std::int64_t flushes = 0,
                      std::int64_t deletes = 0, const ServerIdentity& identity = kServer) {
  // Two readings made with the same arguments are equal, clock included, so a row shows a loss
  // just by raising one counter: reading(3) against reading() is 3 evictions.
  return CacheCounters{.identity = identity,
                       .evictions = evictions,
                       .flushes = flushes,
                       .limitMaxbytes = 1048576,
                       .now = 1000,
                       .deletes = deletes,
                       .droppedOnMove = 0};
}

// Datasets left out keep a value-initialized identity, which stands for "held on no server".
// Passing another identity builds a state whose records belong to a different server process.
service::ServerPerDataset on(const PerDataset& datasets, const ServerIdentity& identity = kServer) {
  service::ServerPerDataset servers{};
  for (std::size_t d = 0; d < datasets.size(); ++d) {
    if (datasets[d]) servers[d] = identity;
  }
  return servers;
}

// A cache this process filled whole and marked, its counters last read
// as reading().
LedgerState marked() {
  // loadedOn stays empty here, so a row about records loaded before the marker was written has to
  // set it itself. The eviction count and the expiry times keep their defaults too.
  return LedgerState{.lastCounters = reading(),
                     .takenCounted = reading(),
                     .storedOn = on(kAll),
                     .markerWritten = true};
}

// Every dataset loaded whole into the cache, nothing failed.
service::CacheLoads loadedWhole(const PerDataset& wanted = kAll, Marker marker = Marker::kMissing) {
  // confirmed equals wanted, so no dataset is left half loaded. A row about a failed load builds
  // its own CacheLoads instead.
  return service::CacheLoads{.wanted = wanted, .marker = marker, .confirmed = wanted};
}

// The reading at the probe is fixed, so whatever atEnd adds to it was lost during the loads. Pass
// std::nullopt for counters that could not be read at the end.
ledger::Loaded settled(service::CacheLoads loads, std::optional<CacheCounters> atEnd = reading(),
                       StartMark startMark = StartMark::kKept) {
  return ledger::Loaded{.loads = std::move(loads),
                        .atProbe = reading(),
                        .atEnd = std::move(atEnd),
                        .ownDeletes = 0,
                        .startMark = startMark,
                        .wallClock = 1700000000};
}

// One transition. The defaults fit a step that tells nothing, decides nothing about the marker and
// reports it missing, so a row whose step ends with the marker found must say so.
struct Row {
  const char* name;
  LedgerState given;
  service::LedgerEvent event;
  // The state that must follow, from the given one.
  std::function<void(LedgerState&)> becomes;
  LedgerWrites writes;
  LedgerSays says = LedgerSays::kNothing;
  // Empty means the step made no decision about the marker, which is not the same as
  // Withheld::kNo, the decision to write it.
  std::optional<Withheld> withheld{};
  Marker marker = Marker::kMissing;
};

void nothing(LedgerState&) {}

// Each row starts from its own given state and makes one step, so rows don't depend on their order
// and can be added anywhere.
TEST(LedgerRules, transitions) {
  const std::vector<Row> rows{
      // The probe, and what the cache lost since the last cycle.
      {"marker found, nothing lost: it speaks for every dataset",
       [] {
         LedgerState s = marked();
         // Set so that the clearing can be seen: marked() leaves loadedOn empty, and the row would
         // then pass even if the step never touched it.
         s.loadedOn = on(kAll);
         return s;
       }(),
       ledger::Probed{.marker = Marker::kFound, .counters = reading(), .ownDeletes = 0},
       [](LedgerState& s) { s.loadedOn = {}; },
       LedgerWrites{},
       LedgerSays::kNothing,
       {},
       Marker::kFound},
      {"evicted since the last cycle: the marker goes, the loss counts and is told", marked(),
       ledger::Probed{.marker = Marker::kFound, .counters = reading(3), .ownDeletes = 0},
       [](LedgerState& s) {
         // The new reading becomes the baseline, so the next probe doesn't count the same 3
         // evictions again.
         s.lastCounters = reading(3);
         s.takenCounted = reading(3);
         s.storedOn = {};
         s.markerWritten = false;
         // Evictions add up here: 0 seen before plus 3 - 0 new ones. The flush row below leaves
         // this count alone.
         s.evictionsSeen = 3;
       },
       LedgerWrites{.deleteMarker = true}, LedgerSays::kEvictedSince},
      {"flushed since the last cycle: the marker goes", marked(),
       ledger::Probed{.marker = Marker::kFound, .counters = reading(0, 1), .ownDeletes = 0},
       [](LedgerState& s) {
         s.lastCounters = reading(0, 1);
         s.takenCounted = reading(0, 1);
         s.storedOn = {};
         s.markerWritten = false;
       },
       LedgerWrites{.deleteMarker = true}, LedgerSays::kFlushedSince},
      {"another server process: nothing held or trusted, told", marked(),
       ledger::Probed{
           .marker = Marker::kMissing, .counters = reading(0, 0, 0, kRestarted), .ownDeletes = 0},
       [](LedgerState& s) {
         // The baseline moves to the new process, whose counters can't be compared with the old
         // one's. The marker was already missing at the probe, so there is nothing to delete.
         s.lastCounters = reading(0, 0, 0, kRestarted);
         s.takenCounted = reading(0, 0, 0, kRestarted);
         s.storedOn = {};
         s.markerWritten = false;
       },
       LedgerWrites{}, LedgerSays::kRestartedSince},
      {"items others deleted under the marker: marker and state go", marked(),
       ledger::Probed{.marker = Marker::kFound, .counters = reading(0, 0, 2), .ownDeletes = 0},
       [](LedgerState& s) {
         // The counter rose by 2 while this process deleted 0, so both deletes were made by
         // others. Unlike an eviction or a flush, this also takes the state away.
         s.lastCounters = reading(0, 0, 2);
         s.takenCounted = reading(0, 0, 2);
         s.storedOn = {};
         s.markerWritten = false;
       },
       LedgerWrites{.deleteMarker = true, .deleteState = true}, LedgerSays::kTakenSince},
      {"this process's own deletes are no loss",
       marked(),
       ledger::Probed{.marker = Marker::kFound, .counters = reading(0, 0, 2), .ownDeletes = 2},
       [](LedgerState& s) {
         s.lastCounters = reading(0, 0, 2);
         s.takenCounted = reading(0, 0, 2);
         // The counter's rise of 2 is matched by 2 own deletes, leaving 0 for others. Both sides
         // of that comparison move forward together; if only one did, the next probe would see a
         // false difference.
         s.ownAtTakenCounted = 2;
       },
       LedgerWrites{},
       LedgerSays::kNothing,
       {},
       Marker::kFound},
      {"our marker gone with no loss counted: nothing trusted", marked(),
       ledger::Probed{.marker = Marker::kMissing, .counters = reading(), .ownDeletes = 0},
       [](LedgerState& s) {
         // The counters match, so the only sign is that the state says the marker was written and
         // the probe didn't find it. No loss is told and no delete is needed.
         s.storedOn = {};
         s.markerWritten = false;
       },
       LedgerWrites{}},
      // The holder's turn, a standby's writes, a run that ends incomplete.
      {"another writer stored while this watcher held the lock", marked(), ledger::Overwritten{},
       [](LedgerState& s) {
         s.storedOn = {};
         s.markerWritten = false;
       },
       LedgerWrites{.deleteMarker = true}},
      {"a standby may have written: nothing trusted, the marker stays", marked(),
       ledger::Distrusted{}, [](LedgerState& s) { s.storedOn = {}; }, LedgerWrites{}},
      {"a run over an incomplete cycle forgets the marker", marked(), ledger::MarkerForgotten{},
       [](LedgerState& s) { s.markerWritten = false; }, LedgerWrites{.deleteMarker = true}},
      {"a dataset to retry takes the state away", marked(), ledger::LoadsEnded{.retrying = true},
       nothing, LedgerWrites{.deleteState = true}},
      {"nothing to retry keeps the state", marked(), ledger::LoadsEnded{.retrying = false}, nothing,
       LedgerWrites{}},
      // The marker after the loads: written, withheld and why.
      {"every dataset loaded whole, nothing lost: the marker is written", LedgerState{},
       settled(loadedWhole()),
       [](LedgerState& s) {
         s.lastCounters = reading();
         s.takenCounted = reading();
         s.loadedOn = on(kAll);
         s.storedOn = on(kAll);
         // Expiry runs on the cache's clock, 1000 + 86400 = 87400, and the marker gets the same
         // time. loadedAt on the next line takes the wall clock instead, so the two must not be
         // compared.
         s.recordsExpire.fill(1000 + kDay);
         s.loadedAt.fill(1700000000);
       },
       LedgerWrites{.markerExpires = 1000 + kDay}, LedgerSays::kNothing, Withheld::kNo},
      {"evicted during the loads: withheld, an older marker goes", LedgerState{},
       settled(loadedWhole(), reading(4)),
       [](LedgerState& s) {
         // 4 evictions between probe and end may have hit records just loaded, so no dataset is
         // recorded as loaded or stored, though every load was confirmed.
         s.lastCounters = reading(4);
         s.takenCounted = reading(4);
       },
       LedgerWrites{.deleteMarker = true}, LedgerSays::kNothing, Withheld::kEvicted},
      {"start mark gone: withheld, an older marker goes", LedgerState{},
       settled(loadedWhole(), reading(), StartMark::kGone),
       [](LedgerState& s) {
         // The counters show no loss here; the missing start mark alone is enough to withhold the
         // marker.
         s.lastCounters = reading();
         s.takenCounted = reading();
       },
       LedgerWrites{.deleteMarker = true}, LedgerSays::kNothing, Withheld::kStartMarkGone},
      {"counters unreadable at the end: withheld, nothing else known", LedgerState{},
       settled(loadedWhole(), std::nullopt), nothing, LedgerWrites{}, LedgerSays::kNothing,
       Withheld::kStatsUnknown},
      {"queues alone loaded over no marker: datasets missing", LedgerState{},
       settled(loadedWhole(kQueues)),
       [](LedgerState& s) {
         s.lastCounters = reading();
         s.takenCounted = reading();
         // What did load is still recorded, for queues only. The marker speaks for every dataset,
         // so it is withheld, yet with none found there is no older one to delete.
         s.loadedOn = on(kQueues);
         s.storedOn = on(kQueues);
         s.recordsExpire[2] = 1000 + kDay;
         s.loadedAt[2] = 1700000000;
       },
       LedgerWrites{}, LedgerSays::kNothing, Withheld::kDatasetsMissing},
      {"queues failed: no marker decision, queues not held",
       LedgerState{},
       settled(
           service::CacheLoads{.wanted = kQueues,
                               .marker = Marker::kFound,
                               .end = {.retry = kQueues, .whole = false, .markerAllowed = false}}),
       [](LedgerState& s) {
         // Only the counters move on. The marker found earlier is passed through as found, and
         // withheld stays empty.
         s.lastCounters = reading();
         s.takenCounted = reading();
       },
       LedgerWrites{},
       LedgerSays::kNothing,
       {},
       Marker::kFound},
      // The marker's own store.
      {"marker stored: ours, and the evictions its store caused pass",
       LedgerState{.lastCounters = reading()},
       ledger::MarkerStored{.stored = true, .after = reading(1)},
       [](LedgerState& s) {
         s.markerWritten = true;
         // Taking the reading after the store as the baseline keeps the next probe from counting
         // this eviction as a loss. takenCounted stays unset. In the flush row below the baseline
         // keeps 0 flushes, so the next probe still sees the flush.
         s.lastCounters = reading(1);
         s.evictionsSeen = 1;
       },
       LedgerWrites{},
       LedgerSays::kNothing,
       {},
       Marker::kFound},
      {"a flush just before the marker is left for the next cycle to find",
       marked(),
       ledger::MarkerStored{.stored = true, .after = reading(0, 1)},
       nothing,
       LedgerWrites{},
       LedgerSays::kNothing,
       {},
       Marker::kFound},
      {"marker refused: nothing changes", LedgerState{}, ledger::MarkerStored{.stored = false},
       nothing, LedgerWrites{}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const service::LedgerStep step = service::Step(row.given, row.event);
    // Starting from a copy of the given state means a field the step changes without the row
    // saying so fails the comparison.
    LedgerState expected = row.given;
    row.becomes(expected);
    // A failure here prints no field values, so the trace with the row's name is what identifies
    // it. lossCounted and complete are checked by the two tests below.
    EXPECT_TRUE(step.state == expected);
    EXPECT_EQ(step.writes, row.writes);
    EXPECT_EQ(step.says, row.says);
    EXPECT_EQ(step.withheld, row.withheld);
    EXPECT_EQ(step.marker, row.marker);
  }
}

// A loss counts if the marker was found or if some dataset was loaded on the very server that
// answered the probe. Records loaded on another server can't be among those lost here.
TEST(LedgerRules, loss_counts_toward_the_refill_wait_only_where_records_were_loaded) {
  struct Case {
    const char* name;
    Marker marker;
    service::ServerPerDataset loadedOn;
    bool counted;
  };
  const std::vector<Case> cases{
      {"under the marker", Marker::kFound, {}, true},
      {"a dataset held on this server", Marker::kMissing, on(kQueues), true},
      {"a dataset held on another server", Marker::kMissing, on(kQueues, kRestarted), false},
      {"nothing held", Marker::kMissing, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LedgerState given{.lastCounters = reading(), .loadedOn = c.loadedOn};
    const auto step = service::Step(
        given, ledger::Probed{.marker = c.marker, .counters = reading(2), .ownDeletes = 0});
    EXPECT_EQ(step.lossCounted, c.counted);
    // The eviction is told in all four cases; only whether it counts differs.
    EXPECT_EQ(step.says, LedgerSays::kEvictedSince);
  }
}

// Three things must hold together: the marker was found, the counters can be read now, and they
// show no loss since the probe. Each failing case breaks just one of them.
TEST(LedgerRules, nothing_to_load_is_complete_only_over_a_marker_with_no_loss_since_the_probe) {
  struct Case {
    const char* name;
    Marker marker;
    std::optional<CacheCounters> now;
    bool complete;
  };
  const std::vector<Case> cases{
      {"marker, nothing lost", Marker::kFound, reading(), true},
      {"no marker", Marker::kMissing, reading(), false},
      {"evicted since the probe", Marker::kFound, reading(1), false},
      {"counters unreadable", Marker::kFound, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto step = service::Step(
        LedgerState{.lastCounters = reading()},
        ledger::NothingLoaded{.marker = c.marker, .atProbe = reading(), .now = c.now});
    EXPECT_EQ(step.complete, c.complete);
    // Even an incomplete result writes nothing, so a found marker isn't deleted by this step.
    EXPECT_TRUE(step.writes == LedgerWrites{});
  }
}

}  // namespace
