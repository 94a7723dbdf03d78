// Stale records leaving the cache: after a dataset is read whole, the records
// under its prefix that the load did not produce are removed, and nothing
// else is touched. Against the sample PBX in a database of the test's own and
// a memcached of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "integration/service_fixture.h"
#include "service/cache/record_digest.h"
#include "service/cache/stale_records.h"
#include "store/memcache_client.h"
#include "support/fault_proxy.h"

namespace {

using dialstow::service::CycleKind;
using servicetest::Line;

// "%3A" and the like, as the server's key dump writes them.
std::string UrlDecode(const std::string& in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size()) {
      out += static_cast<char>(std::stoi(in.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

// Every key the server holds, listed through a connection of the test's own
// (the hash table's walk: the LRU walk can miss an item that moves between
// LRU segments under it, as fresh items do).
std::set<std::string> Keys(testsupport::MemcachedServer& server) {
  std::string dump = server.Command("lru_crawler metadump hash");
  EXPECT_NE(dump.find("END\r\n"), std::string::npos) << dump.substr(0, 200);
  std::set<std::string> keys;
  std::size_t at = 0;
  while ((at = dump.find("key=", at)) != std::string::npos) {
    std::size_t end = dump.find(' ', at);
    keys.insert(UrlDecode(dump.substr(at + 4, end - at - 4)));
    at = end;
  }
  return keys;
}

// Every key with its value.
std::map<std::string, std::string> Snapshot(testsupport::MemcachedServer& server) {
  std::map<std::string, std::string> out;
  for (const auto& key : Keys(server)) {
    if (auto value = server.Get(key)) out[key] = *value;
  }
  return out;
}

std::set<std::string> Under(const std::set<std::string>& keys, const std::string& owned) {
  std::set<std::string> out;
  for (const auto& k : keys) {
    if (k.starts_with(owned)) out.insert(k);
  }
  return out;
}

class Stale : public servicetest::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    LoadSample();
    PastChangeSecond();
  }

  // The removal's count line for one prefix, or -1 when there is none.
  long Removed(const std::string& prefix) const {
    for (const auto& l : capture.LinesAt("DBG")) {
      if (l.message != "func removeStale " + prefix) continue;
      auto at = l.whole.find(" count=");
      if (at != std::string::npos) return std::stol(l.whole.substr(at + 7));
    }
    return -1;
  }

  // The prefixes that have a removal timing line, in log order.
  std::vector<std::string> Swept() const {
    std::vector<std::string> out;
    for (const auto& l : capture.LinesAt("DBG")) {
      if (l.message.starts_with("func removeStale ") &&
          l.whole.find(" secs=") != std::string::npos) {
        out.push_back(l.message.substr(17));
      }
    }
    return out;
  }
};

TEST_F(Stale, deleted_rows_leave_and_the_rest_stay_byte_for_byte) {
  db.Exec(
      "INSERT INTO tenants (id, tenant, name, context, language, timezone, max_channels) "
      "VALUES (4, 'umbrella', 'Umbrella', 'umbrella-internal', 'en', 'UTC', 5)");
  ASSERT_TRUE(svc->Load(CycleKind::kFull).whole);
  auto before = Snapshot(mc);
  const std::vector<std::string> gone = {"sw:u:acme-203", "sw:t:umbrella", "sw:q:acme-sales",
                                         "sw:c:initech-tps", "sw:tr:initech-telekom"};
  for (const auto& key : gone) ASSERT_EQ(before.count(key), 1u) << key;

  db.Exec("DELETE FROM user_settings WHERE user_id = 3");
  db.Exec("DELETE FROM user_extensions WHERE name = 'acme-203'");
  db.Exec("DELETE FROM tenants WHERE tenant = 'umbrella'");
  db.Exec("DELETE FROM queues WHERE name = 'acme-sales'");
  db.Exec("DELETE FROM conferences WHERE conference = 'initech-tps'");
  db.Exec("DELETE FROM trunks WHERE name = 'initech-telekom'");
  capture.Clear();
  EXPECT_TRUE(svc->Load(CycleKind::kFull).whole);

  auto want = before;
  for (const auto& key : gone) want.erase(key);
  EXPECT_EQ(mc.Get("foo"), "bar");
  // The state a restart resumes from is written anew with the marker.
  auto after = Snapshot(mc);
  EXPECT_EQ(after.count("sw:state"), 1u);
  after.erase("sw:state");
  want.erase("sw:state");
  EXPECT_EQ(after, want);
  EXPECT_TRUE(capture.Messages("ERR").empty());
  for (const char* prefix : {"sw:u", "sw:t", "sw:q", "sw:c", "sw:tr"}) {
    EXPECT_EQ(Removed(prefix), 1) << prefix;
  }
  // Each dataset's count line, then its timing line; all after the loaders
  // and before the end of the cycle.
  auto lines = capture.LinesAt("DBG");
  std::size_t lastLoader = 0, firstRemoval = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].message.starts_with("func loadCacheFromQuery")) lastLoader = i;
    if (lines[i].message.starts_with("func removeStale")) firstRemoval = std::min(firstRemoval, i);
  }
  EXPECT_LT(lastLoader, firstRemoval);
  ASSERT_EQ(lines.back().message, "func Load");
  ASSERT_EQ(lines.size() - 1 - firstRemoval, 10u);
  for (std::size_t i = firstRemoval; i + 1 < lines.size(); i += 2) {
    EXPECT_EQ(lines[i].message, lines[i + 1].message);
    EXPECT_NE(lines[i].whole.find(" count="), std::string::npos) << lines[i].whole;
    EXPECT_NE(lines[i + 1].whole.find(" secs="), std::string::npos) << lines[i + 1].whole;
  }
}

