// The built binary against a PBX of 20,000 users while its servers fail
// under it: memcached restarted in the middle of a reload, memcached
// stalled in the middle of a dataset, the database connection cut in the
// middle of a load. The loaded marker must mean loaded afterwards, and the
// next cycle must put back what the fault cost.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "support/database.h"
#include "support/fault_proxy.h"
#include "support/memcached.h"
#include "support/paths.h"
#include "support/run.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::Background;
using testsupport::Fault;
using testsupport::FaultProxy;
using testsupport::RunOptions;
using testsupport::WaitFor;

constexpr int kUsers = 20000;
// bench/generate's names: user i of tenant 1 + (i - 1) / 100.
constexpr const char* kFirstUser = "sw:u:tenant1-0000001";
constexpr const char* kLastUser = "sw:u:tenant200-0020000";

int Occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

long Items(testsupport::MemcachedServer& mc) {
  std::string stats = mc.Command("stats");
  auto at = stats.find("STAT curr_items ");
  if (at == std::string::npos) return -1;
  return std::stol(stats.substr(at + 16));
}

class CacheFaultRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mc.Running()) << mc.Log();
    ASSERT_TRUE(mc_proxy.Listening());
    RunOptions o;
    o.program = testsupport::SourceDir() + "/bench/generate";
    o.inherit_env = true;
    o.timeout = 120s;
    auto r = testsupport::Run({std::to_string(kUsers), db.Name()}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    // Counted loads start from a database whose last change is a second old.
    db.WaitPastLastChange();
  }

  RunOptions Options(const std::string& dbhost = "127.0.0.1") {
    auto login = testsupport::TestLogin();
    RunOptions o;
    o.env = {{"DBHOST", dbhost},
             {"DBUSER", login.user},
             {"PASSWORD", login.password},
             {"DATABASE", db.Name()},
             {"MEMCACHED", mc_proxy.Address()},
             {"INTERVAL", "1"},
             {"VERBOSE", "debug"}};
    o.timeout = 120s;
    return o;
  }

  testsupport::TestDatabase db{::testing::UnitTest::GetInstance()->current_test_info()->name()};
  testsupport::MemcachedServer mc;
  FaultProxy mc_proxy{"127.0.0.1", mc.Port()};
};

// The cycle that met the restart must not write the marker into the new,
// empty server; the next cycle finds none and loads every dataset again,
// so once the marker is there every record is.
TEST_F(CacheFaultRun, memcached_restarted_mid_reload_gets_everything_back) {
  // Each chunk held back a little, so the users' reload lasts long enough
  // to restart the server in the middle of it.
  mc_proxy.Set(Fault::Delay(20ms));
  Background watch({"watch"}, Options());
  ASSERT_TRUE(WaitFor([&] { return Items(mc) >= kUsers / 5; }, 60s)) << watch.Err();
  ASSERT_FALSE(mc.Get("sw:loaded").has_value()) << "the reload ended before the restart";
  mc.Stop();
  ASSERT_TRUE(mc.Start());
  mc_proxy.Set(Fault::Pass());

  ASSERT_TRUE(WaitFor([&] { return mc.Get("sw:loaded").has_value(); }, 60s)) << watch.Err();
  EXPECT_GE(Items(mc), kUsers + 1);
  EXPECT_TRUE(mc.Get(kFirstUser).has_value());
  EXPECT_TRUE(mc.Get(kLastUser).has_value());
  EXPECT_TRUE(mc.Get("sw:t:tenant1").has_value());
  EXPECT_TRUE(mc.Get("sw:tr:tenant200-trunk").has_value());
  // The interrupted cycle and the one after it both loaded the users.
  EXPECT_GE(Occurrences(watch.Err(), "call load_userinfo"), 2 * 2) << watch.Err();
  EXPECT_TRUE(watch.Running());
}

