// The loader against a real MariaDB and a real memcached: one procedure per
// case, run the way a load cycle runs it (on a worker thread), and the
// records read back over memcached's own protocol.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "integration/service_fixture.h"
#include "support/fault_proxy.h"

namespace {

using dialstow::service::DatasetRun;
using dialstow::service::Keying;
using dialstow::service::LoadSummary;
using servicetest::Line;

struct LoaderCase {
  const char* name;
  std::vector<std::string> setup;  // statements run in the test database first
  const char* prefix;
  const char* key_column;
  Keying keying;
  // Keys to read back: the value wanted, or nullopt for "not stored".
  std::vector<std::pair<std::string, std::optional<std::string>>> want;
  std::int64_t want_count;
  // Error lines wanted, in order; "{db}" stands for the test database's name.
  std::vector<std::string> want_errors;
  std::int64_t want_failed;  // the `failed` field of the refused-stores line, 0 for none
  bool want_ok;
  bool want_db_status;
};

const std::string kLongName(246, 'k');  // "sw:q:" + 246 bytes = 251: one over

std::vector<LoaderCase> Cases() {
  return {
      {"no_key_column_keys_by_first",
       {"CREATE PROCEDURE p() SELECT 'a1' AS id, 'b1' AS ext UNION ALL SELECT 'a2', 'b2'"},
       "sw:q",
       "name",
       Keying::kKeyed,
       {{"sw:q:a1", "id,ext|a1,b1"}, {"sw:q:a2", "id,ext|a2,b2"}, {"sw:q:b1", std::nullopt}},
       2,
       {},
       0,
       true,
       true},
      {"two_key_columns_last_wins",
       {"CREATE PROCEDURE p() SELECT 'first' AS name, 'x' AS v, 'second' AS name"},
       "sw:q",
       "name",
       Keying::kKeyed,
       {{"sw:q:second", "name,v,name|first,x,second"}, {"sw:q:first", std::nullopt}},
       1,
       {},
       0,
       true,
       true},
      {"case_differing_label_no_match",
       {"CREATE PROCEDURE p() SELECT 'one' AS id, 'two' AS Name"},
       "sw:q",
       "name",
       Keying::kKeyed,
       {{"sw:q:one", "id,Name|one,two"}, {"sw:q:two", std::nullopt}},
       1,
       {},
       0,
       true,
       true},
      {"null_key_gives_bare_prefix",
       {"CREATE PROCEDURE p() SELECT NULL AS name, 'x' AS v UNION ALL SELECT NULL, 'y'"},
       "sw:c",
       "name",
       Keying::kKeyed,
       {{"sw:c:", "name,v|,y"}},
       2,
       {},
       0,
       true,
       true},
      {"duplicate_keys_last_row_remains",
       {"CREATE TABLE t (id INT PRIMARY KEY, name VARCHAR(10), v VARCHAR(10))",
        "INSERT INTO t VALUES (1, 'k', 'one'), (2, 'k', 'two'), (3, 'j', 'three')",
        "CREATE PROCEDURE p() SELECT name, v FROM t ORDER BY id"},
       "sw:u",
       "name",
       Keying::kKeyed,
       {{"sw:u:k", "name,v|k,two"}, {"sw:u:j", "name,v|j,three"}},
       3,
       {},
       0,
       true,
       true},
      {"unkeyed_last_row_remains",
       {"CREATE TABLE t (id INT PRIMARY KEY, tenant VARCHAR(10))",
        "INSERT INTO t VALUES (1, 'acme'), (2, 'globex'), (3, 'initech')",
        "CREATE PROCEDURE p() SELECT tenant, id FROM t ORDER BY id"},
       "sw:t",
       "tenant",
       Keying::kUnkeyed,
       {{"sw:t:", "tenant,id|initech,3"}, {"sw:t:acme", std::nullopt}},
       3,
       {},
       0,
       true,
       true},
      {"columns_without_rows_store_nothing",
       {"CREATE PROCEDURE p() SELECT 'a' AS name FROM DUAL WHERE FALSE"},
       "sw:q",
       "name",
       Keying::kKeyed,
       {{"sw:q:a", std::nullopt}, {"sw:q:", std::nullopt}},
       0,
       {},
       0,
       true,
       true},
      {"procedure_without_result_set_stores_nothing",
       {"CREATE PROCEDURE p() BEGIN DECLARE x INT; SET x = 1; END"},
       "sw:q",
       "name",
       Keying::kKeyed,
       {{"sw:q:", std::nullopt}},
       0,
       {},
       0,
       true,
       true},
      {"two_result_sets_only_first_stored",
       {"CREATE PROCEDURE p() BEGIN SELECT 'a' AS name; SELECT 'b' AS name; END"},
       "sw:q",
       "name",
       Keying::kKeyed,
       {{"sw:q:a", "name|a"}, {"sw:q:b", std::nullopt}},
       1,
       {},
       0,
       true,
       true},
      {"result_set_after_a_columnless_one_is_loaded",
       {"CREATE TABLE t (v INT)",
        "CREATE PROCEDURE p() BEGIN INSERT INTO t VALUES (1); SELECT 'a' AS name; END"},
       "sw:q",
       "name",
       Keying::kKeyed,
       {{"sw:q:a", "name|a"}},
       1,
       {},
       0,
       true,
       true},
      {"separators_and_line_breaks_unescaped",
       {"CREATE PROCEDURE p() SELECT 'k' AS name, 'a,b|c' AS `x,y`, 'line1\\nline2\\r\\n' AS v, "
        "'' AS e, NULL AS n"},
       "sw:q",
       "name",
       Keying::kKeyed,
       {{"sw:q:k", "name,x,y,v,e,n|k,a,b|c,line1\nline2\r\n,,"}},
       1,
       {},
       0,
       true,
       true},
      {"server_text_of_typed_columns_kept",
       {"CREATE PROCEDURE p() SELECT 'k' AS name, CAST(-3 AS SIGNED) AS i, CAST(2.5 AS "
        "DECIMAL(6,3)) AS d, DATE'2024-02-29' AS dt, TIMESTAMP'2024-02-29 13:05:00.25' AS ts, "
        "CAST('2024-01-01 00:00:00' AS DATETIME(6)) AS us"},
       "sw:q",
       "name",
       Keying::kKeyed,
       {{"sw:q:k",
         "name,i,d,dt,ts,us|k,-3,2.500,2024-02-29,2024-02-29 13:05:00.25,2024-01-01 "
         "00:00:00.000000"}},
       1,
       {},
       0,
       true,
       true},
      {"rejects_key_with_blank",
       {"CREATE TABLE t (id INT PRIMARY KEY, name VARCHAR(10))",
        "INSERT INTO t VALUES (1, 'a b'), (2, 'ok'), (3, 'c\td')",
        "CREATE PROCEDURE p() SELECT name, id FROM t ORDER BY id"},
       "sw:q",
       "name",
       Keying::kKeyed,
       {{"sw:q:ok", "name,id|ok,2"}, {"sw:q:a b", std::nullopt}},
       3,
       {"malformed: key is too long or contains invalid characters"},
       2,
       true,  // refused stores do not end the dataset
       true},
      {"rejects_key_over_250_bytes",
       {"CREATE PROCEDURE p() SELECT '" + kLongName + "' AS name UNION ALL SELECT 'short'"},
       "sw:q",
       "name",
       Keying::kKeyed,
       {{"sw:q:short", "name|short"}},
       2,
       {"malformed: key is too long or contains invalid characters"},
       1,
       true,  // refused stores do not end the dataset
       true},
      // The server answered, with a refusal: the database is still up.
      {"missing_procedure_leaves_the_database_up",
       {},
       "sw:q",
       "name",
       Keying::kKeyed,
       {{"sw:q:", std::nullopt}},
       0,
       {"Error 1305 (42000): PROCEDURE {db}.p does not exist"},
       0,
       false,
       true},
      {"row_stream_error_is_reported",
       {"CREATE TABLE t (id INT PRIMARY KEY)", "INSERT INTO t VALUES (1), (2), (3), (4)",
        "CREATE FUNCTION boom(x INT) RETURNS INT DETERMINISTIC BEGIN IF x = 3 THEN SIGNAL "
        "SQLSTATE '45000' SET MESSAGE_TEXT = 'row three broke'; END IF; RETURN x; END",
        "CREATE PROCEDURE p() SELECT id AS name, boom(id) AS v FROM t ORDER BY id"},
       "sw:q",
       "name",
       Keying::kKeyed,
       {{"sw:q:1", "name,v|1,1"}, {"sw:q:2", "name,v|2,2"}, {"sw:q:4", std::nullopt}},
       2,
       {"Error 1644 (45000): row three broke"},
       0,
       false,
       true},
  };
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

class Loader : public servicetest::ServiceTest {};

TEST_F(Loader, edge_cases) {
  for (const auto& tc : Cases()) {
    SCOPED_TRACE(tc.name);
    testsupport::TestDatabase caseDb(tc.name);
    auto pool = store::MysqlPool::Open(testsupport::TestParams(caseDb.Name()));
    ASSERT_TRUE(pool) << pool.error().text;
    Rebuild({.up = true, .systemType = "M"}, nullptr, *pool);
    for (const auto& sql : tc.setup) caseDb.Exec(sql);
    mc.FlushAll();
    capture.Clear();

    // Run it as the cycle does: on a worker thread, read once it is joined,
    // by which time its count and timing lines are written.
    DatasetRun run;
    std::jthread worker([&] {
      run = loader->LoadDataset({"call p", tc.prefix, tc.key_column, tc.keying});
    });
    worker.join();
    auto lines = capture.Lines();

    EXPECT_EQ(!run.failed, tc.want_ok);
    // Only a statement whose connection failed has the next cycle read the
    // database's status again.
    EXPECT_EQ(!run.connectionFailed, tc.want_db_status);

    for (const auto& [key, value] : tc.want) {
      EXPECT_EQ(mc.Get(key), value) << "key " << key;
    }

    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front().level, "DBG");
    EXPECT_EQ(lines.front().message, "query");
    EXPECT_NE(lines.front().whole.find("query=\"call p\""), std::string::npos);
    const Line& countLine = lines[lines.size() - 2];
    const Line& timingLine = lines.back();
    EXPECT_EQ(countLine.message, "func loadCacheFromQuery call p");
    EXPECT_NE(countLine.whole.find(" count=" + std::to_string(tc.want_count)), std::string::npos)
        << countLine.whole;
    EXPECT_EQ(timingLine.message, "func loadCacheFromQuery call p");
    EXPECT_NE(timingLine.whole.find(" secs="), std::string::npos) << timingLine.whole;

    std::vector<std::string> errors;
    std::vector<Line> errorLines;
    for (const auto& l : lines) {
      if (l.level == "ERR") {
        errors.push_back(l.message);
        errorLines.push_back(l);
      }
    }
    std::vector<std::string> wantErrors;
    for (const auto& e : tc.want_errors) wantErrors.push_back(Replace(e, "{db}", caseDb.Name()));
    EXPECT_EQ(errors, wantErrors);
    if (tc.want_failed > 0 && !errorLines.empty()) {
      EXPECT_NE(errorLines.back().whole.find(" failed=" + std::to_string(tc.want_failed)),
                std::string::npos)
          << errorLines.back().whole;
    }
    for (const auto& l : errorLines) {
      if (tc.want_failed == 0) {
        EXPECT_EQ(l.whole.find(" failed="), std::string::npos) << l.whole;
      }
    }
    (*pool)->Close();
  }
}

// The rows stream: a dataset far larger than any buffer the loader keeps
// is stored whole, and every record arrives in row order (the last write
// of a shared key is the last row).
TEST_F(Loader, streams_a_large_dataset_whole) {
  db.Exec(
      "CREATE PROCEDURE p() SELECT CONCAT('u', seq) AS name, REPEAT('x', 200) AS pad, seq "
      "FROM seq_1_to_20000");
  const DatasetRun run = loader->LoadDataset({"call p", "sw:u", "name", Keying::kKeyed});
  ASSERT_TRUE(!run.failed) << run.cause;
  EXPECT_EQ(mc.Get("sw:u:u1"), "name,pad,seq|u1," + std::string(200, 'x') + ",1");
  EXPECT_EQ(mc.Get("sw:u:u20000"), "name,pad,seq|u20000," + std::string(200, 'x') + ",20000");
  auto counts = capture.Lines();
  ASSERT_GE(counts.size(), 2u);
  EXPECT_NE(counts[counts.size() - 2].whole.find(" count=20000"), std::string::npos);
}

// A cache that has gone away refuses every store: the rows still count,
// and one error line tells how many were lost.
TEST_F(Loader, refused_stores_are_reported_once) {
  db.Exec("CREATE PROCEDURE p() SELECT CONCAT('q', seq) AS name FROM seq_1_to_5");
  mc.Stop();
  const DatasetRun run = loader->LoadDataset({"call p", "sw:q", "name", Keying::kKeyed});
  const LoadSummary& summary = run.stored;
  // Every row was read: the dataset itself did not fail, its stores did.
  EXPECT_TRUE(!run.failed);
  EXPECT_EQ(summary.failed(), 5);
  // The server was not there: nothing was refused for itself.
  EXPECT_EQ(summary.lost, 5);
  EXPECT_EQ(summary.refused, 0);
  EXPECT_EQ(summary.stored, 0);
  EXPECT_FALSE(run.connectionFailed);
  auto errors = capture.LinesAt("ERR");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, "dial tcp " + mc.Address() + ": connect: connection refused");
  EXPECT_NE(errors[0].whole.find(" failed=5 key=sw:q:q1"), std::string::npos) << errors[0].whole;
  auto lines = capture.Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(lines[lines.size() - 2].whole.find(" count=5"), std::string::npos);
}

