#include "service/changes/binlog_changes.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "platform/log/log.h"
#include "platform/scope_exit.h"
#include "platform/text/ascii.h"
#include "platform/text/number.h"
#include "platform/text/split.h"
#include "service/changes/database_status.h"
#include "service/changes/schema_map.h"
#include "service/plan/schedule.h"

namespace dialstow::service {

namespace log = platform::log;
using store::BinlogEvent;

namespace {

// How long the first cycle after a resume waits for the reader to read
// what was committed while no watch ran; past it, everything loads.
constexpr std::chrono::seconds kCatchUpBound{20};
// How long a cycle waits for a commit the log holds to show to a read:
// past a semi-synchronous primary's wait for its replica's answer (10 s by
// default), after which the server commits all the same.
constexpr std::chrono::seconds kVisibleBound{15};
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

// The number a log file's name ends in, after its last dot.
std::optional<std::uint64_t> fileNumber(std::string_view file) {
  const auto dot = file.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return platform::text::ParseDecimal<std::uint64_t>(file.substr(dot + 1));
}

using Row = std::vector<std::optional<std::string>>;

// The one row a short statement gives.
platform::Result<Row> readRow(store::MysqlPool& database, std::string_view statement,
                              std::size_t width) {
  auto result = database.Query(statement);
  if (!result) return platform::Fail(result.error());
  std::unique_ptr<store::MysqlRows> rows = std::move(*result);
  platform::ScopeExit close([&] { rows->Close(); });
  Row values(width);
  bool any = false;
  Row row(width);
  while (rows->Next()) {
    if (auto scanned = rows->Scan(row); !scanned) return platform::Fail(scanned.error());
    if (!any) values = row;
    any = true;
  }
  if (auto broken = rows->Err()) return platform::Fail(*broken);
  if (!any) return platform::Fail("the statement gave no row");
  return values;
}

// The sequence of each domain's GTID.
std::map<std::string, std::uint64_t> sequences(const std::map<std::string, std::string>& byDomain) {
  std::map<std::string, std::uint64_t> out;
  for (const auto& [domain, gtid] : byDomain) {
    auto parts = platform::text::Split(gtid, '-');
    auto seq = platform::text::ParseDecimal<std::uint64_t>(parts.back());
    out[domain] = seq ? *seq : 0;
  }
  return out;
}

bool covers(const std::map<std::string, std::string>& position,
            const std::map<std::string, std::uint64_t>& target) {
  const auto have = sequences(position);
  for (const auto& [domain, seq] : target) {
    auto it = have.find(domain);
    if (it == have.end() || it->second < seq) return false;
  }
  return true;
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
  return at.offset >= spot.offset;
}

std::string PositionText(const std::map<std::string, std::string>& byDomain) {
  std::string out;
  for (const auto& [domain, gtid] : byDomain) {
    if (!out.empty()) out += ',';
    out += gtid;
  }
  return out;
}

std::optional<std::map<std::string, std::string>> ParsePosition(std::string_view text) {
  if (!store::IsGtidPosition(text)) return std::nullopt;
  std::map<std::string, std::string> out;
  if (text.empty()) return out;
  for (std::string_view gtid : platform::text::Split(text, ',')) {
    const std::string domain(platform::text::Split(gtid, '-').front());
    if (out.contains(domain)) return std::nullopt;
    out[domain] = std::string(gtid);
  }
  return out;
}

BinlogChangeSource::BinlogChangeSource(std::shared_ptr<store::MysqlPool> database,
                                       BinlogSettings settings)
    : database_(std::move(database)), settings_(std::move(settings)) {}

BinlogChangeSource::~BinlogChangeSource() { stopReader(); }

platform::Result<BinlogChangeSource::ServerFacts> BinlogChangeSource::readServer() {
  auto row = readRow(*database_,
                     "select @@gtid_binlog_pos, concat(@@hostname, ':', @@port, ':', @@server_id), "
                     "@@log_bin, cast(unix_timestamp() - variable_value as char) from "
                     "information_schema.global_status where variable_name = 'UPTIME'",
                     4);
  if (!row) return platform::Fail(row.error());
  const auto started = platform::text::ParseDecimal<std::int64_t>((*row)[3].value_or(""));
  return ServerFacts{.position = (*row)[0].value_or(""),
                     .identity = (*row)[1].value_or(""),
                     .logOn = (*row)[2].value_or("0") == "1",
                     .started = started.value_or(0)};
}

platform::Result<LogSpot> BinlogChangeSource::readSnapshot(std::string* position) const {
  const std::string_view statements[] = {"START TRANSACTION WITH CONSISTENT SNAPSHOT",
                                         position != nullptr ? kSnapshotPosition : kSnapshotSpot,
                                         "COMMIT"};
  auto answers = database_->QueryInOneSession(statements);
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

platform::Result<bool> BinlogChangeSource::waitVisible(const LogSpot& spot) const {
  const auto until = std::chrono::steady_clock::now() + kVisibleBound;
  std::chrono::milliseconds look = kFirstLook;
  for (;;) {
    auto seen = readSnapshot(nullptr);
    if (!seen) return platform::Fail(seen.error());
    // Commits show in the order the log holds them: a read that sees this
    // far sees every commit before, and so does every later read.
    if (AtOrPast(*seen, spot)) return true;
    if (std::chrono::steady_clock::now() + look > until) return false;
    std::this_thread::sleep_for(look);
    look = std::min(2 * look, kLongestLook);
  }
}

platform::Status BinlogChangeSource::Start() {
  auto fail = [](const std::string& text) { return platform::Fail(text); };
  auto facts = readRow(*database_,
                       "select @@log_bin, @@binlog_format, current_user(), database(), "
                       "@@gtid_binlog_pos, concat(@@hostname, ':', @@port, ':', @@server_id)",
                       6);
  if (!facts) {
    log::Error().Str("error", facts.error().text).Msg("could not connect to the database");
    return fail(facts.error().text);
  }
  const Row& f = *facts;
  if (f[0].value_or("0") != "1") {
    const std::string why =
        "the database server keeps no binary log (log_bin is OFF): changes binlog needs log_bin "
        "and binlog_format=ROW in the server's settings; or set changes to poll";
    log::Error().Msg(why);
    return fail(why);
  }
  if (f[1].value_or("") != "ROW") {
    const std::string why =
        "the database server logs statements, not rows: changes binlog needs "
        "binlog_format=ROW (SET GLOBAL binlog_format = 'ROW', and the same in the server's "
        "settings); or set changes to poll";
    log::Error().Str("binlog_format", f[1].value_or("")).Msg(why);
    return fail(why);
  }
  schema_ = f[3].value_or("");
  server_ = f[5].value_or("");
  // The log may already hold commits that a read begun now does not see
  // yet; the first load reads after this, so the reader starts where a
  // snapshot's reads end, and reads those commits again. A server that
  // cannot tell goes on from the log's end, as a server before such
  // snapshots would.
  std::string position = f[4].value_or("");
  if (std::string visible; readSnapshot(&visible)) position = visible;

  // The rights, both asked before either is told, so that one line names
  // all that is missing.
  store::BinlogRights rights;
  auto opened = store::BinlogStream::Open(settings_.params, settings_.serverId, position, &rights);
  std::unique_ptr<store::BinlogStream> stream;
  platform::Error streamError;
  if (opened) {
    stream = std::move(*opened);
    if (auto first = stream->Next(); !first) {
      streamError = first.error();
      if (stream->Refused()) rights.replicate = false;
      stream.reset();
    } else {
      first_ = std::move(*first);
    }
  } else {
    streamError = opened.error();
  }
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
  if (!missing.empty()) {
    std::string user = f[2].value_or("");
    const auto at = user.rfind('@');
    const std::string account = at == std::string::npos
                                    ? "'" + user + "'"
                                    : "'" + user.substr(0, at) + "'@'" + user.substr(at + 1) + "'";
    const std::string lacking = platform::text::Join(missing, ", ");
    const std::string why = "the database user may not follow the binary log: it lacks " + lacking +
                            " (MySQL: " + platform::text::Join(mysqlNames, ", ") +
                            "); grant it with: GRANT " + lacking + " ON *.* TO " + account;
    log::Error().Str("user", user).Msg(why);
    return fail(why);
  }
  if (!stream) {
    log::Error().Str("error", streamError.text).Msg("could not read the database's binary log");
    return fail(streamError.text);
  }
  refreshMap();
  if (auto server = readServer()) serverStarted_ = server->started;
  auto parsed = ParsePosition(position);
  {
    std::lock_guard lock(mu_);
    position_ = parsed.value_or(std::map<std::string, std::string>{});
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
  return {};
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
  if (!catchUp_.empty()) {
    const auto target = catchUp_;
    catchUp_.clear();
    if (!changed_.wait_for(lock, kCatchUpBound, [&] { return covers(position_, target); })) {
      log::Warn().Msg(
          "the binary log was not read up to its end in time after the resume; every dataset "
          "loads");
      everything_ = true;
    }
  }
  if (!connected_) {
    return platform::Fail(
        platform::Error{"the binary log: " + cause_, platform::ErrorKind::Network});
  }
  Noted taken = std::move(noted_);
  noted_ = {};
  const std::optional<LogSpot> upTo = std::move(notedUpTo_);
  notedUpTo_.reset();
  const bool everything = everything_;
  everything_ = false;
  wake_ = false;
  const std::string before = taken_;
  taken_ = PositionText(position_);
  lock.unlock();

  if (upTo) {
    auto visible = waitVisible(*upTo);
    if (!visible || !*visible) {
      // What was taken stays noted for the next cycle, and the position
      // kept for a restart stays where it was: a load now cannot be known
      // to hold those commits.
      lock.lock();
      Noted back = taken;
      noted_.tables.merge(back.tables);
      noted_.routines.merge(back.routines);
      noted_.schema = noted_.schema || back.schema;
      if (!notedUpTo_) notedUpTo_ = upTo;
      everything_ = everything_ || everything;
      taken_ = before;
      lock.unlock();
      if (!visible) {
        log::Error().Str("error", visible.error().text).Msg("could not connect to the database");
        return platform::Fail(visible.error());
      }
      log::Warn()
          .Str("file", upTo->file)
          .Int("position", static_cast<std::int64_t>(upTo->offset))
          .Msg(
              "a commit the binary log holds did not show to a read in time; what it changed "
              "loads now and again with the next cycle");
    }
  }

  PerDataset changed = datasetsOf(taken);
  if (taken.schema) {
    // A statement may have replaced a procedure or a view: what the new
    // map says counts as well as what the old one said.
    refreshMap();
    const PerDataset now = datasetsOf(taken);
    for (std::size_t d = 0; d < kDatasetCount; ++d) changed[d] = changed[d] || now[d];
  }
  if (everything) changed.fill(true);
  return changed;
}

void BinlogChangeSource::CycleEnded(const PerDataset&, const DatasetOutcomes&) {
  // A dataset whose load failed is the cycle's to retry; the position the
  // state keeps is the one taken, and a cycle that must retry keeps none.
}

std::string BinlogChangeSource::Origin() const { return database_->Origin(); }

void BinlogChangeSource::SavePosition(ResumeState& state) const {
  std::lock_guard lock(mu_);
  state.database = database_->Origin();
  state.logServer = server_;
  state.logPosition = taken_;
  // The server's start goes with the position: a server started again
  // since (a backup restored under the same identity, a stretch run
  // without the log) may hold other transactions under the same GTIDs.
  if (serverStarted_ != 0) {
    state.times.server = DatabaseServer{.identity = server_, .started = serverStarted_};
  }
}

bool BinlogChangeSource::ResumeFrom(const ResumeState& state) {
  if (state.logServer.empty()) {
    log::Info().Msg(
        "the cache's state holds no binary log position (a polling run wrote it); every dataset "
        "loads");
    return false;
  }
  auto facts = readServer();
  if (!facts) return false;
  const std::string now = facts->position;
  const std::string identity = facts->identity;
  if (state.logServer != identity) {
    log::Info()
        .Str("stateServer", state.logServer)
        .Str("server", identity)
        .Msg(
            "the cache's state follows another database server's binary log; every dataset "
            "loads");
    return false;
  }
  if (!state.times.server ||
      DatabaseRestarted(state.times.server,
                        DatabaseServer{.identity = identity, .started = facts->started})) {
    log::Info().Msg(
        "the database server restarted since the cache's state was written, or the state does "
        "not tell when it started; every dataset loads");
    return false;
  }
  auto parsed = ParsePosition(state.logPosition);
  // A position past the server's own names transactions it does not have
  // (a history older than the state's): nothing says what the cache holds.
  if (parsed) {
    const auto have = sequences(ParsePosition(now).value_or(std::map<std::string, std::string>{}));
    for (const auto& [domain, seq] : sequences(*parsed)) {
      auto it = have.find(domain);
      if (it == have.end() || it->second < seq) {
        log::Info()
            .Str("position", state.logPosition)
            .Str("serverPosition", now)
            .Msg(
                "the cache's state holds a binary log position the database server has not "
                "reached; every dataset loads");
        return false;
      }
    }
  }
  if (!parsed) {
    log::Info().Msg(
        "the cache's state holds a binary log position that does not read; every "
        "dataset loads");
    return false;
  }
  // The reader goes back to the state's position; the server tells at once
  // whether it still has the log from there. The reader stops first: the
  // server ends the older of two streams under one server id.
  stopReader();
  auto opened = store::BinlogStream::Open(settings_.params, settings_.serverId, state.logPosition);
  std::unique_ptr<store::BinlogStream> stream;
  std::optional<BinlogEvent> first;
  platform::Error error;
  bool gone = false;
  if (opened) {
    stream = std::move(*opened);
    auto event = stream->Next();
    if (event) {
      first = std::move(*event);
    } else {
      error = event.error();
      gone = stream->PositionGone();
      stream.reset();
    }
  } else {
    error = opened.error();
  }
  if (!stream) {
    if (gone) {
      log::Info()
          .Str("error", error.text)
          .Str("position", state.logPosition)
          .Msg(
              "the database no longer has the binary log from the cache's state's position "
              "(purged, or another server's history); every dataset loads");
    } else {
      log::Error().Str("error", error.text).Msg("could not read the database's binary log");
    }
    // The reader goes on from where it stood before any load, and the
    // first cycle that takes the changes loads everything.
    std::string from;
    {
      std::lock_guard lock(mu_);
      everything_ = true;
      from = PositionText(position_);
    }
    auto again = store::BinlogStream::Open(settings_.params, settings_.serverId, from);
    if (again) {
      if (auto event = (*again)->Next(); event) {
        first_ = std::move(*event);
        startReader(std::move(*again));
        return false;
      }
    }
    {
      std::lock_guard lock(mu_);
      connected_ = false;
      cause_ = again ? std::string("the binary log ended at once") : again.error().text;
      publish();
    }
    startReader(nullptr);
    return false;
  }
  bool wasLost = false;
  {
    std::lock_guard lock(mu_);
    position_ = std::move(*parsed);
    noted_ = {};
    notedUpTo_.reset();
    everything_ = false;
    taken_ = state.logPosition;
    catchUp_ = sequences(ParsePosition(now).value_or(std::map<std::string, std::string>{}));
    // The reader stopped above had told the link lost and would have told
    // its return; this one starts afresh, so the line comes from here (a
    // watcher that took its lock back after the server restarted).
    wasLost = !connected_ && !cause_.empty();
    connected_ = true;
    cause_.clear();
    publish();
  }
  if (wasLost) log::Info().Msg("following the binary log again");
  first_ = std::move(first);
  startReader(std::move(stream));
  return true;
}

bool BinlogChangeSource::WaitForChange(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return changed_.wait_until(lock, deadline, [this] { return wake_; });
}

void BinlogChangeSource::publish() {
  figures_->Publish({.connected = connected_,
                     .position = PositionText(position_),
                     .transactions = transactions_,
                     .lagSeconds = lag_,
                     .cannotFollow = cannotFollow_});
}

}  // namespace dialstow::service
