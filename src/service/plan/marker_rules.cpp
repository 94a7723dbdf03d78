/*
 * Reads a memcached stats reply into an identity and counters, compares two such readings, and
 * turns the outcome into a verdict on the loaded marker and its expiry. CountersFromStats builds
 * on IdentityFromStats, and its results are what LossBetween and ItemsTakenBetween compare;
 * MarkerWithheld takes figures of the kinds those two return. The functions share no state, so
 * everything they decide rests on their arguments.
 */
#include "service/plan/marker_rules.h"

#include <algorithm>
#include <limits>

#include "platform/text/number.h"

namespace dialstow::service {

namespace {

// Leaves out untouched when the text is absent or not a number, so a caller that needs a fallback
// value must set it itself.
bool readNumber(const std::string* text, std::int64_t& out) {
  if (text == nullptr) return false;
  const auto value = platform::text::ParseDecimal<std::int64_t>(*text);
  if (!value) return false;
  out = *value;
  return true;
}

}  // namespace

std::optional<ServerIdentity> IdentityFromStats(
    const std::vector<std::pair<std::string, std::string>>& stats) {
  // The pointers refer into stats, so nothing is copied until the identity is built; a name given
  // twice counts with its last value.
  const std::string* pid = nullptr;
  const std::string* time = nullptr;
  const std::string* uptime = nullptr;
  for (const auto& [name, value] : stats) {
    if (name == "pid") pid = &value;
    if (name == "time") time = &value;
    if (name == "uptime") uptime = &value;
  }
  auto number = [](const std::string* text) {
    return text == nullptr ? std::nullopt : platform::text::ParseDecimal<std::int64_t>(*text);
  };
  const auto now = number(time);
  const auto up = number(uptime);
  if (!number(pid) || !now || !up) return std::nullopt;
  // With time 1000 and uptime 400 the start is 600, and a minute later 1060 less 460 gives 600
  // again. The pid is checked as a number but kept as its text.
  return ServerIdentity{*pid, *now - *up};
}

std::optional<CacheCounters> CountersFromStats(
    const std::vector<std::pair<std::string, std::string>>& stats) {
  auto identity = IdentityFromStats(stats);
  if (!identity) return std::nullopt;
  CacheCounters out{.identity = *identity};
  // These stay false when the line never comes, so a missing counter refuses the reading just as
  // an unreadable one does.
  bool evictions = false;
  bool flushes = false;
  for (const auto& [name, value] : stats) {
    if (name == "evictions") evictions = readNumber(&value, out.evictions);
    if (name == "cmd_flush") flushes = readNumber(&value, out.flushes);
    // From here on a bad figure falls back to its "not told" value instead of refusing the whole
    // reading.
    if (name == "limit_maxbytes" && !readNumber(&value, out.limitMaxbytes)) out.limitMaxbytes = 0;
    if (name == "delete_hits" && !readNumber(&value, out.deletes)) out.deletes = -1;
    if (name == "slab_reassign_evictions_nomem" && !readNumber(&value, out.droppedOnMove)) {
      out.droppedOnMove = -1;
    }
  }
  if (!evictions || !flushes) return std::nullopt;
  // IdentityFromStats read it already.
  for (const auto& [name, value] : stats) {
    if (name == "time") (void)readNumber(&value, out.now);
  }
  return out;
}

CacheLoss LossBetween(const std::optional<CacheCounters>& before,
                      const std::optional<CacheCounters>& after) {
  if (!before || !after) return CacheLoss::kUnknown;
  // Must come before the counters are compared: those of another process started afresh, and their
  // differences would mean nothing.
  if (before->identity != after->identity) return CacheLoss::kServerChanged;
  // Counters of one process only grow; one that went back cannot be read.
  if (after->flushes < before->flushes || after->evictions < before->evictions) {
    return CacheLoss::kUnknown;
  }
  // A flush is named before evictions, so when both counters moved the answer is kFlushed.
  if (after->flushes != before->flushes) return CacheLoss::kFlushed;
  if (after->evictions != before->evictions) return CacheLoss::kEvicted;
  return CacheLoss::kNone;
}

std::int64_t ItemsTakenBetween(const std::optional<CacheCounters>& before,
                               const std::optional<CacheCounters>& after, std::int64_t ownDeletes) {
  if (!before || !after || before->identity != after->identity) return 0;
  // A figure the server does not give, or one that went back, tells nothing.
  auto grown = [](std::int64_t was, std::int64_t is) -> std::int64_t {
    // A figure that turns to -1 in the later reading is caught by is < was.
    return was < 0 || is < was ? 0 : is - was;
  };
  // Deletes going from 10 to 15 with 3 of our own, and drops from 2 to 4, give 2 + 2 = 4. The
  // floor of 0 keeps a surplus of own deletes from hiding dropped items.
  return std::max<std::int64_t>(0, grown(before->deletes, after->deletes) - ownDeletes) +
         grown(before->droppedOnMove, after->droppedOnMove);
}

std::int64_t MarkerExpiresAt(const RecordsExpire& expire, std::int64_t fallback) {
  std::optional<std::int64_t> oldest;
  for (const auto& at : expire) {
    // Datasets without a known time are passed over: 500, nullopt and 300 give 300.
    if (at && (!oldest || *at < *oldest)) oldest = at;
  }
  return oldest.value_or(fallback);
}

std::int32_t AbsoluteExpiration(std::int64_t unixTime) {
  // memcached reads an expiration of up to 30 days as seconds from now.
  constexpr std::int64_t kThirtyDays = 60 * 60 * 24 * 30;
  constexpr std::int64_t kLatest = std::numeric_limits<std::int32_t>::max();
  // The lower bound is 2592001, one second over the relative range, so 0 becomes a moment in
  // January 1970. The upper bound makes the narrowing cast lossless.
  return static_cast<std::int32_t>(std::clamp(unixTime, kThirtyDays + 1, kLatest));
}

Withheld MarkerWithheld(bool everyDatasetHeld, CacheLoss sinceProbe, StartMark startMark,
                        std::int64_t taken) {
  switch (sinceProbe) {
    case CacheLoss::kUnknown:
      return Withheld::kStatsUnknown;
    case CacheLoss::kServerChanged:
      return Withheld::kServerChanged;
    case CacheLoss::kFlushed:
      return Withheld::kFlushed;
    case CacheLoss::kEvicted:
      return Withheld::kEvicted;
    case CacheLoss::kNone:
      break;
  }
  // The counters name a loss more precisely; without one, a mark gone says
  // records went all the same.
  if (startMark == StartMark::kGone) return Withheld::kStartMarkGone;
  // Which items went is not known, so no dataset is known to be whole.
  if (taken > 0) return Withheld::kTaken;
  return everyDatasetHeld ? Withheld::kNo : Withheld::kDatasetsMissing;
}

}  // namespace dialstow::service
