#include "service/dialstow.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/log/log.h"
#include "platform/scope_exit.h"
#include "service/record.h"
#include "service/resume_state.h"
#include "service/stale_records.h"
#include "tracking/tracking.h"

namespace dialstow::service {

namespace log = platform::log;
using platform::ScopeExit;
using tracking::Clock;

namespace {
// The six stamp readers and the change-time reader run at once.
constexpr std::size_t kConnectionsPerCycle = kTableCount + 1;
}  // namespace

DialstowService::DialstowService(std::shared_ptr<store::MysqlPool> database,
                                 std::shared_ptr<store::MemcacheClient> cache, DatabaseState state)
    : database_(std::move(database)),
      cache_(std::move(cache)),
      dbStatus_(state.up),
      edition_(std::move(state.edition)) {
  // Every cycle reads its stamps and times at once, one connection each;
  // kept between cycles, they spare the database a login per statement.
  if (database_) database_->KeepIdle(kConnectionsPerCycle);
}

void DialstowService::ReadDatabaseState() {
  auto [status, edition] = GetDBStatusAndEdition();
  dbStatus_ = status;
  edition_ = edition;
}

namespace {

constexpr const char* kWaitingToRefill =
    "the cache evicted records; it is filled whole again once the wait is over";

const std::vector<std::string>& datasetPrefixes() {
  static const std::vector<std::string> prefixes = [] {
    std::vector<std::string> out;
    for (const auto& set : datasets()) out.emplace_back(set.prefix);
    return out;
  }();
  return prefixes;
}

struct StampRead {
  std::string statement;
  Stamp field;
};

const std::array<StampRead, kTableCount>& stampReads() {
  static const std::array<StampRead, kTableCount> table = [] {
    std::array<StampRead, kTableCount> out;
    for (std::size_t t = 0; t < kTableCount; ++t) {
      out[t] = {std::string("select max(updated) from ") + sourceTables()[t].name,
                sourceTables()[t].stamp};
    }
    return out;
  }();
  return table;
}

// The change times of the six tables and whether each is the server's
// current second, in one statement. The names are the program's own;
// database() keeps the schema's name out of the text. The server lists
// the tables the user has any right on (a right on one column will do); a
// table it does not list has no time.
const std::string& changeTimesStatement() {
  static const std::string statement = [] {
    std::string names;
    for (const auto& table : sourceTables()) {
      if (!names.empty()) names += ", ";
      names += std::string("'") + table.name + "'";
    }
    return "select table_name, update_time, update_time >= now() from information_schema.tables "
           "where table_schema = database() and table_name in (" +
           names + ")";
  }();
  return statement;
}

// Starts fn on a worker thread that the caller's scope joins. A thread
// that cannot be had runs nothing; the caller learns it from the result.
template <class F>
bool startWorker(std::vector<std::jthread>& workers, F fn) {
  try {
    workers.emplace_back(std::move(fn));
    return true;
  } catch (const std::exception& e) {
    log::Error().Msg(std::string("could not start a worker thread: ") + e.what());
    return false;
  }
}

// A statement that the server refused for a grant the user lacks reached
// the server over a working link: its line says so, with the server's words
// (which name the right and the object) in the error field.
void logStatementFailure(const platform::Error& error) {
  if (error.kind == platform::ErrorKind::PermissionDenied) {
    log::Error().Str("error", error.text).Msg("permission denied");
  } else {
    log::Error().Msg(error.text);
  }
}

// Where reading a statement's rows stopped.
enum class RowsStage { kStatement, kRow, kStream };
struct RowsFailure {
  RowsStage stage;
  platform::Error error;
};

// Runs a statement and hands the first value of each row (nullopt for
// NULL) to take, in the order received; a failure of take stops the rows
// like a row that cannot be read. The result is closed before it returns,
// so the connection is back in the pool when the caller logs.
platform::Expected<void, RowsFailure> readFirstValues(
    store::MysqlPool& pool, std::string_view statement,
    const std::function<platform::Status(std::optional<std::string>&)>& take) {
  auto result = pool.Query(statement);
  if (!result)
    return platform::Unexpected<RowsFailure>(RowsFailure{RowsStage::kStatement, result.error()});
  std::unique_ptr<store::MysqlRows> rows = std::move(*result);
  ScopeExit close([&] { rows->Close(); });

  auto columns = rows->Columns();
  if (!columns)
    return platform::Unexpected<RowsFailure>(RowsFailure{RowsStage::kRow, columns.error()});
  std::vector<std::optional<std::string>> values(columns->size());
  while (!values.empty() && rows->Next()) {
    if (auto scanned = rows->Scan(values); !scanned) {
      return platform::Unexpected<RowsFailure>(RowsFailure{RowsStage::kRow, scanned.error()});
    }
    if (auto taken = take(values[0]); !taken) {
      return platform::Unexpected<RowsFailure>(RowsFailure{RowsStage::kRow, taken.error()});
    }
  }
  if (auto broken = rows->Err())
    return platform::Unexpected<RowsFailure>(RowsFailure{RowsStage::kStream, *broken});
  return {};
}

std::optional<CacheCounters> optionalOf(const platform::Result<CacheCounters>& counters) {
  if (!counters) return std::nullopt;
  return *counters;
}

// Takes an item away (the marker, the state), for what it claims is no
// longer true. Its delete failing leaves nothing worse: the cycle that
// calls it reloads anyway, and a cycle that cannot reach the cache writes
// neither.
void deleteItem(store::MemcacheClient& client, std::string_view key) {
  auto remove = client.Pipeline(store::PipelineWindow{},
                                [](std::uint64_t, std::string_view, const platform::Status&) {});
  remove->Delete(0, key);
  remove->Finish();
}

void deleteMarker(store::MemcacheClient& client) { deleteItem(client, kLoadedMarker); }

}  // namespace

// ---------------------------------------------------------------------------
// Loader

platform::Status DialstowService::loadCacheFromQuery(const std::string& statement,
                                                     const std::string& prefix,
                                                     const std::string& key_column, Keying keyed,
                                                     LoadSummary* summary) {
  auto start = Clock::now();
  RecordSink sink(*cache_);
  std::unique_ptr<store::MysqlRows> rows;
  bool readWhole = false;

  // Runs on every way out, in this order: every set sent answered (or
  // counted as failed), close the result, tell of failed stores, count
  // line, timing line.
  ScopeExit finish([&] {
    sink.Finish();
    if (stale_ != nullptr && readWhole) {
      stale_->ReadWhole(prefix, sink.Summary().failed() == 0 ? StaleRecords::Confirmed::kAll
                                                             : StaleRecords::Confirmed::kNotAll);
    }
    if (rows) rows->Close();
    sink.LogFailures();
    if (summary != nullptr) *summary = sink.Summary();
    tracking::PrintCount(sink.Summary().rows, "loadCacheFromQuery", statement);
    tracking::TimeTrack(start, "loadCacheFromQuery", statement);
  });

  log::Debug().Str("query", statement).Msg("query");

  auto result = database_->Query(statement);
  if (!result) {
    // A statement the server refused (a missing procedure, a grant) was
    // still answered: only a connection that failed means the database is
    // down.
    if (platform::ConnectionFailure(result.error().kind)) dbStatus_ = false;
    logStatementFailure(result.error());
    return platform::Fail(result.error());
  }
  rows = std::move(*result);

  auto columns = rows->Columns();
  if (!columns) {
    log::Error().Msg(columns.error().text);
    return platform::Fail(columns.error());
  }

  const std::size_t keyIndex = KeyIndex(*columns, key_column);
  const std::string header = ValueHeader(*columns);
  // Set up once; each row reuses them, so memory stays flat however many
  // rows stream past.
  RowValues values(columns->size());
  std::string key;
  std::string value;

  while (sink.Next(*rows)) {
    if (auto scanned = rows->Scan(values); !scanned) {
      log::Error().Msg(scanned.error().text);
      return scanned;
    }
    BuildKey(key, prefix, values, keyIndex, keyed);
    if (stale_ != nullptr) stale_->Saw(key);
    BuildValue(value, header, values);
    sink.Put(key, value);
  }

  // The rows can end because the server said so, or because the stream
  // broke off; only the first is a whole dataset.
  if (auto broken = rows->Err()) {
    log::Error().Msg(broken->text);
    return platform::Fail(*broken);
  }
  // A statement without a result set tells nothing of the dataset's rows;
  // nor does one whose last rows were read after the sending stopped (their
  // keys were never taken down).
  readWhole = !columns->empty() && sink.Sending();
  return {};
}

// ---------------------------------------------------------------------------
// Load cycle

Keying DialstowService::keyingOf(const Dataset& set) const {
  const bool singleTenant = SystemTypeOf(edition_) == SystemType::kSingleTenant;
  if (set.keyRule == KeyRule::kBySystemType && singleTenant) return Keying::kUnkeyed;
  return Keying::kKeyed;
}

DatasetRuns DialstowService::runLoaders(const PerDataset& wanted, StaleRecords& stale) {
  const auto& table = datasets();
  DatasetRuns runs{};
  stale_ = &stale;
  {
    std::vector<std::jthread> workers;
    workers.reserve(table.size());
    for (std::size_t d = 0; d < table.size(); ++d) {
      if (!wanted[d]) continue;
      const Dataset& set = table[d];
      const Keying keyed = keyingOf(set);
      // Each worker writes only its own run; the runs are read after the
      // workers have been joined.
      bool started = startWorker(workers, [this, &set, keyed, &run = runs[d]] {
        const auto began = Clock::now();
        auto loaded =
            loadCacheFromQuery(set.statement, set.prefix, set.keyColumn, keyed, &run.stored);
        run.seconds = std::chrono::duration<double>(Clock::now() - began).count();
        run.failed = !loaded;
        if (!loaded) run.cause = loaded.error().text;
      });
      if (!started) {
        runs[d].failed = true;
        runs[d].cause = "could not start a worker thread";
      }
    }
    // Leaving the block joins the workers.
  }
  stale_ = nullptr;
  return runs;
}

namespace {

void reportDatasets(CycleReport& report, const PerDataset& wanted, const DatasetRuns& runs) {
  for (std::size_t d = 0; d < wanted.size(); ++d) {
    if (!wanted[d]) continue;
    report.records += runs[d].stored.rows;
    report.refused += runs[d].stored.failed();
    if (!runs[d].failed) {
      report.loaded.emplace_back(datasets()[d].name);
      continue;
    }
    report.broken.emplace_back(datasets()[d].name);
    if (!report.failed) {
      report.failed = true;
      report.cause = runs[d].cause;
    }
  }
}

}  // namespace

bool DialstowService::Load(CycleKind kind) {
  // A cycle that may resume counts as full until the state says otherwise.
  bool full = kind != CycleKind::kPartial;
  auto start = Clock::now();
  ScopeExit timing([&] { tracking::TimeTrack(start, "Load", ""); });
  CycleReport report;
  report.full = full;
  ScopeExit keep([&] {
    report.evictions = std::exchange(evictionsSeen_, 0);
    last_ = std::move(report);
  });
  auto fail = [&report](std::string cause) {
    report.failed = true;
    report.cause = std::move(cause);
    return false;
  };

  if (!database_ || !cache_) {
    log::Error().Msg("the stores are not open");
    return fail("the stores are not open");
  }

  if (!dbStatus_) {
    ReadDatabaseState();
    if (!dbStatus_) return fail("database: " + statusCause_);
  }

  // Who the cache server is and what it has lost so far, taken before the
  // probe looks for the marker: a restart, a flush or an eviction after
  // this shows in the counters when the cycle ends.
  auto countersAtProbe = cacheCounters();
  auto pinged = Ping();
  report.cacheUp = pinged.has_value();
  if (!pinged) {
    log::Error().Msg(pinged.error().text);
    return fail("cache: " + pinged.error().text);
  }
  const std::optional<CacheCounters> atProbe = optionalOf(countersAtProbe);
  std::optional<ServerIdentity> identityAtProbe;
  if (atProbe) identityAtProbe = atProbe->identity;

  const Marker marker =
      takeLossSinceLastCycle(*pinged ? Marker::kFound : Marker::kMissing, atProbe, report);
  report.markerAtProbe = marker == Marker::kFound;

  if (kind == CycleKind::kResume) {
    full = !(marker == Marker::kFound && resumeFromCache(atProbe));
    kind = full ? CycleKind::kFull : CycleKind::kPartial;
    report.full = full;
  }
  const bool cacheLoaded = !full && marker == Marker::kFound;
  log::Debug().Bool("cacheLoaded", cacheLoaded).Msg("cacheLoaded");

  if (auto stamps = GetTimestamps(); !stamps) return fail("database: " + stamps.error().text);

  const auto& table = datasets();
  PerDataset held{};
  for (std::size_t d = 0; d < table.size(); ++d) {
    held[d] = identityAtProbe && state_[d].loadedOn == identityAtProbe;
  }
  // A cache that evicted waits before it is filled whole again; meanwhile
  // only what changed or failed loads.
  const bool waiting = refillNotBefore_ && std::chrono::steady_clock::now() < *refillNotBefore_;
  if (waiting) held.fill(true);
  const PerDataset wanted =
      DatasetsToLoad(kind, marker, oldT_, newT_, retry_, held, oldTimes_, newTimes_);
  bool any = false;
  for (bool w : wanted) any = any || w;
  if (!any) {
    if (waiting && marker == Marker::kMissing) report.notLoaded = kWaitingToRefill;
    // The probe's own store may evict in a full cache; what counts as lost
    // from here on is what others cost.
    advanceCounters(optionalOf(cacheCounters()));
    // The marker found and nothing lost since: the cache is complete. A
    // cycle with nothing to load writes nothing, so the time of the last
    // complete load stays where the last load put it.
    report.complete = marker == Marker::kFound && atProbe && lastCounters_ &&
                      LossBetween(atProbe, lastCounters_) == CacheLoss::kNone;
    return true;
  }

  StaleRecords stale(datasetPrefixes(), *cache_);
  const DatasetRuns runs = runLoaders(wanted, stale);
  report.staleRemoved = stale.Remove(*cache_);
  reportDatasets(report, wanted, runs);
  for (std::size_t d = 0; d < runs.size(); ++d) {
    if (!wanted[d]) continue;
    report.datasets.push_back(
        {datasets()[d].name, runs[d].failed, runs[d].stored, runs[d].seconds});
  }

  std::array<DatasetOutcome, kDatasetCount> outcomes{};
  for (std::size_t d = 0; d < runs.size(); ++d) {
    outcomes[d] = {runs[d].failed, runs[d].stored.refused, runs[d].stored.lost};
  }
  CycleEnd end = AfterCycle(oldT_, newT_, retry_, wanted, outcomes, oldTimes_, newTimes_);
  oldT_ = end.oldT;
  oldTimes_ = end.oldTimes;
  retry_ = end.retry;
  // A dataset to retry is known to this run alone: a run that resumed from
  // an older state would not load it again, so none is left behind.
  bool retrying = false;
  for (bool r : retry_) retrying = retrying || r;
  if (retrying) deleteItem(*cache_, kStateKey);

  return settleMarker(end, wanted, marker, countersAtProbe, runs, waiting, report);
}

Marker DialstowService::takeLossSinceLastCycle(Marker marker,
                                               const std::optional<CacheCounters>& atProbe,
                                               CycleReport& report) {
  std::optional<ServerIdentity> identityAtProbe;
  if (atProbe) identityAtProbe = atProbe->identity;
  // Records lost since the last cycle leave the cache not loaded, marker
  // or not: the marker goes, so that no later cycle, nor another process,
  // trusts it.
  const CacheLoss lostSince = LossBetween(lastCounters_, atProbe);
  if (lostSince == CacheLoss::kEvicted || lostSince == CacheLoss::kFlushed) {
    // Only the loss of records that counted as loaded makes the wait
    // longer: while the cache waits for its refill, others may keep
    // evicting without the refill coming any later.
    bool counted = marker == Marker::kFound;
    for (const auto& set : state_)
      counted = counted || (identityAtProbe && set.loadedOn == identityAtProbe);
    noteLossSinceLastCycle(lostSince, *atProbe, counted, report);
    deleteMarker(*cache_);
    marker = Marker::kMissing;
  }
  // While the marker is there it speaks for every dataset; once it is gone
  // without a cycle of ours withholding it (deleted, expired), nothing
  // tells which records went with it.
  if (lostSince != CacheLoss::kNone || marker == Marker::kFound) {
    for (auto& set : state_) set.loadedOn.reset();
  }
  advanceCounters(atProbe);
  return marker;
}

bool DialstowService::settleMarker(const CycleEnd& end, const PerDataset& wanted, Marker marker,
                                   const platform::Result<CacheCounters>& countersAtProbe,
                                   const DatasetRuns& runs, bool waiting, CycleReport& report) {
  const auto& table = datasets();
  const std::optional<CacheCounters> atProbe = optionalOf(countersAtProbe);
  std::optional<ServerIdentity> identityAtProbe;
  if (atProbe) identityAtProbe = atProbe->identity;

  // What the server did between the probe and now decides what it holds.
  auto countersAtEnd = cacheCounters();
  const std::optional<CacheCounters> atEnd = optionalOf(countersAtEnd);
  const CacheLoss lostInCycle = LossBetween(atProbe, atEnd);
  advanceCounters(atEnd);
  bool everyHeld = true;
  for (std::size_t d = 0; d < table.size(); ++d) {
    if (lostInCycle != CacheLoss::kNone) {
      // Which records went is not known: none of the datasets is held.
      state_[d].loadedOn.reset();
    } else if (wanted[d]) {
      state_[d].loadedOn = end.retry[d] ? std::nullopt : identityAtProbe;
    }
    everyHeld = everyHeld && (state_[d].loadedOn || (!wanted[d] && marker == Marker::kFound));
  }

  // The marker tells later cycles that this server holds every record, so
  // it goes only where that is true. A cycle with a failed dataset has told
  // why already; any other cycle that does not write it says why here.
  // Records lost during the cycle are told even when a dataset failed too:
  // they come back only once the operator acts.
  const Withheld withheld = MarkerWithheld(everyHeld, lostInCycle);
  const bool lost = withheld == Withheld::kFlushed || withheld == Withheld::kEvicted;
  if (!end.markerAllowed && !lost) return end.whole;
  // A marker found at the probe no longer tells the truth.
  if (lost) deleteMarker(*cache_);
  const std::string why =
      writeMarkerOrSayWhy(withheld, countersAtProbe, countersAtEnd, runs, waiting);
  if (why.empty()) {
    // The marker is written: the cache holds every record.
    report.complete = true;
    evictionFailures_ = 0;
    refillNotBefore_.reset();
    return end.whole;
  }
  report.notLoaded = why;
  return false;
}

std::string DialstowService::writeMarkerOrSayWhy(
    Withheld withheld, const platform::Result<CacheCounters>& countersAtProbe,
    const platform::Result<CacheCounters>& countersAtEnd, const DatasetRuns& runs, bool waiting) {
  const std::optional<CacheCounters> atProbe = optionalOf(countersAtProbe);
  const std::optional<CacheCounters> atEnd = optionalOf(countersAtEnd);
  std::int64_t written = 0;
  for (const auto& run : runs) written += run.stored.bytes;
  std::string why;
  switch (withheld) {
    case Withheld::kNo:
      writeState(atEnd);
      if (auto set = cache_->Set(kLoadedMarker, "1", 0); !set) {
        why = "could not write the loaded marker";
        log::Error().Str("error", set.error().text).Msg(why);
      } else {
        for (auto& dataset : state_) dataset.loadedOn.reset();
        // The marker's own store may evict in a cache filled to the brim;
        // that loss is the next cycle's to find only if others cause it.
        advanceCounters(optionalOf(cacheCounters()));
        storeLoadedAt();
      }
      break;
    case Withheld::kDatasetsMissing:
      // Loaded now on top of datasets that earlier cycles could not load on
      // this server: those cycles have told why, and a later one loads them.
      why = waiting ? kWaitingToRefill : "datasets missing from the cache";
      break;
    case Withheld::kStatsUnknown: {
      why = "could not read the cache server's stats, so the cache is not marked loaded";
      const platform::Error& error = !countersAtProbe ? countersAtProbe.error()
                                     : !countersAtEnd ? countersAtEnd.error()
                                                      : platform::Error{"the counters went back"};
      log::Error().Str("error", error.text).Msg(why);
      break;
    }
    case Withheld::kServerChanged:
      why = "the cache server restarted during the load, so the cache is not marked loaded";
      log::Error().Msg(why);
      break;
    case Withheld::kFlushed:
      why = "the cache was flushed during the load, so it is not marked loaded";
      log::Error().Int("flushes", atEnd->flushes - atProbe->flushes).Msg(why);
      break;
    case Withheld::kEvicted: {
      const auto retry = backOffAfterEvictions();
      why =
          "the cache evicted records during the load, so it is not marked loaded: raise "
          "memcached's -m";
      auto line = log::Error();
      line.Int("evictions", atEnd->evictions - atProbe->evictions)
          .Int("limit_maxbytes", atEnd->limitMaxbytes)
          .Int("written", written);
      if (interval_ != 0 || reload_ != 0) line.Int("retryAfter", retry.count());
      line.Msg(why);
      break;
    }
  }
  return why;
}

bool DialstowService::resumeFromCache(const std::optional<CacheCounters>& atProbe) {
  if (!atProbe) return false;
  auto item = cache_->Get(kStateKey);
  if (!item) return false;
  auto state = DecodeState(item->value);
  if (!state || !StateFits(*state, database_->Origin(), *atProbe)) return false;
  oldT_ = state->stamps;
  oldTimes_ = state->times;
  log::Debug().Str("database", state->database).Msg("resumed from the cache's state");
  return true;
}

void DialstowService::writeState(const std::optional<CacheCounters>& counters) {
  // Without the counters a later run could not tell whether the cache lost
  // records since; it then starts from nothing, and so it must not find an
  // older state either.
  if (!counters) {
    deleteItem(*cache_, kStateKey);
    return;
  }
  const ResumeState state{
      .database = database_->Origin(), .cache = *counters, .stamps = oldT_, .times = oldTimes_};
  // A state that could not be stored leaves the older one, which a later
  // run would trust: take that away too.
  if (!cache_->Set(kStateKey, EncodeState(state), 0)) deleteItem(*cache_, kStateKey);
}

void DialstowService::storeLoadedAt() {
  (void)cache_->Set(kLoadedAtKey, std::to_string(std::time(nullptr)), 0);
}

platform::Result<CacheCounters> DialstowService::cacheCounters() {
  auto stats = cache_->Stats();
  if (!stats) return platform::Fail(stats.error());
  auto counters = CountersFromStats(*stats);
  if (!counters) {
    return platform::Fail("stats without pid, time, uptime, evictions or cmd_flush",
                          platform::ErrorKind::Protocol);
  }
  return *counters;
}

void DialstowService::noteLossSinceLastCycle(CacheLoss loss, const CacheCounters& now,
                                             bool wasLoaded, CycleReport& report) {
  const CacheCounters& before = *lastCounters_;
  if (loss == CacheLoss::kFlushed) {
    report.notLoaded = "the cache was flushed since the last cycle";
    log::Error().Int("flushes", now.flushes - before.flushes).Msg(report.notLoaded);
    return;
  }
  std::chrono::seconds retry{0};
  if (wasLoaded) {
    retry = backOffAfterEvictions();
  } else if (refillNotBefore_) {
    retry = std::max(std::chrono::ceil<std::chrono::seconds>(*refillNotBefore_ -
                                                             std::chrono::steady_clock::now()),
                     std::chrono::seconds{0});
  }
  report.notLoaded =
      "the cache evicted records since the last cycle, so it is not loaded: raise memcached's -m";
  auto line = log::Error();
  line.Int("evictions", now.evictions - before.evictions).Int("limit_maxbytes", now.limitMaxbytes);
  if (interval_ != 0 || reload_ != 0) line.Int("retryAfter", retry.count());
  line.Msg(report.notLoaded);
}

void DialstowService::advanceCounters(std::optional<CacheCounters> now) {
  // Another server process, or counters that went back, say nothing of
  // how many records were evicted.
  if (lastCounters_ && now && lastCounters_->identity == now->identity &&
      now->evictions > lastCounters_->evictions) {
    evictionsSeen_ += now->evictions - lastCounters_->evictions;
  }
  lastCounters_ = std::move(now);
}

std::chrono::seconds DialstowService::backOffAfterEvictions() {
  ++evictionFailures_;
  const auto delay = EvictionRetryDelay(evictionFailures_, interval_, reload_);
  refillNotBefore_ = std::chrono::steady_clock::now() + delay;
  return delay;
}

std::optional<ServerIdentity> DialstowService::cacheIdentity() {
  auto stats = cache_->Stats();
  if (!stats) return std::nullopt;
  return IdentityFromStats(*stats);
}

platform::Status DialstowService::GetTimestamps() {
  auto start = Clock::now();
  // Each worker writes only its own slot.
  std::array<platform::Status, kTableCount + 1> reads{};
  ChangeTimes times = newTimes_;
  {
    std::vector<std::jthread> workers;
    workers.reserve(stampReads().size() + 1);
    // The times are read beside the stamps, not after them, so that an
    // idle cycle waits for one round trip, and without a timing line of
    // their own: the stamps' lines are what the log has always shown.
    (void)startWorker(
        workers, [this, &times, &slot = reads[kTableCount]] { slot = readChangeTimes(times); });
    for (std::size_t i = 0; i < stampReads().size(); ++i) {
      const StampRead& read = stampReads()[i];
      std::string& dest = newT_.*read.field;
      // A stamp whose reader cannot start keeps what it held, as on a
      // failed read; the failure is logged.
      (void)startWorker(workers, [this, &read, &dest, &slot = reads[i]] {
        slot = GetTimestamp(read.statement, dest);
      });
    }
    // Leaving the block joins the workers, so their timing lines come
    // before this one.
  }
  tracking::TimeTrack(start, "GetTimestamps", "");
  const platform::Status& timesRead = reads[kTableCount];
  if (timesRead) {
    newTimes_ = std::move(times);
    timesFailing_ = false;
  } else {
    // The times keep what they held, as a stamp does; a reading that is no
    // longer the last says nothing of the current second.
    newTimes_.recent.fill(false);
    if (!timesFailing_ && !platform::ConnectionFailure(timesRead.error().kind)) {
      log::Error()
          .Str("error", timesRead.error().text)
          .Msg("could not read the tables' change times; the stamps alone decide");
    }
    timesFailing_ = true;
  }
  // The six reads meet the same unreachable database: one line tells it,
  // in the words the status read uses, with the first cause.
  for (const auto& read : reads) {
    if (read || !platform::ConnectionFailure(read.error().kind)) continue;
    dbStatus_ = false;
    statusCause_ = read.error().text;
    log::Error().Str("error", read.error().text).Msg("could not connect to the database");
    return platform::Fail(read.error());
  }
  return {};
}

platform::Status DialstowService::readChangeTimes(ChangeTimes& dest) {
  auto result = database_->Query(changeTimesStatement());
  if (!result) return platform::Fail(result.error());
  std::unique_ptr<store::MysqlRows> rows = std::move(*result);
  ScopeExit close([&] { rows->Close(); });
  auto columns = rows->Columns();
  if (!columns) return platform::Fail(columns.error());
  if (columns->size() != 3) return platform::Fail("the change times came without their columns");
  // A table the server did not list (no right to it, dropped) has no time.
  ChangeTimes read;
  std::vector<std::optional<std::string>> values(3);
  while (rows->Next()) {
    if (auto scanned = rows->Scan(values); !scanned) return scanned;
    if (!values[0]) continue;
    for (std::size_t t = 0; t < kTableCount; ++t) {
      if (*values[0] != sourceTables()[t].name) continue;
      read.time[t] = values[1];
      read.recent[t] = values[2] && *values[2] != "0";
    }
  }
  if (auto broken = rows->Err()) return platform::Fail(*broken);
  dest = std::move(read);
  return {};
}

platform::Status DialstowService::GetTimestamp(const std::string& statement, std::string& dest) {
  auto start = Clock::now();
  ScopeExit finish([&] { tracking::TimeTrack(start, "GetTimestamp", ""); });

  // The stamp is taken only from a stream that ended cleanly; until then
  // the destination keeps what it held.
  std::optional<std::string> stamp;
  auto read = readFirstValues(*database_, statement, [&](std::optional<std::string>& v) {
    stamp = v ? std::move(*v) : std::string();
    return platform::Status{};
  });
  if (!read) {
    // A database out of reach is told once, by the caller, for all six.
    if (!platform::ConnectionFailure(read.error().error.kind)) {
      logStatementFailure(read.error().error);
    }
    return platform::Fail(read.error().error);
  }
  if (stamp) dest = std::move(*stamp);
  return {};
}

// ---------------------------------------------------------------------------
// Status and probe

platform::Result<std::string> DialstowService::GetSystemInfo() {
  auto start = Clock::now();
  ScopeExit finish([&] { tracking::TimeTrack(start, "GetSystemInfo", ""); });

  // The messages are fixed so that they can be searched for; the cause
  // rides along in the error field, in the pool's words (which never hold
  // the password).
  std::string systemType;
  auto read = readFirstValues(*database_, "select system_type from pbxconf_version",
                              [&](std::optional<std::string>& v) -> platform::Status {
                                if (!v) return platform::Fail("system_type is NULL");
                                systemType = std::move(*v);
                                return {};
                              });
  if (!read) {
    const char* message = "unknown database error";
    if (read.error().stage == RowsStage::kStatement) {
      message = read.error().error.kind == platform::ErrorKind::PermissionDenied
                    ? "permission denied"
                    : "could not connect to the database";
    }
    if (read.error().stage == RowsStage::kRow) {
      message = "could not get system information from the database";
    }
    log::Error().Str("error", read.error().error.text).Msg(message);
    return platform::Fail(read.error().error);
  }
  return systemType;
}

std::pair<bool, std::string> DialstowService::GetDBStatusAndEdition() {
  auto start = Clock::now();
  ScopeExit timing([&] { tracking::TimeTrack(start, "GetDBStatusAndEdition", ""); });

  auto info = GetSystemInfo();
  if (!info) {
    statusCause_ = info.error().text;
    std::fputs("error in dbstatus\n", stdout);
    std::fflush(stdout);
    return {false, ""};
  }
  return {true, *info};
}

platform::Result<bool> DialstowService::Ping() {
  auto start = Clock::now();
  ScopeExit timing([&] { tracking::TimeTrack(start, "Ping", ""); });

  (void)cache_->Set(kProbeKey, "bar", 0);
  if (auto probe = cache_->Get(kProbeKey); !probe) {
    return platform::Fail(probe.error());
  }
  return cache_->Get(kLoadedMarker).has_value();
}

}  // namespace dialstow::service
