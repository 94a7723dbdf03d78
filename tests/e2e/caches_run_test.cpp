// The built binary over several caches, each a complete copy, fed from one
// read of the database: a PBX of 20,000 users, caches that are stopped,
// flushed in the middle of a load or evicting beside healthy ones. The
// healthy caches are loaded and marked without waiting for the others,
// each of the others is put right once it answers, and a cache that lost
// nothing since the last load gets only the records that changed.
#include <gtest/gtest.h>

#include <chrono>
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
constexpr const char* kEditedUser = "sw:u:tenant1-0000005";
constexpr const char* kDeletedUser = "sw:u:tenant1-0000006";

std::vector<std::string> LinesWith(const std::string& err, const std::string& what) {
  std::vector<std::string> out;
  std::string text = testsupport::StripColours(err);
  for (std::size_t at = 0; at < text.size();) {
    auto end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (line.find(what) != std::string::npos) out.push_back(line);
    at = end + 1;
  }
  return out;
}

// A counter of the server's stats, -1 when it did not answer.
long long Stat(MemcachedServer& mc, const std::string& name) {
  std::string stats = mc.Command("stats");
  auto at = stats.find("STAT " + name + " ");
  if (at == std::string::npos) return -1;
  return std::stoll(stats.substr(at + name.size() + 6));
}

bool Marked(MemcachedServer& mc) { return mc.Get("sw:loaded").has_value(); }

bool HoldsEveryDataset(MemcachedServer& mc) {
  return mc.Get(kFirstUser).has_value() && mc.Get(kLastUser).has_value() &&
         mc.Get("sw:t:tenant1").has_value() && mc.Get("sw:tr:tenant200-trunk").has_value();
}

class CachesRun : public ::testing::Test {
 protected:
  void SetUp() override {
    RunOptions o;
    o.program = testsupport::SourceDir() + "/bench/generate";
    o.inherit_env = true;
    o.timeout = 120s;
    auto r = testsupport::Run({std::to_string(kUsers), db.Name()}, o);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  RunOptions Options(const std::string& memcached) {
    auto login = testsupport::TestLogin();
    RunOptions o;
    o.env = {{"DBHOST", "127.0.0.1"}, {"DBUSER", login.user},   {"PASSWORD", login.password},
             {"DATABASE", db.Name()}, {"MEMCACHED", memcached}, {"INTERVAL", "1"},
             {"VERBOSE", "debug"}};
    o.timeout = 120s;
    return o;
  }

  testsupport::TestDatabase db{::testing::UnitTest::GetInstance()->current_test_info()->name()};
};

// A single load over three caches, one of them down: the two that answer
// are loaded and marked, and the exit status says that one was not.
TEST_F(CachesRun, load_marks_the_caches_that_answer_and_fails_for_the_one_down) {
  MemcachedServer a;
  MemcachedServer down;
  MemcachedServer c;
  ASSERT_TRUE(a.Running() && down.Running() && c.Running());
  down.Stop();
  auto r =
      testsupport::Run({"load"}, Options(a.Address() + "," + down.Address() + "," + c.Address()));
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(Marked(a)) << r.err;
  EXPECT_TRUE(Marked(c)) << r.err;
  EXPECT_TRUE(HoldsEveryDataset(a));
  EXPECT_TRUE(HoldsEveryDataset(c));
  // The line of the cache that did not answer names it.
  EXPECT_FALSE(LinesWith(r.err, "server=" + down.Address()).empty()) << r.err;
  // One read of each dataset for all the caches.
  EXPECT_EQ(LinesWith(r.err, "query=\"call load_userinfo\"").size(), 1u) << r.err;

  ASSERT_TRUE(down.Start());
  auto again =
      testsupport::Run({"load"}, Options(a.Address() + "," + down.Address() + "," + c.Address()));
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(Marked(down));
  EXPECT_TRUE(HoldsEveryDataset(down));

  // list takes one server: of a list, the first, and it says so.
  a.Set(kFirstUser, "first cache");
  auto listed =
      testsupport::Run({"list", "--item", kFirstUser}, Options(a.Address() + "," + down.Address()));
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("first cache"), std::string::npos) << listed.out;
  const auto said = LinesWith(listed.err, "memcached names several servers; list reads the first");
  ASSERT_EQ(said.size(), 1u) << listed.err;
  EXPECT_NE(said[0].find("server=" + a.Address()), std::string::npos) << said[0];
}

