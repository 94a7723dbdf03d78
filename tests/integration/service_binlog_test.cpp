// The binary log's change source in process, against a MariaDB server of
// the test's own with the log on: a waiter wakes as a change commits, the
// change names the datasets it feeds and no others, changes that arrive
// before a cycle takes them come out as one, an idle source has nothing
// to wake for, and the metrics outlive the source they tell of. Threads:
// the reader, the cycle's thread and a scraper share the source's figures
// (this suite runs under ThreadSanitizer too).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/changes/binlog_changes.h"
#include "service/plan/cycle_plan.h"
#include "service/watch/monitor.h"
#include "store/mysql_pool.h"
#include "support/log_capture.h"
#include "support/private_database.h"
#include "support/sample_pbx.h"

namespace {

using namespace std::chrono_literals;
using dialstow::service::Datasets;
using dialstow::service::kDatasetCount;
using dialstow::service::PerDataset;

bool Fed(const PerDataset& changed, const std::string& name) {
  for (std::size_t d = 0; d < kDatasetCount; ++d) {
    if (Datasets()[d].name == name) return changed[d];
  }
  ADD_FAILURE() << "no dataset " << name;
  return false;
}

std::vector<std::string> LogOptions() {
  return {"--log-bin=mariadb-bin", "--binlog-format=ROW", "--server-id=1"};
}

// A private server with the log on, the sample PBX in pbxfollow and a
// user that may follow the log; a source following it, its first take
// (the full load's) taken.
class BinlogFollowing : public ::testing::Test {
 protected:
  explicit BinlogFollowing(std::vector<std::string> options)
      : server({.tls = testsupport::ServerTls::kNone, .serverOptions = std::move(options)}) {}

  void SetUp() override {
    ASSERT_TRUE(server.Running());
    ASSERT_TRUE(
        server.Sql("CREATE DATABASE pbxfollow; USE pbxfollow;\n" + testsupport::SamplePbxSql() +
                   "\nCREATE USER 'reader'@'127.0.0.1' IDENTIFIED BY 'r3ader';\n"
                   "GRANT SELECT, EXECUTE ON pbxfollow.* TO 'reader'@'127.0.0.1';\n"
                   "GRANT REPLICATION SLAVE, BINLOG MONITOR ON *.* TO 'reader'@'127.0.0.1';"));
    params = store::MysqlParams{.host = "127.0.0.1",
                                .port = server.Port(),
                                .user = "reader",
                                .password = "r3ader",
                                .database = "pbxfollow"};
    auto pool = store::MysqlPool::Open(params);
    ASSERT_TRUE(pool.has_value()) << pool.error().text;
    source = std::make_unique<dialstow::service::BinlogChangeSource>(
        *pool, dialstow::service::BinlogSettings{
                   .params = params, .serverId = 3999999001U, .interval = std::chrono::seconds{1}});
    ASSERT_TRUE(source->Start());
    // The first take stands for the full load: everything.
    auto first = source->ChangedSinceLastCycle();
    ASSERT_TRUE(first.has_value());
    for (bool fed : *first) EXPECT_TRUE(fed);
  }