// A connection killed by the server while rows are being read is a broken
// stream too: reported, and the records already stored stay.
TEST_F(Loader, lost_connection_while_reading_is_reported) {
  db.Exec(
      "CREATE FUNCTION slow(x INT) RETURNS INT DETERMINISTIC BEGIN IF x = 3 THEN DO SLEEP(30); "
      "END IF; RETURN x; END");
  // Rows wider than the server's network buffer leave it at once, so the
  // first two reach the loader before the third one stalls.
  db.Exec(
      "CREATE PROCEDURE p() SELECT seq AS name, slow(seq) AS v, REPEAT('x', 40000) AS pad "
      "FROM seq_1_to_5");
  DatasetRun run;
  const LoadSummary& summary = run.stored;
  std::jthread worker([&] {
    run = loader->LoadDataset({"call p", "sw:q", "name", Keying::kKeyed});
  });
  // Wait until the first rows are in the cache, then kill the session:
  // the sets written before the rows stalled go out at once.
  ASSERT_TRUE(
      testsupport::WaitFor([&] { return mc.Get("sw:q:2").has_value(); }, std::chrono::seconds(10)));
  for (auto id : db.SessionIds()) testsupport::KillSession(id);
  worker.join();
  EXPECT_FALSE(!run.failed);
  const std::string pad(40000, 'x');
  EXPECT_EQ(mc.Get("sw:q:1"), "name,v,pad|1,1," + pad);
  EXPECT_EQ(mc.Get("sw:q:2"), "name,v,pad|2,2," + pad);
  EXPECT_EQ(mc.Get("sw:q:4"), std::nullopt);
  // Every set sent was answered before the call returned.
  EXPECT_EQ(summary.rows, 2);
  EXPECT_EQ(summary.stored, 2);
  auto errors = capture.Messages("ERR");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("Error ", 0), 0u) << errors[0];
}

