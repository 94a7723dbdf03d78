// What a watch that starts over a loaded cache needs to go on where the
// last complete cycle left off: that cycle's stamps and change times, the
// database they were read from and the cache counters they go with. Kept
// in the cache itself, beside the loaded marker, as one item of text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "service/plan/marker_rules.h"
#include "service/plan/polling_stamps.h"

namespace dialstow::service {

// The item that holds the state; it is written with the marker and
// expires with it.
inline constexpr std::string_view kStateKey = "sw:state";

struct ResumeState {
  std::string database;  // MysqlPool::Origin of the database read
  CacheCounters cache;   // the cache's counters when the state was taken
  DBTimestamps stamps;
  ChangeTimes times;
  // When the oldest record the state speaks for expires, on the cache
  // server's clock: a state past it speaks for records that are gone.
  std::int64_t recordsExpire = 0;
  // Where a follower of the binary log stood: the server it follows (host,
  // port and server id) and the GTID position of the last change the cache
  // holds. Empty server: a polling run wrote the state, and the line is
  // left out, so that its text is what it always was.
  std::string logServer;
  std::string logPosition;
  // When the run that wrote the state last loaded each dataset whole, so
  // that a run that resumes from it tells the same times. None known: the
  // line is left out (a state an earlier version wrote has none).
  DatasetsLoadedAt loadedAt{};

  bool operator==(const ResumeState&) const = default;
};

// One line per fact, every value percent-encoded, so that a stamp or a
// host name of any bytes survives the round trip.
std::string EncodeState(const ResumeState& state);
// The state in text that EncodeState wrote; nullopt for anything else (a
// garbled item, another version, a value cut short): the caller then
// starts as if there were none.
std::optional<ResumeState> DecodeState(std::string_view text);

// The database a state names, read from its first lines alone, so that a
// state another version of this program wrote tells it too; nullopt for
// text that is not a state.
std::optional<std::string> StateOrigin(std::string_view text);

// Whether a state found in the cache may stand for the cache's contents:
// it names the database the run reads, the cache server is the same
// process and has neither evicted nor been flushed since it was taken, and
// the records it speaks for have not expired by the server's clock.
bool StateFits(const ResumeState& state, std::string_view database, const CacheCounters& now);

}  // namespace dialstow::service
