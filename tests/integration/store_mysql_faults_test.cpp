// The pool when things go wrong on the server side: sessions killed while
// idle or while rows stream, a server that stops and comes back, refused
// logins, and many threads at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <string_view>
#include <thread>

#include "integration/store_mysql_fixture.h"
#include "support/paths.h"
#include "support/run.h"

namespace {

using mysqltest::PoolTest;
using mysqltest::ReadAll;
using mysqltest::Single;
using testsupport::DbRow;
using testsupport::TestParams;

// The two ways of running statements take their connection alike: each
// gives the session it ran on, or a test failure.
struct Way {
  const char* name;
  // Captureless lambdas convert to this plain function pointer. A failed statement is recorded
  // inside the lambda and comes back as an empty string.
  std::string (*sessionId)(store::MysqlPool& pool);
};
const Way kWays[] = {
    {"Query", [](store::MysqlPool& pool) { return Single(pool, "SELECT CONNECTION_ID()"); }},
    {"QueryInOneSession",
     [](store::MysqlPool& pool) -> std::string {
       const std::string_view statements[] = {"SELECT CONNECTION_ID()"};
       auto answers = pool.QueryInOneSession(statements);
       if (!answers) {
         ADD_FAILURE() << answers.error().text;
         return {};
       }
       // The indexes are statement, row, column. The checks run left to right, so no level is
       // indexed before its size is known to be 1.
       if (answers->size() != 1 || (*answers)[0].size() != 1 || (*answers)[0][0].size() != 1) {
         ADD_FAILURE() << "not a single value";
         return {};
       }
       return (*answers)[0][0][0].value_or("");
     }},
};

// SessionId() reads its row and closes the stream, so one connection lies idle when the kill
// comes. The next statement has to run on another session, and the counts of 1 show that the dead
// connection was dropped and not kept beside the new one.
TEST_F(PoolTest, killed_idle_connection_is_replaced) {
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.name);
    std::string first = SessionId();
    ASSERT_EQ(pool_->IdleCount(), 1u);
    testsupport::KillSession(std::stoull(first));
    std::string second = way.sessionId(*pool_);
    // An empty id from a failed statement would pass this comparison too, but the failure is
    // already recorded by then.
    EXPECT_NE(second, first);
    EXPECT_EQ(pool_->IdleCount(), 1u);
    EXPECT_EQ(pool_->OpenCount(), 1u);
  }
}

TEST_F(PoolTest, both_idle_connections_killed_statement_still_succeeds) {
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.name);
    std::vector<std::string> ids;
    {
      // Two statements open at once make two connections; both go idle.
      auto a = pool_->Query("SELECT CONNECTION_ID()");
      // The first stream is still alive here, so its connection cannot serve this statement. On
      // the second turn of the outer loop the first statement takes the connection left idle by
      // the turn before.
      auto b = pool_->Query("SELECT CONNECTION_ID()");
      ASSERT_TRUE(a && b);
      for (auto* rows : {&*a, &*b}) {
        DbRow v(1);
        ASSERT_TRUE((*rows)->Next());
        ASSERT_TRUE((*rows)->Scan(v));
        ids.push_back(*v[0]);
      }
    }
    // Neither stream was read to its end or closed by a call. Leaving the block destroys both, and
    // that alone must bring both connections back to the pool.
    ASSERT_EQ(pool_->IdleCount(), 2u);
    for (const auto& id : ids) testsupport::KillSession(std::stoull(id));
    std::string fresh = way.sessionId(*pool_);
    EXPECT_NE(fresh, ids[0]);
    EXPECT_NE(fresh, ids[1]);
    // One statement has to get past two dead connections: both are discarded and only the fresh
    // one counts. The server's own session list must agree with the pool's count.
    EXPECT_EQ(pool_->OpenCount(), 1u);
    EXPECT_EQ(db_.SessionIds().size(), 1u);
  }
}

// SessionId() leaves its connection idle and the long query picks it up again, so killing that id
// hits the session that is streaming.
TEST_F(PoolTest, row_stream_broken_by_kill_is_reported) {
  std::string id = SessionId();
  // Far more than the socket buffers hold, so the server is still sending.
  auto rows = pool_->Query("SELECT seq, REPEAT('x', 200) FROM seq_1_to_5000000");
  ASSERT_TRUE(rows) << rows.error().text;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE((*rows)->Next());
  testsupport::KillSession(std::stoull(id));
  std::size_t more = 0;
  while ((*rows)->Next()) ++more;
  // Rows already on their way may still arrive after the kill. Ten were read before it, so a
  // complete result would give 4999990 more, and any smaller number means the stream was cut.
  EXPECT_LT(more, 5000000u - 10);
  // Next() returns false both at the end of the rows and on a break; only Err() tells the two
  // apart.
  auto err = (*rows)->Err();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text.substr(0, 6), "Error ") << err->text;
  (*rows)->Close();
  // A broken connection never goes back to the pool.
  EXPECT_EQ(pool_->IdleCount(), 0u);
  EXPECT_EQ(pool_->OpenCount(), 0u);
  EXPECT_NE(SessionId(), id);
}

struct LoginCase {
  const char* name;
  std::string password;
  std::string database;  // empty: the test's own
  // Only the start is compared, because the server's text goes on after the '@' with the client's
  // host.
  std::string expected_prefix;
};

