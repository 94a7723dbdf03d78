// The pool's bounded waits, with a fault proxy between it and the real
// MariaDB: a server that stops answering fails the statement within the
// bound with a line that says so, a connection cut mid-rows breaks the
// stream, bytes in 1-byte segments or late still make whole rows, and the
// pool recovers as soon as the server answers again.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "integration/store_mysql_fixture.h"
#include "support/fault_proxy.h"
#include "support/mysql_params.h"

namespace {

using Clock = std::chrono::steady_clock;
using mysqltest::ReadAll;
using testsupport::Fault;
using testsupport::FaultProxy;

class BoundedPoolTest : public ::testing::Test {
 protected:
  BoundedPoolTest()
      : db_(::testing::UnitTest::GetInstance()->current_test_info()->name()),
        proxy_("127.0.0.1", 3306) {
    auto params = testsupport::TestParams(db_.Name());
    params.port = static_cast<unsigned>(proxy_.Port());
    auto pool = store::MysqlPool::Open(params);
    if (!pool) {
      ADD_FAILURE() << pool.error().text;
    } else {
      pool_ = *pool;
    }
    db_.Exec("create table t (id int primary key, name varchar(40))");
    db_.Exec("insert into t select seq, concat('user-', seq) from seq_1_to_3000");
  }

  // Seconds a failing statement took, and its text.
  std::pair<double, std::string> FailingStatement(std::string_view sql) {
    auto start = Clock::now();
    auto read = ReadAll(*pool_, sql);
    double took = std::chrono::duration<double>(Clock::now() - start).count();
    if (read && !read->err) {
      ADD_FAILURE() << sql << " succeeded";
      return {took, ""};
    }
    return {took, read ? *read->err : read.error().text};
  }

  testsupport::TestDatabase db_;
  FaultProxy proxy_;
  std::shared_ptr<store::MysqlPool> pool_;
};

TEST_F(BoundedPoolTest, silent_server_fails_the_statement_within_the_bound_and_pool_recovers) {
  ASSERT_TRUE(pool_ && proxy_.Listening());
  ASSERT_TRUE(ReadAll(*pool_, "select count(*) from t"));  // one pooled connection

  struct Case {
    const char* name;
    Fault fault;
  };
  for (const Case& c : {Case{"black_hole", Fault::BlackHole()}, Case{"stall", Fault::Stall()}}) {
    proxy_.Set(c.fault);
    auto [took, text] = FailingStatement("select count(*) from t");
    // The read bound is 30 s; the library does not try again by itself.
    EXPECT_GE(took, 29.0) << c.name;
    EXPECT_LT(took, 40.0) << c.name;
    EXPECT_NE(text.find("Error 2013: Lost connection"), std::string::npos)
        << c.name << ": " << text;
    EXPECT_NE(text.find("(no answer from the server for 30 s)"), std::string::npos)
        << c.name << ": " << text;

    proxy_.Set(Fault::Pass());
    auto again = ReadAll(*pool_, "select count(*) from t");
    ASSERT_TRUE(again) << c.name << ": " << again.error().text;
    EXPECT_EQ(again->rows.at(0).at(0), "3000") << c.name;
  }
}

TEST_F(BoundedPoolTest, connecting_to_a_silent_server_ends_within_the_connect_bound) {
  ASSERT_TRUE(pool_ && proxy_.Listening());
  // No connection made yet: the next statement must log in through the hole.
  proxy_.Set(Fault::BlackHole());
  auto [took, text] = FailingStatement("select 1");
  EXPECT_GE(took, 9.0);
  EXPECT_LT(took, 15.0);
  EXPECT_NE(text.find("(no answer from the server for 10 s)"), std::string::npos) << text;
  proxy_.Set(Fault::Pass());
  EXPECT_TRUE(ReadAll(*pool_, "select 1"));
}

TEST_F(BoundedPoolTest, connection_reset_mid_rows_breaks_the_stream_at_once) {
  ASSERT_TRUE(pool_ && proxy_.Listening());
  ASSERT_TRUE(ReadAll(*pool_, "select 1"));
  proxy_.Set(Fault::ResetAfter(20000));
  auto start = Clock::now();
  auto read = ReadAll(*pool_, "select id, name from t order by id");
  double took = std::chrono::duration<double>(Clock::now() - start).count();
  ASSERT_TRUE(read) << read.error().text;
  ASSERT_TRUE(read->err.has_value()) << "all " << read->rows.size() << " rows came";
  EXPECT_LT(read->rows.size(), 3000u);
  EXPECT_EQ(read->err->find("no answer"), std::string::npos) << *read->err;
  EXPECT_LT(took, 5.0);
  proxy_.Set(Fault::Pass());
  auto again = ReadAll(*pool_, "select count(*) from t");
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(again->rows.at(0).at(0), "3000");
}

TEST_F(BoundedPoolTest, sliced_and_delayed_bytes_still_make_whole_rows) {
  ASSERT_TRUE(pool_ && proxy_.Listening());
  for (Fault fault : {Fault::Slice(), Fault::Delay(std::chrono::milliseconds(200))}) {
    proxy_.Set(fault);
    auto read = ReadAll(*pool_, "select id, name from t where id <= 300 order by id");
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_FALSE(read->err) << *read->err;
    ASSERT_EQ(read->rows.size(), 300u);
    EXPECT_EQ(read->rows[299][1], "user-300");
  }
  proxy_.Set(Fault::Pass());
}

}  // namespace
