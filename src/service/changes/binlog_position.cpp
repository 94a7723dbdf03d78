/*
 * Converts binary log positions between text and per-domain maps, and compares them. ParsePosition
 * splits the text into one GTID per domain and PositionText joins them again; Sequences reduces
 * each GTID to its last number, on which Covers decides. AtOrPast orders places by file and offset
 * instead, with no GTID involved. The resume lines carry the position as plain text: decoding
 * checks the shape of the lines, and whoever uses the position must still parse it.
 */
#include "service/changes/binlog_position.h"

#include "platform/text/number.h"
#include "platform/text/split.h"
#include "service/plan/state_text.h"
#include "store/mysql_binlog.h"

namespace dialstow::service {

namespace {

// The number a log file's name ends in, after its last dot.
std::optional<std::uint64_t> fileNumber(std::string_view file) {
  // Numbers are compared because text order fails once the digits grow: "bin.1000000" sorts before
  // "bin.999999" as text.
  const auto dot = file.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return platform::text::ParseDecimal<std::uint64_t>(file.substr(dot + 1));
}

}  // namespace

bool AtOrPast(const LogSpot& at, const LogSpot& spot) {
  if (at.file != spot.file) {
    const auto atNumber = fileNumber(at.file);
    const auto spotNumber = fileNumber(spot.file);
    // Names that do not count tell nothing of the order: not past.
    if (!atNumber || !spotNumber) return false;
    return *atNumber > *spotNumber;
  }
  // Equal offsets count as reached: a snapshot standing exactly where a commit ends includes that
  // commit.
  return at.offset >= spot.offset;
}

std::string PositionText(const GtidPosition& byDomain) {
  std::string out;
  for (const auto& [domain, gtid] : byDomain) {
    if (!out.empty()) out += ',';
    out += gtid;
  }
  return out;
}

std::optional<GtidPosition> ParsePosition(std::string_view text) {
  if (!store::IsGtidPosition(text)) return std::nullopt;
  GtidPosition out;
  // An empty position is valid and has no domains; it must not reach the split, which looks for a
  // GTID in each piece.
  if (text.empty()) return out;
  for (std::string_view gtid : platform::text::Split(text, ',')) {
    const std::string domain(platform::text::Split(gtid, '-').front());
    // One GTID per domain is the rule of the map; a second one would silently replace the first,
    // so the whole text is turned down.
    if (out.contains(domain)) return std::nullopt;
    out[domain] = std::string(gtid);
  }
  return out;
}

std::map<std::string, std::uint64_t> Sequences(const GtidPosition& byDomain) {
  std::map<std::string, std::uint64_t> out;
  for (const auto& [domain, gtid] : byDomain) {
    auto parts = platform::text::Split(gtid, '-');
    auto seq = platform::text::ParseDecimal<std::uint64_t>(parts.back());
    // A sequence that does not parse counts as 0, the lowest value, so as a position it covers no
    // target above 0.
    out[domain] = seq ? *seq : 0;
  }
  return out;
}

// Server ids play no part: "0-2-42" covers domain 0 at 40 whichever server wrote it. Domains
// missing from the target are ignored, so an empty target is covered by any position.
bool Covers(const GtidPosition& position, const std::map<std::string, std::uint64_t>& target) {
  const auto have = Sequences(position);
  for (const auto& [domain, seq] : target) {
    auto it = have.find(domain);
    if (it == have.end() || it->second < seq) return false;
  }
  return true;
}

std::string EncodeBinlogResume(const BinlogResume& resume) {
  namespace st = state_text;
  std::string out = "server ";
  if (resume.server) {
    st::AppendValue(out, resume.server->identity);
    out += ' ' + std::to_string(resume.server->started);
  } else {
    out += st::kNone;
  }
  out += "\nbinlog ";
  st::AppendValue(out, resume.logServer);
  out += ' ';
  st::AppendValue(out, resume.logPosition);
  out += '\n';
  return out;
}

std::optional<BinlogResume> DecodeBinlogResume(std::string_view text) {
  namespace st = state_text;
  const auto lines = st::Lines(text);
  if (!lines || lines->size() != 2) return std::nullopt;
  BinlogResume resume;
  const auto server = st::Fields((*lines)[0]);
  // Two shapes pass: "server", an identity and a start, or "server" and the none mark, which
  // leaves resume.server unset.
  if (server.size() == 3 && server[0] == "server") {
    auto identity = st::Value(server[1]);
    auto started = st::Number(server[2]);
    if (!identity || !started) return std::nullopt;
    resume.server = DatabaseServer{.identity = std::move(*identity), .started = *started};
  } else if (server.size() != 2 || server[0] != "server" || server[1] != st::kNone) {
    return std::nullopt;
  }
  const auto row = st::Fields((*lines)[1]);
  if (row.size() != 3 || row[0] != "binlog") return std::nullopt;
  auto logServer = st::Value(row[1]);
  auto position = st::Value(row[2]);
  // The log's server must be named, since a resume compares it with the server's identity. An
  // empty position is let through, as it stands for a log with no transaction yet.
  if (!logServer || logServer->empty() || !position) return std::nullopt;
  resume.logServer = std::move(*logServer);
  resume.logPosition = std::move(*position);
  return resume;
}

}  // namespace dialstow::service
