// Rows as the pool streams them from the real server: values as the server's
// text, column labels, the results of a `call`, and a connection that comes
// back clean after each.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "integration/store_mysql_fixture.h"
#include "support/run.h"

namespace {

using mysqltest::PoolTest;
using mysqltest::ReadAll;
using mysqltest::Single;
using testsupport::DbRow;

// Runs statements through the pool against a live server and checks both what comes back and what
// happens to the connection afterwards. The fixture's db_ prepares tables and procedures on the
// side, while pool_ is the object under test. A query takes a connection, its rows hold that
// connection while they are open, and closing or destroying them hands it back, which the tests
// follow through IdleCount, OpenCount and the session id. An unchanged session id proves that the
// connection was reused and not silently replaced. Later tests cover closing, the number of idle
// connections kept, and several statements on one session.
struct ValueCase {
  const char* name;
  const char* column_type;
  const char* literal;  // as inserted through the helper's utf8mb4 session
  // nullopt stands for SQL NULL and "" for an empty string; the two must stay distinct on the way
  // through the pool.
  std::optional<std::string> expected;
};

TEST_F(PoolTest, values_arrive_as_the_servers_text) {
  const std::vector<ValueCase> cases = {
      {"decimal_keeps_fraction_digits", "DECIMAL(10,3)", "12.5", "12.500"},
      {"negative_decimal", "DECIMAL(10,3)", "-3.25", "-3.250"},
      {"negative_int", "INT", "-42", "-42"},
      {"bigint_min", "BIGINT", "-9223372036854775808", "-9223372036854775808"},
      {"unsigned_bigint_max", "BIGINT UNSIGNED", "18446744073709551615", "18446744073709551615"},
      {"date", "DATE", "'2024-02-29'", "2024-02-29"},
      {"datetime_without_fraction", "DATETIME", "'2024-01-02 03:04:05'", "2024-01-02 03:04:05"},
      {"datetime6_fraction", "DATETIME(6)", "'2024-01-02 03:04:05.000007'",
       "2024-01-02 03:04:05.000007"},
      {"timestamp", "TIMESTAMP NULL", "'2024-01-02 03:04:05'", "2024-01-02 03:04:05"},
      {"bit_as_raw_bytes", "BIT(10)", "b'1000000001'", std::string("\x02\x01", 2)},
      {"null_is_absent", "VARCHAR(10)", "NULL", std::nullopt},
      {"empty_is_present", "VARCHAR(10)", "''", ""},
      {"separators_unchanged", "VARCHAR(20)", "'a,b|c:d\\ne'", "a,b|c:d\ne"},
      {"blanks_kept", "VARCHAR(20)", "'  padded  '", "  padded  "},
      {"multibyte_utf8mb3_range", "VARCHAR(40) CHARACTER SET utf8mb4", "'Grüße Ωμέγα 日本語 €'",
       "Grüße Ωμέγα 日本語 €"},
      // The connection works in utf8mb4: a character beyond the Basic
      // Multilingual Plane arrives as its four bytes, not as "?".
      {"emoji_round_trips", "VARCHAR(10) CHARACTER SET utf8mb4", "'a\U0001F600b'", "a\U0001F600b"},
      {"four_byte_characters_round_trip", "VARCHAR(20) CHARACTER SET utf8mb4",
       "'Zo\u00eb \U0001F600 \U0001F4DE \U00020BB7'", "Zo\u00eb \U0001F600 \U0001F4DE \U00020BB7"},
  };
  // Each case gets a table of its own, v0, v1 and so on, because the column type differs from case
  // to case and a leftover row would break the one-row check.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const ValueCase& c = cases[i];
    SCOPED_TRACE(c.name);
    std::string table = "v" + std::to_string(i);
    db_.Exec("CREATE TABLE " + table + " (v " + c.column_type + ")");
    db_.Exec("INSERT INTO " + table + " VALUES (" + c.literal + ")");
    auto read = ReadAll(*pool_, "SELECT v FROM " + table);
    ASSERT_TRUE(read) << read.error().text;
    ASSERT_EQ(read->rows.size(), 1u);
    EXPECT_EQ(read->rows[0][0], c.expected);
    EXPECT_FALSE(read->err);
  }
}

