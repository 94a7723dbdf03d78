// The database's named lock against the real server: one holder at a time,
// let go when the holder's connection ends, and a holder that notices
// when its connection (and so the lock) is gone instead of reconnecting.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "store/mysql_lock.h"
#include "store_mysql_fixture.h"
#include "support/database.h"
#include "support/fault_proxy.h"
#include "support/mysql_params.h"
#include "support/run.h"

namespace {

using Outcome = store::MysqlLock::Outcome;
using namespace std::chrono_literals;
constexpr std::chrono::seconds kBound = 600s;

class MysqlLockTest : public mysqltest::PoolTest {
 protected:
  // A name of this test's own, so that parallel runs never meet.
  std::string Name() const { return "dstest:" + db_.Name().substr(0, 50); }
  // The session that holds the lock on the server, 0 when none.
  std::string Holder() {
    return mysqltest::Single(*pool_, "SELECT IFNULL(IS_USED_LOCK('" + Name() + "'), 0)");
  }
};

TEST_F(MysqlLockTest, one_holder_until_its_connection_ends) {
  store::MysqlLock first(*pool_, Name(), kBound);
  store::MysqlLock second(*pool_, Name(), kBound);
  auto taken = first.Take();
  ASSERT_TRUE(taken.has_value()) << taken.error().text;
  EXPECT_EQ(*taken, Outcome::kHeld);
  EXPECT_NE(Holder(), "0");
  // Again on the same connection: still held, no second session.
  EXPECT_EQ(first.Take(), Outcome::kHeld);
  auto waiting = second.Take();
  ASSERT_TRUE(waiting.has_value()) << waiting.error().text;
  EXPECT_EQ(*waiting, Outcome::kTaken);
  EXPECT_FALSE(second.Held());
  EXPECT_TRUE(second.Open()) << "a waiter keeps its session for the next try";
  EXPECT_TRUE(first.StillHeld());

  first.Release();
  EXPECT_FALSE(first.Held());
  // The server lets the lock go as it handles the closed session, a moment
  // after the client has closed it.
  ASSERT_TRUE(testsupport::WaitFor([&] { return Holder() == "0"; }, 10s));
  EXPECT_EQ(second.Take(), Outcome::kHeld);
  EXPECT_TRUE(second.StillHeld());
}

// The holder's session killed (as a server restart or an operator would):
// the next check says the lock is gone, and the connection is not quietly
// made again: another takes the lock, and the old holder waits.
TEST_F(MysqlLockTest, killed_session_is_noticed_not_reconnected) {
  store::MysqlLock holder(*pool_, Name(), kBound);
  ASSERT_EQ(holder.Take(), Outcome::kHeld);
  const std::string session = Holder();
  ASSERT_NE(session, "0");
  testsupport::KillSession(std::stoull(session));
  EXPECT_FALSE(holder.StillHeld());
  EXPECT_FALSE(holder.Held());
  EXPECT_FALSE(holder.Open());
  EXPECT_FALSE(holder.LastError().empty());
  EXPECT_EQ(Holder(), "0");

  store::MysqlLock other(*pool_, Name(), kBound);
  ASSERT_EQ(other.Take(), Outcome::kHeld);
  EXPECT_EQ(holder.Take(), Outcome::kTaken);
  EXPECT_FALSE(holder.StillHeld());
}

// A holder the server hears nothing from (a node gone without closing its
// connection) keeps the lock only for the idle bound: then the server ends
// its session, and the lock is free for another.
TEST_F(MysqlLockTest, silent_holder_is_let_go_after_the_idle_bound) {
  store::MysqlLock holder(*pool_, Name(), 1s);
  ASSERT_EQ(holder.Take(), Outcome::kHeld);
  EXPECT_NE(Holder(), "0");
  ASSERT_TRUE(testsupport::WaitFor([&] { return Holder() == "0"; }, 10s));
  EXPECT_FALSE(holder.StillHeld());
  store::MysqlLock other(*pool_, Name(), 1s);
  EXPECT_EQ(other.Take(), Outcome::kHeld);
  // The same bound is no limit to a holder that pings within it.
  for (int turn = 0; turn < 4; ++turn) {
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(other.StillHeld()) << turn;
  }
}

// A holder's session may be given a shorter bound than a waiter's: once
// the lock is taken, the server lets it go after the held bound of
// silence; a holder that pings within that bound keeps it.
TEST_F(MysqlLockTest, holder_is_let_go_after_the_held_bound) {
  store::MysqlLock first(*pool_, Name(), kBound);
  ASSERT_EQ(first.Take(), Outcome::kHeld);
  store::MysqlLock waiter(*pool_, Name(), kBound, 1s);
  ASSERT_EQ(waiter.Take(), Outcome::kTaken);
  first.Release();
  ASSERT_TRUE(testsupport::WaitFor([&] { return Holder() == "0"; }, 10s));
  ASSERT_EQ(waiter.Take(), Outcome::kHeld);
  for (int turn = 0; turn < 3; ++turn) {
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(waiter.StillHeld()) << turn;
  }
  ASSERT_NE(Holder(), "0");
  ASSERT_TRUE(testsupport::WaitFor([&] { return Holder() == "0"; }, 10s))
      << "the holder's session outlived its bound";
  EXPECT_FALSE(waiter.StillHeld());
}

// The link goes silent under two holders (their pings run out of time
// while the server keeps their sessions, and so their locks). Once it is
// back, a holder ends its own session of before and takes its lock again
// at once; a lock that another took meanwhile stays that one's.
TEST_F(MysqlLockTest, own_lost_session_is_ended_another_holder_is_not) {
  testsupport::FaultProxy proxy("127.0.0.1", 3306);
  ASSERT_TRUE(proxy.Listening());
  store::MysqlParams params = testsupport::TestParams(db_.Name());
  params.port = proxy.Port();
  auto proxied = store::MysqlPool::Open(params);
  ASSERT_TRUE(proxied.has_value()) << proxied.error().text;
  const std::string otherName = Name() + "+";
  store::MysqlLock own(**proxied, Name(), kBound);
  store::MysqlLock lost(**proxied, otherName, kBound);
  ASSERT_EQ(own.Take(), Outcome::kHeld);
  ASSERT_EQ(lost.Take(), Outcome::kHeld);

  proxy.Set(testsupport::Fault::Stall());
  auto ownCheck = std::async(std::launch::async, [&] { return own.StillHeld(); });
  EXPECT_FALSE(lost.StillHeld());
  EXPECT_FALSE(ownCheck.get());
  EXPECT_NE(lost.LastError().find("no answer from the server"), std::string::npos)
      << lost.LastError();
  ASSERT_NE(Holder(), "0") << "the server still keeps the lost session";
  // Back: the proxy may now pass the old connection's end on to the server
  // at any moment, and the holder's try must take the lock either way.
  proxy.Set(testsupport::Fault::Pass());

  EXPECT_EQ(own.Take(), Outcome::kHeld);
  EXPECT_TRUE(own.StillHeld());

  // The other lock: its lost session ended by the server (as its idle
  // bound would, if the link has not ended it already), and taken by
  // another before the old holder tries.
  const std::string zombie =
      mysqltest::Single(*pool_, "SELECT IFNULL(IS_USED_LOCK('" + otherName + "'), 0)");
  // The proxy may pass the old connection's end on to the server between
  // the read and the kill: a session gone already is what the kill wants.
  if (zombie != "0") {
    testsupport::KillSession(std::stoull(zombie), testsupport::SessionGone::kAlreadyGoneIsFine);
  }
  store::MysqlLock other(*pool_, otherName, kBound);
  ASSERT_EQ(other.Take(), Outcome::kHeld);
  EXPECT_EQ(lost.Take(), Outcome::kTaken);
  EXPECT_TRUE(other.StillHeld()) << "the old holder ended another's session";
}

// A name with a quote and a backslash reaches the server as the name.
TEST_F(MysqlLockTest, name_is_sent_as_a_literal) {
  const std::string odd = "dstest:'\\" + db_.Name().substr(0, 40);
  store::MysqlLock lock(*pool_, odd, kBound);
  ASSERT_EQ(lock.Take(), Outcome::kHeld);
  auto read = mysqltest::ReadAll(
      *pool_, "SELECT IS_FREE_LOCK('dstest:\\'\\\\" + db_.Name().substr(0, 40) + "')");
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->rows.size(), 1u);
  EXPECT_EQ(read->rows[0][0], std::optional<std::string>("0"));
}

}  // namespace
