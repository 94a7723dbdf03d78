// The loader's lanes against real memcached servers, one per lane: a
// dataset loaded once into every lane, then changed in the database (a
// record changed, one left as it was, one gone) and loaded again with
// each lane's own wants. What each cache holds afterwards and what each
// lane's run says show that a lane stores into its own cache only, sends
// every changed record, skips an unchanged one only where its digest
// vouches for the cache, and that a lane whose cache is down costs only
// itself.
#include <gtest/gtest.h>
#include <mysql.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/cache/dataset_loader.h"
#include "store/memcache_client.h"
#include "store/mysql_pool.h"
#include "support/database.h"
#include "support/memcached.h"
#include "support/mysql_params.h"

namespace {

namespace service = dialstow::service;

constexpr std::size_t kQueues = 2;  // the dataset the lanes load, in Datasets()
const std::string kTampered = "put there by hand";

std::string Record(const std::string& name, const std::string& v) {
  return "name,v|" + name + "," + v;
}

struct LaneRow {
  bool wants = true;
  bool trusted = false;  // the cycle vouches for what the cache holds
  bool down = false;     // the cache is stopped before the second load
};

// What a lane's cache holds after the second load (checked for the caches
// that are up) and what its run says of the queues.
struct LaneWant {
  std::map<std::string, std::optional<std::string>> holds;
  std::int64_t stored = 0;
  std::int64_t unchanged = 0;
  std::int64_t lost = 0;
  std::int64_t keysGone = -1;
  std::int64_t staleRemoved = 0;
};

struct LaneCase {
  const char* name;
  std::vector<LaneRow> lanes;
  std::vector<LaneWant> want;
};

// After the first load every cache holds a, b and c; a is then written over
// by hand in every cache, so a cache still holding it was not sent a.
const LaneWant kVouched{
    .holds = {{"sw:q:a", kTampered}, {"sw:q:b", Record("b", "2")}, {"sw:q:c", std::nullopt}},
    .stored = 1,
    .unchanged = 1,
    .keysGone = 1,
    .staleRemoved = 1};
const LaneWant kSentWhole{
    .holds = {{"sw:q:a", Record("a", "1")}, {"sw:q:b", Record("b", "2")}, {"sw:q:c", std::nullopt}},
    .stored = 2,
    .staleRemoved = 1};
const LaneWant kNotLoaded{
    .holds = {{"sw:q:a", kTampered}, {"sw:q:b", Record("b", "1")}, {"sw:q:c", Record("c", "1")}}};
const LaneWant kDown{.holds = {}, .lost = 2};

std::vector<LaneCase> Cases() {
  return {
      {"one_lane_vouched", {{.trusted = true}}, {kVouched}},
      {"one_lane_not_vouched", {{.trusted = false}}, {kSentWhole}},
      {"one_lane_down", {{.trusted = true, .down = true}}, {kDown}},
      {"three_lanes_each_its_own",
       {{.trusted = true}, {.trusted = false}, {.wants = false}},
       {kVouched, kSentWhole, kNotLoaded}},
      {"three_lanes_not_vouched_vouched",
       {{.trusted = false}, {.trusted = true}, {.trusted = true}},
       {kSentWhole, kVouched, kVouched}},
      {"three_lanes_one_down",
       {{.trusted = true}, {.trusted = true, .down = true}, {.trusted = true}},
       {kVouched, kDown, kVouched}},
  };
}

class CacheLane : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { mysql_library_init(0, nullptr, nullptr); }
};

