#include "service/plan/resume_state.h"

#include <algorithm>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "platform/text/number.h"
#include "platform/text/split.h"

namespace dialstow::service {

namespace {

constexpr std::string_view kHeader = "dialstow-state 1";
// Stands for a change time the server did not give; a value is written
// with a leading "=", so that the empty stamp and a missing time differ.
constexpr std::string_view kNoTime = "-";

void appendEncoded(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '=';
  for (const char ch : value) {
    const auto byte = static_cast<unsigned char>(ch);
    if (byte > 0x20 && byte < 0x7F && byte != '%') {
      out += ch;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
}

int hexDigit(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

std::optional<std::string> decodeValue(std::string_view text) {
  if (text.empty() || text.front() != '=') return std::nullopt;
  text.remove_prefix(1);
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = hexDigit(text[i + 1]);
      const int lo = hexDigit(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      const int decoded = hi * 16 + lo;
      // Only what the writer escapes: one text, one encoding.
      if (decoded > 0x20 && decoded < 0x7F && decoded != '%') return std::nullopt;
      out += static_cast<char>(decoded);
      i += 2;
    } else if (byte > 0x20 && byte < 0x7F) {
      out += text[i];
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// A number as the writer writes it: no sign but a minus, no leading zero.
std::optional<std::int64_t> number(std::string_view text) {
  auto value = platform::text::ParseDecimal<std::int64_t>(text);
  if (!value || std::to_string(*value) != text) return std::nullopt;
  return value;
}

void appendOptional(std::string& out, const std::optional<std::string>& value) {
  if (value) {
    appendEncoded(out, *value);
  } else {
    out += kNoTime;
  }
}

void appendObjects(std::string& out, std::string_view kind,
                   const std::map<std::string, ObjectTime>& objects) {
  for (const auto& [name, time] : objects) {
    out += '\n';
    out += kind;
    out += ' ';
    appendEncoded(out, name);
    out += ' ';
    appendOptional(out, time.time);
    out += time.recent ? " 1" : " 0";
  }
}

std::optional<std::optional<std::string>> decodeOptional(std::string_view text) {
  if (text == kNoTime) return std::optional<std::string>{};
  auto value = decodeValue(text);
  if (!value) return std::nullopt;
  return std::optional<std::string>(std::move(*value));
}

}  // namespace

std::string EncodeState(const ResumeState& state) {
  std::string out(kHeader);
  out += "\ndatabase ";
  appendEncoded(out, state.database);
  out += "\ncache ";
  appendEncoded(out, state.cache.identity.pid);
  out += ' ' + std::to_string(state.cache.identity.started) + ' ' +
         std::to_string(state.cache.evictions) + ' ' + std::to_string(state.cache.flushes);
  for (std::size_t t = 0; t < kTableCount; ++t) {
    const SourceTable& table = SourceTables()[t];
    out += "\ntable ";
    out += table.name;
    out += ' ';
    appendEncoded(out, state.stamps.*table.stamp);
    out += ' ';
    if (state.times.time[t]) {
      appendEncoded(out, *state.times.time[t]);
    } else {
      out += kNoTime;
    }
    out += state.times.recent[t] ? " 1" : " 0";
  }
  out += "\nexpires " + std::to_string(state.recordsExpire);
  out += "\nserver ";
  if (state.times.server) {
    appendEncoded(out, state.times.server->identity);
    out += ' ' + std::to_string(state.times.server->started);
  } else {
    out += kNoTime;
  }
  if (!state.logServer.empty()) {
    out += "\nbinlog ";
    appendEncoded(out, state.logServer);
    out += ' ';
    appendEncoded(out, state.logPosition);
  }
  if (std::any_of(state.loadedAt.begin(), state.loadedAt.end(),
                  [](const auto& at) { return at.has_value(); })) {
    out += "\nloaded";
    for (const auto& at : state.loadedAt) {
      out += ' ';
      out += at ? std::to_string(*at) : std::string(kNoTime);
    }
  }
  for (const auto& write : state.times.openWrites) {
    out += "\nwrite ";
    appendEncoded(out, write.id);
    out += ' ';
    appendEncoded(out, write.started);
  }
  appendObjects(out, "other", state.times.tables);
  appendObjects(out, "routine", state.times.routines);
  out += '\n';
  return out;
}

namespace {

using Lines = std::vector<std::string_view>;

Lines fields(std::string_view line) { return platform::text::Split(line, ' '); }

std::optional<CacheCounters> decodeCache(std::string_view line) {
  const auto cache = fields(line);
  if (cache.size() != 5 || cache[0] != "cache") return std::nullopt;
  auto pid = decodeValue(cache[1]);
  auto started = number(cache[2]);
  auto evictions = number(cache[3]);
  auto flushes = number(cache[4]);
  if (!pid || !started || !evictions || !flushes) return std::nullopt;
  return CacheCounters{.identity = {*pid, *started}, .evictions = *evictions, .flushes = *flushes};
}

bool decodeTable(std::size_t t, std::string_view line, ResumeState& state) {
  const SourceTable& table = SourceTables()[t];
  const auto row = fields(line);
  if (row.size() != 5 || row[0] != "table" || row[1] != table.name) return false;
  auto stamp = decodeValue(row[2]);
  if (!stamp) return false;
  state.stamps.*table.stamp = std::move(*stamp);
  if (row[3] != kNoTime) {
    auto time = decodeValue(row[3]);
    if (!time) return false;
    state.times.time[t] = std::move(*time);
  }
  if (row[4] != "0" && row[4] != "1") return false;
  state.times.recent[t] = row[4] == "1";
  return true;
}

bool decodeServer(std::string_view line, ResumeState& state) {
  const auto server = fields(line);
  if (server.size() == 2 && server[0] == "server" && server[1] == kNoTime) {
    state.times.server.reset();
    return true;
  }
  if (server.size() != 3 || server[0] != "server") return false;
  auto identity = decodeValue(server[1]);
  auto started = number(server[2]);
  if (!identity || !started) return false;
  state.times.server = DatabaseServer{.identity = std::move(*identity), .started = *started};
  return true;
}

// The open writes from lines[at] on; at is left on the first line that is
// not one.
bool decodeWrites(const Lines& lines, std::size_t& at, ResumeState& state) {
  for (; at < lines.size(); ++at) {
    const auto row = fields(lines[at]);
    if (row.empty() || row[0] != "write") break;
    if (row.size() != 3) return false;
    auto id = decodeValue(row[1]);
    auto started = decodeValue(row[2]);
    if (!id || !started) return false;
    state.times.openWrites.push_back({.id = std::move(*id), .started = std::move(*started)});
  }
  return true;
}

// The other tables, then the routines, each in the order of their names
// and each name once, as the writer writes them, to the last line.
bool decodeObjects(const Lines& lines, std::size_t at, ResumeState& state) {
  bool routines = false;
  for (; at < lines.size(); ++at) {
    const auto row = fields(lines[at]);
    if (row.size() != 4) return false;
    if (row[0] == "routine") {
      routines = true;
    } else if (row[0] != "other" || routines) {
      return false;
    }
    auto& objects = routines ? state.times.routines : state.times.tables;
    auto objectName = decodeValue(row[1]);
    auto time = decodeOptional(row[2]);
    if (!objectName || !time || (row[3] != "0" && row[3] != "1")) return false;
    if (!objects.empty() && !(objects.rbegin()->first < *objectName)) return false;
    objects.emplace(std::move(*objectName),
                    ObjectTime{.time = std::move(*time), .recent = row[3] == "1"});
  }
  return true;
}

}  // namespace

std::optional<ResumeState> DecodeState(std::string_view text) {
  // Exactly the lines EncodeState writes, in its order, each ended by a
  // line feed: anything else is not a state this program wrote.
  if (text.empty() || text.back() != '\n') return std::nullopt;
  text.remove_suffix(1);
  const Lines lines = platform::text::Split(text, '\n');
  if (lines.size() < 5 + kTableCount || lines[0] != kHeader) return std::nullopt;
  ResumeState state;

  const auto database = fields(lines[1]);
  if (database.size() != 2 || database[0] != "database") return std::nullopt;
  auto name = decodeValue(database[1]);
  if (!name) return std::nullopt;
  state.database = std::move(*name);

  auto cache = decodeCache(lines[2]);
  if (!cache) return std::nullopt;
  state.cache = *cache;
  for (std::size_t t = 0; t < kTableCount; ++t) {
    if (!decodeTable(t, lines[3 + t], state)) return std::nullopt;
  }
  const auto expires = fields(lines[3 + kTableCount]);
  if (expires.size() != 2 || expires[0] != "expires") return std::nullopt;
  auto recordsExpire = number(expires[1]);
  if (!recordsExpire) return std::nullopt;
  state.recordsExpire = *recordsExpire;

  std::size_t at = 4 + kTableCount;
  if (!decodeServer(lines[at++], state)) return std::nullopt;
  if (at < lines.size() && lines[at].starts_with("binlog ")) {
    const auto row = fields(lines[at++]);
    if (row.size() != 3) return std::nullopt;
    auto server = decodeValue(row[1]);
    auto position = decodeValue(row[2]);
    if (!server || server->empty() || !position) return std::nullopt;
    state.logServer = std::move(*server);
    state.logPosition = std::move(*position);
  }
  if (at < lines.size() && lines[at].starts_with("loaded ")) {
    const auto row = fields(lines[at++]);
    if (row.size() != 1 + kDatasetCount) return std::nullopt;
    bool any = false;
    for (std::size_t d = 0; d < kDatasetCount; ++d) {
      if (row[1 + d] == kNoTime) continue;
      auto loaded = number(row[1 + d]);
      if (!loaded) return std::nullopt;
      state.loadedAt[d] = *loaded;
      any = true;
    }
    // The writer leaves out a line that knows nothing.
    if (!any) return std::nullopt;
  }
  if (!decodeWrites(lines, at, state) || !decodeObjects(lines, at, state)) return std::nullopt;
  return state;
}

std::optional<std::string> StateOrigin(std::string_view text) {
  const std::vector<std::string_view> lines = platform::text::Split(text, '\n');
  if (lines.size() < 3 || lines[0] != kHeader) return std::nullopt;
  const std::vector<std::string_view> database = platform::text::Split(lines[1], ' ');
  if (database.size() != 2 || database[0] != "database") return std::nullopt;
  return decodeValue(database[1]);
}

bool StateFits(const ResumeState& state, std::string_view database, const CacheCounters& now) {
  return state.database == database && state.cache.identity == now.identity &&
         state.cache.evictions == now.evictions && state.cache.flushes == now.flushes &&
         now.now < state.recordsExpire;
}

}  // namespace dialstow::service
