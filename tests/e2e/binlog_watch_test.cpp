// `dialstow watch --changes binlog` as the built binary, against MariaDB
// servers of the test's own with the binary log on: each change reaches
// the cache as soon as it commits, a restart resumes from the position
// kept in the cache, a position the server no longer has costs one full
// load with a line that says why, and a server or user that cannot serve
// the log ends the start with one line. Every case that loads ends with the
// cache compared, key by key, with a fresh `load` of the same database.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/free_port.h"
#include "support/http.h"
#include "support/memcached.h"
#include "support/private_database.h"
#include "support/run.h"
#include "support/sample_pbx.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Background;
using testsupport::RunOptions;
using testsupport::WaitFor;

constexpr const char* kSchema = "pbxlog";
constexpr const char* kUser = "follower";
constexpr const char* kPassword = "f0llow-the-log";

std::vector<std::string> LogOptions() {
  return {"--log-bin=mariadb-bin", "--binlog-format=ROW", "--server-id=1"};
}

// A server with the sample PBX and a user that may follow its log (or not).
struct LogServer {
  explicit LogServer(std::vector<std::string> options = LogOptions(), bool grant = true)
      : server({.tls = testsupport::ServerTls::kNone, .serverOptions = std::move(options)}) {
    if (!server.Running()) return;
    const std::string rights =
        grant ? std::string("GRANT REPLICATION SLAVE, BINLOG MONITOR ON *.* TO ") + Account() + ";"
              : "";
    ready = server.Sql(std::string("CREATE DATABASE ") + kSchema + "; USE " + kSchema + ";\n" +
                       testsupport::SamplePbxSql() + "\nCREATE USER " + Account() +
                       " IDENTIFIED BY '" + kPassword + "';\nGRANT SELECT, EXECUTE ON " + kSchema +
                       ".* TO " + Account() + ";\n" + rights);
  }
  static std::string Account() { return std::string("'") + kUser + "'@'127.0.0.1'"; }
  bool Sql(const std::string& sql) { return server.Sql(sql, kSchema); }

  testsupport::PrivateDatabaseServer server;
  bool ready = false;
};

RunOptions Options(const LogServer& db, const std::string& memcached,
                   const std::string& changes = "binlog", const std::string& interval = "60") {
  RunOptions o;
  // A long interval by default: a change that arrives within it was woken
  // for.
  o.env = {{"DBHOST", "127.0.0.1"}, {"DBPORT", std::to_string(db.server.Port())},
           {"DBUSER", kUser},       {"PASSWORD", kPassword},
           {"DATABASE", kSchema},   {"MEMCACHED", memcached},
           {"VERBOSE", "debug"},    {"INTERVAL", interval},
           {"CHANGES", changes}};
  return o;
}

// Every record's key `list` shows in the cache: the run's own (marker,
// state, holder) and others' keys left out.
std::vector<std::string> Keys(const std::string& memcached) {
  RunOptions o;
  o.env = {{"MEMCACHED", memcached}};
  auto r = testsupport::Run({"list"}, o);
  std::vector<std::string> keys;
  std::istringstream lines(r.out);
  for (std::string key; std::getline(lines, key);) {
    if (key.rfind("sw:", 0) == 0 && key != "sw:loaded" && key != "sw:loaded_at" &&
        key != "sw:state" && key != "sw:holder") {
      keys.push_back(key);
    }
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::map<std::string, std::string> Contents(testsupport::MemcachedServer& mc) {
  std::map<std::string, std::string> out;
  for (const auto& key : Keys(mc.Address())) out[key] = mc.Get(key).value_or("<gone>");
  return out;
}

// What the procedures return now, as a fresh load writes it into its own
// cache.
std::map<std::string, std::string> WhatTheProceduresReturn(const LogServer& db,
                                                           testsupport::MemcachedServer& fresh) {
  fresh.FlushAll();
  auto r = testsupport::Run({"load"}, Options(db, fresh.Address(), "poll"));
  EXPECT_EQ(r.status, 0) << r.err;
  return Contents(fresh);
}

// Waits until the watched cache holds exactly what the procedures return.
::testing::AssertionResult CacheMatches(const LogServer& db, testsupport::MemcachedServer& mc,
                                        std::chrono::milliseconds within = 15s) {
  testsupport::MemcachedServer fresh;
  std::map<std::string, std::string> want;
  std::map<std::string, std::string> have;
  const bool same = WaitFor(
      [&] {
        want = WhatTheProceduresReturn(db, fresh);
        have = Contents(mc);
        return !want.empty() && want == have;
      },
      within);
  if (same) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure() << "the cache differs from the procedures:";
  for (const auto& [key, value] : want) {
    auto it = have.find(key);
    if (it == have.end()) {
      failure << "\n  missing " << key;
    } else if (it->second != value) {
      failure << "\n  " << key << ": " << it->second << " instead of " << value;
    }
  }
  for (const auto& [key, value] : have) {
    if (!want.contains(key)) failure << "\n  stale " << key;
  }
  return failure;
}

int Occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

bool FirstCycleDone(testsupport::MemcachedServer& mc, Background& watch) {
  return mc.Get("sw:loaded").has_value() && Occurrences(watch.Err(), "func Load ") >= 1;
}

class BinlogWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mc.Running()) << mc.Log();
    ASSERT_TRUE(db.ready);
  }
  LogServer db;
  testsupport::MemcachedServer mc;
};

