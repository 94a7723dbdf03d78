// Shared set-up of the pool suites: a scratch database per test, a pool on
// it, and a reader that drains a statement's rows the way the loader does.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/mysql_pool.h"
#include "support/database.h"
#include "support/mysql_params.h"

namespace mysqltest {

struct Read {
  std::vector<std::string> columns;
  std::vector<testsupport::DbRow> rows;
  std::optional<std::string> err;  // the error that ended the row stream
};

// Every row of a statement, then Close. A failing statement comes back as
// the error text.
inline platform::Result<Read> ReadAll(store::MysqlPool& pool, std::string_view sql) {
  auto rows = pool.Query(sql);
  if (!rows) return std::unexpected(rows.error());
  Read out;
  auto columns = (*rows)->Columns();
  if (!columns) return std::unexpected(columns.error());
  out.columns = *columns;
  testsupport::DbRow values(out.columns.size());
  while ((*rows)->Next()) {
    if (auto ok = (*rows)->Scan(values); !ok) return std::unexpected(ok.error());
    out.rows.push_back(values);
  }
  if (auto err = (*rows)->Err()) out.err = err->text;
  (*rows)->Close();
  return out;
}

// The one value of a one-row statement; a failure is a test failure.
inline std::string Single(store::MysqlPool& pool, std::string_view sql) {
  auto read = ReadAll(pool, sql);
  if (!read) {
    ADD_FAILURE() << sql << ": " << read.error().text;
    return {};
  }
  if (read->rows.size() != 1 || read->rows[0].size() != 1 || !read->rows[0][0]) {
    ADD_FAILURE() << sql << ": not a single non-NULL value";
    return {};
  }
  return *read->rows[0][0];
}

class PoolTest : public ::testing::Test {
 protected:
  PoolTest() : db_(::testing::UnitTest::GetInstance()->current_test_info()->name()) {
    auto pool = store::MysqlPool::Open(testsupport::TestParams(db_.Name()));
    if (!pool) {
      ADD_FAILURE() << pool.error().text;
    } else {
      pool_ = *pool;
    }
  }

  std::string SessionId() { return Single(*pool_, "SELECT CONNECTION_ID()"); }

  testsupport::TestDatabase db_;
  std::shared_ptr<store::MysqlPool> pool_;
};

}  // namespace mysqltest
