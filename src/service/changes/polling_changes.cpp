#include "service/changes/polling_changes.h"

#include <algorithm>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "platform/log/log.h"
#include "platform/scope_exit.h"
#include "platform/text/number.h"
#include "platform/text/split.h"
#include "service/changes/database_status.h"
#include "service/changes/schema_map.h"
#include "service/plan/first_values.h"
#include "service/plan/workers.h"
#include "tracking/tracking.h"

namespace dialstow::service {

namespace log = platform::log;
using platform::ScopeExit;
using tracking::Clock;

namespace {

// The six stamp readers and the change-time reader run at once.
constexpr std::size_t kConnectionsPerCycle = kTableCount + 1;

struct StampRead {
  std::string statement;
  Stamp field;
};

const std::array<StampRead, kTableCount>& stampReads() {
  static const std::array<StampRead, kTableCount> table = [] {
    std::array<StampRead, kTableCount> out;
    for (std::size_t t = 0; t < kTableCount; ++t) {
      out[t] = {std::string("select max(updated) from ") + SourceTables()[t].name,
                SourceTables()[t].stamp};
    }
    return out;
  }();
  return table;
}

// In one statement, so that an idle cycle still costs one round trip: the
// change times of the tables the map names and whether each is the
// server's current second, the routines' change times, the server's
// identity and start, and (when shown) the write transactions that have
// changed rows, of sessions in this schema or in none: a server shared by
// many schemas then costs no reloads for others' transactions, and a
// session in another schema that writes here by qualified names goes
// unseen. The six names are the program's own; the others come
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
        " union all select 'w', trx_id, cast(trx_started as char), 0 from "
        "information_schema.innodb_trx join information_schema.processlist on id = "
        "trx_mysql_thread_id where trx_rows_modified > 0 and (db is null or db = database())";
  }
  return statement;
}

}  // namespace

PollingChangeSource::PollingChangeSource(std::shared_ptr<store::MysqlPool> database)
    : database_(std::move(database)) {
  // Every cycle reads its stamps and times at once, one connection each;
  // kept between cycles, they spare the database a login per statement.
  if (database_) database_->KeepIdle(kConnectionsPerCycle);
}

platform::Result<PerDataset> PollingChangeSource::ChangedSinceLastCycle() {
  // The map comes first at start, so that the first reading already holds
  // the times of every table it names.
  if (!mapBuiltFrom_) refreshMap();
  if (auto read = ReadStamps(); !read) return platform::Fail(read.error());
  std::map<std::string, std::optional<std::string>> routines;
  for (const auto& [name, time] : latestTimes_.routines) routines[name] = time.time;
  // A view the map follows that was replaced (no routine changed) may name
  // other tables now.
  bool viewReplaced = false;
  for (const auto& [name, time] : latestTimes_.tables) {
    auto built = viewsBuiltFrom_.find(name);
    if (built != viewsBuiltFrom_.end() && time.time != built->second) viewReplaced = true;
  }
  if (mapBuiltFrom_ && (*mapBuiltFrom_ != routines || viewReplaced)) {
    const auto tables = map_.Tables();
    refreshMap();
    // A table the new map names was not in this reading: read again, or
    // the next cycle would take its first time for a change.
    if (map_.Tables() != tables) {
      ChangeTimes times = latestTimes_;
      auto again = readTimesAndWrites(times);
      if (!again && platform::ConnectionFailure(again.error().kind)) {
        log::Error().Str("error", again.error().text).Msg("could not connect to the database");
        return platform::Fail(again.error());
      }
      takeChangeTimes(again, std::move(times));
    }
  }

  // What this source cannot see matters only where it compares two
  // readings: not to a single load, which reads everything anyway.
  if (comparing_) tellWhatIsNotSeen();
  PerDataset changed =
      ChangedDatasets(map_, rememberedStamps_, latestStamps_, rememberedTimes_, latestTimes_);
  if (lateSince_) {
    const PerDataset late = ChangedSince(map_, latestTimes_, *lateSince_);
    bool any = false;
    for (std::size_t d = 0; d < kDatasetCount; ++d) {
      changed[d] = changed[d] || late[d];
      any = any || late[d];
    }
    if (!any) lateSince_.reset();
  }
  // What changed just before a restart, or before the server forgot a
  // table's time, cannot be told from what is left: everything loads.
  const bool restarted = DatabaseRestarted(rememberedTimes_.server, latestTimes_.server);
  if (restarted || TimesLost(rememberedTimes_, latestTimes_)) {
    changed.fill(true);
    log::Info().Msg(restarted
                        ? "the database server restarted since the last cycle; every dataset loads"
                        : "the database lost tables' change times since the last cycle; every "
                          "dataset loads");
  }
  return changed;
}

