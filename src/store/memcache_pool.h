// Idle connections to the one memcached server, handed out as leases. A
// lease gives its connection back when it goes out of scope, but only after
// a complete, well-formed exchange; a lease whose holder saw a failure
// (marked broken) or left bytes unread closes its connection instead.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/error.h"
#include "store/memcache_transport.h"

namespace store::memcache {

class Pool;

// Whether a pool may hand out a connection that came back from an exchange
// a moment ago without first checking that the server still holds it open.
enum class Trust { kNone, kFreshIdle };

// Whether a lease's connection was checked to be still open when it was
// taken from the pool.
enum class LiveCheck { kDone, kSkipped };

class Lease {
 public:
  Lease() = default;
  Lease(Lease&& other) noexcept;
  Lease& operator=(Lease&& other) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease();

  Conn& conn() { return *conn_; }
  Conn* operator->() { return &*conn_; }
  bool valid() const { return conn_.has_value(); }
  // Taken from the pool without checking that the server still holds it
  // open (see Pool::Acquire).
  bool unchecked() const { return unchecked_; }
  // The connection is not to be used again: it is closed on release.
  void MarkBroken() { broken_ = true; }
  // Gives the connection back now (or closes it, when broken).
  void Release();

 private:
  friend class Pool;
  Lease(Pool* pool, Conn conn, LiveCheck check)
      : pool_(pool), conn_(std::move(conn)), unchecked_(check == LiveCheck::kSkipped) {}

  Pool* pool_ = nullptr;
  std::optional<Conn> conn_;
  bool unchecked_ = false;
  bool broken_ = false;
};

class Pool {
 public:
  Pool(std::optional<Endpoint> endpoint, std::size_t max_idle,
       std::chrono::milliseconds connect_timeout)
      : endpoint_(std::move(endpoint)), max_idle_(max_idle), connect_timeout_(connect_timeout) {}

  // An idle connection that still looks open, else a new one. With
  // Trust::kFreshIdle, a connection back from an exchange a moment ago is
  // handed out without the check (the lease says so): a load's requests
  // follow each other by microseconds, and the check would be one system
  // call more for each.
  platform::Result<Lease> Acquire(Trust trust);

  // Connections waiting now (at most max_idle).
  std::size_t IdleCount() const;

 private:
  friend class Lease;
  void Put(Conn conn);

  std::optional<Endpoint> endpoint_;
  std::size_t max_idle_;
  std::chrono::milliseconds connect_timeout_;
  mutable std::mutex mu_;
  std::vector<Conn> idle_;  // most recently used last
};

}  // namespace store::memcache