TEST_F(Stale, partial_cycle_removes_only_the_dataset_it_loads) {
  ASSERT_TRUE(svc->Load(CycleKind::kFull).whole);
  for (const char* key : {"sw:u:ghost", "sw:q:ghost", "sw:tr:ghost", "sw:t:ghost"}) {
    ASSERT_TRUE(mc.Set(key, "stale", 86400));
  }
  db.Exec("DELETE FROM queues WHERE name = 'acme-sales'");
  PastChangeSecond();
  capture.Clear();
  EXPECT_TRUE(svc->Load(CycleKind::kPartial).whole);

  EXPECT_EQ(capture.Queries(), std::vector<std::string>{"call load_queueinfo"});
  EXPECT_EQ(mc.Get("sw:q:ghost"), std::nullopt);
  EXPECT_EQ(mc.Get("sw:q:acme-sales"), std::nullopt);
  EXPECT_TRUE(mc.Get("sw:q:acme-support").has_value());
  for (const char* key : {"sw:u:ghost", "sw:tr:ghost", "sw:t:ghost"}) {
    EXPECT_EQ(mc.Get(key), "stale") << key;
  }
  EXPECT_EQ(Swept(), std::vector<std::string>{"sw:q"});
  EXPECT_EQ(Removed("sw:q"), 2);
}

