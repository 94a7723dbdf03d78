// The reader side of the change source that follows the binary log: the
// thread that keeps the stream open, and the parsing of its events into
// the names each committed transaction touched. The cycle side, in
// binlog_changes.cpp, takes what this side noted.
#include <algorithm>
#include <cctype>

#include "platform/log/log.h"
#include "platform/text/ascii.h"
#include "service/binlog_changes.h"
#include "service/schedule.h"
#include "service/table_map.h"

namespace dialstow::service {

namespace log = platform::log;
using store::BinlogEvent;

namespace {

// Folds ASCII letters only; bytes beyond ASCII must match exactly.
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
  // The word ends at the first byte that is no letter, so "COMMIT;" gives COMMIT. A statement that
  // opens with anything else gives an empty word, which follow treats like any statement it does
  // not know.
  std::size_t end = at;
  while (end < statement.size() && std::isalpha(static_cast<unsigned char>(statement[end]))) ++end;
  std::string word(statement.substr(at, end - at));
  for (char& ch : word) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return word;
}

}  // namespace

void BinlogChangeSource::startReader(std::unique_ptr<store::BinlogStream> stream) {
  // The thread owns the stream but uses this object's fields, so it must be stopped before they go
  // away. A null stream is fine: read opens one itself.
  reader_ = std::jthread([this, s = std::move(stream)](std::stop_token stop) mutable {
    read(std::move(stop), std::move(s));
  });
}