  testsupport::PrivateDatabaseServer server;
  store::MysqlParams params;
  std::unique_ptr<dialstow::service::BinlogChangeSource> source;
};

class BinlogChanges : public BinlogFollowing {
 protected:
  BinlogChanges() : BinlogFollowing(LogOptions()) {}
};

// A primary that waits, after a commit is in its log and before its
// storage engine shows it, up to 2 s for a semi-synchronous replica's
// answer that never comes: its followers read the commit that long before
// a read can see it.
class BinlogOnSemiSync : public BinlogFollowing {
 protected:
  BinlogOnSemiSync()
      : BinlogFollowing([] {
          auto options = LogOptions();
          options.insert(options.end(), {"--rpl-semi-sync-master-enabled=1",
                                         "--rpl-semi-sync-master-wait-point=AFTER_SYNC",
                                         "--rpl-semi-sync-master-timeout=2000"});
          return options;
        }()) {}
};

// The one value a statement reads, through a pool of the follower's own.
std::optional<std::string> ReadOne(const store::MysqlParams& params, const std::string& sql) {
  auto pool = store::MysqlPool::Open(params);
  if (!pool) return "no pool: " + pool.error().text;
  auto rows = (*pool)->Query(sql);
  if (!rows) return "failed: " + rows.error().text;
  std::vector<std::optional<std::string>> row(1);
  std::optional<std::string> value = "no row";
  while ((*rows)->Next()) {
    if (!(*rows)->Scan(row)) return "unreadable";
    value = row[0];
  }
  (*rows)->Close();
  return value;
}

TEST_F(BinlogChanges, each_commit_wakes_and_names_only_what_it_feeds) {
  EXPECT_FALSE(source->WaitForChange(std::chrono::steady_clock::now() + 300ms))
      << "nothing committed, nothing to wake for";
  struct Case {
    std::string sql;
    std::vector<std::string> fed;
    std::vector<std::string> notFed;
  };
  const std::vector<Case> cases = {
      {"UPDATE queues SET timeout = 5, updated = updated", {"queues"}, {"users", "trunks"}},
      {"DELETE FROM conferences WHERE 1 = 1 LIMIT 1", {"conferences"}, {"queues", "trunks"}},
      {"TRUNCATE TABLE trunks", {"trunks"}, {"queues", "conferences"}},
      {"UPDATE user_settings SET ring_timeout = 31, updated = updated WHERE 1 = 1 LIMIT 1",
       {"users"},
       {"queues", "trunks"}},
      // A table no procedure reads wakes nothing that loads.
      {"CREATE TABLE notes (id INT PRIMARY KEY); INSERT INTO notes VALUES (1)",
       {},
       {"users", "queues", "conferences", "trunks"}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(server.Sql(c.sql, "pbxfollow")) << c.sql;
    EXPECT_TRUE(source->WaitForChange(std::chrono::steady_clock::now() + 10s)) << c.sql;
    auto changed = source->ChangedSinceLastCycle();
    ASSERT_TRUE(changed.has_value()) << c.sql;
    for (const auto& name : c.fed) EXPECT_TRUE(Fed(*changed, name)) << c.sql << ": " << name;
    for (const auto& name : c.notFed) EXPECT_FALSE(Fed(*changed, name)) << c.sql << ": " << name;
  }
}

// A procedure that joins a table of another schema: that table's commits
// wake the watch and feed the dataset; the other schema's other tables
// wake nothing.
TEST_F(BinlogChanges, table_of_another_schema_a_procedure_joins_feeds_its_dataset) {
  ASSERT_TRUE(server.Sql(
      "CREATE DATABASE pbxshared;\n"
      "CREATE TABLE pbxshared.tenant_notes (tenant_id INT UNSIGNED PRIMARY KEY, note "
      "VARCHAR(40) NOT NULL);\n"
      "CREATE TABLE pbxshared.unrelated (id INT PRIMARY KEY);\n"
      "GRANT SELECT ON pbxshared.* TO 'reader'@'127.0.0.1';\n"
      "GRANT SELECT ON mysql.proc TO 'reader'@'127.0.0.1';\n"
      "DELIMITER //\n"
      "CREATE OR REPLACE PROCEDURE pbxfollow.load_tenantinfo() READS SQL DATA BEGIN SELECT "
      "t.tenant, n.note FROM pbxfollow.tenants t LEFT JOIN pbxshared.tenant_notes n ON "
      "n.tenant_id = t.id; END//\n"
      "DELIMITER ;"));
  // The replaced procedure rebuilds the map at the take.
  ASSERT_TRUE(source->WaitForChange(std::chrono::steady_clock::now() + 10s));
  auto replaced = source->ChangedSinceLastCycle();
  ASSERT_TRUE(replaced.has_value());
  EXPECT_TRUE(Fed(*replaced, "tenants"));

  struct Case {
    std::string sql;
    bool wakes;
  };
  const std::vector<Case> cases = {
      {"INSERT INTO unrelated VALUES (1)", false},
      {"INSERT INTO tenant_notes VALUES (1, 'a note')", true},
      {"TRUNCATE TABLE pbxshared.tenant_notes", true},
  };
  for (const auto& c : cases) {
    const std::string before = source->Figures()->Read().position;
    ASSERT_TRUE(server.Sql(c.sql, "pbxshared")) << c.sql;
    if (!c.wakes) {
      // Once the reader has read the commit (its position moved), there is
      // nothing to wake for.
      for (int i = 0; i < 500 && source->Figures()->Read().position == before; ++i) {
        std::this_thread::sleep_for(20ms);
      }
      ASSERT_NE(source->Figures()->Read().position, before) << c.sql;
      EXPECT_FALSE(source->WaitForChange(std::chrono::steady_clock::now())) << c.sql;
      continue;
    }
    ASSERT_TRUE(source->WaitForChange(std::chrono::steady_clock::now() + 10s)) << c.sql;
    auto changed = source->ChangedSinceLastCycle();
    ASSERT_TRUE(changed.has_value()) << c.sql;
    EXPECT_TRUE(Fed(*changed, "tenants")) << c.sql;
    EXPECT_FALSE(Fed(*changed, "queues")) << c.sql;
  }
  EXPECT_FALSE(source->WaitForChange(std::chrono::steady_clock::now() + 300ms));
}

// A procedure replaced by one that builds its statement at run time: the
// rebuilt map tells it, naming the procedure.
TEST_F(BinlogChanges, procedure_building_its_statement_is_told) {
  testsupport::LogCapture capture;
  ASSERT_TRUE(server.Sql(
      "GRANT SELECT ON mysql.proc TO 'reader'@'127.0.0.1';\n"
      "DELIMITER //\n"
      "CREATE OR REPLACE PROCEDURE pbxfollow.load_trunkinfo() READS SQL DATA BEGIN PREPARE s "
      "FROM 'SELECT name FROM trunks'; EXECUTE s; END//\n"
      "DELIMITER ;"));
  ASSERT_TRUE(source->WaitForChange(std::chrono::steady_clock::now() + 10s));
  ASSERT_TRUE(source->ChangedSinceLastCycle().has_value());
  std::vector<std::string> told;
  for (const auto& line : capture.SplitLines()) {
    if (line.level == "WRN" &&
        line.rest.find("build statements at run time") != std::string::npos) {
      told.push_back(line.whole);
    }
  }
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find("procedures=load_trunkinfo"), std::string::npos) << told[0];
}

TEST_F(BinlogChanges, changes_before_a_take_come_out_as_one) {
  ASSERT_TRUE(server.Sql(
      "UPDATE queues SET timeout = 6, updated = updated; UPDATE trunks SET port = 5070, updated = "
      "updated; UPDATE queues SET timeout = 7, updated = updated;",
      "pbxfollow"));
  ASSERT_TRUE(source->WaitForChange(std::chrono::steady_clock::now() + 10s));
  auto changed = source->ChangedSinceLastCycle();
  ASSERT_TRUE(changed.has_value());
  // What the reader had read by the take; the rest (if any) comes with the
  // next one, never lost. The three commits are read when the figures
  // count them, and the change they noted waits for a take by then.
  PerDataset all = *changed;
  const auto take = [&] {
    auto more = source->ChangedSinceLastCycle();
    ASSERT_TRUE(more.has_value());
    for (std::size_t d = 0; d < kDatasetCount; ++d) all[d] = all[d] || (*more)[d];
  };
  while (source->Figures()->Read().transactions < 3) {
    ASSERT_TRUE(source->WaitForChange(std::chrono::steady_clock::now() + 10s));
    take();
  }
  if (source->WaitForChange(std::chrono::steady_clock::now())) take();
  EXPECT_TRUE(Fed(all, "queues"));
  EXPECT_TRUE(Fed(all, "trunks"));
  EXPECT_FALSE(Fed(all, "conferences"));
  EXPECT_FALSE(source->WaitForChange(std::chrono::steady_clock::now() + 300ms));
  const auto after = source->Figures()->Read();
  EXPECT_TRUE(after.connected);
  EXPECT_EQ(after.position.rfind("0-1-", 0), 0U) << after.position;
  EXPECT_GE(after.transactions, 3U);
  ASSERT_TRUE(after.lagSeconds.has_value());
  EXPECT_GE(*after.lagSeconds, 0.0);
}

// An XA transaction's rows are in the log at its prepare; its commit,
// later, names no table. What it changed must still be known at the
// commit: after the reader's connection was cut and a later commit had
// moved its position past the prepare, and for a follower that started
// after the prepare (a restart), which can only load everything.
TEST_F(BinlogChanges, xa_committed_after_a_reconnect_or_a_restart_loads_what_it_changed) {
  auto drain = [&](dialstow::service::BinlogChangeSource& follower) {
    while (follower.WaitForChange(std::chrono::steady_clock::now())) {
      ASSERT_TRUE(follower.ChangedSinceLastCycle().has_value());
    }
  };
  ASSERT_TRUE(
      server.Sql("XA START 'pbx'; UPDATE queues SET timeout = 33 WHERE name = "
                 "'acme-sales'; XA END 'pbx'; XA PREPARE 'pbx';",
                 "pbxfollow"));
  ASSERT_TRUE(server.Sql("UPDATE trunks SET port = 5071, updated = updated", "pbxfollow"));
  // The later commit read: the prepare before it was read too.
  ASSERT_TRUE(source->WaitForChange(std::chrono::steady_clock::now() + 10s));
  drain(*source);

  // The reader's stream cut by the server; it opens again past the prepare.
  ASSERT_TRUE(
      server.Sql("SET @dump = (SELECT id FROM information_schema.processlist WHERE "
                 "command LIKE 'Binlog Dump%' LIMIT 1); EXECUTE IMMEDIATE "
                 "CONCAT('KILL ', @dump);"));
  const auto bound = std::chrono::steady_clock::now() + 30s;
  while (source->Figures()->Read().connected && std::chrono::steady_clock::now() < bound) {
    std::this_thread::sleep_for(20ms);
  }
  while (!source->Figures()->Read().connected && std::chrono::steady_clock::now() < bound) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(source->Figures()->Read().connected) << "the reader never came back";
  drain(*source);

  // A follower started after the prepare, as a restarted watch is.
  dialstow::service::BinlogChangeSource restarted(
      *store::MysqlPool::Open(params),
      dialstow::service::BinlogSettings{
          .params = params, .serverId = 3999999002U, .interval = std::chrono::seconds{1}});
  ASSERT_TRUE(restarted.Start());
  ASSERT_TRUE(restarted.ChangedSinceLastCycle().has_value());

  ASSERT_TRUE(server.Sql("XA COMMIT 'pbx'", "pbxfollow"));
  ASSERT_TRUE(source->WaitForChange(std::chrono::steady_clock::now() + 10s)) << "reconnected";
  auto changed = source->ChangedSinceLastCycle();
  ASSERT_TRUE(changed.has_value());
  EXPECT_TRUE(Fed(*changed, "queues")) << "reconnected";
  EXPECT_FALSE(Fed(*changed, "conferences")) << "reconnected: the prepare was read, no guess";
  ASSERT_TRUE(restarted.WaitForChange(std::chrono::steady_clock::now() + 10s)) << "restarted";
  auto all = restarted.ChangedSinceLastCycle();
  ASSERT_TRUE(all.has_value());
  for (bool fed : *all) EXPECT_TRUE(fed) << "restarted: the prepare was never read here";
}

// The take a cycle loads after must see what woke it: taken at once, the
// load would read the rows as they were and count the change as loaded.
TEST_F(BinlogOnSemiSync, take_waits_until_a_read_sees_the_commit_it_woke_for) {
  struct Case {
    std::string name;
    std::string sql;
    std::string read;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {.name = "edit",
       .sql = "UPDATE queues SET timeout = 55 WHERE name = 'acme-sales'",
       .read = "select timeout from queues where name = 'acme-sales'",
       .want = "55"},
      {.name = "delete",
       .sql = "DELETE FROM queues WHERE name = 'acme-support'",
       .read = "select count(*) from queues where name = 'acme-support'",
       .want = "0"},
      {.name = "second edit",
       .sql = "UPDATE queues SET timeout = 56 WHERE name = 'acme-sales'",
       .read = "select timeout from queues where name = 'acme-sales'",
       .want = "56"},
  };
  for (const auto& c : cases) {
    // A primary whose wait ran out stops waiting until it is switched on
    // again.
    ASSERT_TRUE(
        server.Sql("SET GLOBAL rpl_semi_sync_master_enabled = 0; SET GLOBAL "
                   "rpl_semi_sync_master_enabled = 1"));
    auto committed = std::async(std::launch::async, [&] { return server.Sql(c.sql, "pbxfollow"); });
    ASSERT_TRUE(source->WaitForChange(std::chrono::steady_clock::now() + 10s)) << c.name;
    auto changed = source->ChangedSinceLastCycle();
    ASSERT_TRUE(changed.has_value()) << c.name;
    EXPECT_TRUE(Fed(*changed, "queues")) << c.name;
    EXPECT_EQ(ReadOne(params, c.read), c.want)
        << c.name << ": the load after the take would miss it";
    EXPECT_TRUE(committed.get()) << c.name;
  }
}

// A watch that finds another database's state in the cache ends, and its
// cycle goes with the follower in it, while the HTTP server may be in the
// middle of a scrape. The scrapes hold the follower's figures, never the
// follower: they go on, with its last figures, across its end and after
// it, and nothing they read is freed under them (AddressSanitizer and
// ThreadSanitizer watch this suite).
TEST_F(BinlogChanges, scrape_never_reaches_a_destroyed_follower) {
  namespace service = dialstow::service;
  service::Monitor monitor({.maxAge = 60s, .live = 60s},
                           {.wall = 0, .steady = std::chrono::steady_clock::now()}, "test");
  monitor.FollowLog(source->Figures());
  ASSERT_TRUE(server.Sql("UPDATE queues SET timeout = 8, updated = updated", "pbxfollow"));
  ASSERT_TRUE(source->WaitForChange(std::chrono::steady_clock::now() + 10s));
  const service::LogFollowing last = source->Figures()->Read();
  ASSERT_TRUE(last.connected);
  ASSERT_GE(last.transactions, 1U);

  // Every scrape, before the follower's end and after it, tells its last
  // figures.
  const std::vector<std::string> samples = {
      "\ndialstow_binlog_up 1\n",
      "\ndialstow_binlog_position_info{position=\"" + last.position + "\"} 1\n",
      "\ndialstow_binlog_transactions_total " + std::to_string(last.transactions) + "\n"};
  std::atomic<int> scrapes{0};
  std::string wrong;  // the scraper's own until it is joined: the first text without them
  std::jthread scraper([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      const std::string text = monitor.Metrics(std::chrono::steady_clock::now());
      for (const auto& sample : samples) {
        if (wrong.empty() && text.find(sample) == std::string::npos) wrong = text;
      }
      scrapes.fetch_add(1);
      scrapes.notify_all();
    }
  });
  auto scrapedUpTo = [&scrapes](int count) {
    for (int seen = scrapes.load(); seen < count; seen = scrapes.load()) scrapes.wait(seen);
  };
  scrapedUpTo(1);
  source.reset();
  // One scrape may have been under way as the follower ended; the next
  // began after its end.
  scrapedUpTo(scrapes.load() + 2);
  scraper.request_stop();
  scraper.join();
  EXPECT_EQ(wrong, "");
}

}  // namespace