// A partial load into a cache that provably holds the last load, of whose
// keys none went away, lists nothing: walking every key of the cache after
// each edit would cost more than the edit. A record another writer put
// under the prefix meanwhile leaves at the next load that lists, at the
// latest the full reload.
TEST_F(Stale, edit_that_takes_no_key_away_lists_the_cache_only_at_the_full_reload) {
  ASSERT_TRUE(svc->Load(CycleKind::kFull).whole);
  // The load after one whose digest did not vouch for the cache lists once
  // more, under another seed of the filter of seen keys.
  db.Exec("UPDATE queues SET timeout = 19 WHERE name = 'acme-support'");
  PastChangeSecond();
  capture.Clear();
  ASSERT_TRUE(svc->Load(CycleKind::kPartial).whole);
  ASSERT_EQ(Swept(), std::vector<std::string>{"sw:q"});

  ASSERT_TRUE(mc.Set("sw:q:ghost", "stale", 86400));
  db.Exec("UPDATE queues SET timeout = 21 WHERE name = 'acme-support'");
  PastChangeSecond();
  capture.Clear();
  EXPECT_TRUE(svc->Load(CycleKind::kPartial).whole);
  EXPECT_EQ(capture.Queries(), std::vector<std::string>{"call load_queueinfo"});
  EXPECT_EQ(Swept(), std::vector<std::string>{});
  EXPECT_EQ(mc.Get("sw:q:ghost"), "stale");
  EXPECT_NE(mc.Get("sw:q:acme-support")->find("21"), std::string::npos);
  EXPECT_EQ(mc.Get("sw:loaded"), "1");

  capture.Clear();
  EXPECT_TRUE(svc->Load(CycleKind::kFull).whole);
  EXPECT_EQ(mc.Get("sw:q:ghost"), std::nullopt);
  EXPECT_EQ(Removed("sw:q"), 1);
  EXPECT_TRUE(capture.Messages("ERR").empty());
}

// The table's change time moves where its stamp cannot: the delete reaches
// the cache in the next partial cycle, not at the full reload.
TEST_F(Stale, delete_that_moves_no_stamp_leaves_in_the_next_cycle) {
  ASSERT_TRUE(svc->Load(CycleKind::kFull).whole);
  // The sample's trunks were inserted by one statement and share one
  // stamp: deleting one of them leaves the maximum where it was.
  auto stamp = db.Query("SELECT max(updated) FROM trunks");
  db.Exec("DELETE FROM trunks WHERE name = 'globex-carrier'");
  ASSERT_EQ(db.Query("SELECT max(updated) FROM trunks"), stamp);
  PastChangeSecond();

  capture.Clear();
  EXPECT_TRUE(svc->Load(CycleKind::kPartial).whole);
  EXPECT_EQ(capture.Queries(), std::vector<std::string>{"call load_trunkinfo"});
  EXPECT_EQ(mc.Get("sw:tr:globex-carrier"), std::nullopt);
  EXPECT_TRUE(mc.Get("sw:tr:acme-sipgate").has_value());
}

TEST_F(Stale, keys_outside_the_datasets_survive) {
  const std::vector<std::string> foreign = {
      "sw:x:1",        "sw:tx",      "sw:u",       "sw:t",          "sw:tr",
      "sw:uu:1",       "sw:q",       "sw:",        "sw::u:1",       "other:key",
      "SW:U:acme-201", "sw:loadedx", "u:acme-201", "xsw:u:acme-201"};
  for (const auto& key : foreign) ASSERT_TRUE(mc.Set(key, "theirs:" + key, 0)) << key;
  ASSERT_TRUE(mc.Set("sw:loaded", "1", 0));
  ASSERT_TRUE(mc.Set("foo", "bar", 0));

  EXPECT_TRUE(svc->Load(CycleKind::kFull).whole);
  EXPECT_TRUE(capture.Messages("ERR").empty());
  for (const auto& key : foreign) EXPECT_EQ(mc.Get(key), "theirs:" + key) << key;
  EXPECT_EQ(mc.Get("sw:loaded"), "1");
  EXPECT_EQ(mc.Get("foo"), "bar");
  for (const char* prefix : {"sw:u", "sw:t", "sw:q", "sw:c", "sw:tr"}) {
    EXPECT_EQ(Removed(prefix), 0) << prefix;
  }
}

struct NotWholeCase {
  const char* name;
  std::vector<std::string> setup;  // replaces load_queueinfo
  bool load_ok;
};

