// The binary log's events, as the reader of the change source that
// follows the log parses them: each committed transaction's tables and
// the names its statements hold, noted for the cycle at its commit, and
// an XA transaction's names kept from its prepare to its commit.
#include <algorithm>
#include <cctype>

#include "platform/log/log.h"
#include "platform/text/ascii.h"
#include "service/changes/binlog_changes.h"
#include "service/plan/table_map.h"

namespace dialstow::service {

namespace log = platform::log;
using store::BinlogEvent;

namespace {

// Case is folded on both sides, so a schema configured as "Shop" matches events that carry "shop".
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
  // The word stops at the first character that is not a letter: "commit;" gives "COMMIT", and a
  // statement that opens with a digit or a quote gives an empty word.
  std::size_t end = at;
  while (end < statement.size() && std::isalpha(static_cast<unsigned char>(statement[end]))) ++end;
  std::string word(statement.substr(at, end - at));
  for (char& ch : word) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return word;
}

// The word after an XA statement's "XA", in capitals.
std::string xaVerbOf(std::string_view statement) {
  // Skips the leading blanks and the two letters of "XA", so "XA COMMIT 'a'" gives "COMMIT". The
  // caller has already seen "XA" as the first word; the min keeps substr within the text, as it
  // throws for a start past the end.
  return firstWord(
      statement.substr(std::min(statement.size(), statement.find_first_not_of(" \t\r\n") + 2)));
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
  // The capitals must match those takeEvent uses for the keys of prepared_, or the commit would
  // not find its prepare. "XA COMMIT 'a', 'b', 1" gives "'A','B',1".
  return platform::text::Upper(id);
}

}  // namespace

// Reads until the stream fails or a stop is asked for, so it returns an error in both cases. An
// event already read while the stream was being opened comes in through first and is taken before
// the stream is read again.
platform::Error BinlogChangeSource::follow(std::stop_token stop, store::BinlogStream& stream,
                                           std::optional<BinlogEvent>& first, ReaderTold& told) {
  InStream at;
  bool up = false;
  for (;;) {
    BinlogEvent event;
    if (first) {
      event = std::move(*first);
    } else {
      auto next = stream.Next();
      if (!next) return next.error();
      event = std::move(*next);
    }
    // A moved-from optional still holds a value, so without this the loop would take the same
    // event again and never read the stream.
    first.reset();
    // The link counts as up only once an event has arrived, not when the stream opens, since a
    // server may refuse the position at the first read.
    if (!up) {
      up = true;
      linkUp(told);
    }
    takeEvent(event, at);
    if (stop.stop_requested()) {
      return platform::Error{"the binary log's reader was stopped", platform::ErrorKind::Closed};
    }
  }
}

void BinlogChangeSource::takeEvent(const BinlogEvent& e, InStream& at) {
  // An event tells its end offset but not its file; the file is the one the last rotate event
  // named.
  const LogSpot end{.file = at.file, .offset = e.end};
  switch (e.kind) {
    case BinlogEvent::Kind::kRotate:
      at.file = e.file;
      break;
    case BinlogEvent::Kind::kGtid:
      at.domain = std::to_string(e.domain);
      // Domain 0, server 1 and sequence 42 give "0-1-42". A new GTID also drops whatever names a
      // group left unfinished had gathered.
      at.gtid = at.domain + "-" + std::to_string(e.serverId) + "-" + std::to_string(e.sequence);
      at.txn = {};
      at.open = true;
      at.standalone = e.standalone;
      break;
    case BinlogEvent::Kind::kTableMap:
      if (at.open && sameName(e.database, schema_)) {
        at.txn.tables.insert(platform::text::Lower(e.table));
      } else if (at.open && followsElsewhere(e.database, e.table)) {
        at.txn.tables.insert(platform::text::Lower(TableElsewhere(e.database, e.table)));
      }
      break;
    case BinlogEvent::Kind::kQuery:
      if (at.open) takeStatement(e, end, at);
      break;
    case BinlogEvent::Kind::kXaPrepare:
      // A prepare commits nothing, so the names wait under the transaction's id and position_
      // stays where it is. The XA COMMIT or XA ROLLBACK comes later in a group of its own, with
      // its own GTID.
      if (at.open) mergeNames(prepared_[platform::text::Upper(e.statement)], at.txn);
      at.open = false;
      break;
    case BinlogEvent::Kind::kXid:
      if (at.open) commit(at.domain, at.gtid, std::move(at.txn), e.timestamp, end);
      at.open = false;
      break;
    default:
      break;
  }
}

