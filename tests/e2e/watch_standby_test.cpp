// Several `watch` processes over the same cache and database, as a fleet
// runs one per node: the one that holds the database's lock loads, the
// others stand by and write nothing, and one of them takes over when the
// holder dies. Watchers of different schemas and caches never wait for
// each other.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/database.h"
#include "support/memcached.h"
#include "support/private_database.h"
#include "support/run.h"
#include "support/sample_pbx.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Background;
using testsupport::RunOptions;
using testsupport::WaitFor;

// Times a cycle (standby turns included) has written its "Load" timing line.
int Cycles(const std::string& err) {
  int n = 0;
  for (auto at = err.find("func Load "); at != std::string::npos;
       at = err.find("func Load ", at + 1)) {
    ++n;
  }
  return n;
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The value of the lock= field of the first line holding message.
std::string LockOf(const std::string& coloured, const std::string& message) {
  const std::string err = testsupport::StripColours(coloured);
  const auto line = err.find(message);
  if (line == std::string::npos) return {};
  const auto field = err.find("lock=", line);
  if (field == std::string::npos) return {};
  const auto end = err.find_first_of(" \n", field);
  return err.substr(field + 5, end - field - 5);
}

RunOptions WatchOptions(const std::string& database, const std::string& memcached,
                        int port = 3306) {
  auto login = testsupport::TestLogin();
  RunOptions o;
  o.env = {{"DBHOST", "127.0.0.1"}, {"DBPORT", std::to_string(port)},
           {"DBUSER", login.user},  {"PASSWORD", login.password},
           {"DATABASE", database},  {"MEMCACHED", memcached},
           {"VERBOSE", "debug"},    {"INTERVAL", "1"}};
  return o;
}

// Whether the last of the lines that tell a watcher's role says it holds
// the lock now.
bool HoldsNow(const std::string& err) {
  std::size_t last = std::string::npos;
  bool holds = false;
  const std::vector<std::pair<std::string, bool>> roles = {
      {"holding the watch lock", true},
      {"took over the watch lock", true},
      {"standby: another watcher holds", false},
      {"lost the watch lock", false}};
  for (const auto& [line, holding] : roles) {
    const auto at = err.rfind(line);
    if (at != std::string::npos && (last == std::string::npos || at > last)) {
      last = at;
      holds = holding;
    }
  }
  return holds;
}

std::int64_t CacheSets(testsupport::MemcachedServer& mc) {
  std::istringstream in(mc.Command("stats"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("STAT cmd_set ", 0) == 0) return std::stoll(line.substr(13));
  }
  ADD_FAILURE() << "no cmd_set in the stats";
  return -1;
}

const char* const kHolding = "holding the watch lock";
const char* const kStandby = "standby: another watcher holds the watch lock";
const char* const kTookOver = "took over the watch lock";

class WatchStandby : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mc.Running()) << mc.Log();
    testsupport::LoadSamplePbx(db);
    db.WaitPastLastChange();
  }

  // The sessions in this test's schema but the helper's own: the watchers'.
  std::size_t Sessions() { return db.SessionIds().size(); }

  testsupport::TestDatabase db{::testing::UnitTest::GetInstance()->current_test_info()->name()};
  testsupport::MemcachedServer mc;
};

// One loads; the other stands by, holding one session (its lock's) and
// writing nothing, however many turns it takes. The holder's sessions
// after its full load are back within what one idle cycle uses.
TEST_F(WatchStandby, second_watcher_stands_by_and_writes_nothing) {
  Background holder({"watch"}, WatchOptions(db.Name(), mc.Address()));
  ASSERT_TRUE(
      WaitFor([&] { return mc.Get("sw:loaded").has_value() && Cycles(holder.Err()) >= 3; }, 30s))
      << holder.Err();
  EXPECT_TRUE(Has(holder.Err(), kHolding)) << holder.Err();
  // Frozen between cycles (a stopped process keeps its sessions, and so
  // the lock): what it holds stays put while the standby is counted.
  ASSERT_EQ(kill(holder.Pid(), SIGSTOP), 0);
  const std::size_t held = Sessions();
  // Seven readers of an idle cycle at most, and the lock's connection.
  EXPECT_GE(held, 1u);
  EXPECT_LE(held, 8u);

  Background standby({"watch"}, WatchOptions(db.Name(), mc.Address()));
  ASSERT_TRUE(WaitFor([&] { return Has(standby.Err(), kStandby); }, 20s)) << standby.Err();
  const std::int64_t sets = CacheSets(mc);
  const int turns = Cycles(standby.Err());
  ASSERT_TRUE(WaitFor([&] { return Cycles(standby.Err()) >= turns + 3; }, 20s)) << standby.Err();
  EXPECT_EQ(CacheSets(mc), sets) << "the standby wrote to the cache";
  EXPECT_EQ(Sessions(), held + 1) << "the standby holds its lock's session alone";
  const std::string err = standby.Err();
  EXPECT_FALSE(Has(err, "func Ping ")) << "the standby probed the cache";
  EXPECT_FALSE(Has(err, "func GetTimestamps ")) << "the standby read the stamps";
  EXPECT_FALSE(Has(err, "query=\"call ")) << "the standby read a dataset";
  EXPECT_FALSE(Has(err, kHolding));
  EXPECT_EQ(LockOf(err, kStandby), LockOf(holder.Err(), kHolding));
  EXPECT_TRUE(standby.Running());
  ASSERT_EQ(kill(holder.Pid(), SIGCONT), 0);
  EXPECT_TRUE(holder.Running());
}

