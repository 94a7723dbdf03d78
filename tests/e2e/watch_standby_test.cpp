// Several `watch` processes over the same cache and database, as a fleet
// runs one per node: the one that holds the database's lock loads, the
// others stand by and write nothing, and one of them takes over when the
// holder dies. Watchers of different schemas and caches never wait for
// each other.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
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

// Every record of the cache as `list` shows its keys, with its value; the
// run's own items (marker, state, holder, probe) left out.
std::map<std::string, std::string> Records(testsupport::MemcachedServer& mc) {
  RunOptions o;
  o.env = {{"MEMCACHED", mc.Address()}};
  auto listed = testsupport::Run({"list"}, o);
  EXPECT_EQ(listed.status, 0) << listed.err;
  std::map<std::string, std::string> out;
  std::istringstream lines(listed.out);
  for (std::string key; std::getline(lines, key);) {
    if (key.rfind("sw:", 0) != 0) continue;
    if (key == "sw:loaded" || key == "sw:loaded_at" || key == "sw:state" || key == "sw:holder") {
      continue;
    }
    out[key] = mc.Get(key).value_or("<gone>");
  }
  return out;
}

// The count of times part occurs in text from offset from on.
int Count(const std::string& text, const std::string& part, std::size_t from = 0) {
  int n = 0;
  for (auto at = text.find(part, from); at != std::string::npos; at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

const char* const kHolding = "holding the watch lock";
const char* const kStandby = "standby: another watcher holds the watch lock";
const char* const kTookOver = "took over the watch lock";
const char* const kLost = "lost the watch lock";
const char* const kOverwritten = "another writer stored into the cache";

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

// A holder that stops making progress while its database session stays
// open to the server (the process stopped, its machine paused): the
// server lets its lock go after the holder's short silence bound, not the
// standby's bound of ten minutes and more, and the standby serves an edit
// made meanwhile. Once the old holder runs again it finds its turn over,
// says so once and waits as a standby; it does not take the lock back.
TEST_F(WatchStandby, frozen_holder_hands_over_and_waits_as_a_standby) {
  Background holder({"watch"}, WatchOptions(db.Name(), mc.Address()));
  ASSERT_TRUE(WaitFor([&] { return mc.Get("sw:loaded").has_value(); }, 30s)) << holder.Err();
  ASSERT_TRUE(Has(holder.Err(), kHolding)) << holder.Err();
  Background standby({"watch"}, WatchOptions(db.Name(), mc.Address()));
  ASSERT_TRUE(WaitFor([&] { return Has(standby.Err(), kStandby); }, 20s)) << standby.Err();

  const std::size_t frozenAt = holder.Err().size();
  ASSERT_EQ(kill(holder.Pid(), SIGSTOP), 0);
  db.Exec("UPDATE user_extensions SET callerid_name = 'While Frozen' WHERE name = 'acme-201'");
  ASSERT_TRUE(WaitFor(
      [&] {
        auto user = mc.Get("sw:u:acme-201");
        return Has(standby.Err(), kTookOver) && user && Has(*user, ",While Frozen,");
      },
      90s))
      << standby.Err();

  ASSERT_EQ(kill(holder.Pid(), SIGCONT), 0);
  // One line that the turn is over, then the wait of a standby.
  ASSERT_TRUE(WaitFor([&] { return Has(holder.Err().substr(frozenAt), kStandby); }, 90s))
      << holder.Err().substr(frozenAt);
  const std::string after = holder.Err().substr(frozenAt);
  EXPECT_EQ(Count(after, kLost), 1) << after;
  EXPECT_LT(after.find(kLost), after.find(kStandby)) << after;
  EXPECT_FALSE(Has(after, kTookOver)) << after;
  EXPECT_TRUE(HoldsNow(standby.Err()));
  EXPECT_TRUE(holder.Running());
  EXPECT_TRUE(standby.Running());
}

// A holder frozen in the middle of a load, after some of its records went
// out and while the rest were still on their way from the database, until
// its lock has passed to the standby and the standby loaded a later edit;
// then resumed. The rows it still held are older than the standby's: it
// sends none of them, removes nothing, writes no marker or state, and
// marks the cache as written by another, so the new holder sends every
// record again. At the end every record equals a fresh load's.
TEST_F(WatchStandby, holder_resumed_after_losing_its_turn_mid_load_leaves_no_old_record) {
  // Enough users that the first of them reach the holder (and the cache)
  // while the database still sleeps before a later one, for as long as
  // the gate says.
  db.Exec("CREATE TABLE load_gate (pause INT NOT NULL)");
  db.Exec("INSERT INTO load_gate VALUES (0)");
  db.Exec(
      "INSERT INTO user_extensions (tenant_id, name, extension, callerid_name, callerid_num, "
      "context) SELECT (SELECT MIN(id) FROM tenants), CONCAT('bulk-', LPAD(seq, 4, '0')), "
      "CONCAT('9', LPAD(seq, 4, '0')), 'Phase Zero', '5550100', 'from-internal' "
      "FROM seq_1_to_400");
  db.Exec("DROP PROCEDURE load_userinfo");
  db.Exec(
      "CREATE PROCEDURE load_userinfo() READS SQL DATA BEGIN "
      "SELECT u.name, t.tenant, u.extension, u.callerid_name, u.callerid_num, u.context, "
      "s.voicemail_box, s.codecs, s.call_forward, s.forward_busy, s.forward_noanswer, s.dnd, "
      "COALESCE(s.language, t.language) AS language, s.recording, s.pickup_group, s.ring_timeout "
      "FROM user_extensions u JOIN tenants t ON t.id = u.tenant_id "
      "LEFT JOIN user_settings s ON s.user_id = u.id "
      "WHERE u.name <> 'bulk-0300' OR SLEEP((SELECT pause FROM load_gate)) = 0; END");
  db.WaitPastLastChange();

  Background holder({"watch"}, WatchOptions(db.Name(), mc.Address()));
  ASSERT_TRUE(WaitFor([&] { return mc.Get("sw:loaded").has_value(); }, 30s)) << holder.Err();
  Background standby({"watch"}, WatchOptions(db.Name(), mc.Address()));
  ASSERT_TRUE(WaitFor([&] { return Has(standby.Err(), kStandby); }, 20s)) << standby.Err();

  db.Exec("UPDATE load_gate SET pause = 8");
  db.Exec("UPDATE user_extensions SET callerid_name = 'Phase One' WHERE name LIKE 'bulk-%'");
  ASSERT_TRUE(WaitFor(
      [&] {
        auto first = mc.Get("sw:u:bulk-0001");
        return first && Has(*first, ",Phase One,");
      },
      30s))
      << holder.Err();
  ASSERT_EQ(kill(holder.Pid(), SIGSTOP), 0);
  // The holder's statement read its snapshot before this.
  db.Exec("UPDATE load_gate SET pause = 0");
  db.Exec("UPDATE user_extensions SET callerid_name = 'Phase Two' WHERE name LIKE 'bulk-%'");
  ASSERT_TRUE(WaitFor(
      [&] {
        auto last = mc.Get("sw:u:bulk-0400");
        return Has(standby.Err(), kTookOver) && last && Has(*last, ",Phase Two,") &&
               mc.Get("sw:loaded").has_value();
      },
      90s))
      << standby.Err();

  const std::size_t resumedAt = holder.Err().size();
  ASSERT_EQ(kill(holder.Pid(), SIGCONT), 0);
  ASSERT_TRUE(WaitFor([&] { return Has(holder.Err().substr(resumedAt), kStandby); }, 90s))
      << holder.Err().substr(resumedAt);
  // The new holder notices the other writer at its next cycle and loads
  // the cache whole again.
  std::size_t noticed = std::string::npos;
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::string err = standby.Err();
        noticed = err.find(kOverwritten);
        return noticed != std::string::npos && Cycles(err.substr(noticed)) >= 1 &&
               mc.Get("sw:loaded").has_value();
      },
      90s))
      << standby.Err();

  testsupport::MemcachedServer fresh;
  ASSERT_TRUE(fresh.Running()) << fresh.Log();
  auto options = WatchOptions(db.Name(), fresh.Address());
  const auto loaded = testsupport::Run({"load"}, options);
  ASSERT_EQ(loaded.status, 0) << loaded.err;
  const auto want = Records(fresh);
  ASSERT_TRUE(want.contains("sw:u:bulk-0400")) << want.size();
  ASSERT_TRUE(Has(want.at("sw:u:bulk-0400"), ",Phase Two,")) << want.at("sw:u:bulk-0400");
  EXPECT_EQ(Records(mc), want);
  EXPECT_TRUE(mc.Get("sw:state").has_value()) << "the old holder took the new one's state away";
  const auto token = mc.Get("sw:holder");
  ASSERT_TRUE(token.has_value());
  EXPECT_NE(*token, "fenced");
  EXPECT_TRUE(HoldsNow(standby.Err()));
  EXPECT_FALSE(HoldsNow(holder.Err()));
}

}  // namespace
