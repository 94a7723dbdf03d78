#include "service/plan/resume_state.h"

#include <algorithm>
#include <string>
#include <vector>

#include "platform/text/split.h"
#include "service/plan/state_text.h"

namespace dialstow::service {

namespace st = state_text;

namespace {

// The second version puts the source's lines, as the source wrote them,
// after the ledger's; a state of the first, whose lines the two wrote in
// turn, reads as none (one load of everything after the upgrade).
constexpr std::string_view kHeader = "dialstow-state 2";
constexpr std::string_view kFirstHeader = "dialstow-state 1";

std::optional<CacheCounters> decodeCache(std::string_view line) {
  const auto cache = st::Fields(line);
  if (cache.size() != 5 || cache[0] != "cache") return std::nullopt;
  auto pid = st::Value(cache[1]);
  auto started = st::Number(cache[2]);
  auto evictions = st::Number(cache[3]);
  auto flushes = st::Number(cache[4]);
  if (!pid || !started || !evictions || !flushes) return std::nullopt;
  return CacheCounters{.identity = {*pid, *started}, .evictions = *evictions, .flushes = *flushes};
}

std::optional<DatasetsLoadedAt> decodeLoaded(std::string_view line) {
  const auto row = st::Fields(line);
  if (row.size() != 1 + kDatasetCount || row[0] != "loaded") return std::nullopt;
  DatasetsLoadedAt loaded{};
  bool any = false;
  for (std::size_t d = 0; d < kDatasetCount; ++d) {
    if (row[1 + d] == st::kNone) continue;
    auto at = st::Number(row[1 + d]);
    if (!at) return std::nullopt;
    loaded[d] = *at;
    any = true;
  }
  // The writer leaves out a line that knows nothing.
  if (!any) return std::nullopt;
  return loaded;
}

// A line of the source's part as the ledger keeps it: not empty, printable
// (the source encodes its values), so that it comes back the same.
bool keepable(std::string_view line) {
  if (line.empty()) return false;
  for (const char ch : line) {
    const auto byte = static_cast<unsigned char>(ch);
    if (byte < 0x20 || byte > 0x7E) return false;
  }
  return true;
}

}  // namespace

std::string EncodeState(const ResumeState& state) {
  std::string out(kHeader);
  out += "\ndatabase ";
  st::AppendValue(out, state.database);
  out += "\ncache ";
  st::AppendValue(out, state.cache.identity.pid);
  out += ' ' + std::to_string(state.cache.identity.started) + ' ' +
         std::to_string(state.cache.evictions) + ' ' + std::to_string(state.cache.flushes);
  out += "\nexpires " + std::to_string(state.recordsExpire);
  if (std::any_of(state.loadedAt.begin(), state.loadedAt.end(),
                  [](const auto& at) { return at.has_value(); })) {
    out += "\nloaded";
    for (const auto& at : state.loadedAt) {
      out += ' ';
      out += at ? std::to_string(*at) : std::string(st::kNone);
    }
  }
  out += '\n';
  out += state.source;
  return out;
}

std::optional<ResumeState> DecodeState(std::string_view text) {
  // Exactly the lines EncodeState writes, in its order, each ended by a
  // line feed: anything else is not a state this program wrote.
  const auto lines = st::Lines(text);
  if (!lines || lines->size() < 4 || (*lines)[0] != kHeader) return std::nullopt;
  ResumeState state;
  const auto database = st::Fields((*lines)[1]);
  if (database.size() != 2 || database[0] != "database") return std::nullopt;
  auto name = st::Value(database[1]);
  if (!name) return std::nullopt;
  state.database = std::move(*name);
  auto cache = decodeCache((*lines)[2]);
  if (!cache) return std::nullopt;
  state.cache = *cache;
  const auto expires = st::Fields((*lines)[3]);
  if (expires.size() != 2 || expires[0] != "expires") return std::nullopt;
  auto recordsExpire = st::Number(expires[1]);
  if (!recordsExpire) return std::nullopt;
  state.recordsExpire = *recordsExpire;
  std::size_t at = 4;
  if (at < lines->size() && (*lines)[at].starts_with("loaded ")) {
    auto loaded = decodeLoaded((*lines)[at++]);
    if (!loaded) return std::nullopt;
    state.loadedAt = *loaded;
  }
  for (; at < lines->size(); ++at) {
    if (!keepable((*lines)[at])) return std::nullopt;
    state.source += (*lines)[at];
    state.source += '\n';
  }
  return state;
}

std::optional<std::string> StateOrigin(std::string_view text) {
  const std::vector<std::string_view> lines = platform::text::Split(text, '\n');
  if (lines.size() < 3 || (lines[0] != kHeader && lines[0] != kFirstHeader)) return std::nullopt;
  const auto database = st::Fields(lines[1]);
  if (database.size() != 2 || database[0] != "database") return std::nullopt;
  return st::Value(database[1]);
}

bool StateFits(const ResumeState& state, std::string_view database, const CacheCounters& now) {
  return state.database == database && state.cache.identity == now.identity &&
         state.cache.evictions == now.evictions && state.cache.flushes == now.flushes &&
         now.now < state.recordsExpire;
}

}  // namespace dialstow::service
