/*
 * Writes a polling position as lines of text and reads such text back. The order is fixed: a line
 * for each source table, one for the server, then the open writes, the other tables and the
 * routines. The decoder walks the same order, each step starting where the one before stopped, and
 * gives nothing at all when a line is misplaced or malformed. A change to a line's form must
 * therefore be made on both sides.
 */
#include "service/changes/polling_position.h"

#include <map>
#include <vector>

#include "service/plan/state_text.h"

namespace dialstow::service {

namespace st = state_text;

namespace {

using Lines = std::vector<std::string_view>;

void appendObjects(std::string& out, std::string_view kind,
                   const std::map<std::string, ObjectTime>& objects) {
  // The map yields its names in ascending order, which decodeObjects demands.
  for (const auto& [name, time] : objects) {
    out += kind;
    out += ' ';
    st::AppendValue(out, name);
    out += ' ';
    st::AppendOptional(out, time.time);
    out += time.recent ? " 1\n" : " 0\n";
  }
}

bool decodeTable(std::size_t t, std::string_view line, PollingPosition& position) {
  const SourceTable& table = SourceTables()[t];
  const auto row = st::Fields(line);
  // The name must be that of the table at this index, so text written for another set or order of
  // tables is refused.
  if (row.size() != 5 || row[0] != "table" || row[1] != table.name) return false;
  auto stamp = st::Value(row[2]);
  if (!stamp) return false;
  position.stamps.*table.stamp = std::move(*stamp);
  // The mark for no time leaves the slot as the fresh position had it.
  if (row[3] != st::kNone) {
    auto time = st::Value(row[3]);
    if (!time) return false;
    position.times.time[t] = std::move(*time);
  }
  if (row[4] != "0" && row[4] != "1") return false;
  position.times.recent[t] = row[4] == "1";
  return true;
}

bool decodeServer(std::string_view line, PollingPosition& position) {
  const auto server = st::Fields(line);
  // Two forms are taken: the mark alone for an unknown server, or an identity followed by a
  // numeric start.
  if (server.size() == 2 && server[0] == "server" && server[1] == st::kNone) {
    position.times.server.reset();
    return true;
  }
  if (server.size() != 3 || server[0] != "server") return false;
  auto identity = st::Value(server[1]);
  auto started = st::Number(server[2]);
  if (!identity || !started) return false;
  position.times.server = DatabaseServer{.identity = std::move(*identity), .started = *started};
  return true;
}

// The open writes from lines[at] on; at is left on the first line that is
// not one.
bool decodeWrites(const Lines& lines, std::size_t& at, PollingPosition& position) {
  for (; at < lines.size(); ++at) {
    const auto row = st::Fields(lines[at]);
    // Another kind of line ends the writes without failing, since there may be none; decodeObjects
    // then judges that line.
    if (row.empty() || row[0] != "write") break;
    if (row.size() != 3) return false;
    auto id = st::Value(row[1]);
    auto started = st::Value(row[2]);
    if (!id || !started) return false;
    position.times.openWrites.push_back({.id = std::move(*id), .started = std::move(*started)});
  }
  return true;
}

// The other tables, then the routines, each in the order of their names
// and each name once, as the writer writes them, to the last line.
bool decodeObjects(const Lines& lines, std::size_t at, PollingPosition& position) {
  bool routines = false;
  for (; at < lines.size(); ++at) {
    const auto row = st::Fields(lines[at]);
    if (row.size() != 4) return false;
    if (row[0] == "routine") {
      // Never cleared again, so an "other" line after the first routine is refused.
      routines = true;
    } else if (row[0] != "other" || routines) {
      return false;
    }
    auto& objects = routines ? position.times.routines : position.times.tables;
    auto objectName = st::Value(row[1]);
    auto time = st::Optional(row[2]);
    if (!objectName || !time || (row[3] != "0" && row[3] != "1")) return false;
    // The last key is the greatest so far, so the new name must be above it: after "b", both "a"
    // and a second "b" fail. The first routine meets an empty map and has nothing to compare with.
    if (!objects.empty() && !(objects.rbegin()->first < *objectName)) return false;
    objects.emplace(std::move(*objectName),
                    ObjectTime{.time = std::move(*time), .recent = row[3] == "1"});
  }
  return true;
}

}  // namespace

std::string EncodePollingPosition(const PollingPosition& position) {
  std::string out;
  for (std::size_t t = 0; t < kTableCount; ++t) {
    const SourceTable& table = SourceTables()[t];
    out += "table ";
    out += table.name;
    out += ' ';
    st::AppendValue(out, position.stamps.*table.stamp);
    out += ' ';
    st::AppendOptional(out, position.times.time[t]);
    out += position.times.recent[t] ? " 1\n" : " 0\n";
  }
  out += "server ";
  if (position.times.server) {
    st::AppendValue(out, position.times.server->identity);
    out += ' ' + std::to_string(position.times.server->started);
  } else {
    out += st::kNone;
  }
  out += '\n';
  for (const auto& write : position.times.openWrites) {
    out += "write ";
    st::AppendValue(out, write.id);
    out += ' ';
    st::AppendValue(out, write.started);
    out += '\n';
  }
  appendObjects(out, "other", position.times.tables);
  appendObjects(out, "routine", position.times.routines);
  return out;
}

std::optional<PollingPosition> DecodePollingPosition(std::string_view text) {
  const auto lines = st::Lines(text);
  // The table lines and the server line must be there, which keeps the indexing below in range;
  // writes and objects may be absent.
  if (!lines || lines->size() < kTableCount + 1) return std::nullopt;
  PollingPosition position;
  for (std::size_t t = 0; t < kTableCount; ++t) {
    if (!decodeTable(t, (*lines)[t], position)) return std::nullopt;
  }
  std::size_t at = kTableCount;
  if (!decodeServer((*lines)[at++], position)) return std::nullopt;
  // The order matters: decodeWrites moves the index on to the first line that decodeObjects reads.
  if (!decodeWrites(*lines, at, position) || !decodeObjects(*lines, at, position)) {
    return std::nullopt;
  }
  return position;
}

}  // namespace dialstow::service
