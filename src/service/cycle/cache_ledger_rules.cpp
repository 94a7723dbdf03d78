#include "service/cycle/cache_ledger_rules.h"

#include <utility>

namespace dialstow::service {

namespace {

std::optional<ServerIdentity> identityOf(const std::optional<CacheCounters>& counters) {
  if (!counters) return std::nullopt;
  return counters->identity;
}

void forget(ServerPerDataset& servers) { servers.fill(std::nullopt); }

// Replaces the last counters, counting the evictions in between. Another
// server process, or counters that went back, say nothing of how many
// records were evicted.
void advanceCounters(LedgerState& state, const std::optional<CacheCounters>& now) {
  const auto& last = state.lastCounters;
  if (last && now && last->identity == now->identity && now->evictions > last->evictions) {
    state.evictionsSeen += now->evictions - last->evictions;
  }
  state.lastCounters = now;
}

// advanceCounters after a store of the cycle's own, whose evictions are
// its own: a flush or a new server since the last reading is not, and is
// left for the next cycle to find.
void advancePastOwnStore(LedgerState& state, const std::optional<CacheCounters>& now) {
  const CacheLoss loss = LossBetween(state.lastCounters, now);
  if (loss == CacheLoss::kFlushed || loss == CacheLoss::kServerChanged) return;
  advanceCounters(state, now);
}

// The items taken by others since the last reading that counted them, up
// to a reading taken when this process's deletes stood at ownAt. A reading
// that failed counts nothing: the next one counts from where the last good
// one left off.
std::int64_t takeItemsTaken(LedgerState& state, const std::optional<CacheCounters>& now,
                            std::int64_t ownAt) {
  if (!now) return 0;
  const std::int64_t taken =
      ItemsTakenBetween(state.takenCounted, now, ownAt - state.ownAtTakenCounted);
  state.takenCounted = now;
  state.ownAtTakenCounted = ownAt;
  return taken;
}

void forgetMarker(LedgerStep& step) {
  step.writes.deleteMarker = true;
  step.state.markerWritten = false;
}

void probed(LedgerStep& step, const ledger::Probed& event) {
  LedgerState& state = step.state;
  const std::optional<ServerIdentity> identity = identityOf(event.counters);
  step.marker = event.marker;
  // Records lost since the last cycle leave the cache not loaded, marker
  // or not: the marker goes, so that no later cycle, nor another process,
  // trusts it.
  const CacheLoss lost = LossBetween(state.lastCounters, event.counters);
  if (lost == CacheLoss::kEvicted || lost == CacheLoss::kFlushed) {
    // Only the loss of records that counted as loaded makes the wait
    // longer: while the cache waits for its refill, others may keep
    // evicting without the refill coming any later.
    step.lossCounted = event.marker == Marker::kFound;
    for (const auto& server : state.loadedOn) {
      step.lossCounted = step.lossCounted || (identity && server == identity);
    }
    step.says = lost == CacheLoss::kFlushed ? LedgerSays::kFlushedSince : LedgerSays::kEvictedSince;
    forgetMarker(step);
    step.marker = Marker::kMissing;
  } else if (lost == CacheLoss::kServerChanged) {
    step.says = LedgerSays::kRestartedSince;
  }
  // Items gone that this process did not delete: another client deleted
  // them (by hand, a script), or memcached dropped them as it moved a slab
  // page. Nothing tells which, and a digest would keep such a record unsent
  // for as long as its row does not change, under a marker that vouches
  // for it: nothing counts as held or trusted, and every dataset is sent
  // whole, this cycle. Counted up to the probe whatever else was lost.
  step.taken = takeItemsTaken(state, event.counters, event.ownDeletes);
  if (lost == CacheLoss::kNone && step.taken > 0) {
    // A marker gone already makes this cycle load everything (the marker
    // itself may be what was deleted, to ask for just that); one still
    // there, and the state beside it, no longer tell the truth.
    if (step.marker == Marker::kFound) {
      step.says = LedgerSays::kTakenSince;
      forgetMarker(step);
      step.writes.deleteState = true;
      step.marker = Marker::kMissing;
    }
    forget(state.loadedOn);
    forget(state.storedOn);
  }
  // While the marker is there it speaks for every dataset; once it is gone
  // without a cycle of ours withholding it (deleted, expired), nothing
  // tells which records went with it.
  if (lost != CacheLoss::kNone || step.marker == Marker::kFound) forget(state.loadedOn);
  // A marker of ours gone without a loss counted (deleted, expired) says
  // as little of which records went.
  if (lost != CacheLoss::kNone || (state.markerWritten && step.marker == Marker::kMissing)) {
    forget(state.storedOn);
  }
  state.markerWritten = state.markerWritten && step.marker == Marker::kFound;
  advanceCounters(state, event.counters);
}

void nothingLoaded(LedgerStep& step, const ledger::NothingLoaded& event) {
  step.marker = event.marker;
  // The probe's own store may evict in a full cache; what counts as lost
  // from here on is what others cost.
  advancePastOwnStore(step.state, event.now);
  // The marker found and nothing lost since: the cache is complete. A
  // cycle with nothing to load writes nothing, so the time of the last
  // complete load stays where the last load put it.
  step.complete = event.marker == Marker::kFound && event.atProbe && event.now &&
                  LossBetween(event.atProbe, event.now) == CacheLoss::kNone;
}

// Marks the datasets loaded now as held, or none when records went (which
// went is not known); whether every dataset is held.
bool holdLoaded(LedgerState& state, const ledger::Loaded& event, bool recordsWent) {
  const CacheLoads& loads = event.loads;
  const std::optional<ServerIdentity> identity = identityOf(event.atProbe);
  bool everyHeld = true;
  for (std::size_t d = 0; d < kDatasetCount; ++d) {
    auto& loadedOn = state.loadedOn[d];
    auto& storedOn = state.storedOn[d];
    if (recordsWent) {
      loadedOn.reset();
      storedOn.reset();
    } else if (loads.wanted[d]) {
      const bool retry = loads.end.retry[d];
      loadedOn = retry ? std::nullopt : identity;
      const bool keptStored = loads.confirmed[d] && identity && storedOn == identity;
      storedOn = retry && !keptStored ? std::nullopt : identity;
      // Every record of a dataset loaded whole and sent whole was stored
      // after the probe, so none expires before the probe's time plus a
      // record's life. Records left unsent keep their earlier expiry.
      if (loadedOn && !loads.skipped[d]) {
        state.recordsExpire[d] = event.atProbe->now + kRecordSeconds;
      }
      if (loadedOn) state.loadedAt[d] = event.wallClock;
    }
    everyHeld = everyHeld && (loadedOn || (!loads.wanted[d] && loads.marker == Marker::kFound));
  }
  return everyHeld;
}

void loaded(LedgerStep& step, const ledger::Loaded& event) {
  LedgerState& state = step.state;
  step.marker = event.loads.marker;
  // What the server did between the probe and now decides what it holds.
  const CacheLoss lost = LossBetween(event.atProbe, event.atEnd);
  step.taken = takeItemsTaken(state, event.atEnd, event.ownDeletes);
  advanceCounters(state, event.atEnd);
  const bool everyHeld =
      holdLoaded(state, event,
                 lost != CacheLoss::kNone || event.startMark == StartMark::kGone || step.taken > 0);
  // The marker tells later cycles that this server holds every record, so
  // it goes only where that is true. A cycle with a failed dataset has told
  // why already; records lost during the cycle are told even then: they
  // come back only once the operator acts.
  const Withheld withheld = MarkerWithheld(everyHeld, lost, event.startMark, step.taken);
  const bool recordsLost = withheld == Withheld::kFlushed || withheld == Withheld::kEvicted ||
                           withheld == Withheld::kStartMarkGone || withheld == Withheld::kTaken;
  if (!event.loads.end.markerAllowed && !recordsLost) return;
  // A marker found at the probe no longer tells the truth.
  if (recordsLost) forgetMarker(step);
  step.withheld = withheld;
  if (withheld == Withheld::kNo) {
    step.writes.markerExpires =
        MarkerExpiresAt(state.recordsExpire, event.atProbe->now + kRecordSeconds);
  }
}

void markerStored(LedgerStep& step, const ledger::MarkerStored& event) {
  if (!event.stored) return;
  step.marker = Marker::kFound;
  step.complete = true;
  step.state.markerWritten = true;
  forget(step.state.loadedOn);
  // The marker's own store may evict in a cache filled to the brim; that
  // loss is the next cycle's to find only if others cause it. A flush that
  // struck just before the marker went in is not the store's doing: it
  // stays for the next cycle to find, or the marker would vouch for
  // records the flush took.
  advancePastOwnStore(step.state, event.after);
}

}  // namespace

LedgerStep Step(LedgerState state, const LedgerEvent& event) {
  LedgerStep step{.state = std::move(state)};
  struct Apply {
    LedgerStep& step;
    void operator()(const ledger::Probed& e) const { probed(step, e); }
    void operator()(const ledger::Overwritten&) const {
      // Its records are no longer what the marker vouches for, until they
      // are all sent again.
      forgetMarker(step);
      forget(step.state.storedOn);
    }
    void operator()(const ledger::Distrusted&) const { forget(step.state.storedOn); }
    void operator()(const ledger::MarkerForgotten&) const { forgetMarker(step); }
    void operator()(const ledger::Resumed& e) const {
      // The state speaks for every dataset's records as the marker does.
      step.state.recordsExpire.fill(e.recordsExpire);
      step.state.loadedAt = e.loadedAt;
    }
    void operator()(const ledger::NothingLoaded& e) const { nothingLoaded(step, e); }
    void operator()(const ledger::LoadsEnded& e) const { step.writes.deleteState = e.retrying; }
    void operator()(const ledger::Loaded& e) const { loaded(step, e); }
    void operator()(const ledger::MarkerStored& e) const { markerStored(step, e); }
  };
  std::visit(Apply{step}, event);
  return step;
}

PerDataset HeldOn(const LedgerState& state, const std::optional<ServerIdentity>& identity) {
  PerDataset held{};
  for (std::size_t d = 0; d < kDatasetCount; ++d) {
    held[d] = identity && state.loadedOn[d] == identity;
  }
  return held;
}

PerDataset TrustedOn(const LedgerState& state, const std::optional<ServerIdentity>& identity) {
  PerDataset trusted{};
  for (std::size_t d = 0; d < kDatasetCount; ++d) {
    trusted[d] = identity && state.storedOn[d] == identity;
  }
  return trusted;
}

}  // namespace dialstow::service