// The bytes travel to the server as hex digits inside UNHEX, so quotes, backslashes and the NUL
// byte need no escaping in the statement. On the way back they are compared raw, which would
// expose a value cut at a NUL or converted to another character set.
TEST_F(PoolTest, binary_values_round_trip_byte_for_byte) {
  std::string all;
  // The values 0 to 255 make 256 bytes, which fills the VARBINARY(256) column exactly.
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  static const char* hex = "0123456789ABCDEF";
  std::string hexed;
  for (const char c : all) {
    // Plain char may be signed, and then bytes from 0x80 up would be negative and index before the
    // start of hex. As unsigned, 0xA7 gives 10 and 7, so "A7".
    const auto ch = static_cast<unsigned char>(c);
    hexed += hex[ch >> 4];
    hexed += hex[ch & 15];
  }
  db_.Exec("CREATE TABLE b (vb VARBINARY(256), bl BLOB)");
  db_.Exec("INSERT INTO b VALUES (UNHEX('" + hexed + "'), UNHEX('" + hexed + "'))");
  auto read = ReadAll(*pool_, "SELECT vb, bl FROM b");
  ASSERT_TRUE(read) << read.error().text;
  ASSERT_EQ(read->rows.size(), 1u);
  EXPECT_EQ(read->rows[0][0], all);
  EXPECT_EQ(read->rows[0][1], all);
}

TEST_F(PoolTest, connection_works_in_utf8mb4) {
  auto read = ReadAll(*pool_,
                      "SELECT @@character_set_client, @@character_set_connection, "
                      "@@character_set_results, @@collation_connection");
  ASSERT_TRUE(read) << read.error().text;
  ASSERT_EQ(read->rows.size(), 1u);
  ASSERT_EQ(read->rows[0].size(), 4u);
  EXPECT_EQ((DbRow{read->rows[0][0], read->rows[0][1], read->rows[0][2]}),
            (DbRow{"utf8mb4", "utf8mb4", "utf8mb4"}));
  // The collation is the character set's own default on this server.
  EXPECT_EQ(read->rows[0][3].value_or("").rfind("utf8mb4_", 0), 0u);
}

TEST_F(PoolTest, column_labels_are_aliases_never_qualified) {
  db_.Exec("CREATE TABLE t (a INT, b INT)");
  db_.Exec("CREATE TABLE u (a INT)");
  db_.Exec("INSERT INTO t VALUES (1, 2)");
  db_.Exec("INSERT INTO u VALUES (1)");
  // The join has no condition, but with one row on either side it yields a single row. t.b and u.a
  // lose their table names in the labels, an unaliased expression is labelled with its own text,
  // and the comma in the alias must survive.
  auto read = ReadAll(*pool_, "SELECT t.a AS `Alias,x`, t.b, u.a, t.a+1, 'lit' FROM t JOIN u");
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(read->columns, (std::vector<std::string>{"Alias,x", "b", "a", "t.a+1", "lit"}));
  EXPECT_EQ(read->rows, (std::vector<DbRow>{{"1", "2", "1", "2", "lit"}}));
}

struct CallCase {
  const char* name;
  const char* body;  // procedure body between BEGIN and END
  std::vector<std::string> columns;
  std::vector<DbRow> rows;
  // Compared as a prefix, so a case can leave the end of the message open, as missing_procedure
  // does after "PROCEDURE ". When unset, the call must succeed and columns and rows are compared
  // instead.
  std::optional<std::string> error;  // Query's failure text
};

