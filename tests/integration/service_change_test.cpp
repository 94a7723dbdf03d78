// Changes that move no stamp reach the cache in the next cycle, through the
// tables' change times; where the server keeps none, the stamps decide. A
// restarted run goes on from the state the last complete cycle left in the
// cache. Against the sample PBX on the real MariaDB and a memcached of the
// test's own.
#include <gtest/gtest.h>
#include <mysql.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "integration/service_fixture.h"
#include "service/changes/polling_position.h"
#include "service/plan/resume_state.h"
#include "support/paths.h"

namespace {

using dialstow::service::CycleKind;

const std::vector<std::string> kAll = {"call load_conferenceinfo", "call load_queueinfo",
                                       "call load_tenantinfo", "call load_trunkinfo",
                                       "call load_userinfo"};

// A session of its own on the test database, for a transaction that stays
// open while others commit.
class Session {
 public:
  explicit Session(const std::string& database) : conn_(mysql_init(nullptr)) {
    auto login = testsupport::TestLogin();
    unsigned protocol = MYSQL_PROTOCOL_TCP;
    mysql_options(conn_.get(), MYSQL_OPT_PROTOCOL, &protocol);
    if (mysql_real_connect(conn_.get(), login.host.c_str(), login.user.c_str(),
                           login.password.c_str(), database.c_str(), 3306, nullptr, 0) == nullptr) {
      ADD_FAILURE() << "second session: " << mysql_error(conn_.get());
    }
  }
  void Exec(const std::string& sql) {
    if (mysql_real_query(conn_.get(), sql.data(), sql.size()) != 0) {
      ADD_FAILURE() << sql << ": " << mysql_error(conn_.get());
    }
  }
  // The first value of a statement's first row; empty when there is none.
  std::string Value(const std::string& sql) {
    Exec(sql);
    MYSQL_RES* result = mysql_store_result(conn_.get());
    if (result == nullptr) return "";
    std::string out;
    if (MYSQL_ROW row = mysql_fetch_row(result); row != nullptr && row[0] != nullptr) out = row[0];
    mysql_free_result(result);
    return out;
  }

 private:
  struct Closer {
    void operator()(MYSQL* m) const { mysql_close(m); }
  };
  std::unique_ptr<MYSQL, Closer> conn_;
};

class Change : public servicetest::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    LoadSample();
    PastChangeSecond();
    ASSERT_TRUE(svc->Load(CycleKind::kFull).whole);
    ASSERT_TRUE(capture.Messages("ERR").empty());
    capture.Clear();
  }

  std::string Cached(const std::string& key) { return mc.Get(key).value_or("<missing>"); }

  // The server's change time of one table of the test database.
  std::optional<std::string> TimeOf(const std::string& table) {
    auto rows = db.Query(
        "select update_time from information_schema.tables where table_schema = database() and "
        "table_name = '" +
        table + "'");
    if (rows.size() != 1) return std::nullopt;
    return rows[0][0];
  }
};

struct ChangeCase {
  const char* name;
  std::vector<std::string> changes;
  std::function<void()> check;
};

