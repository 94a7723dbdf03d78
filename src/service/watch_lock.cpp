#include "service/watch_lock.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "platform/log/log.h"

namespace dialstow::service {

namespace log = platform::log;

namespace {

// FNV-1a, written out rather than taken from a library or the key filter's
// hash: watchers of two versions of this program (a fleet upgraded node by
// node) must still name the same lock, so the function may never change.
std::uint64_t fnv1a(std::string_view bytes, std::uint64_t hash) {
  for (const char ch : bytes) {
    hash ^= static_cast<unsigned char>(ch);
    hash *= 0x100000001B3ull;
  }
  return hash;
}

}  // namespace

std::string WatchLockName(std::string_view schema, std::vector<std::string> servers) {
  std::sort(servers.begin(), servers.end());
  servers.erase(std::unique(servers.begin(), servers.end()), servers.end());
  // Each part ends in a NUL, which no schema or server text holds, so that
  // no two lists run together into the same bytes.
  std::uint64_t hash = fnv1a(schema, 0xCBF29CE484222325ull);
  hash = fnv1a(std::string_view("\0", 1), hash);
  for (const auto& server : servers) {
    hash = fnv1a(server, hash);
    hash = fnv1a(std::string_view("\0", 1), hash);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = "dialstow:";
  for (int shift = 60; shift >= 0; shift -= 4) name += kHex[(hash >> shift) & 0xF];
  return name;
}

DatabaseLock::DatabaseLock(const store::MysqlPool& pool, std::string name,
                           std::chrono::seconds idleBound)
    : lock_(pool, std::move(name), idleBound) {}

platform::Result<LockTurn> DatabaseLock::Turn() {
  if (role_ == Role::kHolder) {
    if (lock_.StillHeld()) return LockTurn::kHeld;
    // Another watcher may hold it by now: nothing more is written until
    // this one takes it again.
    log::Warn()
        .Str("lock", lock_.Name())
        .Str("error", lock_.LastError())
        .Msg("lost the watch lock: no cache writes until it is held again");
    role_ = Role::kNone;
  }
  auto taken = lock_.Take();
  if (!taken) {
    const platform::Error& error = taken.error();
    if (platform::ConnectionFailure(error.kind)) {
      log::Error().Str("error", error.text).Msg("could not connect to the database");
    } else {
      log::Error()
          .Str("lock", lock_.Name())
          .Str("error", error.text)
          .Msg("could not take the watch lock");
    }
    return platform::Fail(error);
  }
  if (*taken == store::MysqlLock::Outcome::kTaken) {
    if (role_ != Role::kStandby) {
      log::Info().Str("lock", lock_.Name()).Msg("standby: another watcher holds the watch lock");
    }
    named_ = true;
    role_ = Role::kStandby;
    return LockTurn::kStandby;
  }
  log::Info()
      .Str("lock", lock_.Name())
      .Msg(named_ ? "took over the watch lock" : "holding the watch lock");
  named_ = true;
  role_ = Role::kHolder;
  return LockTurn::kTookOver;
}

}  // namespace dialstow::service
