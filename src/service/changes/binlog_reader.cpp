// The reader side of the change source that follows the binary log: the
// thread that keeps the stream open, and the parsing of its events into
// the names each committed transaction touched. The cycle side, in
// binlog_changes.cpp, takes what this side noted.
#include <algorithm>
#include <cctype>

#include "platform/log/log.h"
#include "platform/text/ascii.h"
#include "service/changes/binlog_changes.h"
#include "service/plan/schedule.h"
#include "service/plan/table_map.h"

namespace dialstow::service {

namespace log = platform::log;
using store::BinlogEvent;

namespace {

bool sameName(std::string_view a, std::string_view b) {
  return platform::text::Lower(a) == platform::text::Lower(b);
}

// The first word of a statement, in capitals.
std::string firstWord(std::string_view statement) {
  std::size_t at = 0;
  while (at < statement.size() && (statement[at] == ' ' || statement[at] == '\t' ||
                                   statement[at] == '\n' || statement[at] == '\r')) {
    ++at;
  }
  std::size_t end = at;
  while (end < statement.size() && std::isalpha(static_cast<unsigned char>(statement[end]))) ++end;
  std::string word(statement.substr(at, end - at));
  for (char& ch : word) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return word;
}

// The id an XA COMMIT or ROLLBACK names, as the prepare's event gives it:
// the text after the verb, its blanks dropped, in capitals.
std::string xaIdOf(std::string_view statement) {
  std::string words(statement);
  for (std::string_view verb : {"COMMIT", "ROLLBACK"}) {
    const auto at = platform::text::Upper(words).find(verb);
    if (at != std::string::npos) {
      words = words.substr(at + verb.size());
      break;
    }
  }
  std::string id;
  for (char ch : words) {
    if (ch != ' ' && ch != '\t' && ch != '\r' && ch != '\n') id += ch;
  }
  return platform::text::Upper(id);
}

}  // namespace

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
  bool told = false;     // the loss of the stream told, until it is back
  bool toldOff = false;  // the log found off told, until it is back
  // The stream failed at once after the position was found lost: a server
  // that refuses every position must not be asked again without a pause.
  bool lostJustNow = false;
  auto pause = [&] {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, stop, PauseAfterCycle(settings_.interval, true), [] { return false; });
  };
  // A server that answers but keeps no log: said once, told to the health,
  // and asked again at the pace of failed cycles.
  auto logOff = [&](const ServerFacts& facts) {
    if (facts.logOn) return false;
    const std::string why =
        "the database server keeps no binary log (log_bin is OFF): changes binlog needs log_bin "
        "and binlog_format=ROW in the server's settings; or set changes to poll";
    {
      std::lock_guard lock(mu_);
      connected_ = false;
      cause_ = why;
      cannotFollow_ = why;
      publish();
    }
    if (!toldOff) {
      log::Error().Msg(why + "; every change is missed until it keeps one again");
      toldOff = true;
      told = true;
    }
    return true;
  };
  std::optional<BinlogEvent> first = std::move(first_);
  first_.reset();
  while (!stop.stop_requested()) {
    if (!stream) {
      std::string from;
      {
        std::lock_guard lock(mu_);
        from = PositionText(position_);
      }
      auto opened = store::BinlogStream::Open(settings_.params, settings_.serverId, from);
      if (!opened) {
        {
          std::lock_guard lock(mu_);
          connected_ = false;
          cause_ = opened.error().text;
          publish();
        }
        if (auto facts = readServer(); facts && logOff(*facts)) {
          pause();
          continue;
        }
        if (!told) {
          log::Error()
              .Str("error", opened.error().text)
              .Msg("lost the binary log's connection; trying again at the pace of failed cycles");
          told = true;
        }
        pause();
        continue;
      }
      stream = std::move(*opened);
      checkRestart();
    }
    {
      std::lock_guard lock(mu_);
      stream_ = stream.get();
      if (stop.stop_requested()) stream_->Interrupt();
    }
    bool readAny = false;
    const platform::Error failure = follow(stop, *stream, first, told, readAny);
    first.reset();
    if (readAny) {
      lostJustNow = false;
      toldOff = false;
    }
    const bool gone = stream->PositionGone();
    {
      std::lock_guard lock(mu_);
      stream_ = nullptr;
      // A reader stopped on purpose (a resume) says nothing of the link.
      if (!stop.stop_requested()) {
        connected_ = false;
        cause_ = failure.text;
        publish();
      }
    }
    stream.reset();
    if (stop.stop_requested()) break;
    if (gone) {
      auto facts = readServer();
      if (!facts) {
        std::lock_guard lock(mu_);
        cause_ = facts.error().text;
        publish();
      } else if (logOff(*facts)) {
        // Not a lost position: the log is off, and nothing loads from it.
      } else if (!lostJustNow && positionLost(failure.text, *facts)) {
        lostJustNow = true;
        continue;
      }
      pause();
      continue;
    }
    if (!told) {
      log::Error()
          .Str("error", failure.text)
          .Msg("lost the binary log's connection; trying again at the pace of failed cycles");
      told = true;
    }
    pause();
  }
}