// One change under a running watch, each a kind of change that polling
// finds hard or late; the watch's interval is a minute, so only the log
// can have brought it.
struct ChangeCase {
  std::string name;
  std::string sql;
  // A second session's statement, committed while the first one's
  // transaction is still open (the late commit).
  std::string concurrent;
};

class BinlogChange : public BinlogWatch, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(BinlogChange, reaches_the_cache_without_waiting_for_the_interval) {
  Background watch({"watch"}, Options(db, mc.Address()));
  ASSERT_TRUE(WaitFor([&] { return FirstCycleDone(mc, watch); }, 30s)) << watch.Err();
  const auto& c = GetParam();
  if (c.concurrent.empty()) {
    ASSERT_TRUE(db.Sql(c.sql));
  } else {
    auto late = std::async(std::launch::async, [&] { return db.Sql(c.sql); });
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(db.Sql(c.concurrent));
    ASSERT_TRUE(late.get());
  }
  EXPECT_TRUE(CacheMatches(db, mc, 10s)) << watch.Err();
  EXPECT_TRUE(watch.Running());
}

INSTANTIATE_TEST_SUITE_P(
    Changes, BinlogChange,
    ::testing::Values(
        ChangeCase{"edit",
                   "UPDATE user_extensions SET callerid_name = 'Edited' WHERE name = 'acme-201'",
                   ""},
        // The stamp column left as it was: only the log tells.
        ChangeCase{"edit_that_moves_no_stamp",
                   "UPDATE queues SET timeout = 77, updated = updated WHERE name = 'acme-sales'",
                   ""},
        ChangeCase{"delete", "DELETE FROM queues WHERE name = 'acme-support'", ""},
        ChangeCase{"truncate", "TRUNCATE TABLE trunks", ""},
        // Begun first and committed last, within the same second as the
        // other session's commit: its table's change time is the earlier one.
        ChangeCase{
            "late_commit_behind_an_earlier_one",
            "BEGIN; UPDATE user_settings SET ring_timeout = 31, updated = updated WHERE 1 = 1 "
            "LIMIT 1; UPDATE "
            "conferences SET max_members = 42, updated = updated; DO SLEEP(0.6); COMMIT;",
            "UPDATE tenants SET updated = updated WHERE 1 = 0; UPDATE trunks SET port = "
            "5099, updated = updated WHERE 1 = 1 LIMIT 1"},
        // Prepared first, committed by a statement of its own that names
        // no table.
        ChangeCase{"xa_transaction",
                   "XA START 'pbx'; UPDATE queues SET timeout = 33 WHERE name = 'acme-sales'; XA "
                   "END 'pbx'; XA PREPARE 'pbx'; XA COMMIT 'pbx';",
                   ""},
        // The procedure's output changes while no table does.
        ChangeCase{"replaced_procedure",
                   "DELIMITER //\nDROP PROCEDURE load_trunkinfo//\nCREATE PROCEDURE "
                   "load_trunkinfo() READS SQL DATA BEGIN SELECT r.name, t.tenant, "
                   "'replaced.example', r.port, r.transport, r.codecs, r.registration, "
                   "r.username, r.max_channels, r.prefix FROM trunks r JOIN tenants t ON t.id = "
                   "r.tenant_id ORDER BY r.id; END//\nDELIMITER ;",
                   ""}),
    [](const ::testing::TestParamInfo<ChangeCase>& param_info) { return param_info.param.name; });

