// The built binary against a PBX of 20,000 users where the cache loses
// records behind the loader's back: a memcached too small for them, a
// flush_all in the middle of a load, another client filling the cache
// between cycles; and the database out of reach while watch idles. The
// loaded marker must never stand over missing records, each such cycle
// says why in one line, and the cycles after it put the records back.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "support/database.h"
#include "support/fault_proxy.h"
#include "support/memcached.h"
#include "support/paths.h"
#include "support/run.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Background;
using testsupport::Fault;
using testsupport::FaultProxy;
using testsupport::MemcachedServer;
using testsupport::RunOptions;
using testsupport::WaitFor;

constexpr int kUsers = 20000;
// bench/generate's names: user i of tenant 1 + (i - 1) / 100.
constexpr const char* kFirstUser = "sw:u:tenant1-0000001";
constexpr const char* kLastUser = "sw:u:tenant200-0020000";

constexpr const char* kEvictedInLoad =
    "the cache evicted records during the load, so it is not marked loaded: raise memcached's -m";
constexpr const char* kEvictedBetween =
    "the cache evicted records since the last cycle, so it is not loaded: raise memcached's -m";
constexpr const char* kFlushedInLoad =
    "the cache was flushed during the load, so it is not marked loaded";

// The lines of a run log, colours gone.
std::vector<std::string> Lines(const std::string& err) {
  std::vector<std::string> out;
  std::string text = testsupport::StripColours(err);
  for (std::size_t at = 0; at < text.size();) {
    auto end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

std::vector<std::string> LinesWith(const std::string& err, const std::string& what) {
  std::vector<std::string> out;
  for (auto& line : Lines(err)) {
    if (line.find(what) != std::string::npos) out.push_back(line);
  }
  return out;
}

// The integer of a field ("evictions=12") in a line, -1 when absent.
long long Field(const std::string& line, const std::string& name) {
  auto at = line.find(" " + name + "=");
  if (at == std::string::npos) return -1;
  return std::stoll(line.substr(at + name.size() + 2));
}

long Items(MemcachedServer& mc) {
  std::string stats = mc.Command("stats");
  auto at = stats.find("STAT curr_items ");
  if (at == std::string::npos) return -1;
  return std::stol(stats.substr(at + 16));
}

class CacheLossRun : public ::testing::Test {
 protected:
  void SetUp() override {
    RunOptions o;
    o.program = testsupport::SourceDir() + "/bench/generate";
    o.inherit_env = true;
    o.timeout = 120s;
    auto r = testsupport::Run({std::to_string(kUsers), db.Name()}, o);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  RunOptions Options(const std::string& memcached, const std::string& interval = "1",
                     const std::string& dbhost = "127.0.0.1") {
    auto login = testsupport::TestLogin();
    RunOptions o;
    o.env = {{"DBHOST", dbhost},      {"DBUSER", login.user},   {"PASSWORD", login.password},
             {"DATABASE", db.Name()}, {"MEMCACHED", memcached}, {"INTERVAL", interval},
             {"VERBOSE", "debug"}};
    o.timeout = 120s;
    return o;
  }

  testsupport::TestDatabase db{::testing::UnitTest::GetInstance()->current_test_info()->name()};
};

// 20,000 users need some 6 MB; a 2 MB cache evicts while they stream in.
TEST_F(CacheLossRun, load_into_a_cache_too_small_fails_without_marker) {
  MemcachedServer mc({.extra_args = {"-m", "2"}});
  ASSERT_TRUE(mc.Running()) << mc.Log();
  auto r = testsupport::Run({"load"}, Options(mc.Address()));
  EXPECT_EQ(r.status, 1) << r.err;
  auto lines = LinesWith(r.err, kEvictedInLoad);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_NE(lines[0].find(" ERR "), std::string::npos) << lines[0];
  EXPECT_GT(Field(lines[0], "evictions"), 0) << lines[0];
  EXPECT_EQ(Field(lines[0], "limit_maxbytes"), 2 * 1024 * 1024) << lines[0];
  // More than the cache can hold was sent.
  EXPECT_GT(Field(lines[0], "written"), 2 * 1024 * 1024) << lines[0];
  // A single load has no pace to keep.
  EXPECT_EQ(Field(lines[0], "retryAfter"), -1) << lines[0];
  EXPECT_FALSE(mc.Get("sw:loaded").has_value());
}

// Under watch the same cache is not refilled every interval: each cycle that
// evicts doubles the wait before the next refill, and the cycles in between
// load nothing.
TEST_F(CacheLossRun, watch_into_a_cache_too_small_backs_off) {
  MemcachedServer mc({.extra_args = {"-m", "2"}});
  ASSERT_TRUE(mc.Running()) << mc.Log();
  Background watch({"watch"}, Options(mc.Address()));
  ASSERT_TRUE(WaitFor([&] { return LinesWith(watch.Err(), kEvictedInLoad).size() >= 3; }, 90s))
      << watch.Err();
  const std::string err = watch.Err();
  std::vector<long long> waits;
  for (const auto& line : LinesWith(err, "evicted records")) {
    waits.push_back(Field(line, "retryAfter"));
  }
  ASSERT_GE(waits.size(), 3u);
  for (std::size_t i = 0; i < waits.size(); ++i) {
    EXPECT_EQ(waits[i], 2LL << i) << "wait " << i << "\n" << err;
  }
  // Every refill evicted, and only the refills loaded the users.
  auto refills = LinesWith(err, "query=\"call load_userinfo\"").size();
  EXPECT_EQ(refills, LinesWith(err, kEvictedInLoad).size()) << err;
  // The waits of 2 and 4 s at a 1 s interval hold cycles that load nothing.
  EXPECT_GE(LinesWith(err, "cacheLoaded=false").size(), refills + 3) << err;
  EXPECT_FALSE(mc.Get("sw:loaded").has_value());
  EXPECT_TRUE(watch.Running());
}

// flush_all keeps the server's pid and uptime: only its own counter tells
// that everything stored before it is gone.
TEST_F(CacheLossRun, flush_all_during_a_load_holds_the_marker_back) {
  MemcachedServer mc;
  ASSERT_TRUE(mc.Running()) << mc.Log();
  FaultProxy proxy{"127.0.0.1", mc.Port()};
  ASSERT_TRUE(proxy.Listening());
  // Each chunk held back a little, so the flush lands in the middle.
  proxy.Set(Fault::Delay(20ms));
  auto run = std::async(std::launch::async,
                        [&] { return testsupport::Run({"load"}, Options(proxy.Address())); });
  ASSERT_TRUE(WaitFor([&] { return Items(mc) >= kUsers / 5; }, 60s));
  mc.FlushAll();
  proxy.Set(Fault::Pass());
  auto r = run.get();
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(LinesWith(r.err, kFlushedInLoad).size(), 1u) << r.err;
  EXPECT_FALSE(mc.Get("sw:loaded").has_value());
  EXPECT_FALSE(mc.Get(kFirstUser).has_value()) << "the flush came after the first user";
}

TEST_F(CacheLossRun, flush_all_during_a_watch_reload_is_repaired_by_the_next_cycle) {
  MemcachedServer mc;
  ASSERT_TRUE(mc.Running()) << mc.Log();
  FaultProxy proxy{"127.0.0.1", mc.Port()};
  ASSERT_TRUE(proxy.Listening());
  proxy.Set(Fault::Delay(20ms));
  Background watch({"watch"}, Options(proxy.Address()));
  ASSERT_TRUE(WaitFor([&] { return Items(mc) >= kUsers / 5; }, 60s)) << watch.Err();
  ASSERT_FALSE(mc.Get("sw:loaded").has_value()) << "the load ended before the flush";
  mc.FlushAll();
  proxy.Set(Fault::Pass());

  ASSERT_TRUE(WaitFor([&] { return mc.Get("sw:loaded").has_value(); }, 60s)) << watch.Err();
  EXPECT_EQ(LinesWith(watch.Err(), kFlushedInLoad).size(), 1u) << watch.Err();
  EXPECT_TRUE(mc.Get(kFirstUser).has_value());
  EXPECT_TRUE(mc.Get(kLastUser).has_value());
  EXPECT_TRUE(mc.Get("sw:t:tenant1").has_value());
  EXPECT_TRUE(mc.Get("sw:tr:tenant200-trunk").has_value());
  EXPECT_GE(Items(mc), kUsers + 1);
  EXPECT_TRUE(watch.Running());
}

// Another client fills the cache between cycles: the next cycle finds the
// evictions, takes the marker away, and a later one refills the cache.
TEST_F(CacheLossRun, evictions_between_cycles_unmark_the_cache_until_refilled) {
  MemcachedServer mc({.extra_args = {"-m", "16"}});
  ASSERT_TRUE(mc.Running()) << mc.Log();
  Background watch({"watch"}, Options(mc.Address()));
  ASSERT_TRUE(WaitFor([&] { return mc.Get("sw:loaded").has_value(); }, 60s)) << watch.Err();
  ASSERT_TRUE(LinesWith(watch.Err(), "evicted").empty()) << watch.Err();

  // Twice the cache's size in the users' own slab sizes, in one burst:
  // their records go.
  ASSERT_TRUE(mc.Fill("other:", 2 * 16 * 1024 * 1024 / 300, std::string(300, 'x')));
  ASSERT_TRUE(WaitFor([&] { return !LinesWith(watch.Err(), kEvictedBetween).empty(); }, 30s))
      << watch.Err();
  auto line = LinesWith(watch.Err(), kEvictedBetween)[0];
  EXPECT_GT(Field(line, "evictions"), 0) << line;
  EXPECT_EQ(Field(line, "limit_maxbytes"), 16 * 1024 * 1024) << line;

  // memcached gives the users' slab classes their pages back only as they
  // evict, so the first refills may evict again; each such refill doubles
  // the wait before the next (2, 4, 8, 16, 32 s at this interval), so the
  // bound leaves room for five of them.
  ASSERT_TRUE(WaitFor([&] { return mc.Get("sw:loaded").has_value(); }, 150s)) << watch.Err();
  EXPECT_TRUE(mc.Get(kFirstUser).has_value());
  EXPECT_TRUE(mc.Get(kLastUser).has_value());
  EXPECT_TRUE(mc.Get("sw:tr:tenant200-trunk").has_value());
  EXPECT_TRUE(watch.Running());
}

// The database out of reach while watch idles: each cycle says so in one
// line with the cause, not one bare line per statement, and once it is
// back the cycles go on.
TEST_F(CacheLossRun, database_out_of_reach_is_one_line_per_cycle) {
  MemcachedServer mc;
  ASSERT_TRUE(mc.Running()) << mc.Log();
  FaultProxy db_proxy{"127.0.0.26", 3306, "127.0.0.1", 3306};
  ASSERT_TRUE(db_proxy.Listening());
  Background watch({"watch"}, Options(mc.Address(), "1", "127.0.0.26"));
  ASSERT_TRUE(WaitFor([&] { return mc.Get("sw:loaded").has_value(); }, 60s)) << watch.Err();
  ASSERT_TRUE(
      WaitFor([&] { return watch.Err().find("func GetTimestamps") != std::string::npos; }, 30s));

  const std::size_t before = watch.Err().size();
  db_proxy.Set(Fault::ResetAfter(0));
  db_proxy.ResetAll();
  const std::string line = "could not connect to the database";
  ASSERT_TRUE(WaitFor([&] { return LinesWith(watch.Err().substr(before), line).size() >= 3; }, 60s))
      << watch.Err().substr(before);
  db_proxy.Set(Fault::Pass());
  const std::size_t down = watch.Err().size();
  // Back: a cycle gets past the status read, and the one after it too.
  std::size_t back = std::string::npos;
  ASSERT_TRUE(WaitFor(
      [&] {
        back = watch.Err().find("cacheLoaded=", down);
        return back != std::string::npos &&
               watch.Err().find("func Load", back) != std::string::npos;
      },
      60s))
      << watch.Err().substr(down);
  EXPECT_TRUE(LinesWith(watch.Err().substr(back), line).empty()) << watch.Err().substr(back);

  const std::string outage = watch.Err().substr(before, down - before);
  auto errors = LinesWith(outage, "ERR ");
  auto connect = LinesWith(outage, line);
  EXPECT_EQ(errors.size(), connect.size()) << outage;
  for (const auto& l : connect) EXPECT_NE(l.find(" error="), std::string::npos) << l;
  // One line per cycle: never two of them without a cycle's end between.
  auto cycles = LinesWith(outage, "func Load").size();
  EXPECT_LE(connect.size(), cycles + 1) << outage;
  // The failed start prints its fixed word on standard output.
  EXPECT_NE(watch.Out().find("error in dbstatus"), std::string::npos);
  EXPECT_TRUE(watch.Running());
}

// With no pause between cycles the reload period still comes round.
TEST_F(CacheLossRun, interval_zero_still_reloads_on_time) {
  MemcachedServer mc;
  ASSERT_TRUE(mc.Running()) << mc.Log();
  auto options = Options(mc.Address(), "0");
  options.env["RELOAD"] = "1";
  options.env["VERBOSE"] = "info";
  Background watch({"watch"}, options);
  ASSERT_TRUE(WaitFor([&] { return mc.Get("sw:loaded").has_value(); }, 60s)) << watch.Err();
  // A full cycle rewrites records that did not change.
  mc.Command("delete sw:tr:tenant200-trunk");
  EXPECT_TRUE(WaitFor([&] { return mc.Get("sw:tr:tenant200-trunk").has_value(); }, 30s))
      << watch.Err();
  EXPECT_TRUE(watch.Running());
}

}  // namespace