// A dataset far larger than the window: every record stored, exactly.
TEST_F(Loader, stores_100000_records_exactly) {
  db.Exec(
      "CREATE PROCEDURE p() SELECT CONCAT('u', seq) AS name, MD5(seq) AS h, seq FROM "
      "seq_1_to_100000");
  const DatasetRun run = loader->LoadDataset({"call p", "sw:u", "name", Keying::kKeyed});
  const LoadSummary& summary = run.stored;
  ASSERT_TRUE(!run.failed) << run.cause;
  EXPECT_EQ(summary.rows, 100000);
  EXPECT_EQ(summary.stored, 100000);
  EXPECT_EQ(summary.failed(), 0);
  auto stats = mc.Command("stats");
  EXPECT_NE(stats.find("STAT curr_items 100000\r\n"), std::string::npos) << stats;
  for (int seq : {1, 2, 127, 128, 129, 4096, 65536, 99999, 100000}) {
    auto got = mc.Get("sw:u:u" + std::to_string(seq));
    ASSERT_TRUE(got.has_value()) << seq;
    auto md5 = db.Query("SELECT MD5(" + std::to_string(seq) + ")");
    ASSERT_EQ(md5.size(), 1u);
    EXPECT_EQ(*got, "name,h,seq|u" + std::to_string(seq) + "," + md5[0][0].value_or("") + "," +
                        std::to_string(seq));
  }
  EXPECT_TRUE(capture.LinesAt("ERR").empty());
}