TEST_F(PoolTest, call_results_and_clean_connection_after_each) {
  db_.Exec("CREATE TABLE counter (n INT)");
  db_.Exec("INSERT INTO counter VALUES (0)");
  // The cases share the counter table and run in order. The case that reads n first sets it to 7
  // outright, so the increments of earlier cases do not show in its result, and the later query
  // for n < 0 finds no rows. An error raised after the first result set is expected to go
  // unreported, whereas one raised before it fails the query.
  const std::vector<CallCase> cases = {
      {"two_sets_only_first_read", "SELECT 'a' AS x; SELECT 'b' AS y;", {"x"}, {{"a"}}, {}},
      {"no_result_set", "DECLARE x INT; SET x = 1;", {}, {}, {}},
      {"no_set_after_update", "UPDATE counter SET n = n + 1;", {}, {}, {}},
      {"error_after_first_set_discarded",
       "SELECT 1 AS one; SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'late';",
       {"one"},
       {{"1"}},
       {}},
      {"error_before_first_set",
       "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'early';",
       {},
       {},
       "Error 1644 (45000): early"},
      {"error_after_update_before_set",
       "UPDATE counter SET n = n + 1; SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'mid';",
       {},
       {},
       "Error 1644 (45000): mid"},
      {"leading_columnless_result_skipped",
       "UPDATE counter SET n = 7; SELECT n, NULL AS z FROM counter; SELECT 'second';",
       {"n", "z"},
       {{"7", std::nullopt}},
       {}},
      {"columns_without_rows", "SELECT n FROM counter WHERE n < 0;", {"n"}, {}, {}},
      {"missing_procedure", nullptr, {}, {}, "Error 1305 (42000): PROCEDURE "},
  };
  // Taken before the first call and compared after each one. If a call left unread results behind
  // and the pool dropped the connection for it, the next session id would differ.
  std::string session = SessionId();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const CallCase& c = cases[i];
    SCOPED_TRACE(c.name);
    std::string proc = "p" + std::to_string(i);
    // With a null body no procedure is created, so the call in that case names one that does not
    // exist.
    if (c.body != nullptr) {
      db_.Exec("CREATE PROCEDURE " + proc + "() BEGIN " + c.body + " END");
    }
    auto read = ReadAll(*pool_, "call " + proc);
    if (c.error) {
      ASSERT_FALSE(read);
      // substr clamps the length, so a message shorter than the expected prefix fails the
      // comparison and does not throw.
      EXPECT_EQ(read.error().text.substr(0, c.error->size()), *c.error) << read.error().text;
    } else {
      ASSERT_TRUE(read) << read.error().text;
      EXPECT_EQ(read->columns, c.columns);
      EXPECT_EQ(read->rows, c.rows);
      EXPECT_FALSE(read->err) << *read->err;
    }
    // The same connection serves the next statement.
    EXPECT_EQ(pool_->IdleCount(), 1u);
    // SessionId runs a statement of its own, so this also shows that the connection can still
    // answer after a failed call.
    EXPECT_EQ(SessionId(), session);
    EXPECT_EQ(pool_->OpenCount(), 1u);
  }
}

// Stops after 100000 of 200000 rows. Close must get the unread half out of the way before the
// connection can serve another statement, and the unchanged session id shows that this happens
// without a new login.
TEST_F(PoolTest, unread_rows_of_a_large_result_are_discarded_on_close) {
  std::string session = SessionId();
  auto rows = pool_->Query("SELECT seq, REPEAT('x', 40) AS pad FROM seq_1_to_200000");
  ASSERT_TRUE(rows) << rows.error().text;
  DbRow values(2);
  for (int i = 1; i <= 100000; ++i) {
    ASSERT_TRUE((*rows)->Next());
    ASSERT_TRUE((*rows)->Scan(values));
    ASSERT_EQ(values[0], std::to_string(i));
  }
  // The open rows still own the connection, so the pool has nothing idle until Close.
  EXPECT_EQ(pool_->IdleCount(), 0u);
  (*rows)->Close();
  EXPECT_FALSE((*rows)->Next());
  EXPECT_FALSE((*rows)->Err());
  EXPECT_EQ(pool_->IdleCount(), 1u);
  EXPECT_EQ(SessionId(), session);
}

