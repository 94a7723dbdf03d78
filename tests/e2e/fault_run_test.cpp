// The built binary under faults put between it and its real servers by the
// fault proxy: every fault ends within its bound, with a line that says what
// happened, and `watch` recovers once the server answers again.
//
// The database port is fixed at 3306, so the proxy in front of MariaDB
// listens on 127.0.0.23:3306 and forwards to the test server on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/database.h"
#include "support/fault_proxy.h"
#include "support/memcached.h"
#include "support/run.h"
#include "support/sample_pbx.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::Background;
using testsupport::Fault;
using testsupport::FaultProxy;
using testsupport::RunOptions;
using testsupport::WaitFor;

constexpr const char* kProxyHost = "127.0.0.23";

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class FaultRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mc.Running()) << mc.Log();
    ASSERT_TRUE(db_proxy.Listening());
    testsupport::LoadSamplePbx(db);
  }

  RunOptions Options(std::string memcached = "") {
    auto login = testsupport::TestLogin();
    RunOptions o;
    o.env = {{"DBHOST", kProxyHost},
             {"DBUSER", login.user},
             {"PASSWORD", login.password},
             {"DATABASE", db.Name()},
             {"MEMCACHED", memcached.empty() ? mc.Address() : memcached},
             {"INTERVAL", "1"}};
    o.timeout = 120s;
    return o;
  }

  testsupport::TestDatabase db{::testing::UnitTest::GetInstance()->current_test_info()->name()};
  testsupport::MemcachedServer mc;
  FaultProxy db_proxy{kProxyHost, 3306, "127.0.0.1", 3306};
};

TEST_F(FaultRun, load_against_a_silent_database_fails_within_the_connect_bound) {
  for (Fault fault : {Fault::BlackHole(), Fault::Stall()}) {
    db_proxy.Set(fault);
    auto start = Clock::now();
    auto r = testsupport::Run({"load"}, Options());
    double took = SecondsSince(start);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "error in dbstatus\n");
    EXPECT_NE(r.err.find("could not connect to the database"), std::string::npos) << r.err;
    EXPECT_LT(took, 20.0);
    EXPECT_FALSE(mc.Get("sw:loaded").has_value());
  }
}

// The database falls silent under a running watch (as a stopped server
// does, or one behind a dead route): the cycle's statements end within the
// read bound with a line naming the silence, the loop goes on, and once the
// database answers again a change is picked up.
TEST_F(FaultRun, watch_rides_out_a_silent_database_and_recovers) {
  // The timing lines show, should the silence go untold, which step waited.
  Background watch({"watch", "--verbose", "debug"}, Options());
  ASSERT_TRUE(WaitFor([&] { return mc.Get("sw:loaded").has_value(); }, 30s)) << watch.Err();

  for (Fault fault : {Fault::Stall(), Fault::BlackHole()}) {
    std::size_t seen = watch.Err().size();
    db_proxy.Set(fault);
    auto start = Clock::now();
    ASSERT_TRUE(WaitFor(
        [&] {
          return watch.Err().find("(no answer from the server for", seen) != std::string::npos;
        },
        60s))
        << "running: " << watch.Running() << "\n"
        << watch.Err().substr(seen);
    EXPECT_LT(SecondsSince(start), 45.0);
    EXPECT_TRUE(watch.Running());

    db_proxy.Set(Fault::Pass());
    const std::string timeout = std::to_string(40 + static_cast<int>(fault.kind));
    db.Exec("UPDATE queues SET timeout = " + timeout + " WHERE name = 'acme-sales'");
    ASSERT_TRUE(WaitFor(
        [&] {
          auto v = mc.Get("sw:q:acme-sales");
          return v && v->find("," + timeout + ",") != std::string::npos;
        },
        90s))
        << watch.Err().substr(seen);
  }
  EXPECT_TRUE(watch.Running());
}

}  // namespace
