#include "service/dialstow.h"

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/log/log.h"
#include "platform/scope_exit.h"
#include "service/record.h"
#include "service/stale_records.h"
#include "tracking/tracking.h"

namespace dialstow::service {

namespace log = platform::log;
using platform::ScopeExit;
using tracking::Clock;

DBTimestamps newT;
DBTimestamps oldT;
DialstowService c;

// ---------------------------------------------------------------------------
// WaitGroup

struct WaitGroup::State {
  std::mutex mutex;
  std::condition_variable done;
  long count = 0;
};

std::shared_ptr<WaitGroup::State> WaitGroup::MakeState() { return std::make_shared<State>(); }

void WaitGroup::Add(int n) {
  std::lock_guard lock(state_->mutex);
  state_->count += n;
}

void WaitGroup::Done() {
  // The waiter may return and destroy the WaitGroup the moment the count
  // reaches zero; holding the state keeps the mutex alive until we are out.
  auto state = state_;
  std::lock_guard lock(state->mutex);
  if (--state->count <= 0) state->done.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock lock(state_->mutex);
  state_->done.wait(lock, [&] { return state_->count <= 0; });
}

namespace {

constexpr std::int32_t kRecordExpiration = 86400;
// The loader's window of sets in flight; the benchmark's sweep chose it
// (README, Benchmark).
constexpr store::PipelineWindow kLoadWindow{};
// Rows between two looks at whether the database is about to make the
// loader wait: a few KB of sets at most, far below the window.
constexpr std::int64_t kWaitCheckRows = 16;
constexpr const char* kLoadedMarker = "sw:loaded";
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
  const char* statement;
  Stamp field;
};

const std::array<StampRead, 6>& stampReads() {
  static const std::array<StampRead, 6> table{{
      {"select max(updated) from tenants", &DBTimestamps::tenantsUpdated},
      {"select max(updated) from user_extensions", &DBTimestamps::userExtensionsUpdated},
      {"select max(updated) from user_settings", &DBTimestamps::userSettingsUpdated},
      {"select max(updated) from queues", &DBTimestamps::queuesUpdated},
      {"select max(updated) from conferences", &DBTimestamps::conferencesUpdated},
      {"select max(updated) from trunks", &DBTimestamps::trunksUpdated},
  }};
  return table;
}

// Starts fn on a worker thread already counted into wg. A thread that
// cannot be had runs nothing; its slot is signalled here so the waiter
// never hangs, and the caller learns it from the result.
template <class F>
bool startWorker(std::vector<std::jthread>& workers, WaitGroup& wg, F fn) {
  wg.Add(1);
  try {
    workers.emplace_back(std::move(fn));
    return true;
  } catch (const std::exception& e) {
    log::Error().Msg(std::string("could not start a worker thread: ") + e.what());
    wg.Done();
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

// Takes the loaded marker away. Its delete failing leaves nothing worse:
// the cycle that calls it reloads anyway, and a cycle that cannot reach the
// cache writes no marker.
void deleteMarker(store::MemcacheClient& client) {
  auto remove = client.Pipeline(store::PipelineWindow{},
                                [](std::uint64_t, std::string_view, const platform::Status&) {});
  remove->Delete(0, kLoadedMarker);
  remove->Finish();
}

}  // namespace

// ---------------------------------------------------------------------------
// Loader

platform::Status DialstowService::loadCacheFromQuery(WaitGroup& wg, const std::string& statement,
                                                     const std::string& prefix,
                                                     const std::string& key_column, Keying keyed,
                                                     LoadSummary* summary) {
  auto start = Clock::now();
  LoadSummary sum;
  // The first failure in row order: a key refused before sending is known
  // at once, a server's refusal of an earlier row only later.
  struct FirstFailure {
    std::int64_t row;
    std::string key;
    platform::Error error;
  };
  std::optional<FirstFailure> first;
  std::unique_ptr<store::MysqlRows> rows;

  // Every record sent gets its outcome here, in the order sent; the gate
  // learns from them when the cache is gone for good.
  StoreGate gate;
  auto outcome = [&](std::uint64_t id, std::string_view key, const platform::Status& result) {
    gate.Outcome(id, StoreGate::ReplyOf(result), static_cast<std::uint64_t>(sum.rows));
    if (result) {
      ++sum.stored;
      return;
    }
    if (platform::RefusedForItself(result.error().kind)) {
      ++sum.refused;
    } else {
      ++sum.lost;
    }
    auto row = static_cast<std::int64_t>(id);
    if (!first || row < first->row) first = FirstFailure{row, std::string(key), result.error()};
  };
  auto stores = MemcachedClient->Pipeline(kLoadWindow, outcome);
  bool readWhole = false;

  // Runs on every way out, in this order: every set sent answered (or
  // counted as failed), close the result, tell of failed stores, count
  // line, timing line, and the completion signal last.
  ScopeExit finish([&] {
    stores->Finish();
    if (stale_ != nullptr && readWhole) {
      stale_->ReadWhole(prefix, sum.failed() == 0 ? StaleRecords::Confirmed::kAll
                                                  : StaleRecords::Confirmed::kNotAll);
    }
    if (rows) rows->Close();
    if (sum.failed() > 0) {
      log::Error().Str("key", first->key).Int("failed", sum.failed()).Msg(first->error.text);
    }
    if (summary != nullptr) *summary = sum;
    tracking::PrintCount(sum.rows, "loadCacheFromQuery", statement);
    tracking::TimeTrack(start, "loadCacheFromQuery", statement);
    wg.Done();
  });

  log::Debug().Str("query", statement).Msg("query");

  auto result = DatabaseConnection->Query(statement);
  if (!result) {
    DBStatus = false;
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

  for (;;) {
    // Sets queued while the database makes us wait would wait with it. The
    // question costs a system call, so it is asked every few rows only: a
    // stall then holds back at most that many sets, and a fast stream does
    // not pay a poll per row.
    if (sum.rows % kWaitCheckRows == 0 && gate.Open() && stores->HasUnsent() &&
        rows->NextMayWait()) {
      stores->Send();
    }
    if (!rows->Next()) break;
    if (!gate.Open()) {
      // The cache is gone: each row left costs only its read, never another
      // deadline, and still counts.
      ++sum.rows;
      ++sum.lost;
      continue;
    }
    if (auto scanned = rows->Scan(values); !scanned) {
      log::Error().Msg(scanned.error().text);
      return scanned;
    }
    BuildKey(key, prefix, values, keyIndex, keyed);
    if (stale_ != nullptr) stale_->Saw(key);
    BuildValue(value, header, values);

    ++sum.rows;
    sum.bytes += static_cast<std::int64_t>(key.size() + value.size());
    stores->Set(static_cast<std::uint64_t>(sum.rows), key, value, kRecordExpiration);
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
  readWhole = !columns->empty() && gate.Open();
  return {};
}

// ---------------------------------------------------------------------------
// Load cycle

namespace {

constexpr std::array<const char*, 5> kDatasetNames = {"users", "tenants", "queues", "conferences",
                                                      "trunks"};

void reportDatasets(CycleReport& report, const std::array<bool, 5>& wanted,
                    const std::array<bool, 5>& failed, const std::array<LoadSummary, 5>& stored,
                    const std::array<std::string, 5>& causes) {
  for (std::size_t d = 0; d < wanted.size(); ++d) {
    if (!wanted[d]) continue;
    report.records += stored[d].rows;
    report.refused += stored[d].failed();
    if (!failed[d]) {
      report.loaded.emplace_back(kDatasetNames[d]);
      continue;
    }
    report.broken.emplace_back(kDatasetNames[d]);
    if (!report.failed) {
      report.failed = true;
      report.cause = causes[d];
    }
  }
}

}  // namespace

bool DialstowService::Load(CycleKind kind) {
  const bool full = kind == CycleKind::kFull;
  auto start = Clock::now();
  ScopeExit timing([&] { tracking::TimeTrack(start, "Load", ""); });
  CycleReport report;
  report.full = full;
  ScopeExit keep([&] { last_ = std::move(report); });
  auto fail = [&report](std::string cause) {
    report.failed = true;
    report.cause = std::move(cause);
    return false;
  };

  if (!DatabaseConnection || !MemcachedClient) {
    log::Error().Msg("the stores are not open");
    return fail("the stores are not open");
  }

  if (!DBStatus) {
    auto [status, edition] = GetDBStatusAndEdition();
    DBStatus = status;
    Edition = edition;
    if (!DBStatus) return fail("database: " + statusCause_);
  }

  // Who the cache server is and what it has lost so far, taken before the
  // probe looks for the marker: a restart, a flush or an eviction after
  // this shows in the counters when the cycle ends.
  auto countersAtProbe = cacheCounters();
  auto pinged = Ping();
  if (!pinged) {
    log::Error().Msg(pinged.error().text);
    return fail("cache: " + pinged.error().text);
  }
  const std::optional<CacheCounters> atProbe = optionalOf(countersAtProbe);
  std::optional<ServerIdentity> identityAtProbe;
  if (atProbe) identityAtProbe = atProbe->identity;

  // Records lost since the last cycle leave the cache not loaded, marker
  // or not: the marker goes, so that no later cycle, nor another process,
  // trusts it.
  Marker marker = *pinged ? Marker::kFound : Marker::kMissing;
  const CacheLoss lostSince = LossBetween(lastCounters_, atProbe);
  if (lostSince == CacheLoss::kEvicted || lostSince == CacheLoss::kFlushed) {
    // Only the loss of records that counted as loaded makes the wait
    // longer: while the cache waits for its refill, others may keep
    // evicting without the refill coming any later.
    bool counted = marker == Marker::kFound;
    for (const auto& set : state_)
      counted = counted || (identityAtProbe && set.loadedOn == identityAtProbe);
    noteLossSinceLastCycle(lostSince, *atProbe, counted, report);
    deleteMarker(*MemcachedClient);
    marker = Marker::kMissing;
  }
  // While the marker is there it speaks for every dataset; once it is gone
  // without a cycle of ours withholding it (deleted, expired), nothing
  // tells which records went with it.
  if (lostSince != CacheLoss::kNone || marker == Marker::kFound) {
    for (auto& set : state_) set.loadedOn.reset();
  }
  lastCounters_ = atProbe;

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
  const PerDataset wanted = DatasetsToLoad(kind, marker, oldT, newT, retry_, held);
  bool any = false;
  for (bool w : wanted) any = any || w;
  if (!any) {
    if (waiting && marker == Marker::kMissing) report.notLoaded = kWaitingToRefill;
    // The probe's own store may evict in a full cache; what counts as lost
    // from here on is what others cost.
    lastCounters_ = optionalOf(cacheCounters());
    return true;
  }

  StaleRecords stale(datasetPrefixes(), *MemcachedClient);
  stale_ = &stale;

  // Each worker writes only its own slots; they are read after the threads
  // have been joined.
  std::array<bool, 5> failed{};
  std::array<LoadSummary, 5> stored{};
  std::array<std::string, 5> causes{};
  {
    WaitGroup wg;
    std::vector<std::jthread> workers;
    workers.reserve(table.size());
    Keying tenantsKeyed = Edition != "S" ? Keying::kKeyed : Keying::kUnkeyed;
    for (std::size_t d = 0; d < table.size(); ++d) {
      if (!wanted[d]) continue;
      const Dataset& set = table[d];
      Keying keyed = d == kTenants ? tenantsKeyed : Keying::kKeyed;
      bool started = startWorker(workers, wg,
                                 [this, &wg, &set, keyed, &slot = failed[d], &summary = stored[d],
                                  &causeSlot = causes[d]] {
                                   auto loaded = loadCacheFromQuery(wg, set.statement, set.prefix,
                                                                    set.keyColumn, keyed, &summary);
                                   slot = !loaded;
                                   if (!loaded) causeSlot = loaded.error().text;
                                 });
      if (!started) {
        failed[d] = true;
        causes[d] = "could not start a worker thread";
      }
    }
    wg.Wait();
  }
  stale_ = nullptr;
  stale.Remove(*MemcachedClient);
  reportDatasets(report, wanted, failed, stored, causes);

  std::array<DatasetOutcome, kDatasetCount> outcomes{};
  for (std::size_t d = 0; d < table.size(); ++d) {
    outcomes[d] = {failed[d], stored[d].refused, stored[d].lost};
  }
  CycleEnd end = AfterCycle(oldT, newT, retry_, wanted, outcomes);
  oldT = end.oldT;
  retry_ = end.retry;

  // What the server did between the probe and now decides what it holds.
  auto countersAtEnd = cacheCounters();
  const std::optional<CacheCounters> atEnd = optionalOf(countersAtEnd);
  const CacheLoss lostInCycle = LossBetween(atProbe, atEnd);
  lastCounters_ = atEnd;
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
  if (lost) deleteMarker(*MemcachedClient);
  std::int64_t written = 0;
  for (const auto& summary : stored) written += summary.bytes;
  std::string why;
  switch (withheld) {
    case Withheld::kNo:
      if (auto set = MemcachedClient->Set(kLoadedMarker, "1", 0); !set) {
        why = "could not write the loaded marker";
        log::Error().Str("error", set.error().text).Msg(why);
      } else {
        for (auto& dataset : state_) dataset.loadedOn.reset();
        // The marker's own store may evict in a cache filled to the brim;
        // that loss is the next cycle's to find only if others cause it.
        lastCounters_ = optionalOf(cacheCounters());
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
  if (why.empty()) {
    evictionFailures_ = 0;
    refillNotBefore_.reset();
    return end.whole;
  }
  report.notLoaded = why;
  return false;
}

platform::Result<CacheCounters> DialstowService::cacheCounters() {
  auto stats = MemcachedClient->Stats();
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

std::chrono::seconds DialstowService::backOffAfterEvictions() {
  ++evictionFailures_;
  const auto delay = EvictionRetryDelay(evictionFailures_, interval_, reload_);
  refillNotBefore_ = std::chrono::steady_clock::now() + delay;
  return delay;
}

std::optional<ServerIdentity> DialstowService::cacheIdentity() {
  auto stats = MemcachedClient->Stats();
  if (!stats) return std::nullopt;
  return IdentityFromStats(*stats);
}

platform::Status DialstowService::GetTimestamps() {
  auto start = Clock::now();
  // Each worker writes only its own slot.
  std::array<platform::Status, 6> reads{};
  {
    WaitGroup wg;
    std::vector<std::jthread> workers;
    workers.reserve(stampReads().size());
    for (std::size_t i = 0; i < stampReads().size(); ++i) {
      const StampRead& read = stampReads()[i];
      std::string& dest = newT.*read.field;
      startWorker(workers, wg, [this, &wg, &read, &dest, &slot = reads[i]] {
        slot = GetTimestamp(wg, read.statement, dest);
      });
    }
    wg.Wait();
    // Leaving the block joins the workers, so their timing lines come
    // before this one.
  }
  tracking::TimeTrack(start, "GetTimestamps", "");
  // The six reads meet the same unreachable database: one line tells it,
  // in the words the status read uses, with the first cause.
  for (const auto& read : reads) {
    if (read || !platform::ConnectionFailure(read.error().kind)) continue;
    DBStatus = false;
    statusCause_ = read.error().text;
    log::Error().Str("error", read.error().text).Msg("could not connect to the database");
    return platform::Fail(read.error());
  }
  return {};
}

platform::Status DialstowService::GetTimestamp(WaitGroup& wg, const std::string& statement,
                                               std::string& dest) {
  auto start = Clock::now();
  ScopeExit finish([&] {
    wg.Done();
    tracking::TimeTrack(start, "GetTimestamp", "");
  });

  // The stamp is taken only from a stream that ended cleanly; until then
  // the destination keeps what it held.
  std::optional<std::string> stamp;
  auto read = readFirstValues(*DatabaseConnection, statement, [&](std::optional<std::string>& v) {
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
  auto read = readFirstValues(*DatabaseConnection, "select system_type from pbxconf_version",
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

  (void)MemcachedClient->Set("foo", "bar", 0);
  if (auto probe = MemcachedClient->Get("foo"); !probe) {
    return platform::Fail(probe.error());
  }
  return MemcachedClient->Get(kLoadedMarker).has_value();
}

}  // namespace dialstow::service