void BinlogChangeSource::checkRestart() {
  auto facts = readServer();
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

platform::Error BinlogChangeSource::follow(std::stop_token stop, store::BinlogStream& stream,
                                           std::optional<BinlogEvent>& first, bool& told,
                                           bool& read) {
  std::string domain;
  std::string gtid;
  std::string file;  // the log file the stream is in: its first event names it
  Noted txn;
  bool open = false;
  bool standalone = false;
  bool up = false;
  auto take = [&](const BinlogEvent& e) {
    const LogSpot end{.file = file, .offset = e.end};
    switch (e.kind) {
      case BinlogEvent::Kind::kRotate:
        file = e.file;
        break;
      case BinlogEvent::Kind::kGtid:
        domain = std::to_string(e.domain);
        gtid = domain + "-" + std::to_string(e.serverId) + "-" + std::to_string(e.sequence);
        txn = {};
        open = true;
        standalone = e.standalone;
        break;
      case BinlogEvent::Kind::kTableMap:
        if (open && sameName(e.database, schema_)) {
          txn.tables.insert(platform::text::Lower(e.table));
        } else if (open && followsElsewhere(e.database, e.table)) {
          txn.tables.insert(platform::text::Lower(TableElsewhere(e.database, e.table)));
        }
        break;
      case BinlogEvent::Kind::kQuery: {
        if (!open) break;
        const std::string word = firstWord(e.statement);
        if (word == "XA") {
          const std::string verb =
              firstWord(std::string_view(e.statement)
                            .substr(std::min(e.statement.size(),
                                             e.statement.find_first_not_of(" \t\r\n") + 2)));
          if (verb == "COMMIT" || verb == "ROLLBACK") {
            // Committed in one phase, the rows came in this group.
            Noted changed = verb == "COMMIT" ? std::move(txn) : Noted{};
            const bool ownRows = !changed.tables.empty() || !changed.routines.empty();
            auto found = prepared_.find(xaIdOf(e.statement));
            if (found != prepared_.end()) {
              if (verb == "COMMIT") {
                changed.tables.merge(found->second.tables);
                changed.routines.merge(found->second.routines);
                changed.schema = changed.schema || found->second.schema;
              }
              prepared_.erase(found);
            } else if (verb == "COMMIT" && !ownRows) {
              // Prepared before this run read the log (a restart, a resume,
              // a start): what it changed was never read here.
              log::Info().Msg(
                  "an XA transaction prepared before the binary log was read from here "
                  "committed; every dataset loads");
              changed.everything = true;
            }
            commit(domain, gtid, std::move(changed), e.timestamp, end);
            open = false;
          }
          break;
        }
        if (word == "BEGIN" || word == "SAVEPOINT") break;
        if (word == "ROLLBACK") {
          open = false;
          break;
        }
        if (word != "COMMIT") noteStatement(e, txn);
        if (word == "COMMIT" || standalone) {
          commit(domain, gtid, std::move(txn), e.timestamp, end);
          open = false;
        }
        break;
      }
      case BinlogEvent::Kind::kXaPrepare:
        if (open) {
          Noted& prepared = prepared_[platform::text::Upper(e.statement)];
          prepared.tables.merge(txn.tables);
          prepared.routines.merge(txn.routines);
          prepared.schema = prepared.schema || txn.schema;
        }
        open = false;
        break;
      case BinlogEvent::Kind::kXid:
        if (open) commit(domain, gtid, std::move(txn), e.timestamp, end);
        open = false;
        break;
      default:
        break;
    }
  };
  for (;;) {
    BinlogEvent event;
    if (first) {
      event = std::move(*first);
    } else {
      auto next = stream.Next();
      if (!next) return next.error();
      event = std::move(*next);
    }
    first.reset();
    if (!up) {
      // The first event of a stream: the link is up again.
      up = true;
      read = true;
      std::lock_guard lock(mu_);
      if (!connected_) wake_ = true;
      connected_ = true;
      cause_.clear();
      cannotFollow_.clear();
      publish();
      if (told) log::Info().Msg("following the binary log again");
      told = false;
      changed_.notify_all();
    }
    take(event);
    if (stop.stop_requested()) {
      return platform::Error{"the binary log's reader was stopped", platform::ErrorKind::Closed};
    }
  }
}

void BinlogChangeSource::noteStatement(const BinlogEvent& event, Noted& noted) const {
  const bool here = sameName(event.database, schema_);
  for (const auto& chain : NamesInDefinition(event.statement)) {
    noteElsewhere(event.database, chain, noted);
    std::string name;
    if (chain.size() >= 2 && sameName(chain[0], schema_)) {
      name = chain[1];
    } else if (here && !chain.empty()) {
      name = chain[0];
    } else {
      continue;
    }
    const std::string lower = platform::text::Lower(name);
    noted.tables.insert(lower);
    noted.routines.insert(lower);
    noted.schema = true;
  }
}

void BinlogChangeSource::commit(const std::string& domain, const std::string& gtid, Noted&& noted,
                                std::uint32_t timestamp, const LogSpot& end) {
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::lock_guard lock(mu_);
  position_[domain] = gtid;
  if (!noted.tables.empty() || !noted.routines.empty() || noted.schema || noted.everything) {
    everything_ = everything_ || noted.everything;
    noted_.tables.merge(noted.tables);
    noted_.routines.merge(noted.routines);
    noted_.schema = noted_.schema || noted.schema;
    ++transactions_;
    notedUpTo_ = end;
    lag_ = std::max(0.0, now - static_cast<double>(timestamp));
    wake_ = true;
  }
  publish();
  changed_.notify_all();
}

bool BinlogChangeSource::positionLost(const std::string& why, const ServerFacts& facts) {
  std::string position = facts.position;
  const std::string& identity = facts.identity;
  // Every dataset loads after this: the reader goes on from where those
  // loads' reads end, not from the log's end, which may hold commits they
  // do not see yet.
  if (std::string visible; readSnapshot(&visible)) position = visible;
  log::Info()
      .Str("error", why)
      .Str("position", position)
      .Msg(
          "the database no longer has the binary log from the position followed (purged, or "
          "another server's history); every dataset loads, and the log is followed from its "
          "current position");
  std::lock_guard lock(mu_);
  position_ = ParsePosition(position).value_or(std::map<std::string, std::string>{});
  server_ = identity;
  everything_ = true;
  publish();
  wake_ = true;
  changed_.notify_all();
  return true;
}

}  // namespace dialstow::service
