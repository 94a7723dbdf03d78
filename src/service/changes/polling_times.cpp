// The polling change source's reading of the change times, beside its
// stamps: in one statement, the tables' and routines' change times, the
// server's identity and start, and the write transactions open.
#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <vector>

#include "platform/log/log.h"
#include "platform/scope_exit.h"
#include "platform/text/number.h"
#include "service/changes/polling_changes.h"
#include "service/changes/schema_map.h"

namespace dialstow::service {

namespace log = platform::log;
using platform::ScopeExit;

namespace {

// In one statement, so that an idle cycle still costs one round trip: the
// change times of the tables the map names and whether each is the
// server's current second, the routines' change times, the server's
// identity and start, and (when shown) the write transactions that have
// changed rows: 'w' those of sessions in this schema or in none, 'x' those
// of sessions in another, which may write here by qualified names (see
// othersWriteHere: a server shared by many schemas then costs no reloads
// for the others' transactions). The six names are the program's own; the others come
// from the server and go in as hex literals; database() keeps the
// schema's name out of the text. The server lists the tables the user has
// any right on (a right on one column will do); a table it does not list
// has no time.
std::string changeTimesStatement(const TableMap& map, bool writes) {
  std::string names;
  for (const auto& table : SourceTables()) {
    if (!names.empty()) names += ", ";
    names += std::string("'") + table.name + "'";
  }
  for (const auto& name : map.Tables()) {
    const bool known = std::any_of(SourceTables().begin(), SourceTables().end(),
                                   [&](const SourceTable& t) { return name == t.name; });
    if (!known && !SplitElsewhere(name)) names += ", " + SqlHexLiteral(name);
  }
  // A view has no change time; its text's digest stands for one, so that a
  // view replaced reloads what reads it. Marked so that it never reads as a
  // time, nor orders after one. Only the map's views pay the lookup.
  std::string statement =
      "select 't', o.table_name, case when o.table_type = 'VIEW' then (select concat('#', "
      "md5(v.view_definition)) from information_schema.views v where v.table_schema = database() "
      "and v.table_name = o.table_name) else cast(o.update_time as char) end, o.update_time >= "
      "now() from information_schema.tables o where o.table_schema = database() and o.table_name "
      "in (" +
      names +
      ") union all select 'r', routine_name, cast(last_altered as char), last_altered >= now() "
      "from information_schema.routines where routine_schema = database() union all select 's', "
      "concat(@@hostname, ':', @@port, ':', @@server_id), cast(unix_timestamp() - variable_value "
      "as char), 0 from information_schema.global_status where variable_name = 'UPTIME'";
  // Tables of other schemas that the procedures join, named as the map
  // names them; one schema at a time, which the server answers from that
  // schema alone.
  std::map<std::string, std::string> elsewhere;
  for (const auto& name : map.Tables()) {
    auto split = SplitElsewhere(name);
    if (!split) continue;
    std::string& list = elsewhere[split->first];
    if (!list.empty()) list += ", ";
    list += SqlHexLiteral(split->second);
  }
  for (const auto& [schema, list] : elsewhere) {
    statement +=
        " union all select 't', concat(o.table_schema, X'00', o.table_name), case when "
        "o.table_type = 'VIEW' then (select concat('#', md5(v.view_definition)) from "
        "information_schema.views v where v.table_schema = o.table_schema and v.table_name = "
        "o.table_name) else cast(o.update_time as char) end, o.update_time >= now() from "
        "information_schema.tables o where o.table_schema = " +
        SqlHexLiteral(schema) + " and o.table_name in (" + list + ")";
  }
  if (writes) {
    statement +=
        " union all select case when db is null or db = database() then 'w' else 'x' end, "
        "trx_id, cast(trx_started as char), 0 from information_schema.innodb_trx join "
        "information_schema.processlist on id = trx_mysql_thread_id where trx_rows_modified > 0";
  }
  return statement;
}

// The tables a read lock is asked for: the six and the base tables of the
// map that the reading found (a view's time is its text's digest), each
// quoted.
std::string lockableTables(const ChangeTimes& times) {
  std::string list;
  auto add = [&](std::string quoted) {
    if (!list.empty()) list += ", ";
    list += quoted + " READ";
  };
  for (const auto& table : SourceTables()) add(SqlIdentifier(table.name));
  for (const auto& [name, time] : times.tables) {
    if (time.time && time.time->starts_with('#')) continue;
    if (auto split = SplitElsewhere(name)) {
      add(SqlIdentifier(split->first) + "." + SqlIdentifier(split->second));
    } else {
      add(SqlIdentifier(name));
    }
  }
  return list;
}

}  // namespace

// The server does not tell which tables a transaction wrote, but a write
// keeps a lock on its table's definition until its transaction ends: a
// read lock asked for without waiting is refused while any session holds
// one, and granted (then at once let go) while none does. Only when another
// schema's session has a write transaction open, so that an idle server
// costs nothing more.
bool PollingChangeSource::othersWriteHere(const ChangeTimes& times) {
  if (locks_ == Locks::kRefused) return false;
  const std::string lock = "LOCK TABLES " + lockableTables(times) + " NOWAIT";
  const std::array<std::string_view, 2> statements{lock, "UNLOCK TABLES"};
  auto locked = database_->QueryInOneSession(statements);
  if (locked) {
    locks_ = Locks::kShown;
    return false;
  }
  // Busy, or a table gone since the reading, or the link: counted.
  if (locked.error().kind != platform::ErrorKind::PermissionDenied) return true;
  locks_ = Locks::kRefused;
  locksRefusal_ = locked.error().text;
  return false;
}

void PollingChangeSource::takeChangeTimes(const platform::Status& read, ChangeTimes&& times) {
  if (read) {
    const bool others = !otherWritesRead_.empty();
    if (writes_ == Writes::kShown && (others || locks_ == Locks::kUntried) &&
        othersWriteHere(times) && others) {
      times.openWrites.insert(times.openWrites.end(), otherWritesRead_.begin(),
                              otherWritesRead_.end());
    }
    if (auto gone = EarliestGone(openWrites_, times.openWrites)) {
      if (!lateSince_ || *gone < *lateSince_) lateSince_ = std::move(gone);
    }
    openWrites_ = times.openWrites;
    latestTimes_ = std::move(times);
    timesFailing_ = false;
    return;
  }
  // The times keep what they held, as a stamp does; a reading that is no
  // longer the last says nothing of the current second.
  latestTimes_.recent.fill(false);
  if (!timesFailing_ && !platform::ConnectionFailure(read.error().kind)) {
    log::Error()
        .Str("error", read.error().text)
        .Msg("could not read the tables' change times; the stamps alone decide");
  }
  timesFailing_ = true;
}

platform::Status PollingChangeSource::readTimesAndWrites(ChangeTimes& dest) {
  auto read = readChangeTimes(dest);
  if (read || writes_ != Writes::kUntried || platform::ConnectionFailure(read.error().kind)) {
    if (read && writes_ == Writes::kUntried) writes_ = Writes::kShown;
    return read;
  }
  // Refused with the transactions and answered without them: the user
  // lacks the right to see them (PROCESS).
  writes_ = Writes::kRefused;
  auto without = readChangeTimes(dest);
  if (!without) {
    writes_ = Writes::kUntried;
    return without;
  }
  writesRefusal_ = read.error().text;
  return without;
}

platform::Status PollingChangeSource::readChangeTimes(ChangeTimes& dest) {
  auto result = database_->Query(changeTimesStatement(map_, writes_ != Writes::kRefused));
  if (!result) return platform::Fail(result.error());
  std::unique_ptr<store::MysqlRows> rows = std::move(*result);
  ScopeExit close([&] { rows->Close(); });
  auto columns = rows->Columns();
  if (!columns) return platform::Fail(columns.error());
  if (columns->size() != 4) return platform::Fail("the change times came without their columns");
  // A table the server did not list (no right to it, dropped) has no time.
  ChangeTimes read;
  std::vector<OpenWrite> others;
  std::vector<std::optional<std::string>> values(4);
  while (rows->Next()) {
    if (auto scanned = rows->Scan(values); !scanned) return scanned;
    if (!values[0] || !values[1]) continue;
    const std::string& kind = *values[0];
    const std::string& name = *values[1];
    const ObjectTime time{.time = values[2], .recent = values[3] && *values[3] == "1"};
    if (kind == "t") {
      bool known = false;
      for (std::size_t t = 0; t < kTableCount; ++t) {
        if (name != SourceTables()[t].name) continue;
        read.time[t] = time.time;
        read.recent[t] = time.recent;
        known = true;
      }
      if (!known) read.tables[name] = time;
    } else if (kind == "r") {
      read.routines[name] = time;
    } else if (kind == "s" && values[2]) {
      auto started = platform::text::ParseDecimal<std::int64_t>(*values[2]);
      if (started) read.server = DatabaseServer{.identity = name, .started = *started};
    } else if (kind == "w" && values[2]) {
      read.openWrites.push_back({.id = name, .started = *values[2]});
    } else if (kind == "x" && values[2]) {
      others.push_back({.id = name, .started = *values[2]});
    }
  }
  if (auto broken = rows->Err()) return platform::Fail(*broken);
  dest = std::move(read);
  otherWritesRead_ = std::move(others);
  return {};
}

}  // namespace dialstow::service