// Under watch: one cache healthy, one stopped at the start, one flushed
// while the first load streams into it, one whose records another client
// evicts later. The healthy cache is marked at once and stays marked;
// each of the others is repaired once it answers, and repairing them
// rewrites nothing in the healthy one.
TEST_F(CachesRun, watch_repairs_each_cache_on_its_own_while_the_others_stay_marked) {
  MemcachedServer healthy;
  MemcachedServer stopped;
  MemcachedServer flushed;
  MemcachedServer evicting({.extra_args = {"-m", "16"}});
  ASSERT_TRUE(healthy.Running() && stopped.Running() && flushed.Running() && evicting.Running());
  stopped.Stop();
  FaultProxy proxy{"127.0.0.1", flushed.Port()};
  ASSERT_TRUE(proxy.Listening());
  // The flushed cache's records held back a little, so the flush lands in
  // the middle of its load.
  proxy.Set(Fault::Delay(20ms));
  Background watch({"watch"}, Options(healthy.Address() + "," + stopped.Address() + "," +
                                      proxy.Address() + "," + evicting.Address()));
  ASSERT_TRUE(WaitFor([&] { return Stat(flushed, "curr_items") >= kUsers / 10; }, 60s))
      << watch.Err();
  flushed.FlushAll();
  proxy.Set(Fault::Pass());

  ASSERT_TRUE(WaitFor([&] { return Marked(healthy) && Marked(evicting); }, 60s)) << watch.Err();
  EXPECT_TRUE(HoldsEveryDataset(healthy));
  EXPECT_TRUE(HoldsEveryDataset(evicting));
  // The flushed cache is refilled by a later cycle, whether its first load
  // saw the flush or fell behind the others.
  ASSERT_TRUE(WaitFor([&] { return Marked(flushed); }, 60s)) << watch.Err();
  EXPECT_TRUE(HoldsEveryDataset(flushed));
  // Its loss is told in lines that name it.
  const auto flushedLines = LinesWith(watch.Err(), "flushed");
  for (const auto& line : flushedLines) {
    EXPECT_NE(line.find("server=" + proxy.Address()), std::string::npos) << line;
  }
  EXPECT_FALSE(flushedLines.empty() && LinesWith(watch.Err(), "fell behind").empty())
      << watch.Err();
  EXPECT_FALSE(LinesWith(watch.Err(), "server=" + stopped.Address()).empty()) << watch.Err();

  // The stopped cache comes back: it alone is loaded whole.
  const long long healthySets = Stat(healthy, "cmd_set");
  ASSERT_TRUE(stopped.Start());
  ASSERT_TRUE(WaitFor([&] { return Marked(stopped); }, 60s)) << watch.Err();
  EXPECT_TRUE(HoldsEveryDataset(stopped));
  EXPECT_GE(Stat(stopped, "cmd_set"), kUsers);

  // Another client evicts the evicting cache's records: it is unmarked and
  // refilled, the others keep their marker.
  ASSERT_TRUE(evicting.Fill("other:", 2 * 16 * 1024 * 1024 / 300, std::string(300, 'x')));
  // The line of the cache that lost records names it, and only it.
  auto evictedLines = [&] {
    return LinesWith(watch.Err(), "the cache evicted records since the last cycle");
  };
  ASSERT_TRUE(WaitFor([&] { return !evictedLines().empty(); }, 30s)) << watch.Err();
  for (const auto& line : evictedLines()) {
    EXPECT_NE(line.find("server=" + evicting.Address()), std::string::npos) << line;
  }
  ASSERT_TRUE(WaitFor([&] { return Marked(evicting) && HoldsEveryDataset(evicting); }, 150s))
      << watch.Err();
  EXPECT_TRUE(Marked(healthy));
  // The healthy cache saw the probes' own items, never the records again.
  EXPECT_LT(Stat(healthy, "cmd_set") - healthySets, 1000) << watch.Err();
  EXPECT_TRUE(watch.Running());
}

