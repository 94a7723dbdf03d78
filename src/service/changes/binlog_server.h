// What the server whose binary log is followed tells, each in one short
// read: who it is and where its log stands, up to where a consistent
// snapshot's reads go, and whether a stream from a position opens and
// gives its first event.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "service/changes/binlog_position.h"
#include "store/mysql_binlog.h"
#include "store/mysql_params.h"
#include "store/mysql_pool.h"

namespace dialstow::service {

// Why the log cannot be followed from a server that keeps none.
inline constexpr std::string_view kLogOff =
    "the database server keeps no binary log (log_bin is OFF): changes binlog needs log_bin "
    "and binlog_format=ROW in the server's settings; or set changes to poll";

// The log's current position and the server's identity, whether it
// keeps the log, and when it started (unix seconds).
struct ServerFacts {
  std::string position;
  std::string identity;
  bool logOn = false;
  std::int64_t started = 0;
};
platform::Result<ServerFacts> ReadServerFacts(store::MysqlPool& database);

// What the start checks: the log on and in rows, the user, the schema,
// the log's current position and the server's identity.
struct FollowFacts {
  bool logOn = false;
  std::string format;
  std::string user;
  std::string schema;
  std::string position;
  std::string identity;
};
platform::Result<FollowFacts> ReadFollowFacts(store::MysqlPool& database);

// Where in the log a consistent snapshot's commits go, and with
// position, the GTID position there: what a read begun now sees, which
// a commit the log already holds may not be part of yet.
platform::Result<LogSpot> ReadSnapshot(store::MysqlPool& database, std::string* position);
// Waits, bounded, until a read would see every commit up to spot; false
// when the bound passed first. Fails when the database cannot be read.
platform::Result<bool> WaitVisible(store::MysqlPool& database, const LogSpot& spot);

// A stream opened at a position and its first event read: the server
// tells at once whether it accepts the position and the user's rights.
struct OpenedStream {
  std::unique_ptr<store::BinlogStream> stream;  // null when it failed
  std::optional<store::BinlogEvent> first;
  platform::Error error;  // why it failed
  bool opened = false;    // it failed at its first event, not at the open
  bool gone = false;      // the server no longer has the log from there
  bool refused = false;   // the server refused it for a right the user lacks
};
OpenedStream OpenStream(const store::MysqlParams& params, std::uint32_t serverId,
                        std::string_view position, store::BinlogRights* rights = nullptr);

}  // namespace dialstow::service
