// The load cycle's orchestration over small fakes of its rooms: the change
// source, the loader and the cache items the ledger keeps. The rooms
// themselves are tested against real servers (tests/integration/service_*);
// here what is checked is the order of the steps and what one cycle hands
// to the next: the datasets to retry, the database's state, the marker,
// the resume state and the refill back-off.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "service/cycle/load_cycle.h"
#include "service/plan/resume_state.h"

namespace {

namespace service = dialstow::service;
using service::CycleKind;
using service::PerDataset;

constexpr PerDataset kNone{};
constexpr PerDataset kAll{true, true, true, true, true};
constexpr PerDataset kQueues{false, false, true, false, false};
constexpr PerDataset kTrunks{false, false, false, false, true};

// A memcached of items and the stats that tell what it lost.
class FakeCache final : public service::CacheItems {
 public:
  platform::Status Set(std::string_view key, std::string_view value, std::int32_t) override {
    if (down) return platform::Fail("connection refused", platform::ErrorKind::Network);
    // Stored, then flushed before the next request.
    if (key == flushedAfterSet) return {};
    // Flushed a moment before it arrives, once.
    if (key == flushedBeforeSet) {
      items.clear();
      ++flushes;
      flushedBeforeSet.clear();
    }
    items[std::string(key)] = {std::string(value), ++cas};
    return {};
  }
  platform::Result<store::MemcacheItem> Get(std::string_view key) override {
    if (down) return platform::Fail("connection refused", platform::ErrorKind::Network);
    auto at = items.find(std::string(key));
    if (at == items.end()) return platform::Fail("memcache: cache miss", platform::ErrorKind::Miss);
    return store::MemcacheItem{std::string(key), at->second.first, 0, at->second.second};
  }
  platform::Result<StatLines> Stats() override {
    if (down) return platform::Fail("connection refused", platform::ErrorKind::Network);
    return StatLines{{"pid", pid},
                     {"uptime", std::to_string(time - 900)},  // started at 900
                     {"time", std::to_string(time)},
                     {"evictions", std::to_string(evictions)},
                     {"cmd_flush", std::to_string(flushes)},
                     {"limit_maxbytes", "1048576"},
                     {"delete_hits", std::to_string(deleteHits)}};
  }
  bool Delete(std::string_view key) override {
    const bool hit = !down && items.erase(std::string(key)) > 0;
    deleteHits += hit ? 1 : 0;
    return hit;
  }
  bool Has(const std::string& key) const { return items.contains(key); }

  std::map<std::string, std::pair<std::string, std::uint64_t>> items;
  std::uint64_t cas = 0;
  std::string pid = "7";
  std::int64_t evictions = 0;
  std::int64_t flushes = 0;
  std::int64_t deleteHits = 0;  // every client's deletes that took an item away
  std::int64_t time = 1000;     // the server's clock
  bool down = false;
  std::string flushedAfterSet;
  std::string flushedBeforeSet;
};

// Changes as a test sets them; its position is a number that moves on
// with every cycle that loaded something.
class FakeChanges final : public service::ChangeSource {
 public:
  service::DatabaseStatus ReadStatus() override {
    ++statusReads;
    return status;
  }
  platform::Result<PerDataset> ChangedSinceLastCycle() override {
    if (unreachable) return platform::Fail("connection refused", platform::ErrorKind::Network);
    return changed;
  }
  void CycleEnded(const PerDataset& loaded, const service::DatasetOutcomes&) override {
    endedWith.push_back(loaded);
    ++position;
  }
  std::string Origin() const override { return origin; }
  std::string Position() const override { return "position " + std::to_string(position) + "\n"; }
  bool ResumeFrom(std::string_view text) override {
    resumedFrom = std::string(text);
    return true;
  }

  service::DatabaseStatus status{.up = true, .systemType = "M", .cause = ""};
  PerDataset changed{};
  bool unreachable = false;
  std::string origin = "db:3306/pbx";
  int position = 0;
  int statusReads = 0;
  std::vector<PerDataset> endedWith;
  std::optional<std::string> resumedFrom;
};

// A loader whose datasets end as the test says; during runs while it
// "loads", for a cache that evicts or restarts meanwhile.
class FakeLoader final : public service::DatasetLoader {
 public:
  service::LoadRun Load(const PerDataset& wanted, service::SystemType type) override {
    calls.push_back(wanted);
    systemType = type;
    if (during) during();
    service::LoadRun out;
    for (std::size_t d = 0; d < wanted.size(); ++d) {
      if (!wanted[d]) continue;
      out.runs[d] = runs[d];
      out.runs[d].stored.rows = 10;
      out.runs[d].stored.stored = 10 - runs[d].stored.refused - runs[d].stored.lost;
      out.runs[d].stored.bytes = 100;
    }
    return out;
  }

  // Reads each dataset any cache wants once (one Load) and hands every
  // cache the runs of the datasets it wanted.
  std::vector<service::LoadRun> LoadInto(const std::vector<service::CacheWants>& caches,
                                         service::SystemType type) override {
    wants.push_back(caches);
    PerDataset any{};
    for (const auto& cache : caches) {
      for (std::size_t d = 0; d < any.size(); ++d) any[d] = any[d] || cache.wanted[d];
    }
    const service::LoadRun read = Load(any, type);
    std::vector<service::LoadRun> out(caches.size());
    for (std::size_t c = 0; c < caches.size(); ++c) {
      for (std::size_t d = 0; d < any.size(); ++d) {
        if (caches[c].wanted[d]) out[c].runs[d] = read.runs[d];
      }
    }
    return out;
  }

