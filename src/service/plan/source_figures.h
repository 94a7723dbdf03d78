// What a change source tells the metrics of itself. The source writes its
// figures here as they change, from whichever of its threads changed
// them; a scrape reads the last ones written. Both hold the object, so a
// scrape never reaches into the source: a source that ends (the watch
// over another database's cache returns) leaves its last figures behind,
// and nothing a scrape reads dies under it.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace dialstow::service {

// A follower of the binary log, as the metrics tell it.
struct LogFollowing {
  bool connected = false;
  std::string position;              // GTID position of the last commit read
  std::uint64_t transactions = 0;    // commits read that touched the schema
  std::optional<double> lagSeconds;  // arrival minus commit time, of the last one
  // Why the log cannot be followed while the server answers (it keeps no
  // log): the cache then misses every change, unseen; empty otherwise.
  std::string cannotFollow;
};

// The figures a follower of the binary log last wrote. Its lock is taken
// last, under the source's or the monitor's own, and nothing is called
// under it.
class LogFigures {
 public:
  void Publish(LogFollowing now) {
    std::lock_guard lock(mutex_);
    now_ = std::move(now);
  }
  LogFollowing Read() const {
    std::lock_guard lock(mutex_);
    return now_;
  }

 private:
  mutable std::mutex mutex_;
  LogFollowing now_;
};

}  // namespace dialstow::service