void PollingChangeSource::CycleEnded(const PerDataset& loaded, const DatasetOutcomes& outcomes) {
  // Only the kept stamps and times of the rule are the source's; the
  // datasets to retry are the cycle's, and so are the late commits now.
  const CycleEnd end = AfterCycle(map_, rememberedStamps_, latestStamps_, PerDataset{}, loaded,
                                  outcomes, rememberedTimes_, latestTimes_);
  rememberedStamps_ = end.remembered;
  rememberedTimes_ = end.rememberedTimes;
  lateSince_.reset();
  comparing_ = true;
}

std::string PollingChangeSource::Origin() const { return database_->Origin(); }

void PollingChangeSource::SavePosition(ResumeState& state) const {
  state.database = database_->Origin();
  state.stamps = rememberedStamps_;
  state.times = rememberedTimes_;
}

bool PollingChangeSource::ResumeFrom(const ResumeState& state) {
  rememberedStamps_ = state.stamps;
  rememberedTimes_ = state.times;
  // The writes open when the state was taken: those gone by the next
  // reading may have committed late while no run watched.
  openWrites_ = state.times.openWrites;
  comparing_ = true;
  return true;
}

platform::Status PollingChangeSource::ReadStamps() {
  auto start = Clock::now();
  // Each worker writes only its own slot.
  std::array<platform::Status, kTableCount + 1> reads{};
  ChangeTimes times = latestTimes_;
  {
    WorkerBatch workers(workers_);
    // The times are read beside the stamps, not after them, so that an
    // idle cycle waits for one round trip, and without a timing line of
    // their own: the stamps' lines are what the log has always shown.
    (void)workers.Start(
        [this, &times, &slot = reads[kTableCount]] { slot = readTimesAndWrites(times); });
    for (std::size_t i = 0; i < stampReads().size(); ++i) {
      const StampRead& read = stampReads()[i];
      std::string& dest = latestStamps_.*read.field;
      // A stamp whose reader cannot start keeps what it held, as on a
      // failed read; the failure is logged.
      (void)workers.Start(
          [this, &read, &dest, &slot = reads[i]] { slot = readStamp(read.statement, dest); });
    }
    // Leaving the block waits for the workers, so their timing lines come
    // before this one.
  }
  tracking::TimeTrack(start, "GetTimestamps", "");
  takeChangeTimes(reads[kTableCount], std::move(times));
  // The six reads meet the same unreachable database: one line tells it,
  // in the words the status read uses, with the first cause.
  for (const auto& read : reads) {
    if (read || !platform::ConnectionFailure(read.error().kind)) continue;
    log::Error().Str("error", read.error().text).Msg("could not connect to the database");
    return platform::Fail(read.error());
  }
  return {};
}

void PollingChangeSource::takeChangeTimes(const platform::Status& read, ChangeTimes&& times) {
  if (read) {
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
    }
  }
  if (auto broken = rows->Err()) return platform::Fail(*broken);
  dest = std::move(read);
  return {};
}

