/*
 * Asks the database server about itself and its binary log, and opens the stream that follows the
 * log. The facts come from single-row statements through readRow, while ReadSnapshot runs three
 * statements in one session to learn where in the log a consistent snapshot stands. WaitVisible
 * repeats that snapshot until it reaches a given commit or a time bound passes. OpenStream also
 * reads the first event, because a stream can open and still fail at once. Nothing is kept here
 * between calls; failures go back to the caller as results.
 */
#include "service/changes/binlog_server.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "platform/scope_exit.h"
#include "platform/text/number.h"

namespace dialstow::service {

namespace {

// How long a cycle waits for a commit the log holds to show to a read:
// past a semi-synchronous primary's wait for its replica's answer (10 s by
// default), after which the server commits all the same.
constexpr std::chrono::seconds kVisibleBound{15};
// The wait between looks doubles from 5 ms: 5, 10, 20, 40, 80, 160, then 200 from there on. A
// commit that shows quickly costs little delay, and a slow one does not flood the server with
// snapshots.
constexpr std::chrono::milliseconds kFirstLook{5};
constexpr std::chrono::milliseconds kLongestLook{200};

// The snapshot's place in the log, read in the transaction that holds the
// snapshot; the second form adds the GTID position there, which the
// server finds by reading the log file up to it: at start only.
constexpr std::string_view kSnapshotSpot =
    "select f.variable_value, p.variable_value from information_schema.session_status f join "
    "information_schema.session_status p where f.variable_name = 'BINLOG_SNAPSHOT_FILE' and "
    "p.variable_name = 'BINLOG_SNAPSHOT_POSITION'";
constexpr std::string_view kSnapshotPosition =
    "select f.variable_value, p.variable_value, binlog_gtid_pos(f.variable_value, "
    "p.variable_value) from information_schema.session_status f join "
    "information_schema.session_status p where f.variable_name = 'BINLOG_SNAPSHOT_FILE' and "
    "p.variable_name = 'BINLOG_SNAPSHOT_POSITION'";

using Row = std::vector<std::optional<std::string>>;

// The one row a short statement gives.
platform::Result<Row> readRow(store::MysqlPool& database, std::string_view statement,
                              std::size_t width) {
  auto result = database.Query(statement);
  if (!result) return platform::Fail(result.error());
  std::unique_ptr<store::MysqlRows> rows = std::move(*result);
  // Closes the rows on every way out, the early failures included.
  platform::ScopeExit close([&] { rows->Close(); });
  Row values(width);
  bool any = false;
  Row row(width);
  // Reads to the end although only the first row is kept, so that an error arriving after that row
  // still shows in Err.
  while (rows->Next()) {
    if (auto scanned = rows->Scan(row); !scanned) return platform::Fail(scanned.error());
    if (!any) values = row;
    any = true;
  }
  if (auto broken = rows->Err()) return platform::Fail(*broken);
  if (!any) return platform::Fail("the statement gave no row");
  return values;
}

}  // namespace

platform::Result<ServerFacts> ReadServerFacts(store::MysqlPool& database) {
  auto row = readRow(database,
                     "select @@gtid_binlog_pos, concat(@@hostname, ':', @@port, ':', @@server_id), "
                     "@@log_bin, cast(unix_timestamp() - variable_value as char) from "
                     "information_schema.global_status where variable_name = 'UPTIME'",
                     4);
  if (!row) return platform::Fail(row.error());
  // The start is the server's clock less its uptime: a clock of 5000 with an uptime of 400 gives
  // 4600. Both are whole seconds, so two reads of one start may differ by one. A value that does
  // not parse becomes 0, which checkRestart takes as not known.
  const auto started = platform::text::ParseDecimal<std::int64_t>((*row)[3].value_or(""));
  return ServerFacts{.position = (*row)[0].value_or(""),
                     .identity = (*row)[1].value_or(""),
                     .logOn = (*row)[2].value_or("0") == "1",
                     .started = started.value_or(0)};
}

// A NULL column becomes an empty text, and for the log switch it means off; current_user() and
// database() describe the pool's session, so schema is empty when no database is selected.
platform::Result<FollowFacts> ReadFollowFacts(store::MysqlPool& database) {
  auto row = readRow(database,
                     "select @@log_bin, @@binlog_format, current_user(), database(), "
                     "@@gtid_binlog_pos, concat(@@hostname, ':', @@port, ':', @@server_id)",
                     6);
  if (!row) return platform::Fail(row.error());
  const Row& f = *row;
  return FollowFacts{.logOn = f[0].value_or("0") == "1",
                     .format = f[1].value_or(""),
                     .user = f[2].value_or(""),
                     .schema = f[3].value_or(""),
                     .position = f[4].value_or(""),
                     .identity = f[5].value_or("")};
}

// A null position asks for file and offset only, by the cheaper statement. A position passed in is
// written only when the whole call succeeds, so after a failure it keeps its old value.
platform::Result<LogSpot> ReadSnapshot(store::MysqlPool& database, std::string* position) {
  const std::string_view statements[] = {"START TRANSACTION WITH CONSISTENT SNAPSHOT",
                                         position != nullptr ? kSnapshotPosition : kSnapshotSpot,
                                         "COMMIT"};
  // All three must share one session: the status values read by the second belong to the
  // transaction the first one opened. The answers come in statement order, so index 1 holds the
  // row.
  auto answers = database.QueryInOneSession(statements);
  if (!answers) return platform::Fail(answers.error());
  const auto& rows = (*answers)[1];
  if (rows.size() != 1 || rows[0].size() < 2 || !rows[0][0] || !rows[0][1]) {
    return platform::Fail("the database server tells no binary log position of a snapshot",
                          platform::ErrorKind::Protocol);
  }
  auto offset = platform::text::ParseDecimal<std::uint64_t>(*rows[0][1]);
  if (!offset) {
    return platform::Fail(
        "the database server tells a snapshot's binary log position that does "
        "not read: " +
            *rows[0][1],
        platform::ErrorKind::Protocol);
  }
  if (position != nullptr) {
    if (rows[0].size() < 3 || !rows[0][2] || !store::IsGtidPosition(*rows[0][2])) {
      return platform::Fail("the database server tells no GTID position of a snapshot",
                            platform::ErrorKind::Protocol);
    }
    *position = *rows[0][2];
  }
  return LogSpot{.file = *rows[0][0], .offset = *offset};
}

// True means the commit ending at spot shows to new reads, false that the bound passed first; a
// failed snapshot read is an error and is not tried again.
platform::Result<bool> WaitVisible(store::MysqlPool& database, const LogSpot& spot) {
  const auto until = std::chrono::steady_clock::now() + kVisibleBound;
  std::chrono::milliseconds look = kFirstLook;
  for (;;) {
    auto seen = ReadSnapshot(database, nullptr);
    if (!seen) return platform::Fail(seen.error());
    // Commits show in the order the log holds them: a read that sees this
    // far sees every commit before, and so does every later read.
    if (AtOrPast(*seen, spot)) return true;
    // Checked before sleeping, so the wait gives up rather than sleep past the bound.
    if (std::chrono::steady_clock::now() + look > until) return false;
    std::this_thread::sleep_for(look);
    look = std::min(2 * look, kLongestLook);
  }
}

OpenedStream OpenStream(const store::MysqlParams& params, std::uint32_t serverId,
                        std::string_view position, store::BinlogRights* rights) {
  OpenedStream out;
  auto opened = store::BinlogStream::Open(params, serverId, position, rights);
  if (!opened) {
    out.error = opened.error();
    return out;
  }
  out.opened = true;
  out.stream = std::move(*opened);
  // The server may accept the connection and only then report that it no longer has the position,
  // so success is told after one event has come. This call blocks until then.
  auto first = out.stream->Next();
  if (!first) {
    out.error = first.error();
    // The stream holds the reason for its failure, so both flags are read before it is dropped.
    // The caller then sees opened set but no stream, which tells this case from a failed open.
    out.gone = out.stream->PositionGone();
    out.refused = out.stream->Refused();
    out.stream.reset();
    return out;
  }
  // This event is already taken off the stream; the caller must hand it to the reader ahead of the
  // rest, or it is lost.
  out.first = std::move(*first);
  return out;
}

}  // namespace dialstow::service
