// `dialstow watch` as the built binary: it follows changes in the database,
// rides out restarts of memcached and of MariaDB, and ends only by a signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/database.h"
#include "support/memcached.h"
#include "support/private_database.h"
#include "support/run.h"
#include "support/sample_pbx.h"

namespace {

// The private server that these tests stop and start under a watch.
constexpr const char* kRestartedHost = "127.0.0.12";

using namespace std::chrono_literals;
using testsupport::Background;
using testsupport::RunOptions;
using testsupport::WaitFor;

// Times a completed cycle has written its "Load" timing line so far.
int Cycles(const std::string& err) {
  int n = 0;
  for (auto at = err.find("func Load "); at != std::string::npos;
       at = err.find("func Load ", at + 1)) {
    ++n;
  }
  return n;
}

RunOptions WatchOptions(const std::string& host, const std::string& database,
                        const std::string& memcached) {
  auto login = testsupport::TestLogin();
  RunOptions o;
  o.env = {{"DBHOST", host},       {"DBUSER", login.user},   {"PASSWORD", login.password},
           {"DATABASE", database}, {"MEMCACHED", memcached}, {"VERBOSE", "debug"},
           {"INTERVAL", "1"}};
  return o;
}

class WatchRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mc.Running()) << mc.Log();
    testsupport::LoadSamplePbx(db);
    // Counted loads start from a database whose last change is a second old.
    db.WaitPastLastChange();
  }

  testsupport::TestDatabase db{::testing::UnitTest::GetInstance()->current_test_info()->name()};
  testsupport::MemcachedServer mc;
};

TEST_F(WatchRun, picks_up_a_changed_row_within_two_cycles) {
  Background watch({"watch"}, WatchOptions("127.0.0.1", db.Name(), mc.Address()));
  ASSERT_TRUE(WaitFor([&] { return mc.Get("sw:loaded").has_value(); }, 20s)) << watch.Err();
  ASSERT_TRUE(WaitFor([&] { return Cycles(watch.Err()) >= 1; }, 20s));

  db.Exec("UPDATE user_extensions SET callerid_name = 'Alice Changed' WHERE name = 'acme-201'");
  int before = Cycles(watch.Err());
  ASSERT_TRUE(WaitFor(
      [&] {
        auto v = mc.Get("sw:u:acme-201");
        return v && v->find(",Alice Changed,") != std::string::npos;
      },
      20s))
      << watch.Err();
  EXPECT_LE(Cycles(watch.Err()) - before, 2);
  EXPECT_TRUE(watch.Running());
  EXPECT_EQ(watch.Out(), "");
}

TEST_F(WatchRun, reloads_everything_after_memcached_restarts) {
  Background watch({"watch"}, WatchOptions("127.0.0.1", db.Name(), mc.Address()));
  ASSERT_TRUE(WaitFor([&] { return mc.Get("sw:loaded").has_value(); }, 20s)) << watch.Err();

  mc.Stop();
  std::string refused = "dial tcp " + mc.Address() + ": connect: connection refused";
  ASSERT_TRUE(WaitFor([&] { return watch.Err().find(refused) != std::string::npos; }, 20s))
      << watch.Err();
  ASSERT_TRUE(mc.Start());
  ASSERT_TRUE(WaitFor([&] { return mc.Get("sw:loaded").has_value(); }, 20s)) << watch.Err();
  for (const char* key : {"sw:u:acme-201", "sw:t:globex", "sw:q:acme-sales", "sw:c:acme-weekly",
                          "sw:tr:acme-sipgate"}) {
    EXPECT_TRUE(mc.Get(key).has_value()) << key;
  }
  EXPECT_TRUE(watch.Running());
}

// Statements of the loader sent so far ("query" debug lines).
int LoaderCalls(const std::string& coloured) {
  std::string err = testsupport::StripColours(coloured);
  int n = 0;
  for (auto at = err.find("query=\"call "); at != std::string::npos;
       at = err.find("query=\"call ", at + 1)) {
    ++n;
  }
  return n;
}