void PollingChangeSource::refreshMap() {
  auto failed = [this](const platform::Error& error) {
    // A database out of reach is told by the stamps' reading that follows.
    if (platform::ConnectionFailure(error.kind)) return;
    if (!mapFailing_) {
      log::Error()
          .Str("error", error.text)
          .Msg("could not read the procedures' definitions; the map of tables stays as it was");
    }
    mapFailing_ = true;
  };
  auto read = ReadSchemaObjects(*database_);
  if (!read) return failed(read.error());
  DerivedMap derived = MapFromSchema(read->schema);
  map_ = std::move(derived.map);
  mapBuiltFrom_ = std::move(read->altered);
  viewsBuiltFrom_ = std::move(read->views);
  mapFailing_ = false;
  if (!derived.unreadable.empty() && derived.unreadable != unreadableTold_) {
    unreadableUntold_ = derived.unreadable;
  }
  unreadableTold_ = std::move(derived.unreadable);
  if (!derived.unreadableViews.empty() && derived.unreadableViews != unreadableViewsTold_) {
    unreadableViewsUntold_ = derived.unreadableViews;
  }
  unreadableViewsTold_ = std::move(derived.unreadableViews);
  // Told again when the routines changed (their times, or which build
  // statements), not at every build of the map.
  if (!derived.dynamic.empty() &&
      (*mapBuiltFrom_ != dynamicToldAt_ || derived.dynamic != dynamicTold_)) {
    dynamicUntold_ = derived.dynamic;
  }
  if (derived.dynamic.empty()) dynamicUntold_.reset();
  dynamicToldAt_ = *mapBuiltFrom_;
  dynamicTold_ = std::move(derived.dynamic);
}

void PollingChangeSource::tellWhatIsNotSeen() {
  if (unreadableUntold_) {
    log::Warn()
        .Str("procedures", platform::text::Join(*unreadableUntold_, ","))
        .Msg(
            "cannot read these procedures' definitions; their datasets keep the compiled-in map "
            "of tables; to let it read them: GRANT SELECT ON mysql.proc TO the database user "
            "(MySQL 8: GRANT SHOW_ROUTINE ON *.*)");
    unreadableUntold_.reset();
  }
  if (unreadableViewsUntold_) {
    log::Warn()
        .Str("views", platform::text::Join(*unreadableViewsUntold_, ","))
        .Msg(
            "cannot read these views' definitions (SHOW VIEW); their datasets keep the "
            "compiled-in map of tables");
    unreadableViewsUntold_.reset();
  }
  if (dynamicUntold_) {
    TellStatementsBuilt(*dynamicUntold_);
    dynamicUntold_.reset();
  }
  if (writesRefusal_) {
    log::Warn()
        .Str("error", *writesRefusal_)
        .Msg(
            "cannot see the open write transactions (PROCESS); a change that commits late in a "
            "second already read waits for the full reload; to let it see them: GRANT PROCESS ON "
            "*.* TO the database user");
    writesRefusal_.reset();
  }
}

platform::Status PollingChangeSource::readStamp(const std::string& statement, std::string& dest) {
  auto start = Clock::now();
  ScopeExit finish([&] { tracking::TimeTrack(start, "GetTimestamp", ""); });

  // The stamp is taken only from a stream that ended cleanly; until then
  // the destination keeps what it held.
  std::optional<std::string> stamp;
  auto read = ReadFirstValues(*database_, statement, [&](std::optional<std::string>& v) {
    stamp = v ? std::move(*v) : std::string();
    return platform::Status{};
  });
  if (!read) {
    // A database out of reach is told once, by the caller, for all six.
    if (!platform::ConnectionFailure(read.error().error.kind)) {
      LogStatementFailure(read.error().error);
    }
    return platform::Fail(read.error().error);
  }
  if (stamp) dest = std::move(*stamp);
  return {};
}

DatabaseStatus PollingChangeSource::ReadStatus() { return ReadDatabaseStatus(*database_); }

}  // namespace dialstow::service
