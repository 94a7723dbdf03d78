// The pool's connection parameters for the test server: the login of
// TestLogin on 127.0.0.1:3306, with a database of the test's choosing. Kept
// apart from database.h because only the suites that link the store may
// name its types; the helpers in database.h stand on their own.
#pragma once

#include <string>

#include "store/mysql_pool.h"
#include "support/database.h"

namespace testsupport {

inline store::MysqlParams TestParams(const std::string& database) {
  DbLogin login = TestLogin();
  return store::MysqlParams{
      .host = login.host,
      .port = 3306,
      .user = login.user,
      .password = login.password,
      .database = database,
  };
}

}  // namespace testsupport
