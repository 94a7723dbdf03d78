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

// An error line, naming the cache when the run keeps several.
log::Event errorLine(const std::string& name) {
  auto line = log::Error();
  if (!name.empty()) line.Str("server", name);
  return line;
}

// Why a marker is withheld, as the error line that tells it says; the
// waiting reasons are told elsewhere.
const char* WithheldWhy(Withheld withheld) {
  switch (withheld) {
    case Withheld::kStatsUnknown:
      return "could not read the cache server's stats, so the cache is not marked loaded";
    case Withheld::kServerChanged:
      return "the cache server restarted during the load, so the cache is not marked loaded";
    case Withheld::kFlushed:
      return "the cache was flushed during the load, so it is not marked loaded";
    case Withheld::kStartMarkGone:
      return "the item written at the cycle's start is gone (a delayed flush, or expiry), so the "
             "cache is not marked loaded";
    case Withheld::kTaken:
      return "the cache lost records this process did not delete during the load (another "
             "client's deletes, or memcached moving a slab page), so it is not marked loaded";
    case Withheld::kEvicted:
      return "the cache evicted records during the load, so it is not marked loaded: raise "
             "memcached's -m";
    case Withheld::kNo:
    case Withheld::kDatasetsMissing:
      break;
  }
  return "";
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

LedgerStep CacheLedger::apply(LedgerStep step) {
  state_ = step.state;
  if (step.writes.deleteMarker) deleteItem(kLoadedMarker);
  if (step.writes.deleteState) deleteItem(kStateKey);
  return step;
}

std::optional<ServerIdentity> CacheLedger::identityAtProbe() const {
  if (!atProbe_) return std::nullopt;
  return atProbe_->identity;
}

Marker CacheLedger::TakeLossSinceLastCycle(Marker marker, CycleReport& report) {
  const std::optional<CacheCounters> before = state_.lastCounters;
  const LedgerStep step = apply(Step(
      state_, ledger::Probed{
                  .marker = marker, .counters = optionalOf(atProbe_), .ownDeletes = ownAtProbe_}));
  tellLossSince(step, before, step.taken, report);
  return step.marker;
}

void CacheLedger::tellLossSince(const LedgerStep& step, const std::optional<CacheCounters>& before,
                                std::int64_t taken, CycleReport& report) {
  switch (step.says) {
    case LedgerSays::kFlushedSince:
      report.notLoaded = "the cache was flushed since the last cycle";
      errorLine(name_).Int("flushes", atProbe_->flushes - before->flushes).Msg(report.notLoaded);
      break;
    case LedgerSays::kEvictedSince: {
      std::optional<std::chrono::seconds> retry;
      if (step.lossCounted) {
        retry = backOffAfterEvictions();
      } else if (refill_ != nullptr) {
        retry = refill_->Left(std::chrono::steady_clock::now());
      }
      report.notLoaded =
          "the cache evicted records since the last cycle, so it is not loaded: raise "
          "memcached's -m";
      auto line = errorLine(name_);
      line.Int("evictions", atProbe_->evictions - before->evictions)
          .Int("limit_maxbytes", atProbe_->limitMaxbytes);
      if (retry) line.Int("retryAfter", retry->count());
      line.Msg(report.notLoaded);
      break;
    }
    case LedgerSays::kRestartedSince:
      // A new server holds none of the records; the refill that follows
      // tells the rest when it ends.
      if (lossSeen_) lossSeen_("the cache server restarted since the last cycle");
      return;
    case LedgerSays::kTakenSince: {
      auto line = log::Warn();
      if (!name_.empty()) line.Str("server", name_);
      line.Int("records", taken)
          .Msg(
              "the cache lost records this process did not delete since the last cycle (another "
              "client's deletes, or memcached moving a slab page); every dataset is sent to it "
              "whole");
      return;
    }
    case LedgerSays::kNothing:
      return;
  }
  if (lossSeen_) lossSeen_(report.notLoaded);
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
  apply(Step(state_,
             ledger::Resumed{.recordsExpire = state.recordsExpire, .loadedAt = state.loadedAt}));
  log::Debug().Str("database", state.database).Msg("resumed from the cache's state");
}

PerDataset CacheLedger::Held() {
  waiting_ = refill_ != nullptr && refill_->Waiting(std::chrono::steady_clock::now());
  if (waiting_) {
    PerDataset held{};
    held.fill(true);
    return held;
  }
  return HeldOn(state_, identityAtProbe());
}

PerDataset CacheLedger::Trusted() const { return TrustedOn(state_, identityAtProbe()); }

void CacheLedger::NothingToLoad(Marker marker, CycleReport& report) {
  if (waiting_ && marker == Marker::kMissing) report.notLoaded = kWaitingToRefill;
  const LedgerStep step = apply(Step(state_, ledger::NothingLoaded{.marker = marker,
                                                                   .atProbe = optionalOf(atProbe_),
                                                                   .now = optionalOf(counters())}));
  report.complete = step.complete;
}

bool CacheLedger::Settle(const CacheLoads& loads, CycleReport& report,
                         const ResumeState& position) {
  apply(Step(state_, ledger::LoadsEnded{.retrying = loads.retrying}));
  ownDeletes_ += loads.removed;
  const std::int64_t ownAtEnd = ownDeletes_;
  const platform::Result<CacheCounters> atEnd = counters();
  // Read after the counters: a flush that strikes between the two is then
  // seen here at least. Any failure to read it counts as gone, since the
  // marker must not go where the cache could not be asked.
  const StartMark startMark =
      cache_.Get(kStartMarkKey).has_value() ? StartMark::kKept : StartMark::kGone;
  const LedgerStep step = apply(Step(state_, ledger::Loaded{.loads = loads,
                                                            .atProbe = optionalOf(atProbe_),
                                                            .atEnd = optionalOf(atEnd),
                                                            .ownDeletes = ownAtEnd,
                                                            .startMark = startMark,
                                                            .wallClock = std::time(nullptr)}));
  // A cycle with a failed dataset has told why already.
  if (!step.withheld) return loads.end.whole;
  const std::string why = step.writes.markerExpires
                              ? writeMarker(*step.writes.markerExpires, optionalOf(atEnd), position)
                              : tellWithheld(*step.withheld, atEnd, step.taken, loads.written);
  if (why.empty()) {
    // The marker is written: the cache holds every record.
    report.complete = true;
    if (refill_ != nullptr) refill_->Filled();
    return loads.end.whole;
  }
  report.notLoaded = why;
  return false;
}

std::string CacheLedger::writeMarker(std::int64_t expires,
                                     const std::optional<CacheCounters>& atEnd,
                                     const ResumeState& position) {
  writeState(atEnd, position, expires);
  auto set = cache_.Set(kLoadedMarker, "1", AbsoluteExpiration(expires));
  if (!set) {
    const std::string why = "could not write the loaded marker";
    errorLine(name_).Str("error", set.error().text).Msg(why);
    return why;
  }
  apply(Step(state_, ledger::MarkerStored{.stored = true, .after = optionalOf(counters())}));
  // A failed store is left to the next complete load: the marker, not
  // this item, decides what later cycles load.
  (void)cache_.Set(kLoadedAtKey, std::to_string(std::time(nullptr)), 0);
  return "";
}

std::string CacheLedger::tellWithheld(Withheld withheld,
                                      const platform::Result<CacheCounters>& atEnd,
                                      std::int64_t taken, std::int64_t written) {
  // Loaded now on top of datasets that earlier cycles could not load on
  // this server: those cycles have told why, and a later one loads them.
  if (withheld == Withheld::kDatasetsMissing) {
    return waiting_ ? kWaitingToRefill : "datasets missing from the cache";
  }
  auto line = errorLine(name_);
  switch (withheld) {
    case Withheld::kNo:
    case Withheld::kDatasetsMissing:
      return "";
    case Withheld::kStatsUnknown:
      line.Str("error", !atProbe_ ? atProbe_.error().text
                        : !atEnd  ? atEnd.error().text
                                  : std::string("the counters went back"));
      break;
    case Withheld::kServerChanged:
      break;
    case Withheld::kFlushed:
      line.Int("flushes", atEnd->flushes - atProbe_->flushes);
      break;
    case Withheld::kStartMarkGone:
      // Nothing tells when or what went, so nothing is known to be held:
      // the next cycle loads every dataset.
      line.Str("key", kStartMarkKey);
      break;
    case Withheld::kTaken:
      // Nothing tells which records went: the next cycle sends every one.
      line.Int("records", taken);
      break;
    case Withheld::kEvicted: {
      const auto retry = backOffAfterEvictions();
      line.Int("evictions", atEnd->evictions - atProbe_->evictions)
          .Int("limit_maxbytes", atEnd->limitMaxbytes)
          .Int("written", written);
      if (retry) line.Int("retryAfter", retry->count());
      break;
    }
  }
  const std::string why = WithheldWhy(withheld);
  line.Msg(why);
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
  state.loadedAt = state_.loadedAt;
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

std::optional<std::chrono::seconds> CacheLedger::backOffAfterEvictions() {
  // A single load has no later cycle to wait for.
  if (refill_ == nullptr) return std::nullopt;
  return refill_->AfterEvictions(std::chrono::steady_clock::now());
}

}  // namespace dialstow::service