TEST_F(PoolTest, refused_logins_give_the_servers_error) {
  const std::string wrong = "Wr0ng-pw-9f3c";
  const std::vector<LoginCase> cases = {
      {"wrong_password", wrong, "",
       "Error 1045 (28000): Access denied for user '" + testsupport::TestLogin().user + "'@"},
      {"missing_database", testsupport::TestLogin().password, db_.Name() + "_missing",
       "Error 1049 (42000): Unknown database '" + db_.Name() + "_missing'"},
  };
  for (const LoginCase& c : cases) {
    SCOPED_TRACE(c.name);
    store::MysqlParams params = TestParams(c.database.empty() ? db_.Name() : c.database);
    params.password = c.password;
    // Open() succeeds even with a login the server will refuse; the refusal comes out of the first
    // statement.
    auto pool = store::MysqlPool::Open(params);
    ASSERT_TRUE(pool) << pool.error().text;
    auto rows = (*pool)->Query("SELECT 1");
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().text.substr(0, c.expected_prefix.size()), c.expected_prefix)
        << rows.error().text;
    EXPECT_EQ(rows.error().text.find(wrong), std::string::npos);
    // The server answered: a refusal of its own, not a failed connection.
    EXPECT_EQ(rows.error().kind, platform::ErrorKind::ServerError);
    EXPECT_EQ((*pool)->OpenCount(), 0u);
  }
}

TEST_F(PoolTest, many_threads_leave_at_most_two_idle) {
  constexpr int kThreads = 16;
  constexpr int kQueries = 50;
  std::atomic<int> failures{0};
  std::atomic<std::size_t> most_open{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int q = 0; q < kQueries; ++q) {
          // Each number belongs to one thread and one round, since kQueries stays below 1000:
          // thread 3 in round 7 asks for 3007. An answer handed to the wrong thread would
          // therefore show.
          std::string want = std::to_string(t * 1000 + q);
          auto read = ReadAll(*pool_, "SELECT " + want + " AS v FROM seq_1_to_20 LIMIT 1");
          // The order matters: rows[0] is touched only once exactly one row is known to exist. A
          // NULL value also counts as a failure, since it never equals the text.
          if (!read || read->rows.size() != 1 || read->rows[0][0] != want) ++failures;
          std::size_t open = pool_->OpenCount();
          std::size_t seen = most_open.load();
          // Raises the maximum without a lock. A failed exchange reloads seen: with open 5 and
          // seen 3, if another thread stores 6 first, seen becomes 6 and the loop ends without
          // lowering it.
          while (open > seen && !most_open.compare_exchange_weak(seen, open)) {
          }
        }
      });
    }
  }
  // The jthreads were joined at the end of the block, so no statement is running and the counts
  // below are settled. That is why open and idle must be equal.
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(pool_->IdleCount(), 2u);
  EXPECT_EQ(pool_->OpenCount(), pool_->IdleCount());
  EXPECT_EQ(db_.SessionIds().size(), pool_->OpenCount());
  EXPECT_GE(most_open.load(), 1u);
}

// A private server on 127.0.0.2 that the test stops and starts again.
class StoppedServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("dialstow-mysql-instance-" + std::to_string(getpid()));
    ASSERT_TRUE(Services({"instance-start", "127.0.0.2", dir_.string()}));
    // Set only after a successful start. A failed ASSERT leaves SetUp early, but TearDown still
    // runs and must then not try to stop a server that never started.
    started_ = true;
  }
  void TearDown() override {
    if (started_) Services({"instance-stop", dir_.string()});
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of TearDown. The server is
    // stopped first, as it works in this directory.
    std::filesystem::remove_all(dir_, ec);
  }
  static bool Services(std::vector<std::string> args) {
    testsupport::RunOptions options;
    options.program = testsupport::SourceDir() + "/scripts/services";
    options.inherit_env = true;
    options.timeout = std::chrono::milliseconds(180000);
    testsupport::RunResult r = testsupport::Run(args, options);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.status == 0;
  }
  std::filesystem::path dir_;
  bool started_ = false;
};

TEST_F(StoppedServerTest, stopped_server_gives_an_error_not_a_hang) {
  store::MysqlParams params = TestParams("");
  params.host = "127.0.0.2";
  auto pool = store::MysqlPool::Open(params);
  ASSERT_TRUE(pool) << pool.error().text;
  EXPECT_EQ(Single(**pool, "SELECT 'up'"), "up");
  // The idle connection matters: after the stop the pool holds a dead one, so the next statement
  // must drop it and then also fail to make a new one.
  ASSERT_EQ((*pool)->IdleCount(), 1u);

  ASSERT_TRUE(Services({"instance-stop", dir_.string()}));
  auto pending = std::async(std::launch::async, [&] { return ReadAll(**pool, "SELECT 1"); });
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "a statement against a stopped server hangs";
  auto read = pending.get();
  ASSERT_FALSE(read);
  // rfind with position 0 can match only at the very start, so this is a starts-with test.
  EXPECT_EQ(read.error().text.rfind("Error 2002: Can't connect to server on '127.0.0.2'", 0), 0u)
      << read.error().text;
  // Nobody answered, so the kind is Network, unlike a refused login, which is ServerError.
  EXPECT_EQ(read.error().kind, platform::ErrorKind::Network);
  EXPECT_EQ((*pool)->OpenCount(), 0u);

  // Back again: the next statement makes a new connection.
  ASSERT_TRUE(Services({"instance-start", "127.0.0.2", dir_.string()}));
  EXPECT_EQ(Single(**pool, "SELECT 'again'"), "again");
}

}  // namespace
