// The change source that follows the database's binary log. A reader
// thread of its own reads the log as a replica would, from a GTID
// position, over a connection of its own; for each committed transaction
// that touched the schema it notes the tables its row events changed, and
// for a statement (DDL, TRUNCATE, a procedure or view created, replaced or
// dropped) the names the statement holds. A cycle takes what was noted and
// maps it to datasets through the map derived from the procedures: the
// notes are sets of names, so changes that come while a dataset loads
// coalesce into one more load and never grow without bound. Idle, it costs
// the database no statement and no login.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "service/changes/binlog_position.h"
#include "service/changes/binlog_server.h"
#include "service/changes/change_source.h"
#include "service/plan/source_figures.h"
#include "service/plan/table_map.h"
#include "store/mysql_binlog.h"
#include "store/mysql_params.h"
#include "store/mysql_pool.h"

namespace dialstow::service {

struct BinlogSettings {
  store::MysqlParams params;  // the reader's own connection
  std::uint32_t serverId = 0;
  // The watch's interval: a lost connection is tried again at the pace of
  // failed cycles.
  std::chrono::seconds interval{0};
};

class BinlogChangeSource final : public ChangeSource {
 public:
  BinlogChangeSource(std::shared_ptr<store::MysqlPool> database, BinlogSettings settings);
  ~BinlogChangeSource() override;
  BinlogChangeSource(const BinlogChangeSource&) = delete;
  BinlogChangeSource& operator=(const BinlogChangeSource&) = delete;

  // The checks at start (the log on, in rows, the user's rights), then the
  // reader from the log's current position, taken before any load. Fails
  // with the one line that says what is missing and how to grant it.
  platform::Status Start();

  DatabaseStatus ReadStatus() override;
  platform::Result<PerDataset> ChangedSinceLastCycle() override;
  void CycleEnded(const PerDataset& loaded, const DatasetOutcomes& outcomes) override;
  std::string Origin() const override;
  std::string Position() const override;
  bool ResumeFrom(std::string_view position) override;
  bool WaitForChange(std::chrono::steady_clock::time_point deadline) override;
  std::shared_ptr<const LogFigures> Figures() const override { return figures_; }

 private:
  // One committed transaction's names, as the reader collects them.
  struct Noted {
    std::set<std::string> tables;    // lower-cased
    std::set<std::string> routines;  // lower-cased
    bool schema = false;             // a statement that may change the map
    bool everything = false;         // what it changed cannot be known
  };
  // Moves from's names into into's; everything stays each one's own.
  static void mergeNames(Noted& into, Noted& from);

  // What a cycle takes of what the reader noted: the names, where the
  // last of their commits ends in the log, whether everything counts as
  // changed, and the position the cycle before took its changes at.
  struct Taken {
    Noted noted;
    std::optional<LogSpot> upTo;
    bool everything = false;
    std::string before;
  };
  // Takes what was noted, with mu_ held; the position moves to the
  // reader's.
  Taken takeNoted();
  // Notes again what was taken, with the position taken before: a load
  // now cannot be known to hold those commits.
  void putBack(const Taken& taken);
  // The first cycle after a resume waits, bounded, for the reader to read
  // what was committed while no watch ran; with mu_ held by lock.
  void awaitCatchUp(std::unique_lock<std::mutex>& lock);
  // Waits, bounded, until a read sees the commits taken; put back when it
  // does not. Fails when the database cannot be read.
  platform::Status awaitVisible(const Taken& taken);
  // The datasets what was taken feeds, by the map before and after a
  // statement that may have changed it.
  PerDataset changedBy(const Taken& taken);

  // The reader's place in the stream between its events: the log file it
  // is in (its first event names it), and the transaction open.
  struct InStream {
    std::string domain;
    std::string gtid;
    std::string file;
    Noted txn;
    bool open = false;
    bool standalone = false;
  };
  // What the reader told of the link, so that a lasting failure is told
  // once; cleared when the stream is back.
  struct ReaderTold {
    bool lost = false;  // the loss of the stream (its return is then told)
    bool off = false;   // the log found off
    // The stream failed at once after the position was found lost: a
    // server that refuses every position must not be asked again without
    // a pause.
    bool lostJustNow = false;
  };