void BinlogChangeSource::takeStatement(const BinlogEvent& e, const LogSpot& end, InStream& at) {
  const std::string word = firstWord(e.statement);
  if (word == "XA") {
    takeXa(e, end, at);
    return;
  }
  if (word == "BEGIN" || word == "SAVEPOINT") return;
  if (word == "ROLLBACK") {
    at.open = false;
    return;
  }
  // A standalone group has no closing event: a lone "DROP TABLE t" has its names noted here and is
  // committed just below. In other groups the names wait for a COMMIT or an Xid event.
  if (word != "COMMIT") noteStatement(e, at.txn);
  if (word == "COMMIT" || at.standalone) {
    commit(at.domain, at.gtid, std::move(at.txn), e.timestamp, end);
    at.open = false;
  }
}

void BinlogChangeSource::takeXa(const BinlogEvent& e, const LogSpot& end, InStream& at) {
  const std::string verb = xaVerbOf(e.statement);
  // Verbs such as START and END finish nothing, so the group stays open.
  if (verb != "COMMIT" && verb != "ROLLBACK") return;
  // Committed in one phase, the rows came in this group.
  Noted own = verb == "COMMIT" ? std::move(at.txn) : Noted{};
  // A rollback goes through commit too, with nothing noted: its GTID must still move the position
  // forward.
  commit(at.domain, at.gtid, xaEnded(verb, std::move(own), xaIdOf(e.statement)), e.timestamp, end);
  at.open = false;
}

BinlogChangeSource::Noted BinlogChangeSource::xaEnded(const std::string& verb, Noted changed,
                                                      const std::string& id) {
  // Rows of its own mean a one-phase commit, for which a missing prepare is normal. With no rows
  // and no prepare known, the changes cannot be named, so everything is marked instead.
  const bool ownRows = !changed.tables.empty() || !changed.routines.empty();
  auto found = prepared_.find(id);
  if (found != prepared_.end()) {
    if (verb == "COMMIT") mergeNames(changed, found->second);
    prepared_.erase(found);
  } else if (verb == "COMMIT" && !ownRows) {
    // Prepared before this run read the log (a restart, a resume,
    // a start): what it changed was never read here.
    log::Info().Msg(
        "an XA transaction prepared before the binary log was read from here "
        "committed; every dataset loads");
    changed.everything = true;
  }
  return changed;
}

// Turns each dotted name in the statement into a table or routine of the followed schema. With
// schema "shop", "shop.orders" gives "orders" from any database, while "orders.total" gives
// "orders" only when the statement ran in "shop". Other chains go no further than noteElsewhere.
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
    // The chain does not tell a table from a routine, so the name is noted as both.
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
  // The position moves for every commit, even one that touched nothing followed; otherwise a
  // reopened stream would read those again. Only commits with something noted wake the cycle and
  // count as transactions.
  position_[domain] = gtid;
  if (!noted.tables.empty() || !noted.routines.empty() || noted.schema || noted.everything) {
    everything_ = everything_ || noted.everything;
    mergeNames(noted_, noted);
    ++transactions_;
    notedUpTo_ = end;
    // The event's timestamp is in whole seconds and comes from the server's clock, which may run
    // ahead of this one, hence the floor at zero. A timestamp of 1000 taken at 1003.4 gives a lag
    // of 3.4 s.
    lag_ = std::max(0.0, now - static_cast<double>(timestamp));
    wake_ = true;
  }
  publish();
  changed_.notify_all();
}

}  // namespace dialstow::service
