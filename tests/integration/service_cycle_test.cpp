// The load cycle against the sample PBX in a database of the test's own and
// a memcached of its own: which datasets a cycle loads, what it writes, and
// what it remembers.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "integration/service_fixture.h"

namespace {

using dialstow::service::CycleKind;

const std::vector<std::string> kAll = {"call load_conferenceinfo", "call load_queueinfo",
                                       "call load_tenantinfo", "call load_trunkinfo",
                                       "call load_userinfo"};

class Cycle : public servicetest::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    LoadSample();
    PastChangeSecond();
  }

  // A full cycle that must succeed, then a clean log.
  void Prime() {
    ASSERT_TRUE(svc->Load(CycleKind::kFull).whole);
    ASSERT_TRUE(capture.Messages("ERR").empty());
    capture.Clear();
  }

  // The server's own count of set commands so far.
  long Sets() {
    std::string stats = mc.Command("stats");
    auto at = stats.find("STAT cmd_set ");
    if (at == std::string::npos) {
      ADD_FAILURE() << "no cmd_set in stats: " << stats;
      return -1;
    }
    return std::stol(stats.substr(at + 13));
  }

  void Delete(const std::string& key) { mc.Command("delete " + key); }
};

TEST_F(Cycle, partial_with_nothing_changed_writes_nothing) {
  Prime();
  long before = Sets();

  EXPECT_TRUE(svc->Load(CycleKind::kPartial).whole);

  EXPECT_EQ(Sets() - before, 1) << "only the probe item may be written";
  std::vector<std::string> want = {"func Ping", "cacheLoaded"};
  for (int i = 0; i < 6; ++i) want.push_back("func GetTimestamp");
  want.push_back("func GetTimestamps");
  want.push_back("func Load");
  EXPECT_EQ(capture.Messages("DBG"), want);
  EXPECT_EQ(capture.Lines().size(), want.size());
  auto lines = capture.Lines();
  EXPECT_NE(lines[1].whole.find(" cacheLoaded=true"), std::string::npos) << lines[1].whole;
}

struct ChangeCase {
  const char* name;
  std::vector<std::string> changes;
  std::vector<std::string> want_queries;
};

TEST_F(Cycle, partial_loads_only_changed_datasets) {
  const std::vector<ChangeCase> cases = {
      {"nothing_changed", {}, {}},
      {"only_user_settings",
       {"UPDATE user_settings SET call_forward = '+15550001' WHERE user_id = 1"},
       {"call load_userinfo"}},
      {"only_user_extensions",
       {"UPDATE user_extensions SET callerid_name = 'Alice A.' WHERE id = 1"},
       {"call load_userinfo"}},
      {"both_user_stamps_load_users_once",
       {"UPDATE user_settings SET dnd = 1 WHERE user_id = 2",
        "UPDATE user_extensions SET callerid_name = 'Bob B.' WHERE id = 2"},
       {"call load_userinfo"}},
      // Every dataset's records carry their tenant's values.
      {"tenants", {"UPDATE tenants SET max_channels = 31 WHERE id = 1"}, kAll},
      {"queues", {"UPDATE queues SET timeout = 21 WHERE id = 1"}, {"call load_queueinfo"}},
      {"conferences",
       {"UPDATE conferences SET pin = '1111' WHERE id = 1"},
       {"call load_conferenceinfo"}},
      {"trunks", {"UPDATE trunks SET port = 5070 WHERE id = 1"}, {"call load_trunkinfo"}},
      {"queues_and_trunks",
       {"UPDATE queues SET timeout = 22 WHERE id = 2",
        "UPDATE trunks SET port = 5080 WHERE id = 2"},
       {"call load_queueinfo", "call load_trunkinfo"}},
      {"emptied_table_counts_as_changed", {"DELETE FROM trunks"}, {"call load_trunkinfo"}},
  };
  Prime();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    for (const auto& sql : tc.changes) db.Exec(sql);
    PastChangeSecond();
    capture.Clear();
    EXPECT_TRUE(svc->Load(CycleKind::kPartial).whole);
    EXPECT_EQ(capture.Queries(), tc.want_queries);
    EXPECT_TRUE(capture.Messages("ERR").empty());
    EXPECT_EQ(changes->RememberedStamps(), changes->LatestStamps());
  }
  // The changed rows reached the cache.
  auto user = mc.Get("sw:u:acme-201");
  ASSERT_TRUE(user.has_value());
  EXPECT_NE(user->find(",Alice A.,"), std::string::npos) << *user;
  EXPECT_NE(user->find(",+15550001,"), std::string::npos) << *user;
  EXPECT_TRUE(changes->LatestStamps().trunksUpdated.empty());
}

