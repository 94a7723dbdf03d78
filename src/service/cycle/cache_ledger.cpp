#include "service/cycle/cache_ledger.h"

#include <chrono>
#include <ctime>

#include "platform/log/log.h"
#include "platform/scope_exit.h"
#include "service/cycle/cycle_report.h"
#include "tracking/tracking.h"

namespace dialstow::service {

namespace log = platform::log;

namespace {

constexpr const char* kWaitingToRefill =
    "the cache evicted records; it is filled whole again once the wait is over";

std::optional<CacheCounters> optionalOf(const platform::Result<CacheCounters>& counters) {
  if (!counters) return std::nullopt;
  return *counters;
}

std::optional<ServerIdentity> identityOf(const std::optional<CacheCounters>& counters) {
  if (!counters) return std::nullopt;
  return counters->identity;
}

// An error line, naming the cache when the run keeps several.
log::Event errorLine(const std::string& name) {
  auto line = log::Error();
  if (!name.empty()) line.Str("server", name);
  return line;
}

}  // namespace

platform::Status MemcacheItems::Set(std::string_view key, std::string_view value,
                                    std::int32_t expiration) {
  return client_->Set(key, value, expiration);
}

platform::Result<store::MemcacheItem> MemcacheItems::Get(std::string_view key) {
  return client_->Get(key);
}

platform::Result<CacheItems::StatLines> MemcacheItems::Stats() { return client_->Stats(); }

// Takes an item away (the marker, the state), for what it claims is no
// longer true. Its delete failing leaves nothing worse: the cycle that
// calls it reloads anyway, and a cycle that cannot reach the cache writes
// neither.
bool MemcacheItems::Delete(std::string_view key) {
  bool deleted = false;
  auto remove = client_->Pipeline(
      store::PipelineWindow{},
      [&deleted](std::uint64_t, std::string_view, const platform::Status& status) {
        deleted = status.has_value();
      });
  remove->Delete(0, key);
  remove->Finish();
  return deleted;
}

platform::Result<Marker> CacheLedger::Probe() {
  // Who the cache server is and what it has lost so far, taken before the
  // probe looks for the marker: a restart, a flush or an eviction after
  // this shows in the counters when the cycle ends.
  atProbe_ = counters();
  ownAtProbe_ = ownDeletes_;
  auto start = tracking::Clock::now();
  platform::ScopeExit timing([&] { tracking::TimeTrack(start, "Ping", ""); });
  // A store refused for itself would show in the read that follows.
  (void)cache_.Set(kStartMarkKey, "bar", 0);
  if (auto mark = cache_.Get(kStartMarkKey); !mark) {
    // A miss on the item just written: the server dropped everything
    // between the two requests. The cycle ends here; the next one probes
    // again and loads whatever the loss took.
    if (mark.error().kind == platform::ErrorKind::Miss) {
      return platform::Fail(mark.error().text +
                                ": the cache lost the load's first item, written a moment before "
                                "(flushed or restarted)",
                            mark.error().kind);
    }
    return platform::Fail(mark.error());
  }
  return cache_.Get(kLoadedMarker).has_value() ? Marker::kFound : Marker::kMissing;
}

void CacheLedger::advancePastOwnStore(std::optional<CacheCounters> now) {
  const CacheLoss loss = LossBetween(lastCounters_, now);
  if (loss == CacheLoss::kFlushed || loss == CacheLoss::kServerChanged) return;
  advanceCounters(std::move(now));
}

void CacheLedger::advanceCounters(std::optional<CacheCounters> now) {
  // Another server process, or counters that went back, say nothing of
  // how many records were evicted.
  if (lastCounters_ && now && lastCounters_->identity == now->identity &&
      now->evictions > lastCounters_->evictions) {
    evictionsSeen_ += now->evictions - lastCounters_->evictions;
  }
  lastCounters_ = std::move(now);
}

std::int64_t CacheLedger::takeItemsTaken(const std::optional<CacheCounters>& now,
                                         std::int64_t ownAt) {
  // A reading that failed counts nothing: the next one counts from where
  // the last good one left off.
  if (!now) return 0;
  const std::int64_t taken = ItemsTakenBetween(takenCounted_, now, ownAt - ownAtTakenCounted_);
  takenCounted_ = now;
  ownAtTakenCounted_ = ownAt;
  return taken;
}

Marker CacheLedger::TakeLossSinceLastCycle(Marker marker, CycleReport& report) {
  const std::optional<CacheCounters> atProbe = optionalOf(atProbe_);
  const std::optional<ServerIdentity> identityAtProbe = identityOf(atProbe);
  // Records lost since the last cycle leave the cache not loaded, marker
  // or not: the marker goes, so that no later cycle, nor another process,
  // trusts it.
  const CacheLoss lostSince = LossBetween(lastCounters_, atProbe);
  if (lostSince == CacheLoss::kEvicted || lostSince == CacheLoss::kFlushed) {
    // Only the loss of records that counted as loaded makes the wait
    // longer: while the cache waits for its refill, others may keep
    // evicting without the refill coming any later.
    bool counted = marker == Marker::kFound;
    for (const auto& server : loadedOn_)
      counted = counted || (identityAtProbe && server == identityAtProbe);
    noteLossSinceLastCycle(lostSince, *atProbe, counted, report);
    deleteItem(kLoadedMarker);
    markerWritten_ = false;
    marker = Marker::kMissing;
    if (lossSeen_) lossSeen_(report.notLoaded);
  } else if (lostSince == CacheLoss::kServerChanged && lossSeen_) {
    // A new server holds none of the records; the refill that follows
    // tells the rest when it ends.
    lossSeen_("the cache server restarted since the last cycle");
  }
  // Items gone that this process did not delete: another client deleted
  // them (by hand, a script), or memcached dropped them as it moved a slab
  // page. Nothing tells which, and a digest would keep such a record unsent
  // for as long as its row does not change, under a marker that vouches
  // for it: nothing counts as held or trusted, and every dataset is sent
  // whole, this cycle. Counted up to the probe whatever else was lost.
  const std::int64_t taken = takeItemsTaken(atProbe, ownAtProbe_);
  if (lostSince == CacheLoss::kNone && taken > 0) {
    // A marker gone already makes this cycle load everything (the marker
    // itself may be what was deleted, to ask for just that); one still
    // there, and the state beside it, no longer tell the truth.
    if (marker == Marker::kFound) {
      auto line = log::Warn();
      if (!name_.empty()) line.Str("server", name_);
      line.Int("records", taken)
          .Msg(
              "the cache lost records this process did not delete since the last cycle (another "
              "client's deletes, or memcached moving a slab page); every dataset is sent to it "
              "whole");
      deleteItem(kLoadedMarker);
      deleteItem(kStateKey);
      markerWritten_ = false;
      marker = Marker::kMissing;
    }
    for (auto& server : loadedOn_) server.reset();
    storedOn_.fill(std::nullopt);
  }
  // While the marker is there it speaks for every dataset; once it is gone
  // without a cycle of ours withholding it (deleted, expired), nothing
  // tells which records went with it.
  if (lostSince != CacheLoss::kNone || marker == Marker::kFound) {
    for (auto& server : loadedOn_) server.reset();
  }
  // A marker of ours gone without a loss counted (deleted, expired) says
  // as little of which records went.
  if (lostSince != CacheLoss::kNone || (markerWritten_ && marker == Marker::kMissing)) {
    storedOn_.fill(std::nullopt);
  }
  markerWritten_ = markerWritten_ && marker == Marker::kFound;
  advanceCounters(atProbe);
  return marker;
}

std::optional<std::string> CacheLedger::OtherDatabase(std::string_view origin) {
  auto item = cache_.Get(kStateKey);
  if (!item) return std::nullopt;
  auto named = StateOrigin(item->value);
  if (!named || *named == origin) return std::nullopt;
  return named;
}

std::optional<ResumeState> CacheLedger::StateToResume(std::string_view origin) {
  if (!atProbe_) return std::nullopt;
  auto item = cache_.Get(kStateKey);
  if (!item) return std::nullopt;
  auto state = DecodeState(item->value);
  if (!state || !StateFits(*state, origin, *atProbe_)) return std::nullopt;
  return state;
}

void CacheLedger::Resumed(const ResumeState& state) {
  recordsExpire_.fill(state.recordsExpire);
  loadedAt_ = state.loadedAt;
  log::Debug().Str("database", state.database).Msg("resumed from the cache's state");
}

PerDataset CacheLedger::Held() {
  PerDataset held{};
  waiting_ = refill_ != nullptr && refill_->Waiting(std::chrono::steady_clock::now());
  if (waiting_) {
    held.fill(true);
    return held;
  }
  const std::optional<ServerIdentity> identityAtProbe = identityOf(optionalOf(atProbe_));
  for (std::size_t d = 0; d < kDatasetCount; ++d) {
    held[d] = identityAtProbe && loadedOn_[d] == identityAtProbe;
  }
  return held;
}

PerDataset CacheLedger::Trusted() const {
  PerDataset trusted{};
  const std::optional<ServerIdentity> identityAtProbe = identityOf(optionalOf(atProbe_));
  for (std::size_t d = 0; d < kDatasetCount; ++d) {
    trusted[d] = identityAtProbe && storedOn_[d] == identityAtProbe;
  }
  return trusted;
}

void CacheLedger::NothingToLoad(Marker marker, CycleReport& report) {
  if (waiting_ && marker == Marker::kMissing) report.notLoaded = kWaitingToRefill;
  // The probe's own store may evict in a full cache; what counts as lost
  // from here on is what others cost.
  const std::optional<CacheCounters> now = optionalOf(counters());
  advancePastOwnStore(now);
  // The marker found and nothing lost since: the cache is complete. A
  // cycle with nothing to load writes nothing, so the time of the last
  // complete load stays where the last load put it.
  const std::optional<CacheCounters> atProbe = optionalOf(atProbe_);
  report.complete =
      marker == Marker::kFound && atProbe && now && LossBetween(atProbe, now) == CacheLoss::kNone;
}

bool CacheLedger::holdLoaded(const CacheLoads& loads, bool recordsWent) {
  const LoadsEnd& end = loads.end;
  const PerDataset& wanted = loads.wanted;
  const std::optional<ServerIdentity> identityAtProbe = identityOf(optionalOf(atProbe_));
  bool everyHeld = true;
  for (std::size_t d = 0; d < kDatasetCount; ++d) {
    if (recordsWent) {
      // Which records went is not known: none of the datasets is held.
      loadedOn_[d].reset();
      storedOn_[d].reset();
    } else if (wanted[d]) {
      loadedOn_[d] = end.retry[d] ? std::nullopt : identityAtProbe;
      const bool keptStored =
          loads.confirmed[d] && identityAtProbe && storedOn_[d] == identityAtProbe;
      storedOn_[d] = end.retry[d] && !keptStored ? std::nullopt : identityAtProbe;
      // Every record of a dataset loaded whole and sent whole was stored
      // after the probe, so none expires before the probe's time plus a
      // record's life. Records left unsent keep their earlier expiry.
      if (loadedOn_[d] && !loads.skipped[d]) recordsExpire_[d] = atProbe_->now + kRecordSeconds;
      if (loadedOn_[d]) loadedAt_[d] = static_cast<std::int64_t>(std::time(nullptr));
    }
    everyHeld = everyHeld && (loadedOn_[d] || (!wanted[d] && loads.marker == Marker::kFound));
  }
  return everyHeld;
}

bool CacheLedger::Settle(const CacheLoads& loads, CycleReport& report,
                         const ResumeState& position) {
  if (loads.retrying) deleteItem(kStateKey);
  ownDeletes_ += loads.removed;
  const LoadsEnd& end = loads.end;
  // What the server did between the probe and now decides what it holds.
  const std::int64_t ownAtEnd = ownDeletes_;
  auto countersAtEnd = counters();
  const std::optional<CacheCounters> atEnd = optionalOf(countersAtEnd);
  const CacheLoss lostInCycle = LossBetween(optionalOf(atProbe_), atEnd);
  takenInCycle_ = takeItemsTaken(atEnd, ownAtEnd);
  advanceCounters(atEnd);
  // Read after the counters: a flush that strikes between the two is then
  // seen here at least. Any failure to read it counts as gone, since the
  // marker must not go where the cache could not be asked.
  const StartMark startMark =
      cache_.Get(kStartMarkKey).has_value() ? StartMark::kKept : StartMark::kGone;
  const bool everyHeld = holdLoaded(
      loads, lostInCycle != CacheLoss::kNone || startMark == StartMark::kGone || takenInCycle_ > 0);

  // The marker tells later cycles that this server holds every record, so
  // it goes only where that is true. A cycle with a failed dataset has told
  // why already; any other cycle that does not write it says why here.
  // Records lost during the cycle are told even when a dataset failed too:
  // they come back only once the operator acts.
  const Withheld withheld = MarkerWithheld(everyHeld, lostInCycle, startMark, takenInCycle_);
  const bool lost = withheld == Withheld::kFlushed || withheld == Withheld::kEvicted ||
                    withheld == Withheld::kStartMarkGone || withheld == Withheld::kTaken;
  if (!end.markerAllowed && !lost) return end.whole;
  // A marker found at the probe no longer tells the truth.
  if (lost) {
    deleteItem(kLoadedMarker);
    markerWritten_ = false;
  }
  const std::string why = writeMarkerOrSayWhy(withheld, countersAtEnd, loads.written, position);
  if (why.empty()) {
    // The marker is written: the cache holds every record.
    report.complete = true;
    if (refill_ != nullptr) refill_->Filled();
    return end.whole;
  }
  report.notLoaded = why;
  return false;
}

std::string CacheLedger::writeMarkerOrSayWhy(Withheld withheld,
                                             const platform::Result<CacheCounters>& countersAtEnd,
                                             std::int64_t written, const ResumeState& position) {
  const std::optional<CacheCounters> atProbe = optionalOf(atProbe_);
  const std::optional<CacheCounters> atEnd = optionalOf(countersAtEnd);
  std::string why;
  switch (withheld) {
    case Withheld::kNo: {
      const std::int64_t expires = MarkerExpiresAt(recordsExpire_, atProbe->now + kRecordSeconds);
      writeState(atEnd, position, expires);
      if (auto set = cache_.Set(kLoadedMarker, "1", AbsoluteExpiration(expires)); !set) {
        why = "could not write the loaded marker";
        errorLine(name_).Str("error", set.error().text).Msg(why);
      } else {
        markerWritten_ = true;
        for (auto& server : loadedOn_) server.reset();
        // The marker's own store may evict in a cache filled to the brim;
        // that loss is the next cycle's to find only if others cause it.
        // A flush that struck just before the marker went in is not the
        // store's doing: it stays for the next cycle to find, or the
        // marker would vouch for records the flush took.
        advancePastOwnStore(optionalOf(counters()));
        // A failed store is left to the next complete load: the marker,
        // not this item, decides what later cycles load.
        (void)cache_.Set(kLoadedAtKey, std::to_string(std::time(nullptr)), 0);
      }
      break;
    }
    case Withheld::kDatasetsMissing:
      // Loaded now on top of datasets that earlier cycles could not load on
      // this server: those cycles have told why, and a later one loads them.
      why = waiting_ ? kWaitingToRefill : "datasets missing from the cache";
      break;
    case Withheld::kStatsUnknown: {
      why = "could not read the cache server's stats, so the cache is not marked loaded";
      const platform::Error& error = !atProbe_        ? atProbe_.error()
                                     : !countersAtEnd ? countersAtEnd.error()
                                                      : platform::Error{"the counters went back"};
      errorLine(name_).Str("error", error.text).Msg(why);
      break;
    }
    case Withheld::kServerChanged:
      why = "the cache server restarted during the load, so the cache is not marked loaded";
      errorLine(name_).Msg(why);
      break;
    case Withheld::kFlushed:
      why = "the cache was flushed during the load, so it is not marked loaded";
      errorLine(name_).Int("flushes", atEnd->flushes - atProbe->flushes).Msg(why);
      break;
    case Withheld::kStartMarkGone:
      // Nothing tells when or what went, so nothing is known to be held:
      // the next cycle loads every dataset.
      why =
          "the item written at the cycle's start is gone (a delayed flush, or expiry), so the "
          "cache is not marked loaded";
      errorLine(name_).Str("key", kStartMarkKey).Msg(why);
      break;
    case Withheld::kTaken:
      // Nothing tells which records went: the next cycle sends every one.
      why =
          "the cache lost records this process did not delete during the load (another client's "
          "deletes, or memcached moving a slab page), so it is not marked loaded";
      errorLine(name_).Int("records", takenInCycle_).Msg(why);
      break;
    case Withheld::kEvicted: {
      const auto retry = backOffAfterEvictions();
      why =
          "the cache evicted records during the load, so it is not marked loaded: raise "
          "memcached's -m";
      auto line = errorLine(name_);
      line.Int("evictions", atEnd->evictions - atProbe->evictions)
          .Int("limit_maxbytes", atEnd->limitMaxbytes)
          .Int("written", written);
      if (retry) line.Int("retryAfter", retry->count());
      line.Msg(why);
      break;
    }
  }
  return why;
}

void CacheLedger::writeState(const std::optional<CacheCounters>& counters, ResumeState state,
                             std::int64_t recordsExpire) {
  // Without the counters a later run could not tell whether the cache lost
  // records since; it then starts from nothing, and so it must not find an
  // older state either.
  if (!counters) {
    deleteItem(kStateKey);
    return;
  }
  state.cache = *counters;
  state.recordsExpire = recordsExpire;
  state.loadedAt = loadedAt_;
  // A state that could not be stored leaves the older one, which a later
  // run would trust: take that away too.
  if (!cache_.Set(kStateKey, EncodeState(state), AbsoluteExpiration(recordsExpire))) {
    deleteItem(kStateKey);
  }
}

platform::Result<CacheCounters> CacheLedger::counters() {
  auto stats = cache_.Stats();
  if (!stats) return platform::Fail(stats.error());
  auto counters = CountersFromStats(*stats);
  if (!counters) {
    return platform::Fail("stats without pid, time, uptime, evictions or cmd_flush",
                          platform::ErrorKind::Protocol);
  }
  return *counters;
}

void CacheLedger::noteLossSinceLastCycle(CacheLoss loss, const CacheCounters& now, bool wasLoaded,
                                         CycleReport& report) {
  const CacheCounters& before = *lastCounters_;
  if (loss == CacheLoss::kFlushed) {
    report.notLoaded = "the cache was flushed since the last cycle";
    errorLine(name_).Int("flushes", now.flushes - before.flushes).Msg(report.notLoaded);
    return;
  }
  std::optional<std::chrono::seconds> retry;
  if (wasLoaded) {
    retry = backOffAfterEvictions();
  } else if (refill_ != nullptr) {
    retry = refill_->Left(std::chrono::steady_clock::now());
  }
  report.notLoaded =
      "the cache evicted records since the last cycle, so it is not loaded: raise memcached's -m";
  auto line = errorLine(name_);
  line.Int("evictions", now.evictions - before.evictions).Int("limit_maxbytes", now.limitMaxbytes);
  if (retry) line.Int("retryAfter", retry->count());
  line.Msg(report.notLoaded);
}

std::optional<std::chrono::seconds> CacheLedger::backOffAfterEvictions() {
  // A single load has no later cycle to wait for.
  if (refill_ == nullptr) return std::nullopt;
  return refill_->AfterEvictions(std::chrono::steady_clock::now());
}

}  // namespace dialstow::service
