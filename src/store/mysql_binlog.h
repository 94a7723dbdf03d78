// A follower of a MariaDB server's binary log: one connection of its own,
// logged in as the pool's connections are (mysql_connect.h), that asks the
// server for its log from a GTID position and hands back each event this
// program needs to know, reduced to the few facts it reads. The server is
// asked for heartbeats, so that a quiet log never looks like a dead link:
// every wait stays bounded by the pool's read bound.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "store/mysql_params.h"

namespace store {

struct BinlogEvent {
  enum class Kind {
    kGtid,       // a transaction (or a statement of its own) begins
    kTableMap,   // a table that the row events after it change
    kRows,       // rows changed in the table last mapped
    kQuery,      // a statement (BEGIN, COMMIT, DDL, TRUNCATE, ...)
    kXid,        // a transaction committed
    kXaPrepare,  // an XA transaction prepared: it commits later, by an XA COMMIT
    kRotate,     // the events after it are in another file of the log
    kOther,      // heartbeats, rotations and the rest: no change of data
  };
  Kind kind = Kind::kOther;
  // The header's time: the second the event was written, on the server.
  std::uint32_t timestamp = 0;
  std::uint32_t serverId = 0;
  // Where the event ends in its file of the log: with the file the last
  // kRotate named, a place in the log that the server's consistent
  // snapshots tell too. 0 for an event the server made up for the stream.
  std::uint64_t end = 0;
  // kGtid: the position it stands for; standalone: no XID follows (DDL and
  // statements outside transactions commit with their own event).
  std::uint32_t domain = 0;
  std::uint64_t sequence = 0;
  bool standalone = false;
  // kTableMap: the table's schema and name; kQuery: the session's schema
  // and the statement; kXaPrepare: the XA transaction's id as its XA
  // statements write it (in statement).
  std::string database;
  std::string table;
  std::string statement;
  // kRotate: the file of the log the next events are in.
  std::string file;
};

// The rights a follower of the log needs, as the server answered them.
struct BinlogRights {
  bool replicate = true;  // REPLICATION SLAVE: the log itself
  bool monitor = true;    // BINLOG MONITOR (MySQL: REPLICATION CLIENT): the log's status
};

class BinlogStream {
 public:
  // Logs in and asks for the log after position: MariaDB's GTID position
  // text ("domain-server-sequence", comma-separated; empty: the whole log
  // the server still has). serverId: the replica id the server sees.
  // rights, when given, learns which of the two rights the server refused
  // (the status of the log is asked first for it); a refused stream fails.
  [[nodiscard]] static platform::Result<std::unique_ptr<BinlogStream>> Open(
      const MysqlParams& params, std::uint32_t serverId, std::string_view position,
      BinlogRights* rights = nullptr);
  ~BinlogStream();
  BinlogStream(const BinlogStream&) = delete;
  BinlogStream& operator=(const BinlogStream&) = delete;

  // The next event; waits for the server (heartbeats keep a quiet log
  // answering within the read bound). A failure ends the stream.
  [[nodiscard]] platform::Result<BinlogEvent> Next();
  // Whether the stream ended because the server no longer has the
  // position asked for (its logs purged, or a server of another history).
  bool PositionGone() const { return positionGone_; }
  // Whether the server refused the stream for a right the user lacks.
  bool Refused() const { return refused_; }

  // From any thread: makes a Next that waits, or the next one, fail at
  // once, so that the reader can be stopped.
  void Interrupt();

 private:
  struct Impl;
  explicit BinlogStream(std::unique_ptr<Impl> impl);
  platform::Error failure();
  std::unique_ptr<Impl> impl_;
  bool positionGone_ = false;
  bool refused_ = false;
};

// Whether text reads as a GTID position: domain-server-sequence triples of
// decimal numbers, comma-separated; empty counts.
bool IsGtidPosition(std::string_view text);

}  // namespace store
