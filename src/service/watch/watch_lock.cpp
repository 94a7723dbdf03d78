#include "service/watch/watch_lock.h"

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
    : lock_(pool, std::move(name), idleBound, kHeldSilence) {}

DatabaseLock::~DatabaseLock() { stopPinging(); }

void DatabaseLock::startPinging() {
  pinger_ = std::jthread([this](std::stop_token stop) { ping(stop); });
}

void DatabaseLock::stopPinging() {
  if (!pinger_.joinable()) return;
  pinger_.request_stop();
  pinger_.join();
}

void DatabaseLock::ping(const std::stop_token& stop) {
  for (;;) {
    {
      std::unique_lock sleeping(pause_);
      if (paused_.wait_for(sleeping, stop, kPingEvery, [] { return false; }) ||
          stop.stop_requested())
        return;
    }
    std::lock_guard held(connection_);
    // A lease that ran out stays out: the main thread's next turn lets the
    // lock go and takes it again, after the writes under way have stopped.
    if (!lock_.Held() || lease_.Lapsed()) return;
    const auto sent = WriteLease::Clock::now();
    if (!lock_.StillHeld()) {
      lease_.End();
      return;
    }
    lease_.Extend(sent + kLease);
  }
}

std::optional<std::string> DatabaseLock::confirm() {
  std::lock_guard held(connection_);
  if (!lock_.Held()) return lock_.LastError();
  if (lease_.Lapsed()) {
    return "no answer from the database for " + std::to_string(kLease.count()) +
           " s (the process stalled, or its database link is cut)";
  }
  // Sent before the ping: the server's silence bound runs from after it.
  const auto sent = WriteLease::Clock::now();
  if (!lock_.StillHeld()) return lock_.LastError();
  lease_.Extend(sent + kLease);
  return std::nullopt;
}

platform::Result<LockTurn> DatabaseLock::Turn() {
  if (role_ == Role::kHolder) {
    auto over = confirm();
    if (!over) return LockTurn::kHeld;
    lease_.End();
    stopPinging();
    // A session that may still hold the lock is let go, so that a standby
    // can take it; this one tries again below like any other.
    lock_.Release();
    // Another watcher may hold it by now: nothing more is written until
    // this one takes it again.
    log::Warn()
        .Str("lock", lock_.Name())
        .Str("error", *over)
        .Msg("lost the watch lock: no cache writes until it is held again");
    role_ = Role::kNone;
  }
  const auto sent = WriteLease::Clock::now();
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
  lease_.Grant(sent + kLease);
  startPinging();
  return LockTurn::kTookOver;
}

}  // namespace dialstow::service