// A record another client deleted while the cache counts as loaded: the
// digests would leave it unsent for as long as its row does not change, and
// the marker would vouch for it. The server's count of deletes grew beyond
// this process's own, so the next cycle sends every record again, and
// marks the cache only once they are there. Deletes of this process's own
// (stale records, the marker) are not taken for another's.
TEST_F(Cycle, record_deleted_by_another_client_comes_back_at_the_next_cycle) {
  const std::string warning =
      "the cache lost records this process did not delete since the last cycle (another "
      "client's deletes, or memcached moving a slab page); every dataset is sent to it whole";
  Prime();
  // An edit sends only the changed record: the digests are in use.
  db.Exec("UPDATE user_extensions SET callerid_name = 'Alice A.' WHERE id = 1");
  PastChangeSecond();
  long before = Sets();
  ASSERT_TRUE(svc->Load(CycleKind::kPartial).whole);
  ASSERT_EQ(Sets() - before, 5)
      << "the probe item, the one changed record, the marker, the state and the load's time";
  const auto kept = mc.Get("sw:u:acme-202");
  ASSERT_TRUE(kept.has_value());

  ASSERT_EQ(mc.Command("delete sw:u:acme-202"), "DELETED\r\n");
  capture.Clear();
  EXPECT_TRUE(svc->Load(CycleKind::kPartial).whole);
  EXPECT_EQ(mc.Get("sw:u:acme-202"), kept);
  EXPECT_EQ(mc.Get("sw:loaded"), "1");
  EXPECT_EQ(capture.Queries(), kAll);
  EXPECT_EQ(capture.Messages("WRN"), std::vector<std::string>{warning + " records=1"});

  // A row deleted: this process deletes its record, and the marker and
  // the probe item are its own too; none of that is another's delete.
  db.Exec("DELETE FROM user_settings WHERE user_id = 3");
  db.Exec("DELETE FROM user_extensions WHERE name = 'acme-203'");
  PastChangeSecond();
  capture.Clear();
  EXPECT_TRUE(svc->Load(CycleKind::kPartial).whole);
  EXPECT_EQ(mc.Get("sw:u:acme-203"), std::nullopt);
  EXPECT_EQ(capture.Queries(), std::vector<std::string>{"call load_userinfo"});
  capture.Clear();
  before = Sets();
  EXPECT_TRUE(svc->Load(CycleKind::kPartial).whole);
  EXPECT_EQ(Sets() - before, 1) << "only the probe item may be written";
  EXPECT_TRUE(capture.Messages("WRN").empty());
  EXPECT_EQ(mc.Get("sw:loaded"), "1");
}

TEST_F(Cycle, marker_gone_loads_all) {
  Prime();
  Delete("sw:loaded");
  EXPECT_TRUE(svc->Load(CycleKind::kPartial).whole);
  EXPECT_EQ(capture.Queries(), kAll);
  EXPECT_EQ(mc.Get("sw:loaded"), "1");
}

TEST_F(Cycle, full_cycle_loads_all_even_when_nothing_changed) {
  Prime();
  Delete("sw:u:acme-201");
  auto before = changes->RememberedStamps();
  EXPECT_TRUE(svc->Load(CycleKind::kFull).whole);
  EXPECT_EQ(capture.Queries(), kAll);
  EXPECT_EQ(changes->RememberedStamps(), before);
  EXPECT_TRUE(mc.Get("sw:u:acme-201").has_value());
  auto lines = capture.Lines();
  bool sawFalse = false;
  for (const auto& l : lines) {
    if (l.message == "cacheLoaded")
      sawFalse = l.whole.find(" cacheLoaded=false") != std::string::npos;
  }
  EXPECT_TRUE(sawFalse);
}

TEST_F(Cycle, full_cycle_stores_the_records) {
  EXPECT_TRUE(svc->Load(CycleKind::kFull).whole);
  EXPECT_EQ(mc.Get("sw:loaded"), "1");
  EXPECT_EQ(mc.Get("sw:u:acme-203"),
            "name,tenant,extension,callerid_name,callerid_num,context,voicemail_box,codecs,"
            "call_forward,forward_busy,forward_noanswer,dnd,language,recording,pickup_group,"
            "ring_timeout|acme-203,acme,203,Carol Chen,,acme-internal,,ulaw;alaw,,,,1,en,never,1,"
            "25");
  EXPECT_EQ(mc.Get("sw:t:initech"),
            "tenant,name,context,language,timezone,max_channels,moh_class,outbound_cid|initech,"
            "Initech GmbH,initech-internal,de,Europe/Berlin,20,default,");
  EXPECT_TRUE(mc.Get("sw:q:acme-support").has_value());
  EXPECT_TRUE(mc.Get("sw:c:globex-board").has_value());
  EXPECT_TRUE(mc.Get("sw:tr:initech-telekom").has_value());
  EXPECT_EQ(mc.Get("sw:t:"), std::nullopt);
}