void BinlogChangeSource::stopReader() {
  if (!reader_.joinable()) return;
  // The stop is requested before stream_ is looked at. Either this side finds the stream and
  // interrupts it, or the reader, which stores stream_ under the same lock, sees the request right
  // after. The lock is released before the join because the reader needs it on its way out.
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
  bool told = false;  // the loss of the stream told, until it is back
  auto pause = [&] {
    // The predicate is constantly false, so notifications do not shorten the pause; only its end
    // or a stop does.
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, stop, PauseAfterCycle(settings_.interval, true), [] { return false; });
  };
  std::optional<BinlogEvent> first = std::move(first_);
  // Moving out of an optional leaves it engaged, so it is emptied by hand.
  first_.reset();
  while (!stop.stop_requested()) {
    if (!stream) {
      std::string from;
      {
        // Only the copy of the position is made under the lock; opening the connection may take
        // long and must not hold up the other side.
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
    }
    {
      std::lock_guard lock(mu_);
      stream_ = stream.get();
      // Covers a stop requested before stream_ was set, when stopReader had nothing to interrupt.
      if (stop.stop_requested()) stream_->Interrupt();
    }
    const platform::Error failure = follow(stop, *stream, first, told);
    first.reset();
    // Asked now, since the stream is destroyed before the answer is used.
    const bool gone = stream->PositionGone();
    {
      std::lock_guard lock(mu_);
      // Cleared under the lock before the stream is destroyed, so stopReader cannot interrupt a
      // dead stream.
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
      // With a new position the stream is reopened at once; if the server could not be asked, the
      // old position stays and the next try comes after the pause.
      if (!positionLost(failure.text)) pause();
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

platform::Error BinlogChangeSource::follow(std::stop_token stop, store::BinlogStream& stream,
                                           std::optional<BinlogEvent>& first, bool& told) {
  std::string domain;
  std::string gtid;
  Noted txn;
  // What prepared XA transactions changed: their rows are in the log at the
  // prepare, their commit comes later with no table of its own. Without
  // their ids, every XA COMMIT loads what all of them changed (a load too
  // many at worst).
  Noted prepared;
  // open is true from a transaction's GTID event until its end; table and statement events outside
  // that span are ignored. A standalone transaction ends with its one statement, with no COMMIT to
  // wait for.
  bool open = false;
  bool standalone = false;
  bool up = false;
  auto take = [&](const BinlogEvent& e) {
    switch (e.kind) {
      case BinlogEvent::Kind::kGtid:
        domain = std::to_string(e.domain);
        // Domain, server and sequence, such as "0-1-42".
        gtid = domain + "-" + std::to_string(e.serverId) + "-" + std::to_string(e.sequence);
        txn = {};
        open = true;
        standalone = e.standalone;
        break;
      case BinlogEvent::Kind::kTableMap:
        // Tables of the followed schema are noted by bare name, followed tables of other schemas
        // by the name TableElsewhere gives them, both in lower case.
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
          // Skips the blanks and the two letters of XA, so "XA COMMIT 'a'" leaves " COMMIT 'a'"
          // and the verb is COMMIT. The minimum keeps substr from throwing when nothing follows.
          const std::string verb =
              firstWord(std::string_view(e.statement)
                            .substr(std::min(e.statement.size(),
                                             e.statement.find_first_not_of(" \t\r\n") + 2)));
          if (verb == "COMMIT") {
            commit(domain, gtid, std::move(prepared), e.timestamp);
            prepared = {};
            open = false;
          } else if (verb == "ROLLBACK") {
            // Commits an empty note, which only moves the position. What is in prepared stays,
            // since it may belong to other transactions.
            commit(domain, gtid, Noted{}, e.timestamp);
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
        // Outside a standalone transaction the names wait in txn for the COMMIT or the Xid event.
        if (word == "COMMIT" || standalone) {
          commit(domain, gtid, std::move(txn), e.timestamp);
          open = false;
        }
        break;
      }
      case BinlogEvent::Kind::kXaPrepare:
        if (open) {
          // Nothing is committed here, so the names are not passed on and this event does not move
          // the position.
          prepared.tables.merge(txn.tables);
          prepared.routines.merge(txn.routines);
          prepared.schema = prepared.schema || txn.schema;
        }
        open = false;
        break;
      case BinlogEvent::Kind::kXid:
        if (open) commit(domain, gtid, std::move(txn), e.timestamp);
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
    // Without this the moved-from event would be handled again and again, and Next never called.
    first.reset();
    // An opened stream is not proof enough; the link counts as up once an event has come. Clearing
    // told lets the next loss be logged again.
    if (!up) {
      // The first event of a stream: the link is up again.
      up = true;
      std::lock_guard lock(mu_);
      if (!connected_) wake_ = true;
      connected_ = true;
      cause_.clear();
      publish();
      if (told) log::Info().Msg("following the binary log again");
      told = false;
      changed_.notify_all();
    }
    // The lock above has ended by now; commit takes mu_ itself.
    take(event);
    // Checked after the event is handled, so one already taken off the stream is not dropped.
    if (stop.stop_requested()) {
      return platform::Error{"the binary log's reader was stopped", platform::ErrorKind::Closed};
    }
  }
}

void BinlogChangeSource::noteStatement(const BinlogEvent& event, Noted& noted) const {
  const bool here = sameName(event.database, schema_);
  for (const auto& chain : NamesInDefinition(event.statement)) {
    // Sees each chain, including those passed over below for lying outside the schema.
    noteElsewhere(event.database, chain, noted);
    std::string name;
    if (chain.size() >= 2 && sameName(chain[0], schema_)) {
      name = chain[1];
    } else if (here && !chain.empty()) {
      // With the followed schema as the statement's database, the first part is taken as the name:
      // "orders.id" notes "orders". With schema "shop" and another database, only "shop.orders"
      // does.
      name = chain[0];
    } else {
      continue;
    }
    const std::string lower = platform::text::Lower(name);
    // The chain does not tell a table from a routine, so the name is noted as both.
    noted.tables.insert(lower);
    noted.routines.insert(lower);
    noted.schema = true;
  }
}

void BinlogChangeSource::commit(const std::string& domain, const std::string& gtid, Noted&& noted,
                                std::uint32_t timestamp) {
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::lock_guard lock(mu_);
  // Moves even when nothing was noted, so a reopened stream does not start again before this
  // transaction. It changes under the same lock as the names, so no one holding the lock sees one
  // without the other.
  position_[domain] = gtid;
  if (!noted.tables.empty() || !noted.routines.empty() || noted.schema) {
    noted_.tables.merge(noted.tables);
    noted_.routines.merge(noted.routines);
    noted_.schema = noted_.schema || noted.schema;
    ++transactions_;
    // Seconds between the event's time and now: 1003.5 against 1000 gives 3.5. A server clock
    // running ahead would give a negative lag, which becomes 0.
    lag_ = std::max(0.0, now - static_cast<double>(timestamp));
    wake_ = true;
  }
  publish();
  changed_.notify_all();
}

bool BinlogChangeSource::positionLost(const std::string& why) {
  std::string position;
  std::string identity;
  // Asked without the lock. On failure only the cause changes, and position_ stays for the next
  // try.
  if (auto read = readServer(position, identity); !read) {
    std::lock_guard lock(mu_);
    cause_ = read.error().text;
    return false;
  }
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
  // What changed between the lost position and the new one cannot be known, so everything has to
  // load. The new position was read first, so changes made after it still come through the stream.
  everything_ = true;
  publish();
  wake_ = true;
  changed_.notify_all();
  return true;
}

}  // namespace dialstow::service
