// What a watch that starts over a loaded cache needs to go on where the
// last complete cycle left off: that cycle's stamps and change times, the
// database they were read from and the cache counters they go with. Kept
// in the cache itself, beside the loaded marker, as one item of text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "service/cycle.h"

namespace dialstow::service {

// The item that holds the state; it never expires and is written with the
// marker.
inline constexpr std::string_view kStateKey = "sw:state";

struct ResumeState {
  std::string database;  // MysqlPool::Origin of the database read
  CacheCounters cache;   // the cache's counters when the state was taken
  DBTimestamps stamps;
  ChangeTimes times;

  bool operator==(const ResumeState&) const = default;
};

// One line per fact, every value percent-encoded, so that a stamp or a
// host name of any bytes survives the round trip.
std::string EncodeState(const ResumeState& state);
// The state in text that EncodeState wrote; nullopt for anything else (a
// garbled item, another version, a value cut short): the caller then
// starts as if there were none.
std::optional<ResumeState> DecodeState(std::string_view text);

// Whether a state found in the cache may stand for the cache's contents:
// it names the database the run reads, and the cache server is the same
// process and has neither evicted nor been flushed since it was taken.
bool StateFits(const ResumeState& state, std::string_view database, const CacheCounters& now);

}  // namespace dialstow::service
