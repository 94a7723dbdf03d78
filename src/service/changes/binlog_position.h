// Places in the database's binary log: a GTID position by domain, as the
// server writes it and the resume state keeps it, and a file and offset
// in the log, which a consistent snapshot tells.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "service/plan/polling_stamps.h"

namespace dialstow::service {

// A place in the server's binary log: a file of it and an offset in that
// file. The reader learns where each commit ends; a consistent snapshot
// tells up to where the commits it sees go.
struct LogSpot {
  std::string file;
  std::uint64_t offset = 0;
  bool operator==(const LogSpot&) const = default;
};
// Whether at is at or past spot in the log: files by the number after
// their last dot (the server counts them up), then offsets.
bool AtOrPast(const LogSpot& at, const LogSpot& spot);

// A GTID position: by domain, the GTID of the last commit.
using GtidPosition = std::map<std::string, std::string>;

// A GTID position's text from its per-domain GTIDs, and back; nullopt for
// a text that is not one.
std::string PositionText(const GtidPosition& byDomain);
std::optional<GtidPosition> ParsePosition(std::string_view text);

// The sequence of each domain's GTID.
std::map<std::string, std::uint64_t> Sequences(const GtidPosition& byDomain);
// Whether position is at or past target in every domain target names.
bool Covers(const GtidPosition& position, const std::map<std::string, std::uint64_t>& target);

// The binary log source's part of the state a restart resumes from, in
// its own lines (see plan/state_text.h): the server it follows (host, port
// and server id) and when that server started, and the GTID position of
// the last change the cache holds.
struct BinlogResume {
  // The server's start goes with the position: a server started again
  // since (a backup restored under the same identity, a stretch run
  // without the log) may hold other transactions under the same GTIDs.
  std::optional<DatabaseServer> server;
  std::string logServer;
  std::string logPosition;  // empty: a log with no transaction yet
  bool operator==(const BinlogResume&) const = default;
};
std::string EncodeBinlogResume(const BinlogResume& resume);
// Exactly the lines EncodeBinlogResume writes; nullopt for anything else
// (a polling run's part, a garbled one).
std::optional<BinlogResume> DecodeBinlogResume(std::string_view text);

}  // namespace dialstow::service
