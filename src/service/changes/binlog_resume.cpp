// The binary log's change source resuming from the position a cache's
// state keeps: whether the state may stand on this server, and the reader
// sent back there, or on from where it stood when it may not.
#include "platform/log/log.h"
#include "service/changes/binlog_changes.h"

namespace dialstow::service {

namespace log = platform::log;

namespace {

// The state's GTID position when the cache may go on from it on this
// server; nullopt, with the line that says why, when it may not.
std::optional<GtidPosition> resumablePosition(const BinlogResume& state, const ServerFacts& facts) {
  if (state.logServer != facts.identity) {
    log::Info()
        .Str("stateServer", state.logServer)
        .Str("server", facts.identity)
        .Msg(
            "the cache's state follows another database server's binary log; every dataset "
            "loads");
    return std::nullopt;
  }
  if (!state.server || DatabaseRestarted(state.server, DatabaseServer{.identity = facts.identity,
                                                                      .started = facts.started})) {
    log::Info().Msg(
        "the database server restarted since the cache's state was written, or the state does "
        "not tell when it started; every dataset loads");
    return std::nullopt;
  }
  auto parsed = ParsePosition(state.logPosition);
  // A position past the server's own names transactions it does not have
  // (a history older than the state's): nothing says what the cache holds.
  if (parsed &&
      !Covers(ParsePosition(facts.position).value_or(GtidPosition{}), Sequences(*parsed))) {
    log::Info()
        .Str("position", state.logPosition)
        .Str("serverPosition", facts.position)
        .Msg(
            "the cache's state holds a binary log position the database server has not "
            "reached; every dataset loads");
    return std::nullopt;
  }
  if (!parsed) {
    log::Info().Msg(
        "the cache's state holds a binary log position that does not read; every "
        "dataset loads");
  }
  return parsed;
}

// Why the stream from the state's position did not open.
void tellNotResumed(const OpenedStream& opened, const std::string& position) {
  if (opened.gone) {
    log::Info()
        .Str("error", opened.error.text)
        .Str("position", position)
        .Msg(
            "the database no longer has the binary log from the cache's state's position "
            "(purged, or another server's history); every dataset loads");
  } else {
    log::Error().Str("error", opened.error.text).Msg("could not read the database's binary log");
  }
}

}  // namespace

bool BinlogChangeSource::ResumeFrom(std::string_view text) {
  const auto resume = DecodeBinlogResume(text);
  if (!resume) {
    log::Info().Msg(
        "the cache's state holds no binary log position (a polling run wrote it); every dataset "
        "loads");
    return false;
  }
  const BinlogResume& state = *resume;
  auto facts = ReadServerFacts(*database_);
  if (!facts) return false;
  auto position = resumablePosition(state, *facts);
  if (!position) return false;
  // The reader goes back to the state's position; the server tells at once
  // whether it still has the log from there. The reader stops first: the
  // server ends the older of two streams under one server id.
  stopReader();
  OpenedStream opened = OpenStream(settings_.params, settings_.serverId, state.logPosition);
  if (!opened.stream) {
    tellNotResumed(opened, state.logPosition);
    followOnFromBefore();
    return false;
  }
  resumeAt(std::move(*position), state.logPosition, facts->position);
  first_ = std::move(opened.first);
  startReader(std::move(opened.stream));
  return true;
}

void BinlogChangeSource::followOnFromBefore() {
  // The reader goes on from where it stood before any load, and the
  // first cycle that takes the changes loads everything.
  std::string from;
  {
    std::lock_guard lock(mu_);
    everything_ = true;
    from = PositionText(position_);
  }
  OpenedStream again = OpenStream(settings_.params, settings_.serverId, from);
  if (again.stream) {
    first_ = std::move(again.first);
    startReader(std::move(again.stream));
    return;
  }
  {
    std::lock_guard lock(mu_);
    linkDown(again.opened ? std::string("the binary log ended at once") : again.error.text);
  }
  startReader(nullptr);
}

void BinlogChangeSource::resumeAt(GtidPosition position, const std::string& text,
                                  const std::string& serverNow) {
  bool wasLost = false;
  {
    std::lock_guard lock(mu_);
    position_ = std::move(position);
    noted_ = {};
    notedUpTo_.reset();
    everything_ = false;
    taken_ = text;
    catchUp_ = Sequences(ParsePosition(serverNow).value_or(GtidPosition{}));
    // The reader the resume stopped had told the link lost and would have
    // told its return; the next one starts afresh, so the line comes from
    // here (a watcher that took its lock back after the server restarted).
    wasLost = !connected_ && !cause_.empty();
    connected_ = true;
    cause_.clear();
    publish();
  }
  if (wasLost) log::Info().Msg("following the binary log again");
}

}  // namespace dialstow::service