TEST_F(Stale, dataset_not_read_whole_removes_nothing) {
  const std::vector<NotWholeCase> cases = {
      {"row_stream_breaks",
       {"CREATE FUNCTION boom(x INT) RETURNS INT DETERMINISTIC BEGIN IF x = 3 THEN SIGNAL "
        "SQLSTATE '45000' SET MESSAGE_TEXT = 'row three broke'; END IF; RETURN x; END",
        "CREATE PROCEDURE load_queueinfo() SELECT name, boom(id) AS v FROM queues ORDER BY id"},
       false},
      {"statement_fails", {}, false},
      {"no_result_set", {"CREATE PROCEDURE load_queueinfo() BEGIN END"}, true},
  };
  ASSERT_TRUE(svc->Load(CycleKind::kFull).whole);
  db.Exec("DELETE FROM queues WHERE name = 'initech-zentrale'");
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    db.Exec("DROP PROCEDURE IF EXISTS load_queueinfo");
    db.Exec("DROP FUNCTION IF EXISTS boom");
    for (const auto& sql : tc.setup) db.Exec(sql);
    ASSERT_TRUE(mc.Set("sw:q:ghost", "stale", 86400));
    ASSERT_TRUE(mc.Set("sw:c:ghost", "stale", 86400));
    capture.Clear();
    Rebuild();
    EXPECT_EQ(svc->Load(CycleKind::kFull).whole, tc.load_ok);

    EXPECT_EQ(mc.Get("sw:q:ghost"), "stale");
    EXPECT_TRUE(mc.Get("sw:q:initech-zentrale").has_value());
    EXPECT_TRUE(mc.Get("sw:q:acme-support").has_value());
    // The other datasets were read whole and lose theirs.
    EXPECT_EQ(mc.Get("sw:c:ghost"), std::nullopt);
    EXPECT_EQ(Removed("sw:q"), -1);
    EXPECT_EQ(Removed("sw:c"), 1);
  }
}

TEST_F(Stale, switching_between_unkeyed_and_keyed_tenants) {
  const std::set<std::string> keyed = {"sw:t:acme", "sw:t:globex", "sw:t:initech"};
  const std::set<std::string> unkeyed = {"sw:t:"};
  ASSERT_TRUE(svc->Load(CycleKind::kFull).whole);
  auto trunks = Under(Keys(mc), "sw:tr:");
  ASSERT_EQ(Under(Keys(mc), "sw:t:"), keyed);
  ASSERT_EQ(trunks.size(), 3u);

  for (const char* edition : {"S", "M", "S"}) {
    SCOPED_TRACE(edition);
    Rebuild({.up = true, .systemType = edition});
    EXPECT_TRUE(svc->Load(CycleKind::kFull).whole);
    EXPECT_EQ(Under(Keys(mc), "sw:t:"), std::string(edition) == "S" ? unkeyed : keyed);
    EXPECT_EQ(Under(Keys(mc), "sw:tr:"), trunks) << "the trunks share the letters, not the prefix";
  }
}

TEST_F(Stale, duplicate_keys_stay_with_their_last_row) {
  db.Exec("DROP PROCEDURE load_conferenceinfo");
  db.Exec(
      "CREATE PROCEDURE load_conferenceinfo() "
      "SELECT 'room' AS conference, 1 AS n UNION ALL SELECT 'hall', 2 UNION ALL SELECT 'room', 3");
  ASSERT_TRUE(mc.Set("sw:c:ghost", "stale", 86400));
  EXPECT_TRUE(svc->Load(CycleKind::kFull).whole);
  EXPECT_EQ(mc.Get("sw:c:room"), "conference,n|room,3");
  EXPECT_EQ(mc.Get("sw:c:hall"), "conference,n|hall,2");
  EXPECT_EQ(Under(Keys(mc), "sw:c:"), (std::set<std::string>{"sw:c:hall", "sw:c:room"}));
  EXPECT_EQ(Removed("sw:c"), 1);
}

struct RefusingCase {
  const char* name;
  std::vector<std::string> args;
  const char* reason;  // the server's own words, carried into the error line
};