// A change committed while the first full load runs, after the procedure
// read its rows: the position taken before the load brings it.
TEST_F(BinlogWatch, change_committed_during_the_first_load_is_not_lost) {
  ASSERT_TRUE(db.Sql(
      "DELIMITER //\nDROP PROCEDURE load_queueinfo//\nCREATE PROCEDURE load_queueinfo() READS "
      "SQL DATA BEGIN SELECT q.name, t.tenant, q.extension, q.strategy, q.timeout, q.wrapup_time, "
      "q.max_len, q.members, COALESCE(q.moh_class, t.moh_class) AS moh_class FROM queues q JOIN "
      "tenants t ON t.id = q.tenant_id ORDER BY q.id; DO SLEEP(3); END//\nDELIMITER ;"));
  Background watch({"watch"}, Options(db, mc.Address()));
  ASSERT_TRUE(
      WaitFor([&] { return watch.Err().find("call load_queueinfo") != std::string::npos; }, 30s))
      << watch.Err();
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(db.Sql("UPDATE queues SET timeout = 91 WHERE name = 'acme-sales'"));
  ASSERT_TRUE(WaitFor([&] { return FirstCycleDone(mc, watch); }, 30s)) << watch.Err();
  EXPECT_TRUE(CacheMatches(db, mc, 15s)) << watch.Err();
}

// Stopped, changes made, started again over the same cache: it resumes
// from the kept position and reads what it missed, loading only that.
TEST_F(BinlogWatch, restart_resumes_from_the_kept_position) {
  {
    Background first({"watch"}, Options(db, mc.Address()));
    ASSERT_TRUE(WaitFor([&] { return FirstCycleDone(mc, first); }, 30s)) << first.Err();
    first.Stop(SIGTERM);
  }
  ASSERT_TRUE(mc.Get("sw:state").has_value());
  ASSERT_TRUE(db.Sql(
      "UPDATE user_extensions SET callerid_name = 'While down', updated = updated WHERE name = "
      "'acme-201'; DELETE FROM queues WHERE name = 'acme-support';"));
  Background second({"watch"}, Options(db, mc.Address()));
  EXPECT_TRUE(CacheMatches(db, mc)) << second.Err();
  const std::string err = second.Err();
  EXPECT_NE(err.find("resumed from the cache's state"), std::string::npos) << err;
  EXPECT_EQ(err.find("every dataset loads"), std::string::npos) << err;
  EXPECT_EQ(err.find("call load_conferenceinfo"), std::string::npos)
      << "only what changed loads: " << err;
}

// The logs purged while no watch ran: the kept position is gone, so the
// first cycle loads everything and one line says why.
TEST_F(BinlogWatch, logs_purged_while_stopped_cost_one_full_load) {
  {
    Background first({"watch"}, Options(db, mc.Address()));
    ASSERT_TRUE(WaitFor([&] { return FirstCycleDone(mc, first); }, 30s)) << first.Err();
    first.Stop(SIGTERM);
  }
  // The server keeps a log that a reader still has open: the stopped
  // watch's session may linger a moment, so the purge waits (at most 10 s)
  // until no session reads the log.
  ASSERT_TRUE(
      db.Sql("UPDATE conferences SET max_members = 13, updated = updated; FLUSH BINARY LOGS; DO "
             "SLEEP(1.1);\nDELIMITER //\nBEGIN NOT ATOMIC DECLARE n INT DEFAULT 0; WHILE n < 100 "
             "AND (SELECT count(*) FROM information_schema.processlist WHERE command LIKE 'Binlog "
             "Dump%') > 0 DO DO SLEEP(0.1); SET n = n + 1; END WHILE; END//\nDELIMITER ;\nPURGE "
             "BINARY LOGS BEFORE NOW();"));
  Background second({"watch"}, Options(db, mc.Address()));
  EXPECT_TRUE(CacheMatches(db, mc)) << second.Err();
  EXPECT_NE(second.Err().find("the database no longer has the binary log from the cache's "
                              "state's position"),
            std::string::npos)
      << second.Err();
  EXPECT_TRUE(second.Running());
}

