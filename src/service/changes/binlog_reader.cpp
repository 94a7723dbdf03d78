// The reader side of the change source that follows the binary log: the
// thread that keeps the stream open, opens it again when it breaks and
// tells the link's state. The events' parsing is in binlog_events.cpp;
// the cycle side, in binlog_changes.cpp, takes what the reader noted.
#include "platform/log/log.h"
#include "service/changes/binlog_changes.h"
#include "service/plan/schedule.h"

namespace dialstow::service {

namespace log = platform::log;
using store::BinlogEvent;

void BinlogChangeSource::startReader(std::unique_ptr<store::BinlogStream> stream) {
  reader_ = std::jthread([this, s = std::move(stream)](std::stop_token stop) mutable {
    read(std::move(stop), std::move(s));
  });
}

void BinlogChangeSource::stopReader() {
  if (!reader_.joinable()) return;
  reader_.request_stop();
  {
    std::lock_guard lock(mu_);
    if (stream_ != nullptr) stream_->Interrupt();
  }
  changed_.notify_all();
  reader_.join();
  reader_ = std::jthread();
}

void BinlogChangeSource::read(std::stop_token stop, std::unique_ptr<store::BinlogStream> stream) {
  ReaderTold told;
  std::optional<BinlogEvent> first = std::move(first_);
  first_.reset();
  while (!stop.stop_requested()) {
    if (!stream) {
      stream = reopen(told);
      if (!stream) {
        pause(stop);
        continue;
      }
      checkRestart();
    }
    {
      std::lock_guard lock(mu_);
      stream_ = stream.get();
      if (stop.stop_requested()) stream_->Interrupt();
    }
    const platform::Error failure = follow(stop, *stream, first, told);
    first.reset();
    const bool gone = stream->PositionGone();
    {
      std::lock_guard lock(mu_);
      stream_ = nullptr;
      // A reader stopped on purpose (a resume) says nothing of the link.
      if (!stop.stop_requested()) linkDown(failure.text);
    }
    stream.reset();
    if (stop.stop_requested()) break;
    if (gone) {
      if (!reopenAtOnce(failure.text, told)) pause(stop);
      continue;
    }
    tellLost(failure.text, told);
    pause(stop);
  }
}

std::unique_ptr<store::BinlogStream> BinlogChangeSource::reopen(ReaderTold& told) {
  auto opened = store::BinlogStream::Open(settings_.params, settings_.serverId, positionNow());
  if (opened) return std::move(*opened);
  {
    std::lock_guard lock(mu_);
    linkDown(opened.error().text);
  }
  if (auto facts = ReadServerFacts(*database_); facts && logOff(*facts, told)) return nullptr;
  tellLost(opened.error().text, told);
  return nullptr;
}

void BinlogChangeSource::pause(const std::stop_token& stop) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, stop, PauseAfterCycle(settings_.interval, true), [] { return false; });
}

bool BinlogChangeSource::logOff(const ServerFacts& facts, ReaderTold& told) {
  if (facts.logOn) return false;
  const std::string why(kLogOff);
  {
    std::lock_guard lock(mu_);
    cannotFollow_ = why;
    linkDown(why);
  }
  if (!told.off) {
    log::Error().Msg(why + "; every change is missed until it keeps one again");
    told.off = true;
    told.lost = true;
  }
  return true;
}

bool BinlogChangeSource::reopenAtOnce(const std::string& why, ReaderTold& told) {
  auto facts = ReadServerFacts(*database_);
  if (!facts) {
    std::lock_guard lock(mu_);
    cause_ = facts.error().text;
    publish();
    return false;
  }
  // Not a lost position: the log is off, and nothing loads from it.
  if (logOff(*facts, told)) return false;
  if (told.lostJustNow || !positionLost(why, *facts)) return false;
  told.lostJustNow = true;
  return true;
}

void BinlogChangeSource::tellLost(const std::string& why, ReaderTold& told) {
  if (told.lost) return;
  log::Error()
      .Str("error", why)
      .Msg("lost the binary log's connection; trying again at the pace of failed cycles");
  told.lost = true;
}

void BinlogChangeSource::linkUp(ReaderTold& told) {
  told.lostJustNow = false;
  told.off = false;
  std::lock_guard lock(mu_);
  if (!connected_) wake_ = true;
  connected_ = true;
  cause_.clear();
  cannotFollow_.clear();
  publish();
  if (told.lost) log::Info().Msg("following the binary log again");
  told.lost = false;
  changed_.notify_all();
}

void BinlogChangeSource::checkRestart() {
  auto facts = ReadServerFacts(*database_);
  std::int64_t known = 0;
  {
    std::lock_guard lock(mu_);
    known = serverStarted_;
  }
  // The start is the clock less the uptime, each cut to whole seconds:
  // one start reads a second apart.
  const bool same =
      facts && known != 0 && facts->started - known <= 1 && known - facts->started <= 1;
  if (same) return;
  log::Info().Msg(
      "the database server restarted since the binary log was last read (or its start cannot be "
      "read); every dataset loads, as it may have run without the log meanwhile");
  std::lock_guard lock(mu_);
  if (facts) serverStarted_ = facts->started;
  everything_ = true;
}

bool BinlogChangeSource::positionLost(const std::string& why, const ServerFacts& facts) {
  std::string position = facts.position;
  const std::string& identity = facts.identity;
  // Every dataset loads after this: the reader goes on from where those
  // loads' reads end, not from the log's end, which may hold commits they
  // do not see yet.
  if (std::string visible; ReadSnapshot(*database_, &visible)) position = visible;
  log::Info()
      .Str("error", why)
      .Str("position", position)
      .Msg(
          "the database no longer has the binary log from the position followed (purged, or "
          "another server's history); every dataset loads, and the log is followed from its "
          "current position");
  std::lock_guard lock(mu_);
  position_ = ParsePosition(position).value_or(GtidPosition{});
  server_ = identity;
  everything_ = true;
  publish();
  wake_ = true;
  changed_.notify_all();
  return true;
}

}  // namespace dialstow::service