  service::DatasetRuns runs{};
  std::function<void()> during;
  std::vector<std::vector<service::CacheWants>> wants;
  std::vector<PerDataset> calls;
  std::optional<service::SystemType> systemType;
};

class LoadCycleTest : public ::testing::Test {
 protected:
  void SetUp() override { Build(); }

  // A cycle as a new run builds it, over the same cache.
  void Build(service::DatabaseState state = {.up = true, .systemType = "M"},
             service::RefillBackOff* refill = nullptr) {
    auto changeSource = std::make_unique<FakeChanges>();
    auto datasetLoader = std::make_unique<FakeLoader>();
    auto items = std::make_unique<FakeCache>();
    if (cache != nullptr) *items = *cache;
    changes = changeSource.get();
    loader = datasetLoader.get();
    cache = items.get();
    cycle =
        std::make_unique<service::LoadCycle>(service::CycleRooms{.changes = std::move(changeSource),
                                                                 .loader = std::move(datasetLoader),
                                                                 .cache = std::move(items)},
                                             std::move(state), refill);
  }
  // The datasets the last cycle loaded, none when it called no loader.
  PerDataset LastLoad() const { return loader->calls.empty() ? kNone : loader->calls.back(); }

  FakeChanges* changes = nullptr;
  FakeLoader* loader = nullptr;
  FakeCache* cache = nullptr;
  std::unique_ptr<service::LoadCycle> cycle;
};

TEST_F(LoadCycleTest, first_full_cycle_loads_everything_and_marks_the_cache) {
  const auto report = cycle->Load(CycleKind::kFull);
  EXPECT_EQ(LastLoad(), kAll);
  EXPECT_TRUE(report.whole);
  EXPECT_TRUE(report.complete);
  EXPECT_FALSE(report.failed);
  EXPECT_EQ(report.cacheUp, true);
  EXPECT_EQ(report.records, 50);
  EXPECT_EQ(report.loaded.size(), 5u);
  EXPECT_EQ(report.datasets.size(), 5u);
  EXPECT_TRUE(cache->Has("sw:loaded"));
  EXPECT_TRUE(cache->Has("sw:loaded_at"));
  EXPECT_TRUE(cache->Has("foo")) << "the probe writes the start mark";
  // The state names the source's database and position, with the counters.
  auto state = service::DecodeState(cache->items.at("sw:state").first);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->database, "db:3306/pbx");
  EXPECT_EQ(state->source, "position 1\n");
  EXPECT_EQ(state->cache.identity.pid, "7");
  EXPECT_EQ(changes->endedWith, std::vector<PerDataset>{kAll});
}

struct NextCycleCase {
  const char* name;
  PerDataset changed;
  service::DatasetRuns runs{};               // how the second cycle's datasets end
  std::function<void(FakeCache&)> during{};  // what the cache does meanwhile
  PerDataset wantLoaded;
  bool wantWhole;
  bool wantMarker;
  bool wantState;
  bool wantComplete;
  std::string wantNotLoaded{};
};

service::DatasetRuns Failing(std::size_t d) {
  service::DatasetRuns runs{};
  runs[d].failed = true;
  runs[d].cause = "Error 1305: PROCEDURE p does not exist";
  return runs;
}

service::DatasetRuns Refusing(std::size_t d) {
  service::DatasetRuns runs{};
  runs[d].stored.refused = 2;
  return runs;
}