// A removal that failed is tried again at the next cycle, although nothing
// changed since: an idle watch would otherwise keep the deleted row's
// record until the full reload. A removal that fails again waits for the
// dataset's next change, not a load every cycle.
TEST_F(Stale, failed_removal_is_retried_at_the_next_cycle) {
  struct Case {
    const char* name;
    const char* trunk;                              // deleted before the failing cycle
    bool crawlerBack;                               // before the cycle after the failure
    std::vector<std::vector<std::string>> queries;  // of the two cycles after the failure
    bool staleGone;
  };
  // The deleted row is what makes the failing cycle list the cache; the
  // cycle after it has nothing new to take away and must list all the same.
  const std::vector<Case> cases = {
      {"server_back", "globex-carrier", true, {{"call load_trunkinfo"}, {}}, true},
      {"server_still_refusing", "initech-telekom", false, {{"call load_trunkinfo"}, {}}, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Rebuild();
    ASSERT_TRUE(svc->Load(CycleKind::kFull).whole);
    ASSERT_TRUE(mc.Set("sw:tr:ghost", "stale", 86400));
    ASSERT_EQ(mc.Command("lru_crawler disable"), "OK\r\n");
    db.Exec("UPDATE trunks SET port = port + 1 WHERE name = 'acme-sipgate'");
    db.Exec(std::string("DELETE FROM trunks WHERE name = '") + tc.trunk + "'");
    PastChangeSecond();
    capture.Clear();
    EXPECT_TRUE(svc->Load(CycleKind::kPartial).whole);
    ASSERT_EQ(capture.Queries(), std::vector<std::string>{"call load_trunkinfo"});
    auto errors = capture.Messages("ERR");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("stale records kept: ")) << errors[0];
    ASSERT_EQ(mc.Get("sw:tr:ghost"), "stale");

    if (tc.crawlerBack) {
      ASSERT_EQ(mc.Command("lru_crawler enable"), "OK\r\n");
    }
    for (const auto& want : tc.queries) {
      PastChangeSecond();
      capture.Clear();
      EXPECT_TRUE(svc->Load(CycleKind::kPartial).whole);
      EXPECT_EQ(capture.Queries(), want);
    }
    EXPECT_EQ(mc.Get("sw:tr:ghost").has_value(), !tc.staleGone);
    EXPECT_EQ(mc.Get(std::string("sw:tr:") + tc.trunk).has_value(), !tc.staleGone);
    EXPECT_EQ(mc.Get("sw:loaded"), "1");
    EXPECT_TRUE(mc.Get("sw:tr:acme-sipgate").has_value());
    if (!tc.crawlerBack) {
      ASSERT_EQ(mc.Command("lru_crawler enable"), "OK\r\n");
    }
  }
}

TEST_F(Stale, server_refusing_dumps_keeps_every_record) {
  const std::vector<RefusingCase> cases = {
      {"dumps_disabled", {"-X"}, "metadump not allowed"},
      {"crawler_disabled", {"-o", "no_lru_crawler"}, "lru crawler disabled"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testsupport::MemcachedServer refusing({.extra_args = tc.args});
    ASSERT_TRUE(refusing.Running()) << refusing.Log();
    Rebuild({.up = true, .systemType = "M"}, store::MemcacheClient::New(refusing.Address()));
    ASSERT_TRUE(refusing.Set("sw:u:ghost", "stale", 86400));
    ASSERT_TRUE(refusing.Set("sw:t:", "stale", 86400));
    capture.Clear();

    EXPECT_TRUE(svc->Load(CycleKind::kFull).whole) << "every live record was stored";

    auto errors = capture.Messages("ERR");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("stale records kept: ")) << errors[0];
    EXPECT_NE(errors[0].find(tc.reason), std::string::npos) << errors[0];
    EXPECT_EQ(refusing.Get("sw:u:ghost"), "stale");
    EXPECT_EQ(refusing.Get("sw:t:"), "stale");
    EXPECT_TRUE(refusing.Get("sw:u:acme-201").has_value());
    EXPECT_EQ(refusing.Get("sw:loaded"), "1");
    for (const char* prefix : {"sw:u", "sw:t", "sw:q", "sw:c", "sw:tr"}) {
      EXPECT_EQ(Removed(prefix), 0) << prefix;
    }
  }
}