TEST_F(CacheLane, each_lane_holds_what_its_wants_and_digest_say) {
  for (const auto& tc : Cases()) {
    SCOPED_TRACE(tc.name);
    testsupport::TestDatabase db(tc.name);
    db.Exec("CREATE TABLE q (name VARCHAR(10) PRIMARY KEY, v VARCHAR(10))");
    db.Exec("INSERT INTO q VALUES ('a', '1'), ('b', '1'), ('c', '1')");
    db.Exec("CREATE PROCEDURE load_queueinfo() SELECT name, v FROM q ORDER BY name");
    auto pool = store::MysqlPool::Open(testsupport::TestParams(db.Name()));
    ASSERT_TRUE(pool) << pool.error().text;

    std::vector<std::unique_ptr<testsupport::MemcachedServer>> servers;
    std::vector<service::CacheTarget> targets;
    for (std::size_t l = 0; l < tc.lanes.size(); ++l) {
      auto& server = servers.emplace_back(std::make_unique<testsupport::MemcachedServer>());
      ASSERT_TRUE(server->Running()) << server->Log();
      // Named as a run names several caches; one goes unnamed.
      targets.push_back({store::MemcacheClient::New(server->Address()),
                         tc.lanes.size() > 1 ? server->Address() : ""});
    }
    service::StatementLoader loader(*pool, targets, service::Digests::kKeep);

    std::vector<service::CacheWants> first(tc.lanes.size());
    for (auto& wants : first) wants.wanted[kQueues] = true;
    const auto loaded = loader.LoadInto(first, service::SystemType::kMultiTenant);
    for (std::size_t l = 0; l < tc.lanes.size(); ++l) {
      ASSERT_EQ(loaded[l].runs[kQueues].stored.stored, 3) << "lane " << l;
    }

    db.Exec("UPDATE q SET v = '2' WHERE name = 'b'");
    db.Exec("DELETE FROM q WHERE name = 'c'");
    std::vector<service::CacheWants> second(tc.lanes.size());
    for (std::size_t l = 0; l < tc.lanes.size(); ++l) {
      ASSERT_TRUE(servers[l]->Set("sw:q:a", kTampered));
      if (tc.lanes[l].down) servers[l]->Stop();
      second[l].wanted[kQueues] = tc.lanes[l].wants;
      second[l].trusted[kQueues] = tc.lanes[l].trusted;
    }
    const auto runs = loader.LoadInto(second, service::SystemType::kMultiTenant);

    ASSERT_EQ(runs.size(), tc.lanes.size());
    for (std::size_t l = 0; l < tc.lanes.size(); ++l) {
      SCOPED_TRACE("lane " + std::to_string(l));
      const LaneWant& want = tc.want[l];
      const service::DatasetRun& run = runs[l].runs[kQueues];
      EXPECT_FALSE(run.failed) << run.cause;
      EXPECT_EQ(run.stored.stored, want.stored);
      EXPECT_EQ(run.stored.unchanged, want.unchanged);
      EXPECT_EQ(run.stored.lost, want.lost);
      EXPECT_EQ(run.keysGone, want.keysGone);
      EXPECT_EQ(runs[l].staleRemoved, want.staleRemoved);
      if (tc.lanes[l].down) continue;
      for (const auto& [key, value] : want.holds) EXPECT_EQ(servers[l]->Get(key), value) << key;
    }
    (*pool)->Close();
  }
}

// The reader looks each record up once per distinct digest and hands every
// lane its answer as a bit; lanes whose digests come from loads of their
// own each take a bit, and the bits run past one word. The lanes of the
// first word and those past it hold different records, so that an answer
// read from the wrong word shows.
TEST_F(CacheLane, lookups_reach_the_lanes_past_the_64th) {
  constexpr std::size_t kLanes = 66;
  constexpr std::size_t kFirstWord = 64;
  testsupport::TestDatabase db("lanes_past_64");
  db.Exec("CREATE TABLE q (name VARCHAR(10) PRIMARY KEY, v VARCHAR(10))");
  db.Exec("INSERT INTO q VALUES ('a', '1'), ('b', '1')");
  db.Exec("CREATE PROCEDURE load_queueinfo() SELECT name, v FROM q ORDER BY name");
  auto pool = store::MysqlPool::Open(testsupport::TestParams(db.Name()));
  ASSERT_TRUE(pool) << pool.error().text;
  testsupport::MemcachedServer server;
  ASSERT_TRUE(server.Running()) << server.Log();
  // Every lane on the one server: the runs tell what each lane sent.
  std::vector<service::CacheTarget> targets;
  for (std::size_t l = 0; l < kLanes; ++l) {
    targets.push_back({store::MemcacheClient::New(server.Address()), "lane" + std::to_string(l)});
  }
  service::StatementLoader loader(*pool, targets, service::Digests::kKeep);
  // One load per lane: no two digests share their records.
  for (std::size_t l = 0; l < kLanes; ++l) {
    if (l == kFirstWord) db.Exec("UPDATE q SET v = '2' WHERE name = 'a'");
    std::vector<service::CacheWants> one(kLanes);
    one[l].wanted[kQueues] = true;
    ASSERT_EQ(
        loader.LoadInto(one, service::SystemType::kMultiTenant)[l].runs[kQueues].stored.stored, 2)
        << "lane " << l;
  }

  db.Exec("UPDATE q SET v = '2' WHERE name = 'b'");
  std::vector<service::CacheWants> all(kLanes);
  for (auto& wants : all) {
    wants.wanted[kQueues] = true;
    wants.trusted[kQueues] = true;
  }
  const auto runs = loader.LoadInto(all, service::SystemType::kMultiTenant);
  for (std::size_t l = 0; l < kLanes; ++l) {
    // The first word's lanes were sent a=1: both records changed for them.
    const std::int64_t unchanged = l < kFirstWord ? 0 : 1;
    const service::LoadSummary& sum = runs[l].runs[kQueues].stored;
    EXPECT_EQ(sum.stored, 2 - unchanged) << "lane " << l;
    EXPECT_EQ(sum.unchanged, unchanged) << "lane " << l;
  }
  EXPECT_EQ(server.Get("sw:q:a"), Record("a", "2"));
  EXPECT_EQ(server.Get("sw:q:b"), Record("b", "2"));
  (*pool)->Close();
}

}  // namespace