// The server stopped and started under a running watch: the loss is told,
// the reader comes back at the pace of failed cycles and goes on from its
// position, so a change made right after the start arrives.
TEST_F(BinlogWatch, server_restarted_under_it) {
  Background watch({"watch"}, Options(db, mc.Address(), "binlog", "2"));
  ASSERT_TRUE(WaitFor([&] { return FirstCycleDone(mc, watch); }, 30s)) << watch.Err();
  ASSERT_TRUE(db.server.Stop());
  ASSERT_TRUE(WaitFor(
      [&] { return watch.Err().find("lost the binary log's connection") != std::string::npos; },
      20s))
      << watch.Err();
  ASSERT_TRUE(db.server.Start());
  ASSERT_TRUE(db.Sql("UPDATE trunks SET max_channels = 7, updated = updated"));
  EXPECT_TRUE(CacheMatches(db, mc, 30s)) << watch.Err();
  EXPECT_NE(watch.Err().find("following the binary log again"), std::string::npos) << watch.Err();
  EXPECT_TRUE(watch.Running());
}

// A cold copy of the server restored under the same host, port and server
// id, then new commits on it: the GTIDs the cache's state names exist
// again, for other transactions, so the state speaks for nothing.
TEST_F(BinlogWatch, backup_restored_under_the_same_identity_is_not_resumed) {
  ASSERT_TRUE(db.server.Stop());
  ASSERT_TRUE(db.server.SaveData());
  ASSERT_TRUE(db.server.Start());
  {
    Background first({"watch"}, Options(db, mc.Address()));
    ASSERT_TRUE(WaitFor([&] { return FirstCycleDone(mc, first); }, 30s)) << first.Err();
    ASSERT_TRUE(db.Sql(
        "UPDATE user_extensions SET callerid_name = 'Before the restore' WHERE name = 'acme-201'; "
        "UPDATE user_extensions SET callerid_name = 'Before the restore' WHERE name = "
        "'acme-202';"));
    ASSERT_TRUE(CacheMatches(db, mc)) << first.Err();
    first.Stop(SIGTERM);
  }
  ASSERT_TRUE(db.server.Stop());
  ASSERT_TRUE(db.server.RestoreData());
  ASSERT_TRUE(db.server.Start());
  ASSERT_TRUE(db.Sql(
      "UPDATE user_extensions SET callerid_name = 'After the restore' WHERE name = 'acme-203'; "
      "UPDATE queues SET timeout = 44 WHERE name = 'acme-sales';"));
  Background second({"watch"}, Options(db, mc.Address()));
  EXPECT_TRUE(CacheMatches(db, mc)) << second.Err();
  EXPECT_EQ(second.Err().find("resumed from the cache's state"), std::string::npos) << second.Err();
}

