// Shared set-up of the service suites: a scratch database and a memcached of
// the test's own, a DialstowService wired to both, and the run log captured
// in process so a test can read the lines the service wrote, in order.
#pragma once

#include <gtest/gtest.h>
#include <mysql.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/log/log.h"
#include "service/dialstow.h"
#include "store/memcache_client.h"
#include "store/mysql_pool.h"
#include "support/database.h"
#include "support/memcached.h"
#include "support/run.h"

namespace servicetest {

namespace log = platform::log;

// One captured console line, split into its level label and its message
// (the text between the label and the first field).
struct Line {
  std::string level;    // "DBG", "ERR", ...
  std::string message;  // without trailing blanks
  std::string whole;    // the line without colours and without its line feed
};

inline Line ParseLine(std::string text) {
  text = testsupport::StripColours(text);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  Line line;
  line.whole = text;
  // "<time> <LVL> <message> <fields>"; the time has no blank in it.
  auto first = text.find(' ');
  if (first == std::string::npos) return line;
  line.level = text.substr(first + 1, 3);
  std::string rest = first + 5 <= text.size() ? text.substr(first + 5) : "";
  // The fields these services write; the message ends before the first.
  std::size_t cut = rest.size();
  for (const char* field :
       {" app=", " secs=", " count=", " query=", " cacheLoaded=", " key=", " error=", " failed="}) {
    auto at = rest.find(field);
    if (at != std::string::npos) cut = std::min(cut, at);
  }
  rest.resize(cut);
  while (!rest.empty() && rest.back() == ' ') rest.pop_back();
  line.message = rest;
  return line;
}

// Collects every line the run log writes while it is alive.
class LogCapture {
 public:
  LogCapture() {
    log::Reset();
    log::SetThreshold(log::Level::Debug);
    log::SetSink([this](std::string_view text) {
      std::lock_guard lock(mutex_);
      lines_.push_back(ParseLine(std::string(text)));
    });
  }
  ~LogCapture() {
    log::Reset();
    log::SetThreshold(log::Level::Info);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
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
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

inline store::MysqlParams ParamsFor(const std::string& database) {
  testsupport::DbLogin login = testsupport::TestLogin();
  return store::MysqlParams{login.host, 3306, login.user, login.password, database};
}

// A database, a memcached and a service wired to both. The process-wide
// stamps start empty for every test.
class ServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { mysql_library_init(0, nullptr, nullptr); }

  void SetUp() override {
    ASSERT_TRUE(mc.Running()) << mc.Log();
    auto pool = store::MysqlPool::Open(ParamsFor(db.Name()));
    ASSERT_TRUE(pool) << pool.error().text;
    svc.DatabaseConnection = *pool;
    svc.MemcachedClient = store::MemcacheClient::New(mc.Address());
    svc.DBStatus = true;
    svc.Edition = "M";
    dialstow::service::newT = {};
    dialstow::service::oldT = {};
  }

  void TearDown() override {
    if (svc.DatabaseConnection) svc.DatabaseConnection->Close();
  }

  // Loads the sample PBX (tables, procedures, rows) into this test's database.
  void LoadSample() {
    for (const char* file : {"schema.sql", "procedures.sql", "sample.sql"}) {
      db.LoadFile(std::string(DIALSTOW_SOURCE_DIR) + "/db/" + file);
    }
  }

  testsupport::TestDatabase db{::testing::UnitTest::GetInstance()->current_test_info()->name()};
  testsupport::MemcachedServer mc;
  LogCapture capture;
  dialstow::service::DialstowService svc;
};

}  // namespace servicetest