// After a complete full cycle, a partial one: what it loads, and whether
// the cache still counts as loaded afterwards.
TEST_F(LoadCycleTest, partial_cycle_after_a_complete_one) {
  const std::vector<NextCycleCase> cases = {
      {.name = "nothing_changed_loads_nothing",
       .changed = kNone,
       .wantLoaded = kNone,
       .wantWhole = true,
       .wantMarker = true,
       .wantState = true,
       .wantComplete = true},
      {.name = "one_change_loads_its_dataset_alone",
       .changed = kQueues,
       .wantLoaded = kQueues,
       .wantWhole = true,
       .wantMarker = true,
       .wantState = true,
       .wantComplete = true},
      // The marker of the cycle before stays: the older records of the
      // failed dataset are still there. The state goes: only this run knows
      // the dataset is to be loaded again.
      {.name = "a_failed_dataset_takes_the_state",
       .changed = kQueues,
       .runs = Failing(2),
       .wantLoaded = kQueues,
       .wantWhole = false,
       .wantMarker = true,
       .wantState = false,
       .wantComplete = false},
      {.name = "refused_records_leave_the_marker",
       .changed = kQueues,
       .runs = Refusing(2),
       .wantLoaded = kQueues,
       .wantWhole = false,
       .wantMarker = true,
       .wantState = true,
       .wantComplete = true},
      {.name = "evictions_during_the_load_take_the_marker",
       .changed = kTrunks,
       .during = [](FakeCache& c) { c.evictions += 3; },
       .wantLoaded = kTrunks,
       .wantWhole = false,
       .wantMarker = false,
       .wantState = true,
       .wantComplete = false,
       .wantNotLoaded = "the cache evicted records during the load, so it is not marked loaded: "
                        "raise memcached's -m"},
      {.name = "a_flush_during_the_load_takes_the_marker",
       .changed = kTrunks,
       .during = [](FakeCache& c) { c.flushes += 1; },
       .wantLoaded = kTrunks,
       .wantWhole = false,
       .wantMarker = false,
       .wantState = true,
       .wantComplete = false,
       .wantNotLoaded = "the cache was flushed during the load, so it is not marked loaded"},
      {.name = "a_restart_during_the_load_writes_no_marker",
       .changed = kTrunks,
       .during =
           [](FakeCache& c) {
             c.pid = "8";
             c.items.clear();
           },
       .wantLoaded = kTrunks,
       .wantWhole = false,
       .wantMarker = false,
       .wantState = false,
       .wantComplete = false,
       .wantNotLoaded = "the cache server restarted during the load, so the cache is not "
                        "marked loaded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cache = nullptr;
    Build();
    ASSERT_TRUE(cycle->Load(CycleKind::kFull).whole);
    changes->changed = c.changed;
    loader->runs = c.runs;
    if (c.during) loader->during = [this, &c] { c.during(*cache); };
    const auto report = cycle->Load(CycleKind::kPartial);
    EXPECT_EQ(LastLoad(), c.wantLoaded == kNone ? kAll : c.wantLoaded);
    EXPECT_EQ(loader->calls.size(), c.wantLoaded == kNone ? 1u : 2u);
    EXPECT_EQ(report.whole, c.wantWhole);
    EXPECT_EQ(cache->Has("sw:loaded"), c.wantMarker);
    EXPECT_EQ(cache->Has("sw:state"), c.wantState);
    EXPECT_EQ(report.complete, c.wantComplete);
    EXPECT_EQ(report.notLoaded, c.wantNotLoaded);
  }
}

// A failed dataset loads again in the next cycle even though nothing
// changed, until it succeeds; and the state a restart would resume from
// goes with it, for only this run knows the dataset is missing.
TEST_F(LoadCycleTest, failed_dataset_is_retried_until_it_loads) {
  loader->runs = Failing(3);
  const auto first = cycle->Load(CycleKind::kFull);
  EXPECT_FALSE(first.whole);
  EXPECT_TRUE(first.failed);
  EXPECT_EQ(first.broken, std::vector<std::string>{"conferences"});
  EXPECT_EQ(first.cause, "Error 1305: PROCEDURE p does not exist");
  EXPECT_FALSE(cache->Has("sw:loaded"));
  EXPECT_FALSE(cache->Has("sw:state"));

  changes->changed = kNone;
  const auto second = cycle->Load(CycleKind::kPartial);
  EXPECT_EQ(LastLoad(), (PerDataset{false, false, false, true, false}));
  EXPECT_FALSE(second.whole);

  loader->runs = {};
  const auto third = cycle->Load(CycleKind::kPartial);
  EXPECT_EQ(LastLoad(), (PerDataset{false, false, false, true, false}));
  EXPECT_TRUE(third.whole);
  EXPECT_TRUE(cache->Has("sw:loaded")) << "the other datasets are held on the same server";

  const auto fourth = cycle->Load(CycleKind::kPartial);
  EXPECT_EQ(loader->calls.size(), 3u) << "nothing left to retry";
  EXPECT_TRUE(fourth.complete);
}

struct DatabaseCase {
  const char* name;
  std::function<void(FakeChanges&, FakeLoader&)> fault;
  std::string wantCause;
  bool wantUpAfter;
  bool wantProbed;
};

// The database's state: a cycle whose reads cannot reach the database, or
// whose statement the database refuses, leaves it down, and the next cycle
// reads the status again before it touches the cache.
TEST_F(LoadCycleTest, database_state_from_one_cycle_to_the_next) {
  const std::vector<DatabaseCase> cases = {
      {.name = "changes_unreachable",
       .fault = [](FakeChanges& c, FakeLoader&) { c.unreachable = true; },
       .wantCause = "database: connection refused",
       .wantUpAfter = false,
       .wantProbed = true},
      {.name = "statement_connection_failed",
       .fault =
           [](FakeChanges&, FakeLoader& l) {
             l.runs = Failing(0);
             l.runs[0].connectionFailed = true;
           },
       .wantCause = "Error 1305: PROCEDURE p does not exist",
       .wantUpAfter = false,
       .wantProbed = true},
      {.name = "loader_failure_of_its_own",
       .fault = [](FakeChanges&, FakeLoader& l) { l.runs = Failing(0); },
       .wantCause = "Error 1305: PROCEDURE p does not exist",
       .wantUpAfter = true,
       .wantProbed = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cache = nullptr;
    Build();
    c.fault(*changes, *loader);
    const auto report = cycle->Load(CycleKind::kFull);
    EXPECT_TRUE(report.failed);
    EXPECT_EQ(report.cause, c.wantCause);
    EXPECT_EQ(cycle->Database().up, c.wantUpAfter);
    EXPECT_EQ(report.cacheUp.has_value(), c.wantProbed);
    EXPECT_EQ(changes->statusReads, 0) << "a database known up is not asked again";

    // The next cycle, with the database answering again.
    changes->unreachable = false;
    loader->runs = {};
    changes->status = {.up = true, .systemType = "S", .cause = ""};
    EXPECT_TRUE(cycle->Load(CycleKind::kFull).whole);
    EXPECT_EQ(changes->statusReads, c.wantUpAfter ? 0 : 1);
    EXPECT_EQ(loader->systemType, c.wantUpAfter ? service::SystemType::kMultiTenant
                                                : service::SystemType::kSingleTenant);
  }
}

TEST_F(LoadCycleTest, database_down_ends_the_cycle_before_the_cache) {
  Build({.up = false, .systemType = ""});
  changes->status = {.up = false, .systemType = "", .cause = "Error 1045: Access denied"};
  const auto report = cycle->Load(CycleKind::kFull);
  EXPECT_TRUE(report.failed);
  EXPECT_FALSE(report.whole);
  EXPECT_EQ(report.cause, "database: Error 1045: Access denied");
  EXPECT_FALSE(report.cacheUp.has_value());
  EXPECT_FALSE(cache->Has("foo")) << "the cache must not be probed";
  EXPECT_TRUE(loader->calls.empty());
  EXPECT_FALSE(cycle->Database().up);
}

TEST_F(LoadCycleTest, cache_down_ends_the_cycle_at_the_probe) {
  cache->down = true;
  const auto report = cycle->Load(CycleKind::kFull);
  EXPECT_TRUE(report.failed);
  EXPECT_EQ(report.cause, "cache: connection refused");
  EXPECT_EQ(report.cacheUp, false);
  EXPECT_TRUE(loader->calls.empty());
  EXPECT_TRUE(cycle->Database().up);
}

// A flush between the probe's store and its read: the miss says what the
// cache lost, in words after the client's own, and nothing is loaded.
TEST_F(LoadCycleTest, cache_flushed_at_the_probe_says_it_lost_the_first_item) {
  cache->flushedAfterSet = "foo";
  const auto report = cycle->Load(CycleKind::kFull);
  EXPECT_TRUE(report.failed);
  EXPECT_EQ(report.cause,
            "cache: memcache: cache miss: the cache lost the load's first item, written a moment "
            "before (flushed or restarted)");
  EXPECT_EQ(report.cacheUp, false);
  EXPECT_TRUE(loader->calls.empty());
  EXPECT_FALSE(cache->Has("sw:loaded"));
}

// A flush that strikes just before the marker goes in leaves the marker
// vouching for records the flush took: the next cycle finds the flush in
// the server's counts and sends every dataset again.
TEST_F(LoadCycleTest, flush_just_before_the_marker_is_found_by_the_next_cycle) {
  cache->flushedBeforeSet = "sw:loaded";
  ASSERT_TRUE(cycle->Load(CycleKind::kFull).whole);
  ASSERT_TRUE(cache->Has("sw:loaded"));
  ASSERT_EQ(cache->flushes, 1);
  loader->calls.clear();
  const auto report = cycle->Load(CycleKind::kPartial);
  EXPECT_EQ(LastLoad(), kAll);
  EXPECT_TRUE(report.whole);
  EXPECT_TRUE(cache->Has("sw:loaded"));
}

struct ResumeCase {
  const char* name;
  std::function<void(FakeCache&, FakeChanges&)> between;
  bool wantFull;
};

// A new run's first cycle resumes from the state when it fits this
// database and this cache, and is full otherwise.
TEST_F(LoadCycleTest, first_cycle_resumes_from_a_fitting_state) {
  const std::vector<ResumeCase> cases = {
      {"same_database_same_cache", [](FakeCache&, FakeChanges&) {}, false},
      {"records_expire_next_second",
       [](FakeCache& c, FakeChanges&) { c.time += dialstow::service::kRecordSeconds - 1; }, false},
      {"records_expired",
       [](FakeCache& c, FakeChanges&) { c.time += dialstow::service::kRecordSeconds; }, true},
      {"cache_evicted_since", [](FakeCache& c, FakeChanges&) { c.evictions += 1; }, true},
      {"cache_restarted", [](FakeCache& c, FakeChanges&) { c.pid = "9"; }, true},
      {"marker_gone", [](FakeCache& c, FakeChanges&) { c.Delete("sw:loaded"); }, true},
      {"state_gone", [](FakeCache& c, FakeChanges&) { c.Delete("sw:state"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cache = nullptr;
    Build();
    ASSERT_TRUE(cycle->Load(CycleKind::kFull).whole);
    Build();  // a new run over the same cache
    c.between(*cache, *changes);
    const auto report = cycle->Load(CycleKind::kResume);
    EXPECT_EQ(report.full, c.wantFull);
    EXPECT_EQ(LastLoad(), c.wantFull ? kAll : kNone);
    EXPECT_EQ(changes->resumedFrom.has_value(), !c.wantFull);
    if (!c.wantFull) {
      EXPECT_EQ(*changes->resumedFrom, "position 1\n");
    }
  }
}

// A resumed start loads nothing, yet knows when each dataset was last
// loaded whole: the state the last run wrote says so. A state of an
// earlier version, which says nothing of it, still resumes.
TEST_F(LoadCycleTest, resumed_start_tells_when_each_dataset_was_loaded) {
  const auto before = static_cast<double>(std::time(nullptr));
  ASSERT_TRUE(cycle->Load(CycleKind::kFull).whole);
  const auto after = static_cast<double>(std::time(nullptr));
  Build();  // a new run over the same cache
  const auto report = cycle->Load(CycleKind::kResume);
  EXPECT_FALSE(report.full);
  EXPECT_EQ(LastLoad(), kNone);
  std::vector<std::string> names;
  for (const auto& resumed : report.resumedLoads) {
    names.push_back(resumed.name);
    EXPECT_GE(resumed.wall, before) << resumed.name;
    EXPECT_LE(resumed.wall, after) << resumed.name;
  }
  std::vector<std::string> all;
  for (const auto& set : service::Datasets()) all.emplace_back(set.name);
  EXPECT_EQ(names, all);

  auto& state = cache->items.at("sw:state").first;
  const auto line = state.find("\nloaded ");
  ASSERT_NE(line, std::string::npos) << state;
  state.erase(line, state.find('\n', line + 1) - line);
  Build();
  const auto earlier = cycle->Load(CycleKind::kResume);
  EXPECT_FALSE(earlier.full);
  EXPECT_TRUE(earlier.resumedLoads.empty());
}

// A run of another database over this cache's state refuses it, at the
// first cycle as at a later one, and touches nothing.
TEST_F(LoadCycleTest, cache_of_another_database_is_refused) {
  ASSERT_TRUE(cycle->Load(CycleKind::kFull).whole);
  const auto items = cache->items;
  for (const CycleKind kind : {CycleKind::kResume, CycleKind::kFull, CycleKind::kPartial}) {
    SCOPED_TRACE(static_cast<int>(kind));
    Build();
    changes->origin = "other:3306/pbx";
    loader->calls.clear();
    const auto report = cycle->Load(kind);
    EXPECT_TRUE(report.failed);
    EXPECT_TRUE(report.otherDatabase);
    EXPECT_FALSE(report.whole);
    EXPECT_TRUE(loader->calls.empty());
    EXPECT_TRUE(cache->Has("sw:loaded"));
    EXPECT_EQ(cache->items.at("sw:state"), items.at("sw:state"));
  }
}

// Under watch, a cache that evicted is not filled whole again until the
// back-off is over: meanwhile only what changed loads. A single load has
// no back-off and refills at once.
// A loss found at the probe is told to the run's owner before the loaders
// start, so that the health check need not wait for the refill; a cycle
// that lost nothing tells nothing.
TEST_F(LoadCycleTest, loss_is_told_before_the_refill) {
  struct Case {
    const char* name;
    std::function<void(FakeCache&)> between;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"nothing_lost", [](FakeCache&) {}, {}},
      {"flushed",
       [](FakeCache& c) { c.flushes += 1; },
       {"the cache was flushed since the last cycle"}},
      {"evicted",
       [](FakeCache& c) { c.evictions += 1; },
       {"the cache evicted records since the last cycle, so it is not loaded: raise memcached's "
        "-m"}},
      {"restarted",
       [](FakeCache& c) {
         c.pid = "8";
         c.items.clear();
       },
       {"the cache server restarted since the last cycle"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cache = nullptr;
    Build();
    std::vector<std::string> told;
    cycle->OnLossSeen([&told](const std::string& why) { told.push_back(why); });
    ASSERT_TRUE(cycle->Load(CycleKind::kFull).whole);
    c.between(*cache);
    std::vector<std::string> toldAtLoad;
    loader->during = [&] { toldAtLoad = told; };
    (void)cycle->Load(CycleKind::kPartial);
    EXPECT_EQ(told, c.want);
    if (!c.want.empty()) {
      EXPECT_EQ(toldAtLoad, c.want);
    }
  }
}

TEST_F(LoadCycleTest, evictions_back_off_the_refill_under_watch_only) {
  for (const bool watch : {true, false}) {
    SCOPED_TRACE(watch ? "watch" : "load");
    service::RefillBackOff refill(std::chrono::seconds(3600), std::chrono::seconds(86400));
    cache = nullptr;
    Build({.up = true, .systemType = "M"}, watch ? &refill : nullptr);
    loader->during = [this] { cache->evictions += 1; };
    EXPECT_FALSE(cycle->Load(CycleKind::kFull).whole);
    EXPECT_EQ(refill.Waiting(std::chrono::steady_clock::now()), watch);

    loader->during = nullptr;
    changes->changed = kQueues;
    const auto report = cycle->Load(CycleKind::kPartial);
    EXPECT_EQ(LastLoad(), watch ? kQueues : kAll);
    EXPECT_EQ(cache->Has("sw:loaded"), !watch);
    if (watch) {
      EXPECT_EQ(report.notLoaded,
                "the cache evicted records; it is filled whole again once the wait is over");
    }
  }
}

// Two caches, each a complete copy, behind one loader: each has a ledger
// of its own, so one that is down or lost records is put right alone while
// the other stays marked, and only a cache whose ledger saw no loss since
// the last load may skip unchanged records.
class TwoCachesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto changeSource = std::make_unique<FakeChanges>();
    auto datasetLoader = std::make_unique<FakeLoader>();
    auto first = std::make_unique<FakeCache>();
    auto second = std::make_unique<FakeCache>();
    second->pid = "8";
    changes = changeSource.get();
    loader = datasetLoader.get();
    a = first.get();
    b = second.get();
    service::CycleRooms rooms{.changes = std::move(changeSource),
                              .loader = std::move(datasetLoader),
                              .cache = std::move(first)};
    rooms.moreCaches.push_back(std::move(second));
    rooms.cacheNames = {"a:11211", "b:11211"};
    cycle = std::make_unique<service::LoadCycle>(
        std::move(rooms), service::DatabaseState{.up = true, .systemType = "M"});
  }
  const std::vector<service::CacheWants>& LastWants() const { return loader->wants.back(); }

  FakeChanges* changes = nullptr;
  FakeLoader* loader = nullptr;
  FakeCache* a = nullptr;
  FakeCache* b = nullptr;
  std::unique_ptr<service::LoadCycle> cycle;
};

TEST_F(TwoCachesTest, a_cache_down_leaves_the_other_marked_and_is_loaded_whole_once_back) {
  b->down = true;
  auto report = cycle->Load(CycleKind::kFull);
  EXPECT_FALSE(report.whole);
  EXPECT_TRUE(report.failed);
  EXPECT_EQ(report.cause, "cache b:11211: connection refused");
  EXPECT_FALSE(report.complete);
  EXPECT_TRUE(a->Has("sw:loaded"));
  ASSERT_EQ(report.caches.size(), 2u);
  EXPECT_EQ(report.caches[0].up, true);
  EXPECT_TRUE(report.caches[0].complete);
  EXPECT_EQ(report.caches[1].up, false);
  ASSERT_EQ(loader->wants.size(), 1u);
  EXPECT_EQ(LastWants()[0].wanted, kAll);
  EXPECT_EQ(LastWants()[1].wanted, kNone);

  b->down = false;
  report = cycle->Load(CycleKind::kPartial);
  EXPECT_TRUE(report.whole);
  EXPECT_TRUE(report.complete);
  EXPECT_TRUE(b->Has("sw:loaded"));
  // The marked cache has nothing to load; the one back gets everything.
  EXPECT_EQ(LastWants()[0].wanted, kNone);
  EXPECT_EQ(LastWants()[1].wanted, kAll);
  EXPECT_EQ(LastWants()[1].trusted, kNone);
  EXPECT_EQ(loader->calls.back(), kAll) << "each dataset read once for both";
}

TEST_F(TwoCachesTest, only_a_cache_that_lost_nothing_may_skip_unchanged_records) {
  ASSERT_TRUE(cycle->Load(CycleKind::kFull).whole);
  // The full load itself sends everything.
  EXPECT_EQ(LastWants()[0].trusted, kNone);
  EXPECT_EQ(LastWants()[1].trusted, kNone);

  changes->changed = kQueues;
  ASSERT_TRUE(cycle->Load(CycleKind::kPartial).whole);
  EXPECT_EQ(LastWants()[0].wanted, kQueues);
  EXPECT_EQ(LastWants()[0].trusted, kAll);
  EXPECT_EQ(LastWants()[1].trusted, kAll);

  // b is flushed: it loses its marker and every record is sent to it
  // again; a goes on with what changed.
  b->flushes = 1;
  b->items.clear();
  changes->changed = kTrunks;
  auto report = cycle->Load(CycleKind::kPartial);
  EXPECT_TRUE(report.whole);
  EXPECT_EQ(LastWants()[0].wanted, kTrunks);
  EXPECT_EQ(LastWants()[0].trusted, kAll);
  EXPECT_EQ(LastWants()[1].wanted, kAll);
  EXPECT_EQ(LastWants()[1].trusted, kNone);
  EXPECT_TRUE(a->Has("sw:loaded"));
  EXPECT_TRUE(b->Has("sw:loaded"));

  // The reload every so often sends every record to every cache.
  changes->changed = kAll;
  ASSERT_TRUE(cycle->Load(CycleKind::kFull).whole);
  EXPECT_EQ(LastWants()[0].trusted, kNone);
  EXPECT_EQ(LastWants()[1].trusted, kNone);

  // A marker of ours gone without a loss counted leaves nothing trusted.
  a->items.erase("sw:loaded");
  changes->changed = kQueues;
  ASSERT_TRUE(cycle->Load(CycleKind::kPartial).whole);
  EXPECT_EQ(LastWants()[0].trusted, kNone);
  EXPECT_EQ(LastWants()[1].trusted, kAll);
}

// Another client deletes an item of b's: b's count of deletes grows beyond
// its ledger's own. Between cycles, b loses its marker and gets every
// dataset, every record sent, this cycle; during a load, b is not marked,
// and the next cycle sends it everything. a goes on as it was, and the
// ledgers' own deletes (a marker taken away) are never taken for another's.
TEST_F(TwoCachesTest, a_delete_by_another_client_reloads_that_cache_alone) {
  ASSERT_TRUE(cycle->Load(CycleKind::kFull).whole);
  changes->changed = kQueues;
  ASSERT_TRUE(cycle->Load(CycleKind::kPartial).whole);
  ASSERT_EQ(LastWants()[1].trusted, kAll);

  b->deleteHits += 1;
  changes->changed = kNone;
  auto report = cycle->Load(CycleKind::kPartial);
  EXPECT_TRUE(report.whole);
  EXPECT_TRUE(report.complete);
  EXPECT_EQ(LastWants()[0].wanted, kNone);
  EXPECT_EQ(LastWants()[1].wanted, kAll);
  EXPECT_EQ(LastWants()[1].trusted, kNone);
  EXPECT_TRUE(a->Has("sw:loaded"));
  EXPECT_TRUE(b->Has("sw:loaded"));

  // Deleted while the load runs: not marked; then everything again.
  changes->changed = kQueues;
  loader->during = [this] { b->deleteHits += 1; };
  report = cycle->Load(CycleKind::kPartial);
  loader->during = nullptr;
  EXPECT_FALSE(report.complete);
  ASSERT_EQ(report.caches.size(), 2u);
  EXPECT_TRUE(report.caches[0].complete);
  EXPECT_FALSE(report.caches[1].complete);
  EXPECT_TRUE(a->Has("sw:loaded"));
  EXPECT_FALSE(b->Has("sw:loaded"));
  changes->changed = kNone;
  report = cycle->Load(CycleKind::kPartial);
  EXPECT_TRUE(report.complete);
  EXPECT_EQ(LastWants()[0].wanted, kNone);
  EXPECT_EQ(LastWants()[1].wanted, kAll);
  EXPECT_EQ(LastWants()[1].trusted, kNone);
  EXPECT_TRUE(b->Has("sw:loaded"));

  // Nothing deleted by another since: nothing more to load.
  const std::size_t loads = loader->wants.size();
  report = cycle->Load(CycleKind::kPartial);
  EXPECT_TRUE(report.complete);
  EXPECT_EQ(loader->wants.size(), loads);
}

// Rows that broke off say nothing of the cache: a cache that confirmed
// every record sent keeps its trust; one that lost records does not.
TEST_F(TwoCachesTest, a_read_cut_short_keeps_the_trust_of_a_cache_that_lost_nothing) {
  ASSERT_TRUE(cycle->Load(CycleKind::kFull).whole);
  loader->runs[2].failed = true;
  loader->runs[2].cause = "the rows broke off";
  changes->changed = kQueues;
  EXPECT_FALSE(cycle->Load(CycleKind::kPartial).whole);
  loader->runs[2] = {};
  ASSERT_TRUE(cycle->Load(CycleKind::kPartial).whole);
  EXPECT_EQ(LastWants()[0].wanted, kQueues) << "the failed dataset is loaded again";
  EXPECT_EQ(LastWants()[0].trusted, kAll);

  loader->runs[2].stored.lost = 1;
  EXPECT_FALSE(cycle->Load(CycleKind::kPartial).whole);
  loader->runs[2] = {};
  ASSERT_TRUE(cycle->Load(CycleKind::kPartial).whole);
  EXPECT_FALSE(LastWants()[0].trusted[2]) << "a cache that lost records is sent everything";
  EXPECT_TRUE(LastWants()[0].trusted[0]);
}

TEST_F(TwoCachesTest, a_loss_seen_names_its_cache) {
  std::vector<std::string> seen;
  cycle->OnLossSeen([&seen](const std::string& why) { seen.push_back(why); });
  ASSERT_TRUE(cycle->Load(CycleKind::kFull).whole);
  a->evictions = 5;
  auto report = cycle->Load(CycleKind::kPartial);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].rfind("a:11211: the cache evicted records since the last cycle", 0), 0u)
      << seen[0];
  EXPECT_EQ(report.notLoaded.rfind("a:11211: ", 0), 0u) << report.notLoaded;
  ASSERT_EQ(report.caches.size(), 2u);
  EXPECT_EQ(report.caches[0].evictions, 5);
  EXPECT_EQ(report.caches[1].evictions, 0);
}

}  // namespace

// The turn a test gives the cycle, as the database's lock would.
class FakeLock final : public service::CycleLock {
 public:
  platform::Result<service::LockTurn> Turn() override {
    ++turns;
    if (failure) return platform::Fail(*failure);
    return turn;
  }
  const service::WriteLease* Lease() const override { return leased ? &lease : nullptr; }
  service::LockTurn turn = service::LockTurn::kTookOver;
  std::optional<platform::Error> failure;
  int turns = 0;
  // Whether the lock keeps a lease (read when the cycle is given the lock).
  bool leased = false;
  service::WriteLease lease;
};

// A watcher in standby reads no dataset and writes nothing to the cache,
// not even the probe's start mark: the holder owns every item.
TEST_F(LoadCycleTest, standby_reads_and_writes_nothing) {
  auto owned = std::make_unique<FakeLock>();
  FakeLock* lock = owned.get();
  cycle->TakeTurnsBy(std::move(owned));
  lock->turn = service::LockTurn::kStandby;
  changes->changed = kAll;
  for (CycleKind kind : {CycleKind::kResume, CycleKind::kFull, CycleKind::kPartial}) {
    const auto report = cycle->Load(kind);
    EXPECT_TRUE(report.standby);
    EXPECT_FALSE(report.failed);
    EXPECT_FALSE(report.full);
    EXPECT_FALSE(report.cacheUp.has_value());
  }
  EXPECT_EQ(lock->turns, 3);
  EXPECT_TRUE(loader->calls.empty());
  EXPECT_TRUE(cache->items.empty());
  EXPECT_TRUE(changes->endedWith.empty());
}

// A lock the database could not give fails the cycle before the cache; an
// unreachable database is read again at the next cycle, a refusal is not.
TEST_F(LoadCycleTest, lock_failure_fails_the_cycle_before_the_cache) {
  struct Case {
    const char* name;
    platform::Error failure;
    bool wantDatabaseUp;
  };
  const std::vector<Case> cases = {
      {"unreachable", {"Error 2003: Can't connect", platform::ErrorKind::Network}, false},
      {"refused", {"GET_LOCK answered NULL", platform::ErrorKind::Other}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cache = nullptr;
    Build();
    auto owned = std::make_unique<FakeLock>();
    FakeLock* lock = owned.get();
    cycle->TakeTurnsBy(std::move(owned));
    lock->failure = c.failure;
    const auto report = cycle->Load(CycleKind::kResume);
    EXPECT_TRUE(report.failed);
    EXPECT_EQ(report.cause, "database: " + c.failure.text);
    EXPECT_FALSE(report.cacheUp.has_value());
    EXPECT_TRUE(cache->items.empty());
    EXPECT_EQ(cycle->Database().up, c.wantDatabaseUp);
    const int reads = changes->statusReads;
    lock->failure.reset();
    EXPECT_TRUE(cycle->Load(CycleKind::kResume).whole);
    EXPECT_EQ(changes->statusReads, reads + (c.wantDatabaseUp ? 0 : 1));
    EXPECT_EQ(LastLoad(), kAll);
  }
}

// A watcher that takes the lock over after a stretch in standby goes on
// from the state the other holder left in the cache when it fits, and
// loads everything when it does not: what it remembers itself is older.
TEST_F(LoadCycleTest, takeover_resumes_from_the_holders_state_or_loads_everything) {
  struct Case {
    const char* name;
    std::function<void(FakeCache&)> byTheOtherHolder;
    bool wantFull;
  };
  const std::vector<Case> cases = {
      {"state_fits",
       [](FakeCache& c) {
         auto state = service::DecodeState(c.items.at("sw:state").first);
         state->source = "position 42\n";
         c.items["sw:state"].first = service::EncodeState(*state);
       },
       false},
      {"marker_gone", [](FakeCache& c) { c.Delete("sw:loaded"); }, true},
      {"cache_restarted", [](FakeCache& c) { c.pid = "9"; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cache = nullptr;
    Build();
    auto owned = std::make_unique<FakeLock>();
    FakeLock* lock = owned.get();
    cycle->TakeTurnsBy(std::move(owned));
    ASSERT_TRUE(cycle->Load(CycleKind::kResume).whole);
    ASSERT_EQ(LastLoad(), kAll);
    lock->turn = service::LockTurn::kHeld;
    ASSERT_TRUE(cycle->Load(CycleKind::kPartial).whole);
    lock->turn = service::LockTurn::kStandby;
    ASSERT_TRUE(cycle->Load(CycleKind::kPartial).standby);
    c.byTheOtherHolder(*cache);
    loader->calls.clear();
    changes->resumedFrom.reset();
    lock->turn = service::LockTurn::kTookOver;
    const auto report = cycle->Load(CycleKind::kPartial);
    EXPECT_EQ(report.full, c.wantFull);
    EXPECT_EQ(LastLoad(), c.wantFull ? kAll : kNone);
    if (!c.wantFull) {
      EXPECT_EQ(changes->resumedFrom, std::optional<std::string>("position 42\n"));
    }
    // Held from then on: the next cycles are the schedule's own.
    lock->turn = service::LockTurn::kHeld;
    loader->calls.clear();
    EXPECT_FALSE(cycle->Load(CycleKind::kPartial).full);
    EXPECT_TRUE(loader->calls.empty());
  }
}

// The holder reads its token back each cycle: a cache another writer
// stored into since it took the lock (a holder that lost its turn while
// frozen, and marked the cache on resuming) gets every dataset again and
// the holder's token back; one that merely lost the item loads nothing
// more for it.
TEST_F(LoadCycleTest, holder_that_finds_another_writer_sends_every_record_again) {
  struct Case {
    const char* name;
    std::function<void(FakeCache&)> meanwhile;
    bool wantAll;
  };
  const std::vector<Case> cases = {
      {"fenced", [](FakeCache& c) { c.Set("sw:holder", "fenced", 0); }, true},
      {"another_token", [](FakeCache& c) { c.Set("sw:holder", "0123456789abcdef", 0); }, true},
      // Lost without a count of the server's to show for it: a delete by
      // another client is noticed from the server's deletes, and every
      // record goes again for that (see the ledger's tests).
      {"gone", [](FakeCache& c) { c.items.erase("sw:holder"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cache = nullptr;
    Build();
    auto owned = std::make_unique<FakeLock>();
    FakeLock* lock = owned.get();
    cycle->TakeTurnsBy(std::move(owned));
    ASSERT_TRUE(cycle->Load(CycleKind::kResume).whole);
    ASSERT_TRUE(cache->Has("sw:holder"));
    const std::string token = cache->items.at("sw:holder").first;
    EXPECT_EQ(token.size(), 16u) << token;
    lock->turn = service::LockTurn::kHeld;
    loader->calls.clear();
    ASSERT_TRUE(cycle->Load(CycleKind::kPartial).whole);
    EXPECT_TRUE(loader->calls.empty()) << "its own token read back";

    c.meanwhile(*cache);
    const auto report = cycle->Load(CycleKind::kPartial);
    EXPECT_TRUE(report.whole);
    EXPECT_EQ(LastLoad(), c.wantAll ? kAll : kNone);
    if (c.wantAll) {
      ASSERT_EQ(loader->wants.back().size(), 1u);
      EXPECT_EQ(loader->wants.back()[0].trusted, kNone) << "nothing skipped as unchanged";
    }
    EXPECT_TRUE(cache->Has("sw:loaded"));
    ASSERT_TRUE(cache->Has("sw:holder"));
    EXPECT_EQ(cache->items.at("sw:holder").first, token);
    loader->calls.clear();
    EXPECT_TRUE(cycle->Load(CycleKind::kPartial).whole);
    EXPECT_TRUE(loader->calls.empty());
  }
}

// The lease runs out while the datasets load (the process was stopped for
// longer than it): the cycle settles nothing, writes no marker or state,
// and leaves the cache marked as written by another, so that whoever
// holds the lock next sends every record again.
TEST_F(LoadCycleTest, lease_run_out_mid_cycle_writes_nothing_more_and_fences_the_cache) {
  auto owned = std::make_unique<FakeLock>();
  FakeLock* lock = owned.get();
  lock->leased = true;
  lock->lease.Grant(service::WriteLease::Clock::now() + std::chrono::hours(1));
  cycle->TakeTurnsBy(std::move(owned));
  ASSERT_TRUE(cycle->Load(CycleKind::kResume).whole);
  ASSERT_TRUE(cache->Has("sw:loaded"));
  const auto state = cache->items.at("sw:state");
  lock->turn = service::LockTurn::kHeld;

  changes->changed = kQueues;
  cache->Delete("sw:loaded");
  loader->during = [lock] { lock->lease.End(); };
  const auto report = cycle->Load(CycleKind::kPartial);
  EXPECT_TRUE(report.failed);
  EXPECT_EQ(report.cause, "the watch lock's lease ran out");
  EXPECT_FALSE(report.complete);
  EXPECT_FALSE(cache->Has("sw:loaded"));
  ASSERT_TRUE(cache->Has("sw:state"));
  EXPECT_EQ(cache->items.at("sw:state"), state) << "the state was written again";
  ASSERT_TRUE(cache->Has("sw:holder"));
  EXPECT_EQ(cache->items.at("sw:holder").first, "fenced");
}
