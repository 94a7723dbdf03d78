#include "store/memcache_pool.h"

#include <string>
#include <utility>

namespace store::memcache {

namespace {

constexpr std::string_view kNoServers = "memcache: no servers configured or available";

// How long a pooled connection may have been idle and still be used
// without first checking that the server has not closed it.
constexpr auto kFreshIdle = std::chrono::milliseconds(1);

}  // namespace

Lease::Lease(Lease&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)),
      conn_(std::move(other.conn_)),
      unchecked_(other.unchecked_),
      broken_(other.broken_) {
  other.conn_.reset();
}

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    Release();
    pool_ = std::exchange(other.pool_, nullptr);
    conn_ = std::move(other.conn_);
    other.conn_.reset();
    unchecked_ = other.unchecked_;
    broken_ = other.broken_;
  }
  return *this;
}

Lease::~Lease() { Release(); }

void Lease::Release() {
  if (conn_ && pool_ != nullptr && !broken_ && conn_->Drained()) pool_->Put(std::move(*conn_));
  conn_.reset();
  pool_ = nullptr;
  broken_ = false;
  unchecked_ = false;
}

platform::Result<Lease> Pool::Acquire(Trust trust) {
  if (!endpoint_) return platform::Fail(std::string(kNoServers), platform::ErrorKind::Network);
  for (;;) {
    std::optional<Conn> conn;
    {
      std::lock_guard lock(mu_);
      if (idle_.empty()) break;
      conn.emplace(std::move(idle_.back()));
      idle_.pop_back();
    }
    // A server restart closes every pooled connection; finding that out
    // here costs one call and spares the operation a certain failure.
    if (trust == Trust::kFreshIdle && Clock::now() - conn->IdleSince() < kFreshIdle) {
      return Lease(this, std::move(*conn), LiveCheck::kSkipped);
    }
    if (conn->LooksAlive()) return Lease(this, std::move(*conn), LiveCheck::kDone);
  }
  auto dialed = Dial(*endpoint_, connect_timeout_);
  if (!dialed) return platform::Fail(dialed.error());
  return Lease(this, std::move(*dialed), LiveCheck::kDone);
}

void Pool::Put(Conn conn) {
  conn.MarkIdle(Clock::now());
  std::lock_guard lock(mu_);
  if (idle_.size() < max_idle_) idle_.push_back(std::move(conn));
}

std::size_t Pool::IdleCount() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

}  // namespace store::memcache