// Rows sharing keys across many windows: the last row of each key wins.
TEST_F(Loader, duplicate_keys_across_windows_last_row_wins) {
  db.Exec("CREATE PROCEDURE p() SELECT CONCAT('k', seq % 3) AS name, seq FROM seq_1_to_3000");
  const DatasetRun run = loader->LoadDataset({"call p", "sw:q", "name", Keying::kKeyed});
  const LoadSummary& summary = run.stored;
  ASSERT_TRUE(!run.failed) << run.cause;
  EXPECT_EQ(summary.stored, 3000);
  EXPECT_EQ(mc.Get("sw:q:k0"), "name,seq|k0,3000");
  EXPECT_EQ(mc.Get("sw:q:k1"), "name,seq|k1,2998");
  EXPECT_EQ(mc.Get("sw:q:k2"), "name,seq|k2,2999");
}

struct RefusalCase {
  const char* name;
  std::vector<std::string> rows;  // "name:value"; value "BIG" is over the item limit
  std::string want_message;
  std::string want_key;
  std::int64_t want_refused;
  std::vector<std::string> want_stored;  // keys
};

// Keys refused before sending and values the server refuses, mixed: each
// counts alone, the rest is stored, and the error line names the first in
// row order (a refusal found at once does not overtake an earlier row's
// refusal that the server answers later).
TEST_F(Loader, first_failure_in_row_order) {
  const std::string kTooLarge = "memcache: server error: object too large for cache";
  const std::string kMalformed = "malformed: key is too long or contains invalid characters";
  std::vector<RefusalCase> cases = {
      {"server_refusal_first",
       {"ok:1", "big:BIG", "a b:2", "ok2:3"},
       kTooLarge,
       "sw:q:big",
       2,
       {"sw:q:ok", "sw:q:ok2"}},
      {"illegal_key_first",
       {"a b:1", "big:BIG", "ok:2"},
       kMalformed,
       "\"sw:q:a b\"",
       2,
       {"sw:q:ok"}},
  };
  // One over-size value in the middle of many windows.
  RefusalCase middle{"over_size_mid_window", {}, kTooLarge, "sw:q:r150", 1, {}};
  for (int i = 1; i <= 300; ++i) {
    middle.rows.push_back("r" + std::to_string(i) + (i == 150 ? ":BIG" : ":v"));
    if (i != 150) middle.want_stored.push_back("sw:q:r" + std::to_string(i));
  }
  cases.push_back(middle);

  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testsupport::TestDatabase caseDb(tc.name);
    auto pool = store::MysqlPool::Open(testsupport::TestParams(caseDb.Name()));
    ASSERT_TRUE(pool) << pool.error().text;
    Rebuild({.up = true, .systemType = "M"}, nullptr, *pool);
    caseDb.Exec("CREATE TABLE t (id INT PRIMARY KEY, name VARCHAR(20), v VARCHAR(10))");
    std::string insert = "INSERT INTO t VALUES ";
    for (std::size_t i = 0; i < tc.rows.size(); ++i) {
      auto colon = tc.rows[i].find(':');
      insert += (i ? ", (" : "(") + std::to_string(i + 1) + ", '" + tc.rows[i].substr(0, colon) +
                "', '" + tc.rows[i].substr(colon + 1) + "')";
    }
    caseDb.Exec(insert);
    // 2 MB: over memcached's default item limit of 1 MB.
    caseDb.Exec(
        "CREATE PROCEDURE p() SELECT name, IF(v = 'BIG', REPEAT('x', 2097152), v) AS v FROM t "
        "ORDER BY id");
    mc.FlushAll();
    capture.Clear();

    const DatasetRun run = loader->LoadDataset({"call p", "sw:q", "name", Keying::kKeyed});
    const LoadSummary& summary = run.stored;
    EXPECT_TRUE(!run.failed);
    EXPECT_EQ(summary.rows, static_cast<std::int64_t>(tc.rows.size()));
    EXPECT_EQ(summary.refused, tc.want_refused);
    EXPECT_EQ(summary.lost, 0);
    EXPECT_EQ(summary.stored, summary.rows - tc.want_refused);
    for (const auto& key : tc.want_stored) EXPECT_TRUE(mc.Get(key).has_value()) << key;
    auto errors = capture.LinesAt("ERR");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, tc.want_message);
    // The console writer puts fields in name order.
    EXPECT_NE(
        errors[0].whole.find(" failed=" + std::to_string(tc.want_refused) + " key=" + tc.want_key),
        std::string::npos)
        << errors[0].whole;
    (*pool)->Close();
  }
}

}  // namespace

