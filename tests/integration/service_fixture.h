// Shared set-up of the service suites: a scratch database and a memcached of
// the test's own, a load cycle wired to both through its rooms (which a test
// reaches on their own: the change source, the loader), and the run log
// captured in process so a test can read the lines the service wrote, in
// order.
#pragma once

#include <gtest/gtest.h>
#include <mysql.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "service/cache/dataset_loader.h"
#include "service/changes/polling_changes.h"
#include "service/cycle/load_cycle.h"
#include "store/memcache_client.h"
#include "store/mysql_pool.h"
#include "support/database.h"
#include "support/log_capture.h"
#include "support/memcached.h"
#include "support/mysql_params.h"
#include "support/run.h"
#include "support/sample_pbx.h"

namespace servicetest {

// One captured console line, split into its level label and its message
// (the text between the label and the first field).
struct Line {
  std::string level;    // "DBG", "ERR", ...
  std::string message;  // without trailing blanks
  std::string whole;    // the line without colours and without its line feed
};

inline Line ParseLine(const testsupport::LogLine& split) {
  Line line{split.level, split.rest, split.whole};
  // The fields these services write; the message ends before the first.
  std::size_t cut = line.message.size();
  for (const char* field : {" app=", " secs=", " count=", " query=", " cacheLoaded=", " key=",
                            " error=", " failed=", " procedures="}) {
    auto at = line.message.find(field);
    if (at != std::string::npos) cut = std::min(cut, at);
  }
  line.message.resize(cut);
  while (!line.message.empty() && line.message.back() == ' ') line.message.pop_back();
  return line;
}

// The run log of a test, read as the services' lines.
class ServiceLog {
 public:
  std::vector<Line> Lines() const {
    std::vector<Line> lines;
    for (const auto& split : capture_.SplitLines()) lines.push_back(ParseLine(split));
    return lines;
  }
  void Clear() { capture_.Clear(); }
  std::vector<std::string> Messages(const std::string& level) const {
    std::vector<std::string> out;
    for (const auto& l : Lines()) {
      if (l.level == level) out.push_back(l.message);
    }
    return out;
  }
  std::vector<Line> LinesAt(const std::string& level) const {
    std::vector<Line> out;
    for (const auto& l : Lines()) {
      if (l.level == level) out.push_back(l);
    }
    return out;
  }
  // The statements of the loader's "query" lines, in the order written.
  std::vector<std::string> Queries() const {
    std::vector<std::string> out;
    for (const auto& l : Lines()) {
      auto at = l.whole.find(" query=\"");
      if (l.level == "DBG" && l.message == "query" && at != std::string::npos) {
        std::string q = l.whole.substr(at + 8);
        out.push_back(q.substr(0, q.find('"')));
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  testsupport::LogCapture capture_;
};

// A database, a memcached and a cycle built on both, as a run builds it:
// the database up, a multi-tenant system, no stamps yet.
class ServiceTest : public ::testing::Test {
 protected:
  using DatabaseState = dialstow::service::DatabaseState;

  static void SetUpTestSuite() { mysql_library_init(0, nullptr, nullptr); }

  void SetUp() override {
    ASSERT_TRUE(mc.Running()) << mc.Log();
    auto opened = store::MysqlPool::Open(testsupport::TestParams(db.Name()));
    ASSERT_TRUE(opened) << opened.error().text;
    dbPool = *opened;
    mcClient = store::MemcacheClient::New(mc.Address());
    Rebuild();
  }

  void TearDown() override {
    if (dbPool) dbPool->Close();
  }

  // A new cycle in place of the test's one, as a new run would build it:
  // on the stores given (the test's own for those left out), starting from
  // the database state given, with nothing carried over from earlier cycles.
  // A test that asks a room itself goes through changes or loader.
  void Rebuild(DatabaseState state = {.up = true, .systemType = "M"},
               std::shared_ptr<store::MemcacheClient> cache = nullptr,
               std::shared_ptr<store::MysqlPool> database = nullptr) {
    namespace service = dialstow::service;
    if (!database) database = dbPool;
    if (!cache) cache = mcClient;
    auto changeSource = std::make_unique<service::PollingChangeSource>(database);
    auto datasetLoader = std::make_unique<service::StatementLoader>(database, cache);
    changes = changeSource.get();
    loader = datasetLoader.get();
    svc = std::make_unique<service::LoadCycle>(
        service::CycleRooms{.changes = std::move(changeSource),
                            .loader = std::move(datasetLoader),
                            .cache = std::make_unique<service::MemcacheItems>(cache)},
        std::move(state));
  }

  // Loads the sample PBX (tables, procedures, rows) into this test's database.
  void LoadSample() { testsupport::LoadSamplePbx(db); }

  void PastChangeSecond() { db.WaitPastLastChange(); }

  testsupport::TestDatabase db{::testing::UnitTest::GetInstance()->current_test_info()->name()};
  testsupport::MemcachedServer mc;
  ServiceLog capture;
  std::shared_ptr<store::MysqlPool> dbPool;
  std::shared_ptr<store::MemcacheClient> mcClient;
  std::unique_ptr<dialstow::service::LoadCycle> svc;
  // The rooms of svc.
  dialstow::service::PollingChangeSource* changes = nullptr;
  dialstow::service::StatementLoader* loader = nullptr;
};

}  // namespace servicetest
