#include "cmd/setup.h"

#include <cstdlib>

#include "common/common.h"
#include "platform/log/log.h"
#include "service/dialstow.h"

namespace dialstow::cmd {

namespace {

std::shared_ptr<store::MemcacheClient> newCacheClient(const Config& cfg) {
  store::MemcacheOptions options;
  options.max_idle = 10;
  return store::MemcacheClient::New(cfg.memcached, options);
}

}  // namespace

std::pair<std::shared_ptr<store::MysqlPool>, std::shared_ptr<store::MemcacheClient>> setup(
    const Config& cfg) {
  auto start = common::Clock::now();
  common::ScopeExit timing([&] { common::TimeTrack(start, "setup", ""); });

  store::MysqlParams params;
  params.host = cfg.dbhost;
  params.port = 3306;
  params.user = cfg.dbuser;
  params.password = cfg.password;
  params.database = cfg.database;
  auto pool = store::MysqlPool::Open(params);
  if (!pool) {
    // The password stays out of the log; the pool's text names the
    // parameter it rejects, never the password's content.
    platform::log::Error()
        .Str("dbhost", cfg.dbhost)
        .Str("user", cfg.dbuser)
        .Str("database", cfg.database)
        .Str("error", pool.error().text)
        .Msg("could not connect to the database");
    std::exit(1);
  }
  return {*pool, newCacheClient(cfg)};
}

std::shared_ptr<store::MysqlPool> openServiceStores(const Config& cfg) {
  auto [pool, client] = setup(cfg);
  auto& c = service::c;
  c.DatabaseConnection = pool;
  c.MemcachedClient = client;
  auto [status, edition] = c.GetDBStatusAndEdition();
  c.DBStatus = status;
  c.Edition = edition;
  return pool;
}

std::shared_ptr<store::MemcacheClient> mcsetup(const Config& cfg) {
  auto start = common::Clock::now();
  common::ScopeExit timing([&] { common::TimeTrack(start, "mcsetup", ""); });
  return newCacheClient(cfg);
}

}  // namespace dialstow::cmd