namespace {

// A cache that stops answering costs the dataset two connections' worth of
// deadlines, not one per batch of rows: the rest of the rows are read and
// counted, none is sent, and one line tells how many were not stored.
TEST_F(Loader, stalled_cache_stops_the_sending_after_a_fresh_connection_fails) {
  db.Exec(
      "CREATE PROCEDURE p() SELECT CONCAT('q', seq) AS name, REPEAT('v', 200) AS v "
      "FROM seq_1_to_20000");
  testsupport::FaultProxy proxy("127.0.0.1", mc.Port());
  ASSERT_TRUE(proxy.Listening());
  proxy.Set(testsupport::Fault::Stall());
  Rebuild({.up = true, .systemType = "M"}, store::MemcacheClient::New(proxy.Address()));

  const DatasetRun run = loader->LoadDataset({"call p", "sw:q", "name", Keying::kKeyed});
  const LoadSummary& summary = run.stored;
  EXPECT_TRUE(!run.failed);
  EXPECT_EQ(summary.rows, 20000);
  EXPECT_EQ(summary.lost, 20000);
  EXPECT_EQ(summary.stored, 0);
  EXPECT_EQ(summary.refused, 0);
  // The first connection, the fresh one that failed too, and the one that
  // took what was queued when the sending stopped.
  EXPECT_LE(proxy.Connections(), 3);
  auto errors = capture.LinesAt("ERR");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].whole.find(" failed=20000 "), std::string::npos) << errors[0].whole;
  auto lines = capture.Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(lines[lines.size() - 2].whole.find(" count=20000"), std::string::npos);
}

}  // namespace