// Several exchanges: one cache per exchange, one watch per cache, one
// database for all. Each watcher keeps its own marker in its own cache, so
// a restarted cache is refilled by its own watcher while the other, whose
// marker is still there, goes on with idle cycles.
TEST_F(WatchRun, one_watch_per_cache_reloads_only_the_restarted_cache) {
  testsupport::MemcachedServer second;
  ASSERT_TRUE(second.Running()) << second.Log();
  Background first_watch({"watch"}, WatchOptions("127.0.0.1", db.Name(), mc.Address()));
  Background second_watch({"watch"}, WatchOptions("127.0.0.1", db.Name(), second.Address()));
  for (auto* cache : {&mc, &second}) {
    ASSERT_TRUE(WaitFor([&] { return cache->Get("sw:loaded").has_value(); }, 20s))
        << first_watch.Err() << second_watch.Err();
  }
  // Both have filled their caches with every dataset.
  ASSERT_TRUE(WaitFor([&] { return LoaderCalls(second_watch.Err()) >= 5; }, 20s));
  ASSERT_TRUE(WaitFor([&] { return LoaderCalls(first_watch.Err()) >= 5; }, 20s));

  int first_before = LoaderCalls(first_watch.Err());
  int second_before = LoaderCalls(second_watch.Err());
  int second_cycles = Cycles(second_watch.Err());
  mc.Stop();
  ASSERT_TRUE(mc.Start());
  ASSERT_TRUE(WaitFor([&] { return mc.Get("sw:loaded").has_value(); }, 20s)) << first_watch.Err();
  for (const char* key : {"sw:u:acme-201", "sw:t:globex", "sw:q:acme-sales", "sw:c:acme-weekly",
                          "sw:tr:acme-sipgate"}) {
    EXPECT_TRUE(mc.Get(key).has_value()) << key;
  }
  EXPECT_GE(LoaderCalls(first_watch.Err()) - first_before, 5) << first_watch.Err();
  // The other watcher ran cycles meanwhile, and every one of them idle.
  ASSERT_TRUE(WaitFor([&] { return Cycles(second_watch.Err()) >= second_cycles + 2; }, 20s));
  EXPECT_EQ(LoaderCalls(second_watch.Err()), second_before) << second_watch.Err();
  EXPECT_EQ(second.Get("sw:loaded"), std::optional<std::string>("1"));
  EXPECT_TRUE(first_watch.Running());
  EXPECT_TRUE(second_watch.Running());
}

TEST_F(WatchRun, is_ended_by_a_signal_without_clean_up) {
  Background watch({"watch"}, WatchOptions("127.0.0.1", db.Name(), mc.Address()));
  ASSERT_TRUE(WaitFor([&] { return Cycles(watch.Err()) >= 2; }, 20s)) << watch.Err();
  auto r = watch.Stop(SIGTERM);
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_EQ(r.status, -1);
  std::string err = watch.Err();
  EXPECT_EQ(err.find("func watchCmd"), std::string::npos);
  EXPECT_EQ(err.find("func main"), std::string::npos);
}

TEST_F(WatchRun, survives_mariadb_stopped_and_started) {
  // On another loopback address, at the default port, stopped and started
  // under the running watch (an address of this file's own: the suites run
  // beside each other, and the store's fault suite has 127.0.0.2).
  testsupport::PrivateDatabaseServer server(
      {.address = kRestartedHost, .port = 3306, .tls = testsupport::ServerTls::kNone});
  ASSERT_TRUE(server.Running());
  ASSERT_TRUE(
      server.Sql("CREATE DATABASE pbxwatch; USE pbxwatch;\n" + testsupport::SamplePbxSql()));

  Background watch({"watch"}, WatchOptions(kRestartedHost, "pbxwatch", mc.Address()));
  ASSERT_TRUE(WaitFor([&] { return mc.Get("sw:loaded").has_value(); }, 20s)) << watch.Err();

  ASSERT_TRUE(server.Stop());
  int cyclesBefore = Cycles(watch.Err());
  ASSERT_TRUE(WaitFor([&] { return Cycles(watch.Err()) >= cyclesBefore + 2; }, 20s));
  EXPECT_NE(watch.Err().find("ERR"), std::string::npos) << "the lost database is reported";
  EXPECT_TRUE(watch.Running());

  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.Sql("UPDATE pbxwatch.queues SET timeout = 77 WHERE name = 'acme-sales'"));
  ASSERT_TRUE(WaitFor(
      [&] {
        auto v = mc.Get("sw:q:acme-sales");
        return v && v->find(",77,") != std::string::npos;
      },
      30s))
      << watch.Err();
  EXPECT_TRUE(watch.Running());
}