struct LargeCase {
  const char* name;
  std::vector<std::string> args;
};

// More stale records than one removal gathers at a time: further listings
// take the rest, and a removal that runs out of listings leaves what is left
// for the next one, never touching a seen key or another dataset's.
TEST_F(Stale, removal_beyond_one_batch_lists_again) {
  struct BatchCase {
    const char* name;
    dialstow::service::StaleRecords::Limits limits;
    bool all_in_one_removal;
  };
  const std::vector<BatchCase> cases = {
      {"one_listing", {.batchBytes = 1 << 20, .maxPasses = 16}, true},
      {"several_listings", {.batchBytes = 4096, .maxPasses = 16}, true},
      {"listings_run_out", {.batchBytes = 4096, .maxPasses = 2}, false},
  };
  const std::vector<std::string> prefixes = {"sw:u", "sw:t"};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_EQ(mc.Command("flush_all"), "OK\r\n");
    std::set<std::string> live;
    std::set<std::string> stale;
    for (int i = 0; i < 3000; ++i) {
      std::string key = "sw:u:user-" + std::to_string(i);
      ASSERT_TRUE(mc.Set(key, "v"));
      (i % 3 == 0 ? stale : live).insert(key);
    }
    for (const char* other : {"sw:t:acme", "sw:loaded", "foo"}) ASSERT_TRUE(mc.Set(other, "1"));
    auto client = store::MemcacheClient::New(mc.Address());

    // Filter alone (no mark): the keys seen are the live ones.
    auto removeOnce = [&] {
      dialstow::service::StaleRecords removal(prefixes, {}, dialstow::service::NewSeed(),
                                              tc.limits);
      for (const auto& key : live) removal.Saw(key);
      removal.ReadWhole("sw:u", dialstow::service::StaleRecords::Confirmed::kAll);
      capture.Clear();
      removal.Remove(*client);
      EXPECT_TRUE(capture.LinesAt("ERR").empty());
      return Removed("sw:u");
    };
    long first = removeOnce();
    auto left = Under(Keys(mc), "sw:u:");
    if (tc.all_in_one_removal) {
      EXPECT_EQ(first, 1000);
      EXPECT_EQ(left, live);
    } else {
      // Two batches of 4 KB, at 13 to 16 bytes a key, then the rest stays.
      EXPECT_GT(first, 400);
      EXPECT_LT(first, 1000);
      EXPECT_EQ(left.size(), live.size() + 1000 - static_cast<std::size_t>(first));
      for (const auto& key : live) EXPECT_TRUE(left.count(key)) << key;
      long second = removeOnce();
      EXPECT_EQ(first + second, 1000);
      EXPECT_EQ(Under(Keys(mc), "sw:u:"), live);
    }
    auto keys = Keys(mc);
    for (const char* other : {"sw:t:acme", "sw:loaded", "foo"})
      EXPECT_TRUE(keys.count(other)) << other;
  }
}