// Leaves the scope with a row read and the rest pending, without calling Close. The destructor has
// to do the same work, or an early return in a caller would keep the connection from the pool.
TEST_F(PoolTest, rows_destructor_returns_the_connection) {
  std::string session = SessionId();
  {
    auto rows = pool_->Query("SELECT seq FROM seq_1_to_1000");
    ASSERT_TRUE(rows) << rows.error().text;
    ASSERT_TRUE((*rows)->Next());
  }
  EXPECT_EQ(pool_->IdleCount(), 1u);
  EXPECT_EQ(SessionId(), session);
}

TEST_F(PoolTest, row_stream_error_is_reported) {
  db_.Exec("CREATE TABLE g (id INT PRIMARY KEY)");
  db_.Exec("CREATE TABLE h (g INT, v INT)");
  db_.Exec("INSERT INTO g VALUES (1), (2), (3)");
  db_.Exec("INSERT INTO h VALUES (1, 10), (2, 20), (3, 30), (3, 31)");
  std::string session = SessionId();
  // The third row's subquery finds two rows: an error in place of a row.
  auto read =
      ReadAll(*pool_, "SELECT id, (SELECT v FROM h WHERE h.g = g.id) AS v FROM g ORDER BY id");
  // The query itself succeeds, since the error arises only while rows are being streamed. The two
  // good rows are kept, and the failure is reported apart from them in err; a caller that looks
  // only at the rows would take the short result for a full one.
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(read->rows, (std::vector<DbRow>{{"1", "10"}, {"2", "20"}}));
  ASSERT_TRUE(read->err);
  EXPECT_EQ(*read->err, "Error 1242 (21000): Subquery returns more than 1 row");
  // A server error ends the statement cleanly: the session stays usable.
  EXPECT_EQ(SessionId(), session);
}

TEST_F(PoolTest, multiple_statements_are_refused) {
  auto read = ReadAll(*pool_, "SELECT 1; SELECT 2");
  ASSERT_FALSE(read);
  // These 22 characters cover the error number, the SQLSTATE and the first two letters of the
  // server's sentence; the rest of its wording is left open.
  EXPECT_EQ(read.error().text.substr(0, 22), "Error 1064 (42000): Yo") << read.error().text;
}

// Scan needs a current row, so it fails before the first Next. A Scan with the wrong number of
// values does not use up the row: the next one, with two values, still reads "1" and "2". A second
// Close does no harm, and after it Columns, Next and Scan all fail.
TEST_F(PoolTest, misuse_of_rows_fails_plainly) {
  auto rows = pool_->Query("SELECT 1 AS a, 2 AS b");
  ASSERT_TRUE(rows) << rows.error().text;
  DbRow two(2), one(1);
  auto before = (*rows)->Scan(two);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().text, "no current row to scan");
  ASSERT_TRUE((*rows)->Next());
  auto wrong = (*rows)->Scan(one);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text, "expected 2 values in Scan, not 1");
  EXPECT_TRUE((*rows)->Scan(two));
  EXPECT_EQ(two, (DbRow{"1", "2"}));
  (*rows)->Close();
  (*rows)->Close();
  EXPECT_FALSE((*rows)->Columns());
  EXPECT_FALSE((*rows)->Next());
  EXPECT_FALSE((*rows)->Scan(two));
}

TEST_F(PoolTest, closed_pool_refuses_statements) {
  // Called for its side effect: it makes the pool log in, so that there is an idle connection for
  // Close to end.
  SessionId();
  EXPECT_EQ(pool_->OpenCount(), 1u);
  pool_->Close();
  EXPECT_EQ(pool_->OpenCount(), 0u);
  EXPECT_EQ(pool_->IdleCount(), 0u);
  auto rows = pool_->Query("SELECT 1");
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().text, "the database pool is closed");
  const std::string_view statements[] = {"SELECT 1"};
  // The session variant takes a different entry into the pool and must give the same refusal.
  auto answers = pool_->QueryInOneSession(statements);
  ASSERT_FALSE(answers);
  EXPECT_EQ(answers.error().text, "the database pool is closed");
}

