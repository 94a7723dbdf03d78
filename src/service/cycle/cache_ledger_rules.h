// The cache ledger's rules as a state machine over plain values: what the
// ledger remembers of a cache from one cycle to the next, the events a
// cycle brings (each with what the cache's counters and items said), and
// for each the next state, the items to write or take away and what to
// tell. Nothing here reads or writes a cache: CacheLedger does, feeds what
// it read in as events, and carries out the writes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <variant>

#include "service/plan/cycle_plan.h"
#include "service/plan/marker_rules.h"

namespace dialstow::service {

// Per dataset, the cache server process that holds its records, if any.
using ServerPerDataset = std::array<std::optional<ServerIdentity>, kDatasetCount>;

// What the ledger remembers of a cache between cycles.
struct LedgerState {
  // The counters at the end of the last cycle: records lost after that
  // show at the next probe.
  std::optional<CacheCounters> lastCounters{};
  // The reading up to which items taken by others were counted, and the
  // deletes of this process that took an item away, all told, at it.
  std::optional<CacheCounters> takenCounted{};
  std::int64_t ownAtTakenCounted = 0;
  // The server that holds all of a dataset's records: set when it was
  // loaded whole and the cycle lost nothing; cleared when it failed, when
  // records were lost, and by any other server.
  ServerPerDataset loadedOn{};
  // The server that holds a dataset's records as this process last stored
  // them: set with loadedOn, kept when the marker is written, cleared by
  // any loss and by a marker of ours gone.
  ServerPerDataset storedOn{};
  // Whether the marker this process wrote should still be there.
  bool markerWritten = false;
  // Per dataset, when its oldest record expires, and when it was last
  // loaded whole: set by its whole loads and by the state a run resumes
  // from. The marker expires with the oldest record, so that it never
  // outlives one it vouches for.
  RecordsExpire recordsExpire{};
  DatasetsLoadedAt loadedAt{};
  // Evictions seen between readings of the counters, not yet told.
  std::int64_t evictionsSeen = 0;
  bool operator==(const LedgerState&) const = default;
};

// What one cycle's loaders left in a cache, as its ledger settles it.
struct CacheLoads {
  PerDataset wanted{};               // the datasets loaded into it
  Marker marker = Marker::kMissing;  // as the cycle went on with it
  LoadsEnd end{};                    // the datasets to retry and whether the marker may follow
  // A dataset is loaded again at the next cycle (see ledger::LoadsEnded).
  bool retrying = false;
  // The datasets whose load left records unsent as unchanged: those
  // records keep the expiry of their earlier store.
  PerDataset skipped{};
  // The datasets whose every record sent the cache confirmed: one whose
  // rows broke off keeps what it held as this process stored it.
  PerDataset confirmed{};
  // The records the removal of stale records deleted: deletes of this
  // process, which the server counts with everyone else's.
  std::int64_t removed = 0;
  std::int64_t written = 0;  // the bytes the loaders sent
};

namespace ledger {

// The probe answered: the counters read just before it, the marker it
// found, and this process's deletes that took an item away, all told.
struct Probed {
  Marker marker = Marker::kMissing;
  std::optional<CacheCounters> counters{};
  std::int64_t ownDeletes = 0;
};
// Another writer stored into the cache while this watcher held the lock.
struct Overwritten {};
// Another writer may have stored into the cache (a standby held it).
struct Distrusted {};
// A run ends over a cycle that left the cache not complete.
struct MarkerForgotten {};
// The change source resumed from the cache's state.
struct Resumed {
  std::int64_t recordsExpire = 0;
  DatasetsLoadedAt loadedAt{};
};
// A cycle with nothing to load, and the counters read after its probe.
struct NothingLoaded {
  Marker marker = Marker::kMissing;
  std::optional<CacheCounters> atProbe{};
  std::optional<CacheCounters> now{};
};
// The loaders ended; retrying: a dataset is loaded again at the next
// cycle (to retry it, or its removal of stale records), which a run that
// resumed from an older state would not do, so the state goes. Carried
// out before the readings that settle the loads.
struct LoadsEnded {
  bool retrying = false;
};
// What the loaders left, the counters at the probe and now,
// this process's deletes now, whether the start mark is still there, and
// the wall clock (seconds since the epoch).
struct Loaded {
  CacheLoads loads{};
  std::optional<CacheCounters> atProbe{};
  std::optional<CacheCounters> atEnd{};
  std::int64_t ownDeletes = 0;
  StartMark startMark = StartMark::kKept;
  std::int64_t wallClock = 0;
};
// The marker's store answered, with the counters read after it (none
// when it failed).
struct MarkerStored {
  bool stored = false;
  std::optional<CacheCounters> after{};
};

}  // namespace ledger

using LedgerEvent = std::variant<ledger::Probed, ledger::Overwritten, ledger::Distrusted,
                                 ledger::MarkerForgotten, ledger::Resumed, ledger::NothingLoaded,
                                 ledger::LoadsEnded, ledger::Loaded, ledger::MarkerStored>;

// The items an event makes the ledger write or take away, in this order.
struct LedgerWrites {
  bool deleteMarker = false;
  bool deleteState = false;
  // The state and the marker, both expiring then (a Unix time), and after
  // the marker's store the time of this complete load.
  std::optional<std::int64_t> markerExpires{};
  bool operator==(const LedgerWrites&) const = default;
};

// What the ledger tells of an event, besides the marker withheld.
enum class LedgerSays {
  kNothing,
  kFlushedSince,    // the cache was flushed since the last cycle
  kEvictedSince,    // it evicted records since the last cycle
  kRestartedSince,  // another server process holds none of the records
  kTakenSince,      // others took records since the last cycle: all is sent again
};

struct LedgerStep {
  LedgerState state;
  LedgerWrites writes{};
  LedgerSays says = LedgerSays::kNothing;
  // After the loaders: whether the marker is written (kNo), or why not;
  // nothing where a failed dataset has told why already.
  std::optional<Withheld> withheld{};
  // The marker as the cycle goes on with it.
  Marker marker = Marker::kMissing;
  // Records lost since the last cycle counted as loaded (the refill's
  // wait grows), and items others took (since the last cycle, or during
  // the loads).
  bool lossCounted = false;
  std::int64_t taken = 0;
  // The cache holds every record: nothing to load over a marker with no
  // loss since the probe, or the marker stored.
  bool complete = false;
};

LedgerStep Step(LedgerState state, const LedgerEvent& event);

// The datasets whose records the server the probe saw (identity) holds
// whole, and those it holds as this process last stored them.
PerDataset HeldOn(const LedgerState& state, const std::optional<ServerIdentity>& identity);
PerDataset TrustedOn(const LedgerState& state, const std::optional<ServerIdentity>& identity);

}  // namespace dialstow::service