// A cache that answers later than the deadline while the removal runs (a
// starved host; here a proxy holding each chunk back): the removal is
// tried once more at once with more patience, and the deleted rows'
// records leave in the same cycle, without an error line. A cache that
// stays out of reach fails that try too and keeps the records for the
// next cycle, as before.
TEST_F(Stale, removal_missing_its_deadline_is_tried_again_at_once) {
  struct Case {
    const char* name;
    testsupport::Fault fault;
    bool wantRemoved;
  };
  using namespace std::chrono_literals;
  const std::vector<Case> cases = {
      {"late_answers", testsupport::Fault::Delay(300ms), true},
      {"no_answer", testsupport::Fault::Stall(), false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_EQ(mc.Command("flush_all"), "OK\r\n");
    for (const char* key : {"sw:q:live", "sw:q:gone"}) ASSERT_TRUE(mc.Set(key, "v"));
    testsupport::FaultProxy proxy("127.0.0.1", mc.Port());
    ASSERT_TRUE(proxy.Listening());
    proxy.Set(tc.fault);
    auto client = store::MemcacheClient::New(proxy.Address());
    dialstow::service::StaleRecords removal({"sw:q"}, {});
    removal.Saw("sw:q:live");
    removal.ReadWhole("sw:q", dialstow::service::StaleRecords::Confirmed::kAll);
    capture.Clear();
    EXPECT_EQ(removal.Remove(*client), tc.wantRemoved ? 1 : 0);
    EXPECT_TRUE(removal.Retried());
    EXPECT_EQ(removal.Kept(0), !tc.wantRemoved);
    EXPECT_EQ(capture.LinesAt("ERR").size(), tc.wantRemoved ? 0u : 1u);
    proxy.Set(testsupport::Fault::Pass());
    EXPECT_EQ(mc.Get("sw:q:gone").has_value(), !tc.wantRemoved);
    EXPECT_TRUE(mc.Get("sw:q:live").has_value());
  }
}

TEST_F(Stale, large_dataset_removal_is_exact) {
  // With the server's CAS values and, for a server started with -C, with
  // the filter of seen keys alone.
  const std::vector<LargeCase> cases = {
      {"filter_and_cas", {"-m", "256"}},
      {"filter_alone", {"-m", "256", "-C"}},
  };
  // 100,000 users more than the sample.
  db.Exec(
      "INSERT INTO user_extensions (id, tenant_id, name, extension, callerid_name, context) "
      "SELECT 100 + seq, 1 + seq % 3, CONCAT('bulk-', seq), CONCAT('9', seq), CONCAT('User ', "
      "seq), "
      "'bulk-internal' FROM seq_1_to_100000");
  db.Exec("CREATE TABLE gone AS SELECT * FROM user_extensions WHERE id > 100 AND id % 100 = 0");
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    db.Exec("INSERT IGNORE INTO user_extensions SELECT * FROM gone");
    testsupport::MemcachedServer roomy({.extra_args = tc.args});
    ASSERT_TRUE(roomy.Running()) << roomy.Log();
    Rebuild({.up = true, .systemType = "M"}, store::MemcacheClient::New(roomy.Address()));
    ASSERT_TRUE(svc->Load(CycleKind::kFull).whole);
    ASSERT_EQ(Under(Keys(roomy), "sw:u:").size(), 100010u);

    db.Exec("DELETE FROM user_extensions WHERE id > 100 AND id % 100 = 0");
    capture.Clear();
    ASSERT_TRUE(svc->Load(CycleKind::kFull).whole);
    std::set<std::string> want;
    for (const auto& row : db.Query("SELECT name FROM user_extensions")) {
      want.insert("sw:u:" + *row[0]);
    }
    ASSERT_EQ(want.size(), 99010u);
    EXPECT_EQ(Under(Keys(roomy), "sw:u:"), want);
    EXPECT_EQ(Removed("sw:u"), 1000);
  }
}

}  // namespace

namespace {

// The CAS value the server holds for key; 0 when it holds none.
std::uint64_t CasOf(testsupport::MemcachedServer& server, const std::string& key) {
  std::istringstream fields(server.Command("gets " + key));
  std::string word, name, flags, bytes;
  std::uint64_t cas = 0;
  if (fields >> word >> name >> flags >> bytes >> cas && word == "VALUE") return cas;
  return 0;
}

// One figure of a stats reply ("stats" or "stats slabs"), or "" when absent.
std::string StatOf(testsupport::MemcachedServer& server, const std::string& command,
                   const std::string& name) {
  std::istringstream lines(server.Command(command));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with("STAT " + name + " ")) {
      std::string value = line.substr(name.size() + 6);
      if (!value.empty() && value.back() == '\r') value.pop_back();
      return value;
    }
  }
  return "";
}

}  // namespace

