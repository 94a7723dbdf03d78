#include "service/dialstow.h"

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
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
constexpr const char* kLoadedMarker = "sw:loaded";

using Stamp = std::string DBTimestamps::*;

struct Dataset {
  const char* statement;
  const char* prefix;
  const char* keyColumn;
  std::vector<Stamp> stamps;  // the stamps that trigger it in a partial cycle
};

const std::array<Dataset, 5>& datasets() {
  static const std::array<Dataset, 5> table{{
      {"call load_userinfo",
       "sw:u",
       "name",
       {&DBTimestamps::userExtensionsUpdated, &DBTimestamps::userSettingsUpdated}},
      {"call load_tenantinfo", "sw:t", "tenant", {&DBTimestamps::tenantsUpdated}},
      {"call load_queueinfo", "sw:q", "name", {&DBTimestamps::queuesUpdated}},
      {"call load_conferenceinfo", "sw:c", "conference", {&DBTimestamps::conferencesUpdated}},
      {"call load_trunkinfo", "sw:tr", "name", {&DBTimestamps::trunksUpdated}},
  }};
  return table;
}
constexpr std::size_t kTenants = 1;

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

}  // namespace

// ---------------------------------------------------------------------------
// Loader

platform::Status DialstowService::loadCacheFromQuery(WaitGroup& wg, const std::string& statement,
                                                     const std::string& prefix,
                                                     const std::string& key_column, bool keyed,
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

  auto outcome = [&](std::uint64_t id, std::string_view key, const platform::Status& result) {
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
    if (stale_ != nullptr && readWhole) stale_->ReadWhole(prefix, sum.failed() == 0);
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
    log::Error().Msg(result.error().text);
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
    // Sets queued while the database makes us wait would wait with it.
    if (stores->HasUnsent() && rows->NextMayWait()) stores->Send();
    if (!rows->Next()) break;
    if (auto scanned = rows->Scan(values); !scanned) {
      log::Error().Msg(scanned.error().text);
      return scanned;
    }
    BuildKey(key, prefix, values, keyIndex, keyed);
    if (stale_ != nullptr) stale_->Saw(key);
    BuildValue(value, header, values);

    ++sum.rows;
    stores->Set(static_cast<std::uint64_t>(sum.rows), key, value, kRecordExpiration);
  }

  // The rows can end because the server said so, or because the stream
  // broke off; only the first is a whole dataset.
  if (auto broken = rows->Err()) {
    log::Error().Msg(broken->text);
    return platform::Fail(*broken);
  }
  // A statement without a result set tells nothing of the dataset's rows.
  readWhole = !columns->empty();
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

bool DialstowService::Load(bool full) {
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

  auto pinged = Ping();
  if (!pinged) {
    log::Error().Msg(pinged.error().text);
    return fail("cache: " + pinged.error().text);
  }

  bool cacheLoaded = !full && *pinged;
  log::Debug().Bool("cacheLoaded", cacheLoaded).Msg("cacheLoaded");

  GetTimestamps();

  const auto& table = datasets();
  std::array<bool, 5> wanted{};
  bool any = false;
  for (std::size_t d = 0; d < table.size(); ++d) {
    bool changed = !cacheLoaded || retry_[d];
    for (auto stamp : table[d].stamps) changed = changed || newT.*stamp != oldT.*stamp;
    wanted[d] = changed;
    any = any || changed;
  }
  if (!any) return true;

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
    bool tenantsKeyed = Edition != "S";
    for (std::size_t d = 0; d < table.size(); ++d) {
      if (!wanted[d]) continue;
      const Dataset& set = table[d];
      bool keyed = d == kTenants ? tenantsKeyed : true;
      bool started = startWorker(
          workers, wg,
          [this, &wg, &set, keyed, &slot = failed[d], &summary = stored[d], &causeSlot = causes[d]] {
            auto loaded =
                loadCacheFromQuery(wg, set.statement, set.prefix, set.keyColumn, keyed, &summary);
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

  // A dataset whose loader failed keeps its remembered stamps and is loaded
  // again next cycle. Records the cache refused make the cycle incomplete
  // but do not hold the stamps back: a refusal such as a key with a blank
  // would otherwise reload the whole dataset every cycle for ever.
  DBTimestamps next = newT;
  bool whole = true;
  for (std::size_t d = 0; d < table.size(); ++d) {
    if (!wanted[d]) {
      continue;
    }
    retry_[d] = failed[d];
    if (stored[d].failed() > 0) whole = false;
    if (failed[d]) {
      whole = false;
      for (auto stamp : table[d].stamps) next.*stamp = oldT.*stamp;
    }
  }
  oldT = next;

  (void)MemcachedClient->Set(kLoadedMarker, "1", 0);
  return whole;
}

void DialstowService::GetTimestamps() {
  auto start = Clock::now();
  {
    WaitGroup wg;
    std::vector<std::jthread> workers;
    workers.reserve(stampReads().size());
    for (const auto& read : stampReads()) {
      std::string& dest = newT.*read.field;
      startWorker(workers, wg,
                  [this, &wg, &read, &dest] { (void)GetTimestamp(wg, read.statement, dest); });
    }
    wg.Wait();
    // Leaving the block joins the workers, so their timing lines come
    // before this one.
  }
  tracking::TimeTrack(start, "GetTimestamps", "");
}

platform::Status DialstowService::GetTimestamp(WaitGroup& wg, const std::string& statement,
                                               std::string& dest) {
  auto start = Clock::now();
  std::unique_ptr<store::MysqlRows> rows;
  ScopeExit finish([&] {
    if (rows) rows->Close();
    wg.Done();
    tracking::TimeTrack(start, "GetTimestamp", "");
  });

  auto result = DatabaseConnection->Query(statement);
  if (!result) {
    log::Error().Msg(result.error().text);
    return platform::Fail(result.error());
  }
  rows = std::move(*result);

  // The stamp is taken only from a stream that ended cleanly; until then
  // the destination keeps what it held.
  auto columns = rows->Columns();
  if (!columns) {
    log::Error().Msg(columns.error().text);
    return platform::Fail(columns.error());
  }
  std::optional<std::string> stamp;
  std::vector<std::optional<std::string>> values(columns->size());
  while (!values.empty() && rows->Next()) {
    if (auto scanned = rows->Scan(values); !scanned) {
      log::Error().Msg(scanned.error().text);
      return scanned;
    }
    stamp = values[0] ? std::move(*values[0]) : std::string();
  }
  if (auto broken = rows->Err()) {
    log::Error().Msg(broken->text);
    return platform::Fail(*broken);
  }
  if (stamp) dest = std::move(*stamp);
  return {};
}

// ---------------------------------------------------------------------------
// Status and probe

platform::Result<std::string> DialstowService::GetSystemInfo() {
  auto start = Clock::now();
  std::unique_ptr<store::MysqlRows> rows;
  ScopeExit finish([&] {
    if (rows) rows->Close();
    tracking::TimeTrack(start, "GetSystemInfo", "");
  });

  // The messages are fixed so that they can be searched for; the cause
  // rides along in the error field, in the pool's words (which never hold
  // the password).
  std::string systemType;
  auto result = DatabaseConnection->Query("select system_type from pbxconf_version");
  if (!result) {
    log::Error().Str("error", result.error().text).Msg("could not connect to the database");
    return platform::Fail(result.error());
  }
  rows = std::move(*result);

  auto columns = rows->Columns();
  std::vector<std::optional<std::string>> values(columns ? columns->size() : 1);
  while (rows->Next()) {
    auto scanned = rows->Scan(values);
    if (!scanned || values.empty() || !values[0]) {
      std::string cause = !scanned         ? scanned.error().text
                          : values.empty() ? "the statement returned no column"
                                           : "system_type is NULL";
      log::Error().Str("error", cause).Msg("could not get system information from the database");
      return platform::Fail(std::move(cause));
    }
    systemType = *values[0];
  }
  if (auto broken = rows->Err()) {
    log::Error().Str("error", broken->text).Msg("unknown database error");
    return platform::Fail(*broken);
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