// Each change is one the stamps cannot see (or, for the tenant, one they
// would send to the tenants dataset alone); the next partial cycle brings
// it to the cache all the same.
TEST_F(Change, each_change_reaches_the_cache_in_the_next_cycle) {
  const std::vector<ChangeCase> cases = {
      {"deleted_row_not_the_newest",
       {"DELETE FROM user_settings WHERE user_id = 2",
        "DELETE FROM user_extensions WHERE name = 'acme-202'"},
       [this] {
         EXPECT_EQ(Cached("sw:u:acme-202"), "<missing>");
         EXPECT_NE(Cached("sw:u:acme-201"), "<missing>");
       }},
      {"table_emptied",
       {"DELETE FROM conferences"},
       [this] {
         for (const char* key : {"sw:c:acme-weekly", "sw:c:globex-board", "sw:c:initech-tps"}) {
           EXPECT_EQ(Cached(key), "<missing>") << key;
         }
       }},
      {"update_that_leaves_updated_alone",
       {"UPDATE user_extensions SET callerid_name = 'Alicia', updated = updated WHERE name = "
        "'acme-201'"},
       [this] { EXPECT_NE(Cached("sw:u:acme-201").find(",Alicia,"), std::string::npos); }},
      {"tenant_language_follows_into_its_users",
       {"UPDATE tenants SET language = 'fr' WHERE tenant = 'acme'"},
       [this] {
         EXPECT_NE(Cached("sw:t:acme").find(",fr,"), std::string::npos);
         // acme-203 has no language of its own: it takes its tenant's.
         EXPECT_NE(Cached("sw:u:acme-203").find(",fr,"), std::string::npos)
             << Cached("sw:u:acme-203");
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    for (const auto& sql : tc.changes) db.Exec(sql);
    EXPECT_TRUE(svc->Load(CycleKind::kPartial).whole);
    tc.check();
    EXPECT_TRUE(capture.Messages("ERR").empty());
    capture.Clear();
  }
}

// A transaction that commits late carries an `updated` older than the
// maximum an earlier cycle read; its commit still moves the change time.
TEST_F(Change, late_commit_with_an_older_updated_reaches_the_cache) {
  Session late(db.Name());
  late.Exec("START TRANSACTION");
  late.Exec("UPDATE user_extensions SET callerid_name = 'Late Alice' WHERE name = 'acme-201'");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  db.Exec("UPDATE user_extensions SET callerid_name = 'Early Bob' WHERE name = 'acme-202'");
  EXPECT_TRUE(svc->Load(CycleKind::kPartial).whole);
  ASSERT_NE(Cached("sw:u:acme-202").find(",Early Bob,"), std::string::npos);
  const auto stamp = changes->LatestStamps().userExtensionsUpdated;

  late.Exec("COMMIT");
  EXPECT_TRUE(svc->Load(CycleKind::kPartial).whole);
  EXPECT_EQ(changes->LatestStamps().userExtensionsUpdated, stamp)
      << "the stamp alone would miss it";
  EXPECT_NE(Cached("sw:u:acme-201").find(",Late Alice,"), std::string::npos)
      << Cached("sw:u:acme-201");
}

// A transaction's change time is the second of its first change, not of
// its commit: a transaction open while a cycle read that second (another
// commit in it already seen) commits later without moving the time. Seen
// open at one reading and gone at the next, it counts its tables changed.
// A session in another schema may write here by qualified names, which the
// server's list of transactions does not tell: its transaction counts only
// while a table of this schema is being written, so that one writing its
// own schema's tables costs no load here.
TEST_F(Change, late_commit_in_a_second_already_read_reaches_the_cache) {
  testsupport::TestDatabase other("late_other");
  other.Exec("CREATE TABLE notes (id INT PRIMARY KEY, note VARCHAR(20)) ENGINE=InnoDB");
  other.Exec("INSERT INTO notes VALUES (1, 'first')");
  struct LateCase {
    const char* name;
    bool sessionHere;   // the session's default schema: this one, or the other
    std::string write;  // the late transaction's one statement
    std::string late;   // the value it leaves in acme-201's record, or ""
    std::string early;
  };
  const std::string here = "`" + db.Name() + "`.";
  const std::vector<LateCase> cases = {
      {.name = "session_in_this_schema",
       .sessionHere = true,
       .write = "UPDATE user_settings SET call_forward = 'late-fwd', updated = updated "
                "WHERE user_id = 1",
       .late = "late-fwd",
       .early = "early-fwd"},
      {.name = "session_in_another_schema_by_qualified_names",
       .sessionHere = false,
       .write = "UPDATE " + here +
                "user_settings SET call_forward = 'late-other', updated = updated WHERE "
                "user_id = 1",
       .late = "late-other",
       .early = "early-other"},
      {.name = "session_in_another_schema_writing_its_own",
       .sessionHere = false,
       .write = "UPDATE notes SET note = 'second' WHERE id = 1",
       .late = "",
       .early = "early-own"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    PastChangeSecond();
    Session late(tc.sessionHere ? db.Name() : other.Name());
    late.Exec("START TRANSACTION");
    late.Exec(tc.write);
    // The server's list of transactions is a copy it refreshes only when
    // nobody read it for 100 ms: wait, asking less often than that, until
    // it shows this one.
    std::string trx;
    for (int i = 0; i < 100 && trx.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      trx = late.Value(
          "select trx_id from information_schema.innodb_trx where trx_mysql_thread_id = "
          "connection_id()");
    }
    ASSERT_FALSE(trx.empty()) << "the server never listed the open transaction";
    db.Exec("UPDATE user_settings SET call_forward = '" + tc.early + "' WHERE user_id = 2");
    // The cycle reads after the second of both first changes, the late one
    // still open.
    PastChangeSecond();
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_TRUE(svc->Load(CycleKind::kPartial).whole);
    ASSERT_NE(Cached("sw:u:acme-202").find("," + tc.early + ","), std::string::npos);
    const auto time = TimeOf("user_settings");

    late.Exec("COMMIT");
    // And until it no longer shows the committed one.
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      gone = db.Query("select 1 from information_schema.innodb_trx where trx_id = " + trx).empty();
    }
    ASSERT_TRUE(gone) << "the server still lists the committed transaction";
    ASSERT_EQ(TimeOf("user_settings"), time) << "the commit moved the change time";
    capture.Clear();
    EXPECT_TRUE(svc->Load(CycleKind::kPartial).whole);
    if (tc.late.empty()) {
      EXPECT_TRUE(capture.Queries().empty());
    } else {
      EXPECT_EQ(capture.Queries(), std::vector<std::string>{"call load_userinfo"});
      EXPECT_NE(Cached("sw:u:acme-201").find("," + tc.late + ","), std::string::npos)
          << Cached("sw:u:acme-201");
    }
    // Once loaded, it is not counted again.
    capture.Clear();
    EXPECT_TRUE(svc->Load(CycleKind::kPartial).whole);
    EXPECT_TRUE(capture.Queries().empty());
    EXPECT_TRUE(capture.Messages("ERR").empty());
    EXPECT_TRUE(capture.Messages("WRN").empty());
  }
}

// A procedure that reads a table the compiled-in map gives to another
// dataset: the table feeds this one too, because the procedure names it.
TEST_F(Change, table_a_procedure_reads_feeds_its_dataset) {
  db.Exec("DROP PROCEDURE load_tenantinfo");
  db.Exec(
      "CREATE PROCEDURE load_tenantinfo() READS SQL DATA BEGIN SELECT t.tenant, t.name, "
      "/* the users each tenant has */ (SELECT count(*) FROM `user_extensions` u WHERE "
      "u.tenant_id = t.id) AS users FROM tenants t ORDER BY t.id; END");
  Rebuild();
  ASSERT_TRUE(svc->Load(CycleKind::kFull).whole);
  const std::string before = Cached("sw:t:acme");
  PastChangeSecond();
  db.Exec("DELETE FROM user_settings WHERE user_id = 3");
  db.Exec("DELETE FROM user_extensions WHERE name = 'acme-203'");
  PastChangeSecond();
  capture.Clear();
  EXPECT_TRUE(svc->Load(CycleKind::kPartial).whole);
  EXPECT_EQ(capture.Queries(),
            (std::vector<std::string>{"call load_tenantinfo", "call load_userinfo"}));
  EXPECT_NE(Cached("sw:t:acme"), before);
  EXPECT_EQ(Cached("sw:u:acme-203"), "<missing>");
  EXPECT_TRUE(capture.Messages("ERR").empty());
  EXPECT_TRUE(capture.Messages("WRN").empty());
}

// A procedure that joins a table of another schema: the table's changes
// reload the dataset, as its own schema's do, and only then.
TEST_F(Change, table_of_another_schema_a_procedure_joins_feeds_its_dataset) {
  testsupport::TestDatabase shared("shared_notes");
  shared.Exec(
      "CREATE TABLE tenant_notes (tenant_id INT UNSIGNED PRIMARY KEY, note VARCHAR(40) NOT NULL) "
      "ENGINE=InnoDB");
  shared.Exec("INSERT INTO tenant_notes VALUES (1, 'first note')");
  db.Exec(
      "CREATE OR REPLACE PROCEDURE load_tenantinfo() READS SQL DATA BEGIN SELECT t.tenant, "
      "coalesce(n.note, t.name) AS label FROM tenants t LEFT JOIN `" +
      shared.Name() + "`.`tenant_notes` n ON n.tenant_id = t.id ORDER BY t.id; END");
  Rebuild();
  ASSERT_TRUE(svc->Load(CycleKind::kFull).whole);
  ASSERT_NE(Cached("sw:t:acme").find("first note"), std::string::npos) << Cached("sw:t:acme");
  for (const auto& edit : {std::string("UPDATE tenant_notes SET note = 'second note'"),
                           std::string("DELETE FROM tenant_notes")}) {
    SCOPED_TRACE(edit);
    // Past every second read: idle first.
    PastChangeSecond();
    shared.WaitPastLastChange();
    EXPECT_TRUE(svc->Load(CycleKind::kPartial).whole);
    capture.Clear();
    EXPECT_TRUE(svc->Load(CycleKind::kPartial).whole);
    ASSERT_TRUE(capture.Queries().empty());

    shared.Exec(edit);
    shared.WaitPastLastChange();
    capture.Clear();
    EXPECT_TRUE(svc->Load(CycleKind::kPartial).whole);
    EXPECT_EQ(capture.Queries(), std::vector<std::string>{"call load_tenantinfo"});
  }
  EXPECT_EQ(Cached("sw:t:acme").find("note"), std::string::npos) << Cached("sw:t:acme");
  EXPECT_TRUE(capture.Messages("ERR").empty());
}

// A procedure that builds its statement at run time reads tables no text
// names: told once the source compares readings, naming the procedure, and
// again when the procedures change; not at every cycle.
TEST_F(Change, procedure_building_its_statement_is_told) {
  const std::string dynamic =
      "CREATE OR REPLACE PROCEDURE load_trunkinfo() READS SQL DATA BEGIN SET @q = concat('SELECT "
      "name FROM ', 'trunks'); PREPARE s FROM @q; EXECUTE s; DEALLOCATE PREPARE s; END";
  db.Exec(dynamic);
  Rebuild();
  ASSERT_TRUE(svc->Load(CycleKind::kFull).whole);
  auto told = [&] {
    std::vector<std::string> out;
    for (const auto& line : capture.LinesAt("WRN")) {
      if (line.message.find("build statements at run time") != std::string::npos) {
        out.push_back(line.whole);
      }
    }
    return out;
  };
  EXPECT_TRUE(told().empty()) << "a load that compares nothing tells nothing";
  PastChangeSecond();
  EXPECT_TRUE(svc->Load(CycleKind::kPartial).whole);
  auto lines = told();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("procedures=load_trunkinfo"), std::string::npos) << lines[0];
  capture.Clear();
  EXPECT_TRUE(svc->Load(CycleKind::kPartial).whole);
  EXPECT_TRUE(told().empty());

  // Replaced, still building its statement: told again. Past the second
  // of the first one, so that its change time moves.
  for (int i = 0; i < 150; ++i) {
    auto rows = db.Query(
        "select now() > max(last_altered) from information_schema.routines where routine_schema "
        "= database()");
    if (rows.size() == 1 && rows[0][0] == "1") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  db.Exec(dynamic);
  capture.Clear();
  EXPECT_TRUE(svc->Load(CycleKind::kPartial).whole);
  EXPECT_EQ(told().size(), 1u);
  EXPECT_TRUE(capture.Messages("ERR").empty());
}

// CREATE OR REPLACE moves the procedure's own change time: its dataset
// reloads with the new output in the next cycle, and only it.
TEST_F(Change, replaced_procedure_reloads_its_dataset) {
  PastChangeSecond();
  EXPECT_TRUE(svc->Load(CycleKind::kPartial).whole);
  db.Exec(
      "CREATE OR REPLACE PROCEDURE load_queueinfo() READS SQL DATA BEGIN SELECT q.name, "
      "'replaced' AS strategy FROM queues q ORDER BY q.id; END");
  capture.Clear();
  EXPECT_TRUE(svc->Load(CycleKind::kPartial).whole);
  EXPECT_EQ(capture.Queries(), std::vector<std::string>{"call load_queueinfo"});
  EXPECT_NE(Cached("sw:q:acme-sales").find("replaced"), std::string::npos)
      << Cached("sw:q:acme-sales");
  // A routine's time has whole seconds too: once its second is over, one
  // more look and then it is left alone.
  for (int i = 0; i < 150; ++i) {
    auto rows = db.Query(
        "select now() > max(last_altered) from information_schema.routines where routine_schema "
        "= database()");
    if (rows.size() == 1 && rows[0][0] == "1") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(svc->Load(CycleKind::kPartial).whole);
  capture.Clear();
  EXPECT_TRUE(svc->Load(CycleKind::kPartial).whole);
  EXPECT_TRUE(capture.Queries().empty());
  EXPECT_TRUE(capture.Messages("ERR").empty());
}

// A view has no change time of its own: CREATE OR REPLACE VIEW, with no
// procedure changed, reloads the datasets that read it, and the map
// follows its new text, so that a table it names from then on feeds them.
TEST_F(Change, replaced_view_reloads_what_reads_it_and_moves_the_map) {
  db.Exec(
      "CREATE TABLE tenant_notes (tenant_id INT UNSIGNED PRIMARY KEY, note VARCHAR(40) NOT NULL) "
      "ENGINE=InnoDB");
  db.Exec("INSERT INTO tenant_notes VALUES (1, 'first note')");
  db.Exec("CREATE VIEW tenant_view AS SELECT t.id, t.tenant, t.name AS label FROM tenants t");
  db.Exec(
      "CREATE OR REPLACE PROCEDURE load_tenantinfo() READS SQL DATA BEGIN SELECT v.tenant, "
      "v.label FROM tenant_view v ORDER BY v.id; END");
  Rebuild();
  ASSERT_TRUE(svc->Load(CycleKind::kFull).whole);
  PastChangeSecond();
  // Past the procedure's own second as well: one look at it, then idle.
  EXPECT_TRUE(svc->Load(CycleKind::kPartial).whole);
  capture.Clear();
  EXPECT_TRUE(svc->Load(CycleKind::kPartial).whole);
  ASSERT_TRUE(capture.Queries().empty());

  db.Exec(
      "CREATE OR REPLACE VIEW tenant_view AS SELECT t.id, t.tenant, coalesce(n.note, t.name) AS "
      "label FROM tenants t LEFT JOIN tenant_notes n ON n.tenant_id = t.id");
  capture.Clear();
  EXPECT_TRUE(svc->Load(CycleKind::kPartial).whole);
  EXPECT_EQ(capture.Queries(), std::vector<std::string>{"call load_tenantinfo"});
  EXPECT_NE(Cached("sw:t:acme").find("first note"), std::string::npos) << Cached("sw:t:acme");
  const auto& feeds = changes->Map().TableFeeds("tenant_notes");
  EXPECT_TRUE(std::any_of(feeds.begin(), feeds.end(), [](bool f) { return f; }))
      << "the map did not follow the view's new text";

  // The table the new text names feeds the dataset now.
  PastChangeSecond();
  db.Exec("UPDATE tenant_notes SET note = 'second note' WHERE tenant_id = 1");
  PastChangeSecond();
  capture.Clear();
  EXPECT_TRUE(svc->Load(CycleKind::kPartial).whole);
  EXPECT_EQ(capture.Queries(), std::vector<std::string>{"call load_tenantinfo"});
  EXPECT_NE(Cached("sw:t:acme").find("second note"), std::string::npos) << Cached("sw:t:acme");
  // And once seen, an unchanged view costs nothing.
  capture.Clear();
  EXPECT_TRUE(svc->Load(CycleKind::kPartial).whole);
  EXPECT_TRUE(capture.Queries().empty());
  EXPECT_TRUE(capture.Messages("ERR").empty());
  EXPECT_TRUE(capture.Messages("WRN").empty());
}

// A loader that may read the procedures' texts but not a view's (no SHOW
// VIEW) is told so once, naming the view, and the dataset keeps the
// compiled-in map: its own tables still reload it.
TEST_F(Change, withheld_view_text_is_told_and_keeps_the_compiled_in_map) {
  db.Exec("CREATE VIEW tenant_view AS SELECT t.id, t.tenant, t.name AS label FROM tenants t");
  db.Exec(
      "CREATE OR REPLACE PROCEDURE load_tenantinfo() READS SQL DATA BEGIN SELECT v.tenant, "
      "v.label FROM tenant_view v ORDER BY v.id; END");
  const std::string user = "dstest_view_" + std::to_string(getpid());
  const std::string who = "'" + user + "'@'127.0.0.1'";
  db.Exec("CREATE USER IF NOT EXISTS " + who + " IDENTIFIED BY 'viewpass'");
  db.Exec("GRANT SELECT, EXECUTE ON `" + db.Name() + "`.* TO " + who);
  // The procedures' texts, through the table the server keeps them in.
  db.Exec("GRANT SELECT ON mysql.proc TO " + who);
  auto params = testsupport::TestParams(db.Name());
  params.user = user;
  params.password = "viewpass";
  auto pool = store::MysqlPool::Open(params);
  ASSERT_TRUE(pool) << pool.error().text;
  Rebuild({.up = true, .systemType = "M"}, nullptr, *pool);

  ASSERT_TRUE(svc->Load(CycleKind::kFull).whole);
  PastChangeSecond();
  EXPECT_TRUE(svc->Load(CycleKind::kPartial).whole);
  std::vector<std::string> viewLines;
  for (const auto& line : capture.LinesAt("WRN")) {
    if (line.message.find("views' definitions") != std::string::npos)
      viewLines.push_back(line.whole);
  }
  ASSERT_EQ(viewLines.size(), 1u);
  EXPECT_NE(viewLines[0].find("views=tenant_view"), std::string::npos) << viewLines[0];
  EXPECT_NE(
      viewLines[0].find("cannot read these views' definitions (SHOW VIEW); their datasets keep the "
                        "compiled-in map of tables"),
      std::string::npos)
      << viewLines[0];
  EXPECT_TRUE(changes->Map().TableFeeds("tenants")[1]) << "the compiled-in map was lost";

  PastChangeSecond();
  db.Exec("UPDATE tenants SET name = 'Acme Renamed' WHERE tenant = 'acme'");
  PastChangeSecond();
  capture.Clear();
  EXPECT_TRUE(svc->Load(CycleKind::kPartial).whole);
  EXPECT_EQ(capture.Queries(), kAll);
  EXPECT_NE(Cached("sw:t:acme").find("Acme Renamed"), std::string::npos) << Cached("sw:t:acme");
  // Told once, not every cycle.
  EXPECT_TRUE(capture.Messages("WRN").empty());
  (*pool)->Close();
  db.Exec("DROP USER " + who);
}

// Change times have whole seconds: a change committed after a cycle read
// the time, within the same second, leaves it as it was. The cycle after
// looks at such a table again.
TEST_F(Change, two_commits_in_one_second_around_a_cycle) {
  bool sameSecond = false;
  for (int attempt = 0; attempt < 8 && !sameSecond; ++attempt) {
    // Start early in a second of the server's clock, so that both commits
    // and the cycle between them fit in it.
    for (int i = 0; i < 100; ++i) {
      auto rows = db.Query("select microsecond(now(6)) < 200000");
      if (rows.size() == 1 && rows[0][0] == "1") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::string first = "First" + std::to_string(attempt);
    const std::string second = "Second" + std::to_string(attempt);
    // `updated` left alone, as in a schema whose stamps have whole seconds.
    db.Exec("UPDATE user_extensions SET callerid_name = '" + first +
            "', updated = updated WHERE name = 'acme-201'");
    const auto before = TimeOf("user_extensions");
    EXPECT_TRUE(svc->Load(CycleKind::kPartial).whole);
    db.Exec("UPDATE user_extensions SET callerid_name = '" + second +
            "', updated = updated WHERE name = 'acme-201'");
    sameSecond = before && TimeOf("user_extensions") == before;
    EXPECT_TRUE(svc->Load(CycleKind::kPartial).whole);
    if (!sameSecond) continue;  // the second ended between the commits: try again
    EXPECT_NE(Cached("sw:u:acme-201").find("," + second + ","), std::string::npos)
        << Cached("sw:u:acme-201");
  }
  EXPECT_TRUE(sameSecond) << "no attempt fitted two commits and a cycle into one second";
  // Once the second is over, one more look and then the table is left alone.
  PastChangeSecond();
  EXPECT_TRUE(svc->Load(CycleKind::kPartial).whole);
  capture.Clear();
  EXPECT_TRUE(svc->Load(CycleKind::kPartial).whole);
  EXPECT_TRUE(capture.Queries().empty());
}

// A server restart forgets the change times (rebuilding the tables does
// the same to theirs): one reload of what they feed, then idle cycles;
// after that the stamps decide until a change gives a time again.
TEST_F(Change, times_gone_missing_cost_one_reload_and_nothing_else) {
  for (const char* table :
       {"tenants", "user_extensions", "user_settings", "queues", "conferences", "trunks"}) {
    db.Exec(std::string("ALTER TABLE ") + table + " FORCE");
  }
  ASSERT_EQ(TimeOf("tenants"), std::nullopt);
  EXPECT_TRUE(svc->Load(CycleKind::kPartial).whole);
  EXPECT_EQ(capture.Queries(), kAll);
  for (int cycle = 0; cycle < 2; ++cycle) {
    capture.Clear();
    EXPECT_TRUE(svc->Load(CycleKind::kPartial).whole);
    EXPECT_TRUE(capture.Queries().empty()) << cycle;
  }
  EXPECT_TRUE(capture.Messages("ERR").empty());
  // An edit that moves a stamp still loads its dataset.
  db.Exec("UPDATE trunks SET port = 5099 WHERE name = 'acme-sipgate'");
  PastChangeSecond();
  capture.Clear();
  EXPECT_TRUE(svc->Load(CycleKind::kPartial).whole);
  EXPECT_EQ(capture.Queries(), std::vector<std::string>{"call load_trunkinfo"});
}

// A dropped table loses its change time: one cycle loads everything, and
// the dataset that fails on it retries alone from then on, without the
// loss told and paid again at every cycle.
TEST_F(Change, dataset_failing_on_a_dropped_table_costs_one_full_cycle) {
  const std::string lost =
      "the database lost tables' change times since the last cycle; every dataset loads";
  auto lostLines = [&] {
    const auto infos = capture.Messages("INF");
    return std::count(infos.begin(), infos.end(), lost);
  };
  PastChangeSecond();
  EXPECT_TRUE(svc->Load(CycleKind::kPartial).whole);
  db.Exec("DROP TABLE trunks");
  capture.Clear();
  EXPECT_FALSE(svc->Load(CycleKind::kPartial).whole);
  EXPECT_EQ(lostLines(), 1);
  EXPECT_EQ(capture.Queries(), kAll);
  for (int cycle = 0; cycle < 2; ++cycle) {
    SCOPED_TRACE(cycle);
    capture.Clear();
    EXPECT_FALSE(svc->Load(CycleKind::kPartial).whole);
    EXPECT_EQ(lostLines(), 0);
    EXPECT_EQ(capture.Queries(), std::vector<std::string>{"call load_trunkinfo"});
  }
  // The other datasets still follow their own changes.
  db.Exec("UPDATE queues SET strategy = 'leastrecent' WHERE name = 'acme-sales'");
  PastChangeSecond();
  capture.Clear();
  EXPECT_FALSE(svc->Load(CycleKind::kPartial).whole);
  EXPECT_EQ(lostLines(), 0);
  EXPECT_EQ(capture.Queries(),
            (std::vector<std::string>{"call load_queueinfo", "call load_trunkinfo"}));
  EXPECT_NE(Cached("sw:q:acme-sales").find("leastrecent"), std::string::npos)
      << Cached("sw:q:acme-sales");
}

// A table of another engine keeps no change time: the stamps decide for it.
TEST_F(Change, table_of_another_engine_leaves_it_to_the_stamps) {
  db.Exec("ALTER TABLE conferences DROP FOREIGN KEY conferences_tenant");
  db.Exec("ALTER TABLE conferences ENGINE = MEMORY");
  ASSERT_EQ(TimeOf("conferences"), std::nullopt);
  EXPECT_TRUE(svc->Load(CycleKind::kPartial).whole);
  PastChangeSecond();
  EXPECT_TRUE(svc->Load(CycleKind::kPartial).whole);
  capture.Clear();
  EXPECT_TRUE(svc->Load(CycleKind::kPartial).whole);
  EXPECT_TRUE(capture.Queries().empty());
  EXPECT_FALSE(changes->LatestTimes().time[4].has_value());

  db.Exec("UPDATE conferences SET pin = '2222' WHERE conference = 'acme-weekly'");
  PastChangeSecond();
  EXPECT_TRUE(svc->Load(CycleKind::kPartial).whole);
  EXPECT_EQ(capture.Queries(), std::vector<std::string>{"call load_conferenceinfo"});
  EXPECT_NE(Cached("sw:c:acme-weekly").find(",2222,"), std::string::npos);
}

// The times need no right beyond what the stamps and the procedures need:
// a loader's user granted SELECT on the `updated` columns and EXECUTE
// alone sees a delete that moves no stamp.
TEST_F(Change, least_privileged_loader_reads_the_times) {
  const std::string user = "dstest_col_" + std::to_string(getpid());
  const std::string who = "'" + user + "'@'127.0.0.1'";
  db.Exec("CREATE USER IF NOT EXISTS " + who + " IDENTIFIED BY 'colpass'");
  for (const char* table :
       {"tenants", "user_extensions", "user_settings", "queues", "conferences", "trunks"}) {
    db.Exec("GRANT SELECT (updated) ON `" + db.Name() + "`." + table + " TO " + who);
  }
  db.Exec("GRANT EXECUTE ON `" + db.Name() + "`.* TO " + who);
  auto params = testsupport::TestParams(db.Name());
  params.user = user;
  params.password = "colpass";
  auto pool = store::MysqlPool::Open(params);
  ASSERT_TRUE(pool) << pool.error().text;
  Rebuild({.up = true, .systemType = "M"}, nullptr, *pool);

  capture.Clear();
  EXPECT_TRUE(svc->Load(CycleKind::kFull).whole);
  for (const auto& time : changes->LatestTimes().time) EXPECT_TRUE(time.has_value());
  // A full cycle that compares nothing does not tell what the source
  // cannot see.
  EXPECT_TRUE(capture.Messages("WRN").empty());
  PastChangeSecond();
  db.Exec("DELETE FROM trunks WHERE name = 'globex-carrier'");
  PastChangeSecond();
  capture.Clear();
  EXPECT_TRUE(svc->Load(CycleKind::kPartial).whole);
  EXPECT_EQ(capture.Queries(), std::vector<std::string>{"call load_trunkinfo"});
  EXPECT_EQ(Cached("sw:tr:globex-carrier"), "<missing>");
  EXPECT_TRUE(capture.Messages("ERR").empty());
  // Neither the procedures' texts nor the open transactions are shown to
  // it: each is told once, and the compiled-in map and the times stand.
  EXPECT_EQ(capture.Messages("WRN"),
            (std::vector<std::string>{
                "cannot read these procedures' definitions; their datasets keep the compiled-in "
                "map of tables; to let it read them: GRANT SELECT ON mysql.proc TO the database "
                "user (MySQL 8: GRANT SHOW_ROUTINE ON *.*)",
                "cannot see the open write transactions (PROCESS); a change that commits late in "
                "a second already read waits for the full reload; to let it see them: GRANT "
                "PROCESS ON *.* TO the database user"}));
  EXPECT_TRUE(changes->LatestTimes().openWrites.empty());
  capture.Clear();
  EXPECT_TRUE(svc->Load(CycleKind::kPartial).whole);
  EXPECT_TRUE(capture.Messages("WRN").empty());
  (*pool)->Close();

  // The grants the warnings name are the ones that end them. Shown the
  // open transactions, it needs the tables' lock as well, to tell whether a
  // session in another schema writes here: told once, like the others.
  db.Exec("GRANT SELECT ON mysql.proc TO " + who);
  db.Exec("GRANT PROCESS ON *.* TO " + who);
  const std::vector<std::string> edits = {"DELETE FROM trunks WHERE name = 'initech-telekom'",
                                          "DELETE FROM trunks WHERE name = 'acme-sipgate'"};
  for (const bool lockGranted : {false, true}) {
    SCOPED_TRACE(lockGranted ? "with LOCK TABLES" : "without LOCK TABLES");
    if (lockGranted) db.Exec("GRANT LOCK TABLES ON `" + db.Name() + "`.* TO " + who);
    auto granted = store::MysqlPool::Open(params);
    ASSERT_TRUE(granted) << granted.error().text;
    Rebuild({.up = true, .systemType = "M"}, nullptr, *granted);
    EXPECT_TRUE(svc->Load(CycleKind::kFull).whole);
    PastChangeSecond();
    db.Exec(edits[lockGranted ? 1 : 0]);
    PastChangeSecond();
    capture.Clear();
    EXPECT_TRUE(svc->Load(CycleKind::kPartial).whole);
    EXPECT_EQ(capture.Queries(), std::vector<std::string>{"call load_trunkinfo"});
    if (lockGranted) {
      EXPECT_TRUE(capture.Messages("WRN").empty());
    } else {
      EXPECT_EQ(capture.Messages("WRN"),
                std::vector<std::string>{
                    "cannot tell whether a session in another schema writes here (LOCK TABLES); "
                    "a change such a session commits late in a second already read waits for the "
                    "full reload; to let it tell: GRANT LOCK TABLES ON the database TO the "
                    "database user"});
    }
    EXPECT_TRUE(capture.Messages("ERR").empty());
    (*granted)->Close();
  }
  db.Exec("DROP USER " + who);
}

// An idle cycle runs on the connections the last cycle left in the pool.
TEST_F(Change, idle_cycle_opens_no_connection) {
  PastChangeSecond();
  EXPECT_TRUE(svc->Load(CycleKind::kPartial).whole);
  auto sessions = db.SessionIds();
  const auto open = dbPool->OpenCount();
  const auto logins = dbPool->Logins();
  for (int cycle = 0; cycle < 3; ++cycle) {
    capture.Clear();
    EXPECT_TRUE(svc->Load(CycleKind::kPartial).whole);
    EXPECT_TRUE(capture.Queries().empty());
  }
  // A slow machine (a sanitizer's build) may run more readers at once in a
  // later cycle than in the first, and a reader that finds no idle
  // connection logs in; but what is made is kept, so however many idle
  // cycles run, the logins stay within what one cycle uses at once (seven
  // readers), and no connection of before is closed.
  ASSERT_LE(open, 7u);
  EXPECT_LE(dbPool->Logins() - logins, 7u - open);
  EXPECT_LE(dbPool->OpenCount(), 7u);
  auto after = db.SessionIds();
  std::sort(after.begin(), after.end());
  std::sort(sessions.begin(), sessions.end());
  EXPECT_TRUE(std::includes(after.begin(), after.end(), sessions.begin(), sessions.end()));
  EXPECT_LE(dbPool->IdleCount(), 7u);
}

struct ResumeCase {
  const char* name;
  std::function<void()> between;  // what happens while no run is there
  bool otherDatabase;
  std::vector<std::string> want;
};

// A restart over a cache that holds the marker and the state of the same
// database goes on where the last complete cycle left off; a garbled state
// or none makes the first cycle full.
TEST_F(Change, restart_resumes_from_the_state_of_the_same_database) {
  testsupport::TestDatabase other("resume_other");
  testsupport::LoadSamplePbx(other);
  auto otherPool = store::MysqlPool::Open(testsupport::TestParams(other.Name()));
  ASSERT_TRUE(otherPool) << otherPool.error().text;
  const std::vector<ResumeCase> cases = {
      {"same_database_unchanged", [] {}, false, {}},
      {"same_database_one_change",
       [this] { db.Exec("DELETE FROM trunks WHERE name = 'globex-carrier'"); },
       false,
       {"call load_trunkinfo"}},
      {"garbled", [this] { ASSERT_TRUE(mc.Set("sw:state", "dialstow-state 1\nx\n")); }, false,
       kAll},
      {"none", [this] { mc.Command("delete sw:state"); }, false, kAll},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A complete cycle of this database leaves the state.
    Rebuild();
    ASSERT_TRUE(svc->Load(CycleKind::kFull).whole);
    PastChangeSecond();
    tc.between();
    PastChangeSecond();
    Rebuild({.up = true, .systemType = "M"}, nullptr, tc.otherDatabase ? *otherPool : nullptr);
    capture.Clear();
    const auto report = svc->Load(CycleKind::kResume);
    EXPECT_TRUE(report.whole);
    EXPECT_EQ(report.full, tc.want == kAll);
    EXPECT_EQ(capture.Queries(), tc.want);
    EXPECT_EQ(mc.Get("sw:loaded"), "1");
  }
  EXPECT_EQ(Cached("sw:tr:globex-carrier"), "<missing>");
  (*otherPool)->Close();
}

// The marker and the state live no longer than the records they vouch
// for: their expirations are those of the oldest record. Once the records'
// day is over (touch gives each item a second left, as the day's end
// would), a restarted watch finds nothing to resume from and loads every
// dataset; a state whose records expired by the server's clock, under a
// marker that did not, is not resumed either.
TEST_F(Change, marker_and_state_expire_with_their_records) {
  const std::vector<std::string> records = {"sw:u:acme-201", "sw:t:acme", "sw:q:acme-sales",
                                            "sw:tr:globex-carrier"};
  auto ttl = [this](const std::string& key) {
    const std::string reply = mc.Command("mg " + key + " t");
    EXPECT_EQ(reply.substr(0, 4), "HD t") << key << ": " << reply;
    return reply.size() > 4 ? std::stol(reply.substr(4)) : -2;
  };
  Rebuild();
  ASSERT_TRUE(svc->Load(CycleKind::kFull).whole);
  long oldestRecord = 86400;
  for (const auto& key : records) oldestRecord = std::min(oldestRecord, ttl(key));
  for (const std::string key : {"sw:loaded", "sw:state"}) {
    const long left = ttl(key);
    EXPECT_GT(left, 86400 - 60) << key;
    EXPECT_LE(left, oldestRecord) << key;
  }

  // Every item's day runs out.
  for (const auto& key : records) ASSERT_EQ(mc.Command("touch " + key + " 1"), "TOUCHED\r\n");
  for (const std::string key : {"sw:loaded", "sw:state"}) {
    ASSERT_EQ(mc.Command("touch " + key + " 1"), "TOUCHED\r\n");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  Rebuild();
  capture.Clear();
  auto report = svc->Load(CycleKind::kResume);
  EXPECT_TRUE(report.whole);
  EXPECT_TRUE(report.full);
  EXPECT_EQ(capture.Queries(), kAll);
  for (const auto& key : records) EXPECT_TRUE(mc.Get(key).has_value()) << key;

  // A state past its records' day under a marker that stayed.
  auto state = dialstow::service::DecodeState(mc.Get("sw:state").value_or(""));
  ASSERT_TRUE(state.has_value());
  const std::string stats = mc.Command("stats");
  const auto at = stats.find("STAT time ");
  ASSERT_NE(at, std::string::npos);
  state->recordsExpire = std::stol(stats.substr(at + 10));
  ASSERT_TRUE(mc.Set("sw:state", dialstow::service::EncodeState(*state)));
  ASSERT_TRUE(mc.Set("sw:loaded", "1"));
  Rebuild();
  capture.Clear();
  report = svc->Load(CycleKind::kResume);
  EXPECT_TRUE(report.full);
  EXPECT_EQ(capture.Queries(), kAll);
}

// One cache, one database: a run of another database over a cache that
// holds this one's state refuses to touch it, at its first cycle or at any
// later one (a second watcher that began on an empty cache), in one error
// line naming both; this database's records, marker and state stay.
TEST_F(Change, cache_of_another_database_is_refused) {
  testsupport::TestDatabase other("refuse_other");
  for (const char* file : {"schema.sql", "procedures.sql", "sample.sql"}) {
    other.LoadFile(testsupport::SourceDir() + "/db/" + file);
  }
  auto otherPool = store::MysqlPool::Open(testsupport::TestParams(other.Name()));
  ASSERT_TRUE(otherPool) << otherPool.error().text;
  const std::string why =
      "the cache holds the state of another database: clear the cache, or fix the database or "
      "cache setting";
  for (const CycleKind kind : {CycleKind::kResume, CycleKind::kFull, CycleKind::kPartial}) {
    SCOPED_TRACE(static_cast<int>(kind));
    Rebuild();
    ASSERT_TRUE(svc->Load(CycleKind::kFull).whole);
    const auto state = mc.Get("sw:state");
    ASSERT_TRUE(state.has_value());
    Rebuild({.up = true, .systemType = "M"}, nullptr, *otherPool);
    if (kind == CycleKind::kPartial) {
      // The other run's first cycle found no state; this one's came later.
      mc.Command("delete sw:state");
      ASSERT_TRUE(svc->Load(CycleKind::kFull).whole);
      ASSERT_TRUE(mc.Set("sw:state", *state));
    }
    capture.Clear();
    const auto report = svc->Load(kind);
    EXPECT_FALSE(report.whole);
    EXPECT_TRUE(report.otherDatabase);
    EXPECT_TRUE(capture.Queries().empty());
    const auto errors = capture.LinesAt("ERR");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message,
              why + " cacheHolds=" + dbPool->Origin() + " database=" + (*otherPool)->Origin());
    EXPECT_EQ(mc.Get("sw:state"), state);
    EXPECT_EQ(mc.Get("sw:loaded"), "1");
  }
  (*otherPool)->Close();
}

// The state is written with the marker and names the database it is of.
TEST_F(Change, state_is_written_with_the_marker) {
  auto text = mc.Get("sw:state");
  ASSERT_TRUE(text.has_value());
  auto state = dialstow::service::DecodeState(*text);
  ASSERT_TRUE(state.has_value()) << *text;
  EXPECT_EQ(state->database, dbPool->Origin());
  EXPECT_NE(state->database.find(db.Name()), std::string::npos);
  // The source's part, as the source wrote it, reads back as what it keeps.
  auto position = dialstow::service::DecodePollingPosition(state->source);
  ASSERT_TRUE(position.has_value()) << state->source;
  EXPECT_EQ(position->stamps, changes->RememberedStamps());
  EXPECT_EQ(position->times, changes->RememberedTimes());
}

}  // namespace