// memcached moves a slab page's items to free chunks of their class when it
// gives the page to another class (its automover does so on its own), and
// each item it rescues gets a new CAS value. A record left from an earlier
// load that is moved after the load's start mark looks as new as the load's
// own records by its CAS value: it leaves all the same.
TEST_F(Stale, record_moved_by_the_server_after_the_mark_still_leaves) {
  struct MovedCase {
    const char* name;
    bool keysKept;  // the loader kept the load's keys (digests on)
  };
  const std::vector<MovedCase> cases = {{"by_the_loads_keys", true}, {"by_the_filter", false}};
  const std::string value(300, 'v');
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The automover off, so that the page moves when the test moves it.
    testsupport::MemcachedServer moving({.extra_args = {"-m", "64", "-o", "slab_automove=0"}});
    ASSERT_TRUE(moving.Running()) << moving.Log();
    // The record is the first item of its class: the last chunk of the
    // class's first page, which is the page a reassignment takes. Its
    // page-mates are deleted again, so that the second page has room for
    // it: it is rescued, not evicted.
    ASSERT_TRUE(moving.Set("sw:u:moved", value, 86400));
    std::string cls;
    {
      std::istringstream lines(moving.Command("stats slabs"));
      std::string line;
      while (std::getline(lines, line)) {
        auto at = line.find(":used_chunks 1\r");
        if (line.starts_with("STAT ") && at != std::string::npos) cls = line.substr(5, at - 5);
      }
    }
    ASSERT_FALSE(cls.empty());
    const int perPage = std::stoi(StatOf(moving, "stats slabs", cls + ":chunks_per_page"));
    ASSERT_TRUE(moving.Fill("fill:", perPage, value));
    std::string deletes;
    for (int i = 0; i + 1 < perPage; ++i)
      deletes += "delete fill:" + std::to_string(i) + " noreply\r\n";
    ASSERT_TRUE(moving.Command(deletes + "version").starts_with("VERSION"));
    ASSERT_EQ(StatOf(moving, "stats slabs", cls + ":total_pages"), "2");
    const std::string neighbour = "fill:" + std::to_string(perPage - 1);

    // The cycle's probe writes the start mark; the removal reads it.
    auto client = store::MemcacheClient::New(moving.Address());
    ASSERT_TRUE(client->Set("foo", "bar", 0));
    dialstow::service::StaleRecords removal({"sw:u", "sw:t"}, *client);
    const std::uint64_t mark = CasOf(moving, "foo");

    ASSERT_EQ(moving.Command("slabs reassign " + cls + " 0"), "OK\r\n");
    // The mover runs on a thread of the server's own: wait for it to end.
    for (int tries = 0; tries < 5000 && StatOf(moving, "stats", "slabs_moved") != "1"; ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(StatOf(moving, "stats", "slabs_moved"), "1");
    ASSERT_EQ(StatOf(moving, "stats", "slab_reassign_rescues"), "1");
    ASSERT_GT(CasOf(moving, "sw:u:moved"), mark) << "the record should carry a CAS past the mark";

    // The load stores its one user.
    ASSERT_TRUE(client->Set("sw:u:live", value, 86400));
    removal.Saw("sw:u:live");
    dialstow::service::RecordDigest::Shared keys;
    if (tc.keysKept) {
      dialstow::service::RecordDigest::Next next;
      next.Add(dialstow::service::HashRecord("sw:u:live", value));
      keys = dialstow::service::RecordDigest::Sorted(std::move(next));
    }
    removal.ReadWhole("sw:u", dialstow::service::StaleRecords::Confirmed::kAll, keys);
    capture.Clear();
    EXPECT_EQ(removal.Remove(*client), 1);
    EXPECT_TRUE(capture.LinesAt("ERR").empty());
    EXPECT_FALSE(moving.Get("sw:u:moved").has_value());
    for (const std::string& key : {std::string("sw:u:live"), neighbour, std::string("foo")}) {
      EXPECT_TRUE(moving.Get(key).has_value()) << key;
    }
  }
}