  // After the checks at start: the map, the server's start, the position
  // and the reader from there.
  void beginFollowing(const std::string& position, std::unique_ptr<store::BinlogStream> stream);
  // After a failed resume: the reader goes on from where it stood.
  void followOnFromBefore();
  // After a resume's stream opened: the position, and what was noted
  // before, are the state's.
  void resumeAt(GtidPosition position, const std::string& text, const std::string& serverNow);
  // After the stream broke and opened again: a server that restarted
  // meanwhile may have run without the log (its commits then never reach
  // it), so every dataset loads.
  void checkRestart();
  void startReader(std::unique_ptr<store::BinlogStream> stream);
  void stopReader();
  void read(std::stop_token stop, std::unique_ptr<store::BinlogStream> stream);
  // Opens the stream again from the position followed; null, the failure
  // told, when it does not open.
  std::unique_ptr<store::BinlogStream> reopen(ReaderTold& told);
  // Waits the pace of failed cycles, or until the reader stops.
  void pause(const std::stop_token& stop);
  // Whether the server answers but keeps no log: said once, told to the
  // health, and asked again at the pace of failed cycles.
  bool logOff(const ServerFacts& facts, ReaderTold& told);
  // After the server said it no longer has the log from the position:
  // whether to open again at once, from the log's current position.
  bool reopenAtOnce(const std::string& why, ReaderTold& told);
  // The stream ended; told as lost once.
  void tellLost(const std::string& why, ReaderTold& told);
  // Reads events (first, when given, before the stream's) until the stream
  // fails or the reader stops; the failure.
  platform::Error follow(std::stop_token stop, store::BinlogStream& stream,
                         std::optional<store::BinlogEvent>& first, ReaderTold& told);
  // The first event of a stream: the link is up again.
  void linkUp(ReaderTold& told);
  // With mu_ held: the link is down, for cause.
  void linkDown(const std::string& cause);
  void takeEvent(const store::BinlogEvent& event, InStream& at);
  void takeStatement(const store::BinlogEvent& event, const LogSpot& end, InStream& at);
  // An XA COMMIT or ROLLBACK, of one phase or of a transaction prepared.
  void takeXa(const store::BinlogEvent& event, const LogSpot& end, InStream& at);
  // What an XA transaction that ends with verb changed, its own rows
  // (changed) and those it prepared.
  Noted xaEnded(const std::string& verb, Noted changed, const std::string& id);
  void noteStatement(const store::BinlogEvent& event, Noted& noted) const;
  void commit(const std::string& domain, const std::string& gtid, Noted&& noted,
              std::uint32_t timestamp, const LogSpot& end);
  // The stream lost its position: everything loads from the current one.
  // False when the current one could not be read.
  bool positionLost(const std::string& why, const ServerFacts& facts);
  // The position the reader stands at.
  std::string positionNow() const;
  void refreshMap();
  PerDataset datasetsOf(const Noted& noted) const;
  // Whether the map follows a table of another schema (a procedure joins
  // it): the reader notes those, and no other schema's, so that another
  // schema's commits wake nothing.
  bool followsElsewhere(std::string_view schema, std::string_view table) const;
  // Notes a followed table of another schema that a statement's name (in
  // the statement's default schema) may be.
  void noteElsewhere(std::string_view database, const std::vector<std::string>& chain,
                     Noted& noted) const;
  // Writes the figures the metrics read; with mu_ held, after each change
  // of the link, the position or the count.
  void publish();

  std::shared_ptr<store::MysqlPool> database_;
  BinlogSettings settings_;
  std::string schema_;
  std::string server_;  // host:port:server_id of the server followed
  TableMap map_ = TableMap::Compiled();
  // The routines' change times at the last build of the map.
  std::map<std::string, std::optional<std::string>> dynamicToldAt_;
  std::vector<std::string> dynamicTold_;

  mutable std::mutex mu_;
  std::condition_variable_any changed_;
  // By domain: the GTID of the last commit read.
  GtidPosition position_;
  // The map's tables of other schemas, as TableElsewhere names them,
  // lower-cased; the reader asks them.
  std::set<std::string> elsewhere_;
  Noted noted_;
  // Where the last commit noted and not yet taken ends in the log: the
  // server sends a commit before its storage engine shows it, so a cycle
  // loads only once a read sees that far.
  std::optional<LogSpot> notedUpTo_;
  bool everything_ = false;
  bool wake_ = false;
  bool connected_ = false;
  std::string cause_;  // why the stream is down
  // Why the log cannot be followed while the server answers (it keeps
  // none); cleared when the stream is back.
  std::string cannotFollow_;
  // When the server followed last started; 0: not known.
  std::int64_t serverStarted_ = 0;
  std::uint64_t transactions_ = 0;
  std::optional<double> lag_;
  // Where the first cycle after a resume waits for the reader to be.
  std::map<std::string, std::uint64_t> catchUp_;
  store::BinlogStream* stream_ = nullptr;  // the reader's, for Interrupt
  // The position the last cycle took its changes at.
  std::string taken_;
  // The first event of a stream opened before its reader started (read to
  // see the server accept it), handed to the reader.
  std::optional<store::BinlogEvent> first_;
  // What each prepared XA transaction changed, by its id as the XA
  // statements write it: the rows are in the log at the prepare, the
  // commit comes later with no table of its own, after a reconnect as the
  // case may be. The reader's alone (one reader runs at a time).
  std::map<std::string, Noted> prepared_;
  std::shared_ptr<LogFigures> figures_ = std::make_shared<LogFigures>();
  std::jthread reader_;
};

}  // namespace dialstow::service