// memcached stops answering while the users stream in: the dataset stops
// sending at once, counts every row, ends with its error line, and keeps
// its stamps, so the first cycle after the stall loads it again.
TEST_F(CacheFaultRun, stall_mid_dataset_fails_fast_and_is_reloaded_after) {
  Background watch({"watch"}, Options());
  ASSERT_TRUE(WaitFor([&] { return mc.Get("sw:loaded").has_value(); }, 60s)) << watch.Err();

  // 1-byte segments: a cache that keeps answering, only slowly, so the
  // users' reload is still streaming when the stall comes.
  mc_proxy.Set(Fault::Slice());
  // Every user's record changes, so every one is sent again: a cache that
  // lost nothing gets only the records whose value changed.
  db.Exec("UPDATE user_extensions SET callerid_name = IF(id = " + std::to_string(kUsers) +
          ", 'Changed Name', CONCAT('Changed ', id))");
  const std::string count = "count=" + std::to_string(kUsers);
  const std::size_t seen = watch.Err().size();
  // Rows are streaming once the users' statement has been sent.
  ASSERT_TRUE(WaitFor(
      [&] {
        return testsupport::StripColours(watch.Err().substr(seen))
                   .find("query=\"call load_userinfo\"") != std::string::npos;
      },
      30s))
      << watch.Err().substr(seen);
  std::this_thread::sleep_for(300ms);
  mc_proxy.Set(Fault::Stall());
  auto stalled = Clock::now();
  ASSERT_TRUE(WaitFor(
      [&] { return watch.Err().find("func loadCacheFromQuery", seen) != std::string::npos; }, 30s))
      << watch.Err().substr(seen);
  double took = std::chrono::duration<double>(Clock::now() - stalled).count();
  std::string during = testsupport::StripColours(watch.Err().substr(seen));
  EXPECT_NE(during.find(count), std::string::npos) << "every row counted\n" << during;
  EXPECT_NE(during.find("failed="), std::string::npos) << during;
  EXPECT_LT(took, 10.0) << "the stall held the dataset up";

  mc_proxy.Set(Fault::Pass());
  ASSERT_TRUE(WaitFor(
      [&] {
        auto v = mc.Get(kLastUser);
        return v && v->find(",Changed Name,") != std::string::npos;
      },
      60s))
      << watch.Err().substr(seen);
  EXPECT_TRUE(mc.Get("sw:loaded").has_value());
  EXPECT_TRUE(watch.Running());
}

// memcached answers later than the deadline for a moment, as on a host
// whose CPU is taken: the records that moment cost are sent again within
// the cycle, so the load ends whole, with its marker, and one warning says
// how many records were tried again.
TEST_F(CacheFaultRun, replies_late_for_a_moment_cost_no_dataset) {
  // 1-byte segments keep the users streaming long enough to put the late
  // replies in the middle of them.
  mc_proxy.Set(Fault::Slice());
  Background load({"load"}, Options());
  ASSERT_TRUE(WaitFor(
      [&] {
        return testsupport::StripColours(load.Err()).find("query=\"call load_userinfo\"") !=
               std::string::npos;
      },
      30s))
      << load.Err();
  std::this_thread::sleep_for(300ms);
  // Three times the deadline, for a second and a half.
  mc_proxy.Set(Fault::Delay(300ms));
  std::this_thread::sleep_for(1500ms);
  mc_proxy.Set(Fault::Pass());
  ASSERT_TRUE(WaitFor([&] { return !load.Running(); }, 120s)) << load.Err();
  const auto ended = load.Stop(SIGTERM);
  const std::string err = testsupport::StripColours(ended.err);
  EXPECT_EQ(ended.status, 0) << err;
  EXPECT_TRUE(mc.Get("sw:loaded").has_value()) << err;
  EXPECT_GE(Items(mc), kUsers + 1);
  EXPECT_TRUE(mc.Get(kFirstUser).has_value());
  EXPECT_TRUE(mc.Get(kLastUser).has_value());
  EXPECT_TRUE(mc.Get("sw:tr:tenant200-trunk").has_value());
  // The late replies did cost the first try its records (its line as
  // ever), and the cycle says once that it sent them again.
  EXPECT_NE(err.find("failed="), std::string::npos) << err;
  EXPECT_EQ(Occurrences(err, "tried again what the cache missed its deadline on"), 1) << err;
  EXPECT_NE(err.find("WRN tried again what the cache missed its deadline on app=dialstow records="),
            std::string::npos)
      << err;
}

// The database connection is cut while the users stream: the run fails,
// and no marker is written over half a dataset.
TEST_F(CacheFaultRun, database_cut_mid_load_fails_without_marker) {
  FaultProxy db_proxy{"127.0.0.24", 3306, "127.0.0.1", 3306};
  ASSERT_TRUE(db_proxy.Listening());
  // Far more than the status and stamp statements need, far less than the
  // users' rows.
  db_proxy.Set(Fault::ResetAfter(400000));
  auto r = testsupport::Run({"load"}, Options("127.0.0.24"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Lost connection"), std::string::npos) << r.err;
  EXPECT_FALSE(mc.Get("sw:loaded").has_value());
  EXPECT_GT(Items(mc), 0) << "the cut came before any record";
}

}  // namespace