// The holder killed: the standby takes over within two of its turns, and
// the cache is complete and marked again with a change made meanwhile.
TEST_F(WatchStandby, standby_takes_over_when_the_holder_is_killed) {
  auto holder = std::make_unique<Background>(std::vector<std::string>{"watch"},
                                             WatchOptions(db.Name(), mc.Address()));
  ASSERT_TRUE(WaitFor([&] { return mc.Get("sw:loaded").has_value(); }, 30s)) << holder->Err();
  Background standby({"watch"}, WatchOptions(db.Name(), mc.Address()));
  ASSERT_TRUE(WaitFor([&] { return Has(standby.Err(), kStandby); }, 20s)) << standby.Err();

  db.Exec("UPDATE user_extensions SET callerid_name = 'After Takeover' WHERE name = 'acme-201'");
  const int turns = Cycles(standby.Err());
  holder->Stop(SIGKILL);
  ASSERT_TRUE(WaitFor([&] { return Has(standby.Err(), kTookOver); }, 20s)) << standby.Err();
  const std::string err = standby.Err();
  EXPECT_LE(Cycles(err.substr(0, err.find(kTookOver))) - turns, 2) << err;
  ASSERT_TRUE(WaitFor(
      [&] {
        auto user = mc.Get("sw:u:acme-201");
        return user && Has(*user, ",After Takeover,") && mc.Get("sw:loaded").has_value();
      },
      20s))
      << standby.Err();
  for (const char* key :
       {"sw:t:globex", "sw:q:acme-sales", "sw:c:acme-weekly", "sw:tr:acme-sipgate"}) {
    EXPECT_TRUE(mc.Get(key).has_value()) << key;
  }
  EXPECT_TRUE(standby.Running());
}

// The database restarted under a holder and a standby: the server's
// restart ends the lock's session, the holder stops writing (no probe of
// the cache) until it holds the lock again, one of the two takes it, and
// the cache gets a change made after the restart.
TEST_F(WatchStandby, database_restart_leaves_one_holder) {
  testsupport::PrivateDatabaseServer server({.tls = testsupport::ServerTls::kNone});
  ASSERT_TRUE(server.Running());
  ASSERT_TRUE(
      server.Sql("CREATE DATABASE pbxstandby; USE pbxstandby;\n" + testsupport::SamplePbxSql()));
  Background first({"watch"}, WatchOptions("pbxstandby", mc.Address(), server.Port()));
  ASSERT_TRUE(WaitFor([&] { return mc.Get("sw:loaded").has_value(); }, 30s)) << first.Err();
  Background second({"watch"}, WatchOptions("pbxstandby", mc.Address(), server.Port()));
  ASSERT_TRUE(WaitFor([&] { return Has(second.Err(), kStandby); }, 20s)) << second.Err();

  ASSERT_TRUE(server.Stop());
  const int cycles = Cycles(first.Err());
  ASSERT_TRUE(WaitFor([&] { return Cycles(first.Err()) >= cycles + 2; }, 30s)) << first.Err();
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.Sql("UPDATE pbxstandby.queues SET timeout = 77 WHERE name = 'acme-sales'"));
  ASSERT_TRUE(WaitFor(
      [&] {
        auto v = mc.Get("sw:q:acme-sales");
        return v && Has(*v, ",77,") && mc.Get("sw:loaded").has_value();
      },
      40s))
      << first.Err() << second.Err();
  // Settled: one holder, the other in standby.
  ASSERT_TRUE(WaitFor([&] { return HoldsNow(first.Err()) != HoldsNow(second.Err()); }, 10s))
      << first.Err() << second.Err();
  const std::string err = first.Err();
  const auto lost = err.find("lost the watch lock");
  ASSERT_NE(lost, std::string::npos) << err;
  auto back = err.find(kTookOver, lost);
  if (back == std::string::npos) back = err.find(kStandby, lost);
  ASSERT_NE(back, std::string::npos) << err;
  EXPECT_FALSE(Has(err.substr(lost, back - lost), "func Ping ")) << err.substr(lost, back - lost);
  EXPECT_TRUE(first.Running());
  EXPECT_TRUE(second.Running());
}

// Two schemas on two caches: two locks, each watcher holds its own.
TEST_F(WatchStandby, other_schema_and_cache_hold_a_lock_of_their_own) {
  testsupport::TestDatabase other{"standby_other"};
  testsupport::LoadSamplePbx(other);
  testsupport::MemcachedServer second;
  ASSERT_TRUE(second.Running()) << second.Log();
  Background first({"watch"}, WatchOptions(db.Name(), mc.Address()));
  Background next({"watch"}, WatchOptions(other.Name(), second.Address()));
  for (auto* cache : {&mc, &second}) {
    ASSERT_TRUE(WaitFor([&] { return cache->Get("sw:loaded").has_value(); }, 30s))
        << first.Err() << next.Err();
  }
  EXPECT_TRUE(Has(first.Err(), kHolding)) << first.Err();
  EXPECT_TRUE(Has(next.Err(), kHolding)) << next.Err();
  EXPECT_FALSE(Has(first.Err(), kStandby));
  EXPECT_FALSE(Has(next.Err(), kStandby));
  EXPECT_NE(LockOf(first.Err(), kHolding), LockOf(next.Err(), kHolding));
}

}  // namespace
