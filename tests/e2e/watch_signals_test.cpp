// How `watch` takes the signals an operator or the service manager sends
// besides the one that stops it. Real MariaDB, real memcached, the built
// binary.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/database.h"
#include "support/memcached.h"
#include "support/run.h"
#include "support/sample_pbx.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Background;
using testsupport::MemcachedServer;
using testsupport::RunOptions;
using testsupport::TestDatabase;
using testsupport::WaitFor;

class WatchSignals : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mc_.Running()) << mc_.Log();
    testsupport::LoadSamplePbx(db_);
    // Counted loads start from a database whose last change is a second old.
    db_.WaitPastLastChange();
    ASSERT_FALSE(HasFailure());
  }

  std::unique_ptr<Background> StartWatch(const std::vector<std::string>& extra) {
    auto login = testsupport::TestLogin();
    RunOptions options;
    options.env = {{"DBHOST", "127.0.0.1"},
                   {"DBUSER", login.user},
                   {"PASSWORD", login.password},
                   {"DATABASE", db_.Name()},
                   {"MEMCACHED", mc_.Address()}};
    options.timeout = 20s;
    std::vector<std::string> args{"watch", "--config", "", "--interval", "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<Background>(args, options);
  }

  TestDatabase db_{"signals"};
  MemcachedServer mc_;
};

// SIGHUP leaves the service running: the settings are read at start only,
// so it says so in one line, and the cycles go on.
TEST_F(WatchSignals, sighup_is_told_of_and_does_not_stop_the_service) {
  auto watch = StartWatch({"--interval", "2"});
  auto loaded = [&] { return mc_.Get("sw:loaded") == std::optional<std::string>("1"); };
  ASSERT_TRUE(WaitFor(loaded, 30s)) << watch->Err();
  const std::string line =
      "WRN SIGHUP ignored: the settings are read at start only; restart the service to apply "
      "changes app=dialstow\n";
  auto told = [&](std::size_t times) {
    return [&, times] {
      const std::string err = testsupport::StripColours(watch->Err());
      std::size_t n = 0;
      for (auto at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) ++n;
      return n == times;
    };
  };
  for (std::size_t times = 1; times <= 2; ++times) {
    ASSERT_EQ(kill(watch->Pid(), SIGHUP), 0);
    EXPECT_TRUE(WaitFor(told(times), 10s)) << watch->Err();
    EXPECT_TRUE(watch->Running()) << watch->Err();
  }
  EXPECT_EQ(mc_.Command("delete sw:loaded"), "DELETED\r\n");
  EXPECT_TRUE(WaitFor(loaded, 30s)) << "no cycle after the hangups; stderr:\n" << watch->Err();
  auto stopped = watch->Stop(SIGTERM);
  EXPECT_EQ(stopped.signal, SIGTERM) << "SIGTERM still stops it";
}

}  // namespace