// Two caches under watch: an edit of one user stores that user's record
// and the cycle's own items in each, not the 20,000 users; a deleted user
// leaves both; a flushed cache is rewritten whole while the other is not.
TEST_F(CachesRun, edit_stores_a_handful_delete_reaches_every_cache_flush_rewrites_all) {
  MemcachedServer a;
  MemcachedServer b;
  ASSERT_TRUE(a.Running() && b.Running());
  Background watch({"watch"}, Options(a.Address() + "," + b.Address()));
  ASSERT_TRUE(WaitFor([&] { return Marked(a) && Marked(b); }, 60s)) << watch.Err();
  const auto before = a.Get(kEditedUser);
  ASSERT_TRUE(before.has_value());

  struct Sets {
    long long a, b;
  };
  auto sets = [&] { return Sets{Stat(a, "cmd_set"), Stat(b, "cmd_set")}; };
  db.WaitPastLastChange();
  Sets start = sets();
  db.Exec("UPDATE user_extensions SET callerid_name = 'Edited Name' WHERE id = 5");
  ASSERT_TRUE(WaitFor(
      [&] {
        auto va = a.Get(kEditedUser);
        auto vb = b.Get(kEditedUser);
        return va && vb && va->find("Edited Name") != std::string::npos &&
               vb->find("Edited Name") != std::string::npos && Marked(a) && Marked(b);
      },
      30s))
      << watch.Err();
  Sets edited = sets();
  // The record, the start mark, the marker, the state and the load time;
  // a cycle more or less that found nothing adds its start mark.
  EXPECT_LT(edited.a - start.a, 30) << watch.Err();
  EXPECT_LT(edited.b - start.b, 30) << watch.Err();
  EXPECT_GE(edited.a - start.a, 1);

  db.WaitPastLastChange();
  db.Exec("DELETE FROM user_settings WHERE user_id = 6");
  db.Exec("DELETE FROM user_extensions WHERE id = 6");
  ASSERT_TRUE(WaitFor(
      [&] { return !a.Get(kDeletedUser).has_value() && !b.Get(kDeletedUser).has_value(); }, 30s))
      << watch.Err();
  EXPECT_TRUE(a.Get(kFirstUser).has_value());
  EXPECT_TRUE(b.Get(kFirstUser).has_value());

  // A flush drops a's digests: its next load rewrites every record.
  ASSERT_TRUE(WaitFor([&] { return Marked(a) && Marked(b); }, 30s)) << watch.Err();
  Sets flushedAt = sets();
  a.FlushAll();
  ASSERT_TRUE(WaitFor([&] { return Marked(a) && HoldsEveryDataset(a); }, 60s)) << watch.Err();
  Sets refilled = sets();
  EXPECT_GE(refilled.a - flushedAt.a, kUsers - 1) << watch.Err();
  EXPECT_LT(refilled.b - flushedAt.b, 1000) << watch.Err();
  EXPECT_TRUE(Marked(b));
  EXPECT_TRUE(watch.Running());
}

// A record deleted by hand in one of two caches under watch: that cache's
// digests would leave it out until its row changes, under a marker that
// vouches for it. Its count of deletes grew past the watcher's own, so it
// alone gets every record again, and is marked once the record is back.
TEST_F(CachesRun, record_deleted_by_hand_comes_back_in_its_cache_alone) {
  MemcachedServer a;
  MemcachedServer b;
  ASSERT_TRUE(a.Running() && b.Running());
  Background watch({"watch"}, Options(a.Address() + "," + b.Address()));
  ASSERT_TRUE(WaitFor([&] { return Marked(a) && Marked(b); }, 60s)) << watch.Err();
  struct Sets {
    long long a, b;
  };
  auto sets = [&] { return Sets{Stat(a, "cmd_set"), Stat(b, "cmd_set")}; };
  const auto kept = b.Get(kFirstUser);
  ASSERT_TRUE(kept.has_value());
  Sets deletedAt = sets();
  ASSERT_EQ(b.Command(std::string("delete ") + kFirstUser), "DELETED\r\n");
  ASSERT_TRUE(WaitFor([&] { return b.Get(kFirstUser) == kept && Marked(b); }, 30s)) << watch.Err();
  Sets resent = sets();
  EXPECT_GE(resent.b - deletedAt.b, kUsers - 1) << watch.Err();
  EXPECT_LT(resent.a - deletedAt.a, 1000) << watch.Err();
  const auto told = LinesWith(watch.Err(), "the cache lost records this process did not delete");
  ASSERT_EQ(told.size(), 1u) << watch.Err();
  EXPECT_NE(told[0].find("server=" + b.Address()), std::string::npos) << told[0];
  EXPECT_TRUE(Marked(a));
  EXPECT_TRUE(watch.Running());
}

}  // namespace