// A database restart forgets the tables' change times. A watch stopped over
// times that were already gone (an earlier restart), a change that moves
// no stamp made while it was away, another restart, and the watch started
// again: the state it resumes from names another server process, so the
// first cycle loads everything and says why.
TEST_F(WatchRun, database_restarted_while_stopped_reloads_everything) {
  testsupport::PrivateDatabaseServer server(
      {.address = kRestartedHost, .port = 3306, .tls = testsupport::ServerTls::kNone});
  ASSERT_TRUE(server.Running());
  ASSERT_TRUE(
      server.Sql("CREATE DATABASE pbxrestart; USE pbxrestart;\n" + testsupport::SamplePbxSql()));
  ASSERT_TRUE(server.Stop());
  ASSERT_TRUE(server.Start());
  {
    Background first({"watch"}, WatchOptions(kRestartedHost, "pbxrestart", mc.Address()));
    ASSERT_TRUE(
        WaitFor([&] { return mc.Get("sw:loaded").has_value() && Cycles(first.Err()) >= 2; }, 30s))
        << first.Err();
    first.Stop(SIGTERM);
  }
  ASSERT_TRUE(mc.Get("sw:state").has_value());
  ASSERT_TRUE(server.Sql(
      "UPDATE pbxrestart.user_extensions SET callerid_name = 'Restarted', updated = updated "
      "WHERE name = 'acme-201'; DELETE FROM pbxrestart.queues WHERE name = 'acme-support';"));
  ASSERT_TRUE(server.Stop());
  // The start times of two processes are more than a second apart.
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(server.Start());

  Background second({"watch"}, WatchOptions(kRestartedHost, "pbxrestart", mc.Address()));
  EXPECT_TRUE(WaitFor(
      [&] {
        auto user = mc.Get("sw:u:acme-201");
        return user && user->find(",Restarted,") != std::string::npos &&
               !mc.Get("sw:q:acme-support").has_value();
      },
      30s))
      << second.Err();
  EXPECT_NE(second.Err().find("the database server restarted since the last cycle; every dataset "
                              "loads"),
            std::string::npos)
      << second.Err();
  EXPECT_TRUE(second.Running());
}

// The threads of a process, by id, as /proc lists them now.
std::set<std::string> ThreadIds(const std::string& taskDir) {
  std::set<std::string> ids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(taskDir, ec)) {
    ids.insert(entry.path().filename().string());
  }
  return ids;
}

// Thread ids of a process that were not there when the watch began,
// sampled from /proc/PID/task until Seen: often, since a thread started
// for one short read lives for one round trip to the database.
class NewThreads {
 public:
  explicit NewThreads(int pid)
      : dir_("/proc/" + std::to_string(pid) + "/task"),
        atStart_(ThreadIds(dir_)),
        sampler_([this](const std::stop_token& stop) {
          while (!stop.stop_requested()) {
            for (const auto& id : ThreadIds(dir_)) {
              if (atStart_.contains(id)) continue;
              std::lock_guard lock(mutex_);
              seen_.insert(id);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
          }
        }) {}

  std::size_t AtStart() const { return atStart_.size(); }
  std::set<std::string> Seen() {
    sampler_.request_stop();
    sampler_.join();
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::string dir_;
  std::set<std::string> atStart_;
  std::mutex mutex_;
  std::set<std::string> seen_;
  std::jthread sampler_;
};

// Once the first cycles have made the workers (the first load, then one
// cycle like the rest), a cycle starts no thread: neither an idle one nor
// one that loads a changed dataset into every cache.
TEST_F(WatchRun, a_cycle_like_those_before_starts_no_thread) {
  struct Case {
    std::string name;
    int caches;
    int edits;  // cycles that load a changed row; the others are idle
  };
  const std::vector<Case> cases = {
      {.name = "idle cycles, one cache", .caches = 1, .edits = 0},
      {.name = "a changed dataset into two caches", .caches = 2, .edits = 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::MemcachedServer second;
    ASSERT_TRUE(second.Running()) << second.Log();
    const std::string caches = c.caches == 1 ? mc.Address() : mc.Address() + "," + second.Address();
    Background watch({"watch"}, WatchOptions("127.0.0.1", db.Name(), caches));
    ASSERT_TRUE(WaitFor([&] { return Cycles(watch.Err()) >= 2; }, 30s)) << watch.Err();
    if (c.edits > 0) {
      // The first change makes the pool what a change needs.
      db.Exec("UPDATE user_extensions SET callerid_name = 'Edit 0' WHERE name = 'acme-201'");
      ASSERT_TRUE(WaitFor(
          [&] {
            auto v = second.Get("sw:u:acme-201");
            return v && v->find(",Edit 0,") != std::string::npos;
          },
          30s))
          << watch.Err();
    }
    NewThreads threads(watch.Pid());
    for (int e = 1; e <= c.edits; ++e) {
      const std::string name = "Edit " + std::to_string(e);
      db.Exec("UPDATE user_extensions SET callerid_name = '" + name + "' WHERE name = 'acme-201'");
      for (auto* cache : {&mc, &second}) {
        if (cache == &second && c.caches == 1) continue;
        ASSERT_TRUE(WaitFor(
            [&] {
              auto v = cache->Get("sw:u:acme-201");
              return v && v->find("," + name + ",") != std::string::npos;
            },
            30s))
            << watch.Err();
      }
    }
    const int from = Cycles(watch.Err());
    ASSERT_TRUE(WaitFor([&] { return Cycles(watch.Err()) >= from + 3; }, 30s)) << watch.Err();
    std::string seen;
    for (const auto& id : threads.Seen()) seen += " " + id;
    EXPECT_GE(threads.AtStart(), 1U);  // the main thread: /proc was read
    EXPECT_EQ(seen, "") << "thread ids not there at the start";
    EXPECT_TRUE(watch.Running());
  }
}

}  // namespace