// A standby watcher's pool: the idle sessions end on the server, and the
// pool goes on with a new login at the next statement. Rows open meanwhile
// keep their connection.
TEST_F(PoolTest, close_idle_ends_the_idle_sessions_and_the_pool_goes_on) {
  using namespace std::chrono_literals;
  // Two connections come back below; the limit of three leaves room for the held one as well when
  // it returns.
  pool_->KeepIdle(3);
  auto held = pool_->Query("SELECT seq FROM seq_1_to_3");
  ASSERT_TRUE(held) << held.error().text;
  {
    // a and b are open at the same time while held keeps its own connection, so neither can share
    // and the pool has three sessions on the server. Closing these two leaves two idle and one in
    // use.
    auto a = pool_->Query("SELECT 1");
    auto b = pool_->Query("SELECT 2");
    ASSERT_TRUE(a && b);
    (*a)->Close();
    (*b)->Close();
  }
  ASSERT_EQ(pool_->IdleCount(), 2u);
  ASSERT_EQ(db_.SessionIds().size(), 3u);
  pool_->CloseIdle();
  EXPECT_EQ(pool_->IdleCount(), 0u);
  EXPECT_EQ(pool_->OpenCount(), 1u);
  // The server removes a session some time after the client hangs up, so its list is polled for up
  // to ten seconds and not read just once.
  EXPECT_TRUE(testsupport::WaitFor([&] { return db_.SessionIds().size() == 1u; }, 10s));
  ASSERT_TRUE((*held)->Next());
  (*held)->Close();
  // Read after held has been closed. If its connection did return to the pool, the next statement
  // reuses it and the count stays put; otherwise the statement would cost a login.
  const auto logins = pool_->Logins();
  EXPECT_EQ(Single(*pool_, "SELECT 7"), "7");
  EXPECT_EQ(pool_->Logins(), logins) << "the rows' connection went back to the pool";
}

// Closing the pool does not cut off rows that are already open: Next still works. Once they are
// closed, their connection is ended and not made idle, so both counts drop to zero.
TEST_F(PoolTest, rows_open_across_pool_close_close_their_connection) {
  auto rows = pool_->Query("SELECT seq FROM seq_1_to_10");
  ASSERT_TRUE(rows) << rows.error().text;
  pool_->Close();
  ASSERT_TRUE((*rows)->Next());
  (*rows)->Close();
  EXPECT_EQ(pool_->IdleCount(), 0u);
  EXPECT_EQ(pool_->OpenCount(), 0u);
}

}  // namespace

