#include "cmd/setup.h"

#include <random>

#include "platform/log/log.h"
#include "platform/scope_exit.h"
#include "service/changes/change_source_factory.h"
#include "tracking/tracking.h"

namespace dialstow::cmd {

namespace {

std::shared_ptr<store::MemcacheClient> newCacheClient(const store::CacheAddress& address) {
  store::MemcacheOptions options;
  options.max_idle = 10;
  return store::MemcacheClient::New(address, options);
}

}  // namespace

std::optional<Stores> Setup(const Config& cfg) {
  auto start = tracking::Clock::now();
  platform::ScopeExit timing([&] { tracking::TimeTrack(start, "setup", ""); });

  store::MysqlParams params;
  params.host = cfg.dbhost;
  params.port = cfg.dbport;
  params.user = cfg.dbuser;
  params.password = cfg.password;
  params.database = cfg.database;
  params.ca_file = cfg.dbca;
  platform::Result<std::shared_ptr<store::MysqlPool>> pool =
      platform::Fail("invalid database connection parameters");
  if (auto tls = store::ParseTlsMode(cfg.dbtls); !tls) {
    pool = platform::Fail("invalid database connection parameters: " + tls.error().text,
                          tls.error().kind);
  } else {
    params.tls = *tls;
    pool = store::MysqlPool::Open(params);
  }
  if (!pool) {
    // The password stays out of the log; the pool's text names the
    // parameter it rejects, never the password's content.
    platform::log::Error()
        .Str("dbhost", cfg.dbhost)
        .Str("user", cfg.dbuser)
        .Str("database", cfg.database)
        .Str("error", pool.error().text)
        .Msg("could not connect to the database");
    timing.Dismiss();
    return std::nullopt;
  }
  auto addresses = store::ParseCacheList(cfg.memcached);
  // A setting no client can use ends the run here, for load and watch
  // alike: under watch it would otherwise fail every cycle for ever.
  if (auto usable = addresses ? store::CheckCacheServers(*addresses) : platform::Status{};
      !addresses || !usable) {
    platform::log::Error().Msg(addresses ? usable.error().text : addresses.error().text);
    timing.Dismiss();
    return std::nullopt;
  }
  Stores stores{.pool = *pool, .client = nullptr, .caches = {}, .params = params};
  for (const auto& address : *addresses) {
    stores.caches.push_back({.client = newCacheClient(address.address),
                             .name = addresses->size() > 1 ? address.name : ""});
  }
  stores.client = stores.caches.front().client;
  return stores;
}

std::unique_ptr<service::LoadCycle> OpenLoadCycle(const Config& cfg, Stores& stores,
                                                  service::RefillBackOff* refill,
                                                  service::ChangeKind changes) {
  auto opened = Setup(cfg);
  if (!opened) return nullptr;
  stores = *opened;
  // Real replicas take small ids; a drawn one from the top half of the
  // range keeps clear of them, and two watchers on one database apart.
  std::uint32_t serverId = static_cast<std::uint32_t>(cfg.serverid);
  if (serverId == 0 && changes == service::ChangeKind::kBinlog) {
    std::random_device random;
    serverId = 3000000000U + std::uniform_int_distribution<std::uint32_t>(0, 999999999)(random);
  }
  auto source = service::MakeChangeSource(
      changes, stores.pool,
      {.params = stores.params, .serverId = serverId, .interval = cfg.interval});
  if (!source) return nullptr;
  return std::make_unique<service::LoadCycle>(stores.pool, stores.caches, std::move(*source),
                                              refill);
}

std::shared_ptr<store::MemcacheClient> OpenCacheClient(const store::CacheAddress& address) {
  auto start = tracking::Clock::now();
  platform::ScopeExit timing([&] { tracking::TimeTrack(start, "mcsetup", ""); });
  return newCacheClient(address);
}

}  // namespace dialstow::cmd
