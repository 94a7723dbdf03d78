// What both floors share: the five statements with their key prefixes and
// key columns, the database login from the environment, and a connection
// made the way dialstow makes one (TCP, multiple results).
#pragma once

#include <mysql.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace floors {

struct Dataset {
  const char* statement;
  const char* prefix;
  const char* key_column;
};

inline constexpr Dataset kDatasets[5] = {
    {"call load_userinfo", "sw:u", "name"},   {"call load_tenantinfo", "sw:t", "tenant"},
    {"call load_queueinfo", "sw:q", "name"},  {"call load_conferenceinfo", "sw:c", "conference"},
    {"call load_trunkinfo", "sw:tr", "name"},
};

inline std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

struct MysqlCloser {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
using Mysql = std::unique_ptr<MYSQL, MysqlCloser>;

// DBHOST, DBUSER, PASSWORD, DATABASE as dialstow reads them.
inline Mysql Connect() {
  Mysql m(mysql_init(nullptr));
  if (!m) return nullptr;
  std::string host = Env("DBHOST", "127.0.0.1"), user = Env("DBUSER", "dialstow"),
              password = Env("PASSWORD", "dialstow"), database = Env("DATABASE", "dialstow_bench");
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(m.get(), MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(m.get(), MYSQL_SET_CHARSET_NAME, "utf8");
  if (mysql_real_connect(m.get(), host.c_str(), user.c_str(), password.c_str(), database.c_str(),
                         3306, nullptr, CLIENT_MULTI_RESULTS) == nullptr) {
    std::fprintf(stderr, "connect: %s\n", mysql_error(m.get()));
    return nullptr;
  }
  return m;
}

// Reads and drops whatever a statement left (further results, a call's status).
inline void Drain(MYSQL* m) {
  while (mysql_next_result(m) == 0) {
    if (MYSQL_RES* r = mysql_use_result(m)) {
      while (mysql_fetch_row(r) != nullptr) {
      }
      mysql_free_result(r);
    }
  }
}

}  // namespace floors
