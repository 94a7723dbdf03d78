// What a watch that starts over a loaded cache needs to go on where the
// last complete cycle left off: the database it read, the cache counters
// its records go with, and the change source's position in the source's
// own text. Kept in the cache itself, beside the loaded marker, as one
// item of text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "service/plan/marker_rules.h"

namespace dialstow::service {

// The item that holds the state; it is written with the marker and
// expires with it.
inline constexpr std::string_view kStateKey = "sw:state";

struct ResumeState {
  std::string database;  // the change source's Origin: the database read
  CacheCounters cache;   // the cache's counters when the state was taken
  // When the oldest record the state speaks for expires, on the cache
  // server's clock: a state past it speaks for records that are gone.
  std::int64_t recordsExpire = 0;
  // When the run that wrote the state last loaded each dataset whole, so
  // that a run that resumes from it tells the same times. None known: the
  // line is left out.
  DatasetsLoadedAt loadedAt{};
  // The change source's own part, its lines as it wrote them (see
  // ChangeSource::Position): kept and handed back, never read here.
  std::string source;

  bool operator==(const ResumeState&) const = default;
};

// One line per fact (see state_text.h): the ledger's lines, then the
// source's as they are.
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
