#include "service/changes/binlog_changes.h"

#include <algorithm>
#include <vector>

#include "platform/log/log.h"
#include "platform/text/ascii.h"
#include "platform/text/split.h"
#include "service/changes/database_status.h"
#include "service/changes/schema_map.h"

namespace dialstow::service {

namespace log = platform::log;

namespace {

// How long the first cycle after a resume waits for the reader to read
// what was committed while no watch ran; past it, everything loads.
constexpr std::chrono::seconds kCatchUpBound{20};

// Why a server that answers cannot be followed (its log off, or in
// statements); nullopt when it can. Told here.
std::optional<std::string> logRefusal(const FollowFacts& facts) {
  if (!facts.logOn) {
    const std::string why(kLogOff);
    log::Error().Msg(why);
    return why;
  }
  if (facts.format != "ROW") {
    const std::string why =
        "the database server logs statements, not rows: changes binlog needs "
        "binlog_format=ROW (SET GLOBAL binlog_format = 'ROW', and the same in the server's "
        "settings); or set changes to poll";
    log::Error().Str("binlog_format", facts.format).Msg(why);
    return why;
  }
  return std::nullopt;
}

// The line that names every right the user lacks to follow the log, and
// how to grant it; nullopt when it lacks none. Told here.
std::optional<std::string> rightsRefusal(const store::BinlogRights& rights,
                                         const std::string& user) {
  std::vector<std::string> missing;
  std::vector<std::string> mysqlNames;
  if (!rights.replicate) {
    missing.emplace_back("REPLICATION SLAVE");
    mysqlNames.emplace_back("REPLICATION SLAVE");
  }
  if (!rights.monitor) {
    missing.emplace_back("BINLOG MONITOR");
    mysqlNames.emplace_back("REPLICATION CLIENT");
  }
  if (missing.empty()) return std::nullopt;
  const auto at = user.rfind('@');
  const std::string account = at == std::string::npos
                                  ? "'" + user + "'"
                                  : "'" + user.substr(0, at) + "'@'" + user.substr(at + 1) + "'";
  const std::string lacking = platform::text::Join(missing, ", ");
  const std::string why = "the database user may not follow the binary log: it lacks " + lacking +
                          " (MySQL: " + platform::text::Join(mysqlNames, ", ") +
                          "); grant it with: GRANT " + lacking + " ON *.* TO " + account;
  log::Error().Str("user", user).Msg(why);
  return why;
}

}  // namespace

BinlogChangeSource::BinlogChangeSource(std::shared_ptr<store::MysqlPool> database,
                                       BinlogSettings settings)
    : database_(std::move(database)), settings_(std::move(settings)) {}

BinlogChangeSource::~BinlogChangeSource() { stopReader(); }

void BinlogChangeSource::mergeNames(Noted& into, Noted& from) {
  into.tables.merge(from.tables);
  into.routines.merge(from.routines);
  into.schema = into.schema || from.schema;
}

platform::Status BinlogChangeSource::Start() {
  auto facts = ReadFollowFacts(*database_);
  if (!facts) {
    log::Error().Str("error", facts.error().text).Msg("could not connect to the database");
    return platform::Fail(facts.error().text);
  }
  if (auto why = logRefusal(*facts)) return platform::Fail(*why);
  schema_ = facts->schema;
  server_ = facts->identity;
  // The log may already hold commits that a read begun now does not see
  // yet; the first load reads after this, so the reader starts where a
  // snapshot's reads end, and reads those commits again. A server that
  // cannot tell goes on from the log's end, as a server before such
  // snapshots would.
  std::string position = facts->position;
  if (std::string visible; ReadSnapshot(*database_, &visible)) position = visible;

  // The rights, both asked before either is told, so that one line names
  // all that is missing.
  store::BinlogRights rights;
  OpenedStream opened = OpenStream(settings_.params, settings_.serverId, position, &rights);
  if (opened.refused) rights.replicate = false;
  first_ = std::move(opened.first);
  if (auto why = rightsRefusal(rights, facts->user)) return platform::Fail(*why);
  if (!opened.stream) {
    log::Error().Str("error", opened.error.text).Msg("could not read the database's binary log");
    return platform::Fail(opened.error.text);
  }
  beginFollowing(position, std::move(opened.stream));
  return {};
}

void BinlogChangeSource::beginFollowing(const std::string& position,
                                        std::unique_ptr<store::BinlogStream> stream) {
  refreshMap();
  if (auto server = ReadServerFacts(*database_)) serverStarted_ = server->started;
  auto parsed = ParsePosition(position);
  {
    std::lock_guard lock(mu_);
    position_ = parsed.value_or(GtidPosition{});
    taken_ = position;
    connected_ = true;
    // Until a cycle takes the changes, every dataset counts as changed: a
    // first cycle that fails before it loads must not leave the next one
    // (a partial one) with nothing to load. A resume takes this back.
    everything_ = true;
    publish();
  }
  startReader(std::move(stream));
  log::Debug().Str("position", position).Str("server", server_).Msg("following the binary log");
}

void BinlogChangeSource::refreshMap() {
  auto read = ReadSchemaObjects(*database_);
  if (!read) {
    if (!platform::ConnectionFailure(read.error().kind)) {
      log::Error()
          .Str("error", read.error().text)
          .Msg("could not read the procedures' definitions; the map of tables stays as it was");
    }
    return;
  }
  DerivedMap derived = MapFromSchema(read->schema);
  map_ = std::move(derived.map);
  // Told at start and whenever the routines changed (their times, or
  // which build statements: a replace within the second of the last change
  // keeps the time), not at every statement that rebuilds the map.
  if (!derived.dynamic.empty() &&
      (read->altered != dynamicToldAt_ || derived.dynamic != dynamicTold_)) {
    TellStatementsBuilt(derived.dynamic);
  }
  dynamicToldAt_ = std::move(read->altered);
  dynamicTold_ = derived.dynamic;
  std::set<std::string> elsewhere;
  for (const auto& table : map_.Tables()) {
    if (SplitElsewhere(table)) elsewhere.insert(platform::text::Lower(table));
  }
  std::lock_guard lock(mu_);
  elsewhere_ = std::move(elsewhere);
}

bool BinlogChangeSource::followsElsewhere(std::string_view schema, std::string_view table) const {
  const std::string name = platform::text::Lower(TableElsewhere(schema, table));
  std::lock_guard lock(mu_);
  return elsewhere_.contains(name);
}

void BinlogChangeSource::noteElsewhere(std::string_view database,
                                       const std::vector<std::string>& chain, Noted& noted) const {
  std::string name;
  if (chain.size() >= 2 && followsElsewhere(chain[0], chain[1])) {
    name = TableElsewhere(chain[0], chain[1]);
  } else if (!chain.empty() && followsElsewhere(database, chain[0])) {
    name = TableElsewhere(database, chain[0]);
  } else {
    return;
  }
  noted.tables.insert(platform::text::Lower(name));
  noted.schema = true;
}

PerDataset BinlogChangeSource::datasetsOf(const Noted& noted) const {
  PerDataset out{};
  auto add = [&out](const PerDataset& feeds) {
    for (std::size_t d = 0; d < kDatasetCount; ++d) out[d] = out[d] || feeds[d];
  };
  for (const auto& table : noted.tables) add(map_.TableFeeds(table));
  for (const auto& routine : noted.routines) add(map_.RoutineFeeds(routine));
  return out;
}

DatabaseStatus BinlogChangeSource::ReadStatus() { return ReadDatabaseStatus(*database_); }

platform::Result<PerDataset> BinlogChangeSource::ChangedSinceLastCycle() {
  std::unique_lock lock(mu_);
  awaitCatchUp(lock);
  if (!connected_) {
    return platform::Fail(
        platform::Error{"the binary log: " + cause_, platform::ErrorKind::Network});
  }
  const Taken taken = takeNoted();
  lock.unlock();
  if (taken.upTo) {
    if (auto visible = awaitVisible(taken); !visible) return platform::Fail(visible.error());
  }
  return changedBy(taken);
}

void BinlogChangeSource::awaitCatchUp(std::unique_lock<std::mutex>& lock) {
  if (catchUp_.empty()) return;
  const auto target = catchUp_;
  catchUp_.clear();
  if (!changed_.wait_for(lock, kCatchUpBound, [&] { return Covers(position_, target); })) {
    log::Warn().Msg(
        "the binary log was not read up to its end in time after the resume; every dataset "
        "loads");
    everything_ = true;
  }
}

BinlogChangeSource::Taken BinlogChangeSource::takeNoted() {
  Taken taken{.noted = std::move(noted_),
              .upTo = std::move(notedUpTo_),
              .everything = everything_,
              .before = taken_};
  noted_ = {};
  notedUpTo_.reset();
  everything_ = false;
  wake_ = false;
  taken_ = PositionText(position_);
  return taken;
}

void BinlogChangeSource::putBack(const Taken& taken) {
  Noted back = taken.noted;
  std::lock_guard lock(mu_);
  mergeNames(noted_, back);
  if (!notedUpTo_) notedUpTo_ = taken.upTo;
  everything_ = everything_ || taken.everything;
  taken_ = taken.before;
}

platform::Status BinlogChangeSource::awaitVisible(const Taken& taken) {
  auto visible = WaitVisible(*database_, *taken.upTo);
  if (visible && *visible) return {};
  // What was taken stays noted for the next cycle, and the position
  // kept for a restart stays where it was: a load now cannot be known
  // to hold those commits.
  putBack(taken);
  if (!visible) {
    log::Error().Str("error", visible.error().text).Msg("could not connect to the database");
    return platform::Fail(visible.error());
  }
  log::Warn()
      .Str("file", taken.upTo->file)
      .Int("position", static_cast<std::int64_t>(taken.upTo->offset))
      .Msg(
          "a commit the binary log holds did not show to a read in time; what it changed "
          "loads now and again with the next cycle");
  return {};
}

PerDataset BinlogChangeSource::changedBy(const Taken& taken) {
  PerDataset changed = datasetsOf(taken.noted);
  if (taken.noted.schema) {
    // A statement may have replaced a procedure or a view: what the new
    // map says counts as well as what the old one said.
    refreshMap();
    const PerDataset now = datasetsOf(taken.noted);
    for (std::size_t d = 0; d < kDatasetCount; ++d) changed[d] = changed[d] || now[d];
  }
  if (taken.everything) changed.fill(true);
  return changed;
}

void BinlogChangeSource::CycleEnded(const PerDataset&, const DatasetOutcomes&) {
  // A dataset whose load failed is the cycle's to retry; the position the
  // state keeps is the one taken, and a cycle that must retry keeps none.
}

std::string BinlogChangeSource::Origin() const { return database_->Origin(); }

std::string BinlogChangeSource::Position() const {
  std::lock_guard lock(mu_);
  BinlogResume resume{.server = std::nullopt, .logServer = server_, .logPosition = taken_};
  if (serverStarted_ != 0) {
    resume.server = DatabaseServer{.identity = server_, .started = serverStarted_};
  }
  return EncodeBinlogResume(resume);
}

bool BinlogChangeSource::WaitForChange(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return changed_.wait_until(lock, deadline, [this] { return wake_; });
}

std::string BinlogChangeSource::positionNow() const {
  std::lock_guard lock(mu_);
  return PositionText(position_);
}

void BinlogChangeSource::linkDown(const std::string& cause) {
  connected_ = false;
  cause_ = cause;
  publish();
}

void BinlogChangeSource::publish() {
  figures_->Publish({.connected = connected_,
                     .position = PositionText(position_),
                     .transactions = transactions_,
                     .lagSeconds = lag_,
                     .cannotFollow = cannotFollow_});
}

}  // namespace dialstow::service