// A first partial cycle with no state to resume from loads every dataset
// with rows in its tables: the tenants' stamp, new to the run, feeds them
// all. So the records of a table emptied while no watch ran go too.
TEST_F(Cycle, first_partial_cycle_without_state_loads_every_dataset) {
  db.Exec("DELETE FROM trunks");
  PastChangeSecond();
  ASSERT_TRUE(mc.Set("sw:loaded", "1"));
  ASSERT_TRUE(mc.Set("sw:tr:acme-gone", "name|acme-gone"));
  EXPECT_TRUE(svc->Load(CycleKind::kPartial).whole);
  EXPECT_EQ(capture.Queries(), kAll);
  EXPECT_EQ(mc.Get("sw:tr:acme-gone"), std::nullopt);
}

TEST_F(Cycle, unreadable_stamp_keeps_its_previous_value) {
  Prime();
  auto remembered = changes->RememberedStamps().queuesUpdated;
  ASSERT_FALSE(remembered.empty());
  db.Exec("ALTER TABLE queues RENAME COLUMN updated TO changed");
  db.Exec("UPDATE queues SET timeout = 99 WHERE id = 1");
  PastChangeSecond();

  // Partial: the stamp stays as remembered; the queues load all the same,
  // since the table's change time moved.
  EXPECT_TRUE(svc->Load(CycleKind::kPartial).whole);
  auto errors = capture.Messages("ERR");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("Error 1054 (42S22): Unknown column 'updated' in ", 0), 0u)
      << errors[0];
  EXPECT_EQ(capture.Queries(), std::vector<std::string>{"call load_queueinfo"});
  EXPECT_EQ(changes->LatestStamps().queuesUpdated, remembered);

  // Full: everything loads anyway, and the old stamp is what is remembered.
  capture.Clear();
  EXPECT_TRUE(svc->Load(CycleKind::kFull).whole);
  EXPECT_EQ(capture.Queries(), kAll);
  EXPECT_EQ(changes->RememberedStamps().queuesUpdated, remembered);
  EXPECT_NE(mc.Get("sw:q:acme-support")->find(",99,"), std::string::npos);
}

// A failed dataset keeps its remembered stamps, so the next cycle loads it
// again; the other datasets' stamps move on.
TEST_F(Cycle, failed_loader_keeps_its_stamps) {
  Prime();
  auto queuesBefore = changes->RememberedStamps().queuesUpdated;
  db.Exec("UPDATE queues SET timeout = 40 WHERE id = 1");
  db.Exec("UPDATE trunks SET port = 5090 WHERE id = 1");
  // The procedure now fails at its call; the stamp read still works.
  db.Exec("ALTER TABLE queues RENAME COLUMN members TO member_list");
  PastChangeSecond();

  EXPECT_FALSE(svc->Load(CycleKind::kPartial).whole);
  EXPECT_EQ(capture.Queries(),
            (std::vector<std::string>{"call load_queueinfo", "call load_trunkinfo"}));
  auto errors = capture.Messages("ERR");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("Error 1054 (42S22): Unknown column 'q.members'", 0), 0u) << errors[0];
  // The server answered the call, with a refusal: the database is up.
  EXPECT_TRUE(svc->Database().up);
  EXPECT_EQ(changes->RememberedStamps().queuesUpdated, queuesBefore);
  EXPECT_NE(changes->RememberedStamps().queuesUpdated, changes->LatestStamps().queuesUpdated);
  EXPECT_EQ(changes->RememberedStamps().trunksUpdated, changes->LatestStamps().trunksUpdated);
  EXPECT_EQ(mc.Get("sw:loaded"), "1");

  db.Exec("ALTER TABLE queues RENAME COLUMN member_list TO members");
  PastChangeSecond();
  capture.Clear();
  EXPECT_TRUE(svc->Load(CycleKind::kPartial).whole);
  EXPECT_TRUE(svc->Database().up);
  EXPECT_EQ(capture.Queries(), std::vector<std::string>{"call load_queueinfo"});
  EXPECT_EQ(changes->RememberedStamps(), changes->LatestStamps());
  EXPECT_NE(mc.Get("sw:q:acme-support")->find(",40,"), std::string::npos);
}