namespace {

// A cache that really is stalled fails the tries again too: the dataset
// still fails whole, each try costing two connections' worth of its
// patience at most, and the cycle's one warning tells how many records
// were sent again. A dataset the cache took whole is not tried again.
TEST_F(Loader, stalled_cache_fails_the_dataset_after_bounded_tries) {
  db.Exec(
      "CREATE PROCEDURE load_queueinfo() SELECT CONCAT('q', seq) AS name, REPEAT('v', 200) AS v "
      "FROM seq_1_to_2000");
  testsupport::FaultProxy proxy("127.0.0.1", mc.Port());
  ASSERT_TRUE(proxy.Listening());
  proxy.Set(testsupport::Fault::Stall());
  Rebuild({.up = true, .systemType = "M"}, store::MemcacheClient::New(proxy.Address()));
  capture.Clear();

  dialstow::service::PerDataset wanted{};
  wanted[2] = true;  // queues
  const auto loaded = loader->Load(wanted, dialstow::service::SystemType::kMultiTenant);
  const LoadSummary& summary = loaded.runs[2].stored;
  EXPECT_EQ(summary.rows, 2000);
  EXPECT_EQ(summary.lost, 2000);
  EXPECT_EQ(summary.stored, 0);
  // Lost in the first try and in each of the two more.
  EXPECT_EQ(loaded.storesRetried, 2 * 2000);
  EXPECT_EQ(capture.Queries(), std::vector<std::string>(3, "call load_queueinfo"));
  // Three tries of three connections each, and the start mark's read.
  EXPECT_LE(proxy.Connections(), 3 * 3 + 1);
  auto warnings = capture.LinesAt("WRN");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].whole.find("tried again what the cache missed its deadline on"),
            std::string::npos)
      << warnings[0].whole;
  EXPECT_NE(warnings[0].whole.find(" records=4000"), std::string::npos) << warnings[0].whole;

  // Through a cache that answers, one try and no warning.
  Rebuild();
  capture.Clear();
  const auto whole = loader->Load(wanted, dialstow::service::SystemType::kMultiTenant);
  EXPECT_EQ(whole.runs[2].stored.stored, 2000);
  EXPECT_EQ(whole.storesRetried, 0);
  EXPECT_EQ(capture.Queries(), std::vector<std::string>{"call load_queueinfo"});
  EXPECT_TRUE(capture.LinesAt("WRN").empty());
}

}  // namespace