namespace {

// The pool keeps two idle connections, or as many as its owner asks for:
// n statements at once, then n again, log in n times, not 2n - 2.
TEST_F(PoolTest, idle_connections_kept_as_asked) {
  struct Case {
    const char* name;
    std::size_t keep;  // 0: the pool's own default
    std::size_t atOnce;
    std::size_t wantIdle;
  };
  // For five statements at once and the default of two kept, the first round logs in five times
  // and the second three, eight in all. With seven kept for seven, the second round logs in no
  // more. Three statements under a limit of seven leave just three idle, so the limit is a ceiling
  // and not a number to fill.
  const std::vector<Case> cases = {
      {"default_keeps_two", 0, 5, 2},
      {"seven_kept_for_seven", 7, 7, 7},
      {"fewer_than_asked", 7, 3, 3},
      {"none_kept", 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = store::MysqlPool::Open(testsupport::TestParams(db_.Name()));
    ASSERT_TRUE(opened) << opened.error().text;
    auto pool = *opened;
    // Zero is the table's mark for the default and is not passed on, so the default is tested as
    // the pool sets it.
    if (c.keep != 0) pool->KeepIdle(c.keep);
    std::array<std::set<std::string>, 2> sessions;
    for (int round = 0; round < 2; ++round) {
      // Keeping the rows open forces each query of a round onto a connection of its own. Released
      // one by one, they would let a single connection serve the whole round.
      std::vector<std::unique_ptr<store::MysqlRows>> held;
      for (std::size_t i = 0; i < c.atOnce; ++i) {
        auto rows = pool->Query("SELECT CONNECTION_ID()");
        ASSERT_TRUE(rows) << rows.error().text;
        DbRow value(1);
        ASSERT_TRUE((*rows)->Next());
        ASSERT_TRUE((*rows)->Scan(value));
        sessions[static_cast<std::size_t>(round)].insert(value[0].value_or(""));
        held.push_back(std::move(*rows));
      }
      EXPECT_EQ(pool->OpenCount(), c.atOnce);
      // Destroying the rows returns the connections one after another; those beyond the limit are
      // closed, which the idle count then shows.
      held.clear();
      EXPECT_EQ(pool->IdleCount(), c.wantIdle) << round;
    }
    // The second round ran on the connections the first one left.
    std::size_t reused = 0;
    // Ids are unique within a set, so count adds 0 or 1, and the sum is the number of sessions
    // present in both rounds.
    for (const auto& id : sessions[1]) reused += sessions[0].count(id);
    EXPECT_EQ(reused, c.wantIdle);
    pool->Close();
  }
}

TEST_F(PoolTest, origin_names_host_port_and_schema_only) {
  auto params = testsupport::TestParams(db_.Name());
  auto pool = store::MysqlPool::Open(params);
  ASSERT_TRUE(pool) << pool.error().text;
  // The port is written out here, so the parameters from TestParams must point at 3306.
  EXPECT_EQ((*pool)->Origin(), params.host + ":3306/" + db_.Name());
  // find returns 0 for an empty string, so this check needs test parameters with a password that
  // is not empty.
  EXPECT_EQ((*pool)->Origin().find(params.password), std::string::npos);
}

// Statements on one lease share their session: what the first sets up
// the next sees, and each one's rows come back whole.
TEST_F(PoolTest, statements_in_one_session_share_it) {
  // There is one answer per statement, in order. SET returns no rows yet still takes its place as
  // an empty answer, so the SELECT that reads the variable is at index 1.
  const std::string_view statements[] = {"SET @carried = 'from the first'", "SELECT @carried, NULL",
                                         "SELECT 1 UNION SELECT 2"};
  auto answers = pool_->QueryInOneSession(statements);
  ASSERT_TRUE(answers.has_value()) << answers.error().text;
  ASSERT_EQ(answers->size(), 3u);
  EXPECT_TRUE((*answers)[0].empty());
  ASSERT_EQ((*answers)[1].size(), 1u);
  EXPECT_EQ((*answers)[1][0], (store::MysqlPool::TextRow{"from the first", std::nullopt}));
  EXPECT_EQ((*answers)[2].size(), 2u);
  EXPECT_EQ(pool_->IdleCount(), 1u) << "a session that ended clean goes back to the pool";
}

// A session that failed half-way may hold an open transaction: it never
// goes back to the pool, where the next statement would run inside it.
TEST_F(PoolTest, session_that_failed_half_way_is_not_pooled) {
  // The second statement fails while the transaction from the first is open. The connection must
  // then be ended and not just kept out of the idle list, which is why OpenCount is checked along
  // with IdleCount.
  const std::string_view statements[] = {"START TRANSACTION", "SELECT no_such_column", "COMMIT"};
  auto answers = pool_->QueryInOneSession(statements);
  ASSERT_FALSE(answers.has_value());
  EXPECT_NE(answers.error().text.find("no_such_column"), std::string::npos) << answers.error().text;
  EXPECT_EQ(pool_->IdleCount(), 0u);
  EXPECT_EQ(pool_->OpenCount(), 0u);
}

}  // namespace