// When the remembered stamps already equal the new ones (a full cycle that
// failed with nothing changed), keeping them alone would never bring the
// dataset back; it is loaded again all the same.
TEST_F(Cycle, failed_loader_is_retried_when_stamps_already_equal) {
  Prime();
  db.Exec("ALTER TABLE conferences RENAME COLUMN pin TO pin_code");
  EXPECT_FALSE(svc->Load(CycleKind::kFull).whole);
  EXPECT_EQ(changes->RememberedStamps(), changes->LatestStamps());
  db.Exec("ALTER TABLE conferences RENAME COLUMN pin_code TO pin");
  capture.Clear();
  EXPECT_TRUE(svc->Load(CycleKind::kPartial).whole);
  EXPECT_EQ(capture.Queries(), std::vector<std::string>{"call load_conferenceinfo"});
  capture.Clear();
  EXPECT_TRUE(svc->Load(CycleKind::kPartial).whole);
  EXPECT_TRUE(capture.Queries().empty());
}

TEST_F(Cycle, refused_records_make_the_cycle_fail) {
  db.Exec(
      "INSERT INTO user_extensions (tenant_id, name, extension, context) VALUES (1, 'acme bad', "
      "'777', 'acme-internal')");
  EXPECT_FALSE(svc->Load(CycleKind::kFull).whole);
  auto errors = capture.LinesAt("ERR");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, "malformed: key is too long or contains invalid characters");
  EXPECT_NE(errors[0].whole.find(" failed=1 key=\"sw:u:acme bad\""), std::string::npos)
      << errors[0].whole;
  EXPECT_TRUE(mc.Get("sw:u:acme-201").has_value());
  EXPECT_TRUE(mc.Get("sw:t:acme").has_value());
  EXPECT_TRUE(svc->Database().up);
}

// A record the cache will never take (a key with a blank) must not make
// every later cycle reload its whole dataset: the stamps move on.
TEST_F(Cycle, refused_records_do_not_hold_back_the_stamps) {
  db.Exec(
      "INSERT INTO user_extensions (tenant_id, name, extension, context) VALUES (1, 'acme bad', "
      "'777', 'acme-internal')");
  PastChangeSecond();
  EXPECT_FALSE(svc->Load(CycleKind::kFull).whole);
  capture.Clear();
  EXPECT_TRUE(svc->Load(CycleKind::kPartial).whole);
  EXPECT_TRUE(capture.Queries().empty());
  EXPECT_TRUE(capture.LinesAt("ERR").empty());
}

struct EditionCase {
  const char* edition;
  bool keyed;
};

TEST_F(Cycle, tenants_unkeyed_only_for_edition_S) {
  const std::vector<EditionCase> cases = {{"S", false}, {"s", true}, {"S ", true},
                                          {"", true},   {"M", true}, {"SS", true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string("edition '") + tc.edition + "'");
    mc.FlushAll();
    Rebuild({.up = true, .systemType = tc.edition});
    EXPECT_TRUE(svc->Load(CycleKind::kFull).whole);
    if (tc.keyed) {
      EXPECT_TRUE(mc.Get("sw:t:acme").has_value());
      EXPECT_EQ(mc.Get("sw:t:"), std::nullopt);
    } else {
      EXPECT_EQ(mc.Get("sw:t:acme"), std::nullopt);
      auto only = mc.Get("sw:t:");
      ASSERT_TRUE(only.has_value());
      EXPECT_EQ(only->rfind("tenant,name,", 0), 0u);
      EXPECT_NE(only->find("|initech,"), std::string::npos) << "the last row remains: " << *only;
    }
  }
}

TEST_F(Cycle, stopped_cache_ends_the_cycle_before_the_stamps) {
  Prime();
  auto before = changes->RememberedStamps();
  mc.Stop();
  EXPECT_FALSE(svc->Load(CycleKind::kPartial).whole);
  // The probe's failure names the server it could not reach.
  EXPECT_EQ(capture.Messages("ERR"),
            std::vector<std::string>{"dial tcp " + mc.Address() +
                                     ": connect: connection refused server=memcached"});
  EXPECT_EQ(capture.Messages("DBG"), (std::vector<std::string>{"func Ping", "func Load"}));
  EXPECT_EQ(changes->RememberedStamps(), before);
  EXPECT_TRUE(svc->Database().up);

  // Back, but empty: the marker is gone, so everything loads.
  ASSERT_TRUE(mc.Start());
  capture.Clear();
  EXPECT_TRUE(svc->Load(CycleKind::kPartial).whole);
  EXPECT_EQ(capture.Queries(), kAll);
}

}  // namespace

