#include "service/changes/polling_changes.h"

#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "platform/log/log.h"
#include "platform/scope_exit.h"
#include "platform/text/split.h"
#include "service/changes/database_status.h"
#include "service/changes/polling_position.h"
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

std::string PollingChangeSource::Position() const {
  return EncodePollingPosition({.stamps = rememberedStamps_, .times = rememberedTimes_});
}

bool PollingChangeSource::ResumeFrom(std::string_view position) {
  auto resumed = DecodePollingPosition(position);
  if (!resumed) {
    log::Info().Msg(
        "the cache's state holds no polling position (a run that followed the binary log wrote "
        "it); every dataset loads");
    return false;
  }
  rememberedStamps_ = std::move(resumed->stamps);
  rememberedTimes_ = std::move(resumed->times);
  // The writes open when the state was taken: those gone by the next
  // reading may have committed late while no run watched.
  openWrites_ = rememberedTimes_.openWrites;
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
  if (locksRefusal_) {
    log::Warn()
        .Str("error", *locksRefusal_)
        .Msg(
            "cannot tell whether a session in another schema writes here (LOCK TABLES); a change "
            "such a session commits late in a second already read waits for the full reload; to "
            "let it tell: GRANT LOCK TABLES ON the database TO the database user");
    locksRefusal_.reset();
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