// The server started again without its log under a running watch: the
// follower says so once and asks again at the pace of failed cycles, not
// in a spin; both probes fail while no change can reach the cache; once
// the log is back every dataset loads, so that a change made while it was
// off arrives.
TEST_F(BinlogWatch, server_restarted_without_the_log_fails_the_probes_and_reloads_after) {
  const int port = testsupport::FreePort();
  ASSERT_GT(port, 0);
  Background watch({"watch", "--metrics", "127.0.0.1:" + std::to_string(port)},
                   Options(db, mc.Address(), "binlog", "1"));
  ASSERT_TRUE(WaitFor([&] { return FirstCycleDone(mc, watch); }, 30s)) << watch.Err();
  ASSERT_TRUE(db.server.Stop());
  // Read from before the start: the watch may meet the server while the
  // start still sets it up, and tell of it before Start returns.
  const auto offSince = std::chrono::steady_clock::now();
  const std::size_t offFrom = watch.Err().size();
  db.server.SetServerOptions({});
  ASSERT_TRUE(db.server.Start());
  ASSERT_TRUE(WaitFor(
      [&] { return watch.Err().find("keeps no binary log", offFrom) != std::string::npos; }, 30s))
      << watch.Err();
  for (const char* probe : {"/healthz", "/ready"}) {
    std::optional<testsupport::HttpReply> reply;
    EXPECT_TRUE(WaitFor(
        [&] {
          reply = testsupport::HttpGet(port, probe);
          return reply && reply->status == 503 &&
                 reply->body.find("the binary log cannot be followed") != std::string::npos;
        },
        20s))
        << probe << ": " << (reply ? reply->body : "no answer");
  }
  ASSERT_TRUE(db.Sql(
      "UPDATE user_extensions SET callerid_name = 'While unlogged' WHERE name = 'acme-201'"));

  ASSERT_TRUE(db.server.Stop());
  const std::string off = watch.Err().substr(offFrom);
  const auto offSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - offSince)
          .count();
  EXPECT_EQ(Occurrences(off, "keeps no binary log"), 1) << off;
  // A failed cycle a second writes a few lines; a spin wrote thousands.
  EXPECT_LE(Occurrences(off, "\n"), 20 * (offSeconds + 5)) << offSeconds << " s:\n" << off;
  db.server.SetServerOptions(LogOptions());
  ASSERT_TRUE(db.server.Start());
  EXPECT_TRUE(CacheMatches(db, mc, 30s)) << watch.Err();
  std::optional<testsupport::HttpReply> health;
  EXPECT_TRUE(WaitFor(
      [&] {
        health = testsupport::HttpGet(port, "/healthz");
        return health && health->status == 200;
      },
      20s))
      << (health ? health->body : "no answer");
  EXPECT_TRUE(watch.Running());
}

// A server or user that cannot serve the log: one error line naming what
// is missing, status 1, no fall-back to polling and nothing written.
struct RefusalCase {
  std::string name;
  std::vector<std::string> serverOptions;
  bool grant;
  std::string setup;  // as root, before the start
  std::string line;
};

class BinlogRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(BinlogRefusal, ends_the_start_with_one_line) {
  const auto& c = GetParam();
  testsupport::MemcachedServer mc;
  ASSERT_TRUE(mc.Running());
  LogServer db(c.serverOptions, c.grant);
  ASSERT_TRUE(db.ready);
  if (!c.setup.empty()) {
    ASSERT_TRUE(db.Sql(c.setup));
  }
  auto r = testsupport::Run({"watch"}, Options(db, mc.Address()));
  EXPECT_EQ(r.status, 1) << r.err;
  const std::string err = testsupport::StripColours(r.err);
  EXPECT_EQ(Occurrences(err, " ERR "), 1) << err;
  EXPECT_NE(err.find(c.line), std::string::npos) << err;
  EXPECT_EQ(err.find("call load_"), std::string::npos) << "nothing loads: " << err;
  EXPECT_FALSE(mc.Get("sw:loaded").has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, BinlogRefusal,
    ::testing::Values(
        RefusalCase{"user_without_the_rights", LogOptions(), false, "",
                    "it lacks REPLICATION SLAVE, BINLOG MONITOR (MySQL: REPLICATION SLAVE, "
                    "REPLICATION CLIENT); grant it with: GRANT REPLICATION SLAVE, BINLOG MONITOR "
                    "ON *.* TO 'follower'@'127.0.0.1'"},
        RefusalCase{"server_with_the_log_off",
                    {},
                    true,
                    "",
                    "the database server keeps no binary log (log_bin is OFF)"},
        RefusalCase{"statements_logged_not_rows", LogOptions(), true,
                    "SET GLOBAL binlog_format = 'STATEMENT'",
                    "the database server logs statements, not rows"}),
    [](const ::testing::TestParamInfo<RefusalCase>& param_info) { return param_info.param.name; });

}  // namespace