namespace {

// A delayed flush_all is counted when it arrives, before the probe, and
// strikes while the loaders run: no counter moves during the cycle, but
// the start mark goes with the records stored before it struck. The cycle
// writes no marker and says why, and the next one loads everything again.
// A new run (`load`) knows of no flush; a running watch sees it counted
// since its last cycle and refills, and the strike hits the refill.
TEST_F(Cycle, delayed_flush_striking_mid_load_writes_no_marker) {
  const std::string gone =
      "the item written at the cycle's start is gone (a delayed flush, or expiry), so the cache "
      "is not marked loaded";
  struct Case {
    const char* name;
    bool newRun;
    std::vector<std::string> errors;
  };
  const std::vector<Case> cases = {
      {"new_run", true, {gone}},
      {"running_watch", false, {"the cache was flushed since the last cycle flushes=1", gone}},
  };
  // The trunks' statement outlasts the flush's delay, so its records come
  // after the strike and the other datasets' records before it.
  db.Exec("DROP PROCEDURE load_trunkinfo");
  db.Exec(
      "CREATE PROCEDURE load_trunkinfo() BEGIN DO SLEEP(3); "
      "SELECT r.name, t.tenant FROM trunks r JOIN tenants t ON t.id = r.tenant_id; END");
  PastChangeSecond();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Rebuild();
    Prime();
    if (tc.newRun) Rebuild();
    ASSERT_EQ(mc.Command("flush_all 2"), "OK\r\n");
    const auto report = svc->Load(tc.newRun ? CycleKind::kFull : CycleKind::kPartial);
    EXPECT_FALSE(report.whole);
    EXPECT_FALSE(report.complete);
    EXPECT_EQ(mc.Get("sw:loaded"), std::nullopt);
    EXPECT_EQ(mc.Get("sw:u:acme-201"), std::nullopt);
    EXPECT_EQ(report.notLoaded, gone);
    EXPECT_EQ(capture.Messages("ERR"), tc.errors);
    // Nothing is held after such a loss: the next cycle loads every dataset.
    PastChangeSecond();
    capture.Clear();
    EXPECT_TRUE(svc->Load(CycleKind::kPartial).whole);
    EXPECT_EQ(capture.Queries(), kAll);
    EXPECT_EQ(mc.Get("sw:loaded"), "1");
    EXPECT_TRUE(mc.Get("sw:u:acme-201").has_value());
  }
}

// One procedure missing while the marker is gone (the server restarted,
// say): the first cycle loads every dataset, later ones only the missing
// one, for as long as it is missing; once it is back the marker returns.
TEST_F(Cycle, missing_procedure_reloads_only_its_dataset) {
  Prime();
  auto created = db.Query("SHOW CREATE PROCEDURE load_trunkinfo");
  ASSERT_EQ(created.size(), 1u);
  ASSERT_GE(created[0].size(), 3u);
  ASSERT_TRUE(created[0][2].has_value());
  const std::string definition = *created[0][2];
  db.Exec("DROP PROCEDURE load_trunkinfo");
  Delete("sw:loaded");
  Delete("sw:u:acme-201");

  EXPECT_FALSE(svc->Load(CycleKind::kPartial).whole);
  EXPECT_EQ(capture.Queries(), kAll);
  EXPECT_TRUE(mc.Get("sw:u:acme-201").has_value());
  for (int cycle = 0; cycle < 2; ++cycle) {
    capture.Clear();
    EXPECT_FALSE(svc->Load(CycleKind::kPartial).whole);
    EXPECT_EQ(capture.Queries(), std::vector<std::string>{"call load_trunkinfo"}) << cycle;
    EXPECT_EQ(mc.Get("sw:loaded"), std::nullopt) << cycle;
  }

  db.Exec(definition);
  capture.Clear();
  EXPECT_TRUE(svc->Load(CycleKind::kPartial).whole);
  EXPECT_EQ(capture.Queries(), std::vector<std::string>{"call load_trunkinfo"});
  EXPECT_EQ(mc.Get("sw:loaded"), "1");
  EXPECT_TRUE(capture.Messages("ERR").empty());
  // A full cycle still loads every dataset.
  capture.Clear();
  EXPECT_TRUE(svc->Load(CycleKind::kFull).whole);
  EXPECT_EQ(capture.Queries(), kAll);
}

}  // namespace
