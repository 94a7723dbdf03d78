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
#include "service/changes/change_source.h"
#include "service/plan/source_figures.h"
#include "service/plan/table_map.h"
#include "store/mysql_binlog.h"
#include "store/mysql_params.h"
#include "store/mysql_pool.h"

namespace dialstow::service {

// A place in the server's binary log: a file of it and an offset in that
// file. The reader learns where each commit ends; a consistent snapshot
// tells up to where the commits it sees go.
struct LogSpot {
  std::string file;
  std::uint64_t offset = 0;
  bool operator==(const LogSpot&) const = default;
};
// Whether at is at or past spot in the log: files by the number after
// their last dot (the server counts them up), then offsets.
bool AtOrPast(const LogSpot& at, const LogSpot& spot);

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
  void SavePosition(ResumeState& state) const override;
  bool ResumeFrom(const ResumeState& state) override;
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

  // The log's current position and the server's identity, whether it
  // keeps the log, and when it started (unix seconds).
  struct ServerFacts {
    std::string position;
    std::string identity;
    bool logOn = false;
    std::int64_t started = 0;
  };
  platform::Result<ServerFacts> readServer();
  // After the stream broke and opened again: a server that restarted
  // meanwhile may have run without the log (its commits then never reach
  // it), so every dataset loads.
  void checkRestart();
  // Where in the log a consistent snapshot's commits go, and with
  // position, the GTID position there: what a read begun now sees, which
  // a commit the log already holds may not be part of yet.
  platform::Result<LogSpot> readSnapshot(std::string* position) const;
  // Waits, bounded, until a read would see every commit up to spot; false
  // when the bound passed first. Fails when the database cannot be read.
  platform::Result<bool> waitVisible(const LogSpot& spot) const;
  void startReader(std::unique_ptr<store::BinlogStream> stream);
  void stopReader();
  void read(std::stop_token stop, std::unique_ptr<store::BinlogStream> stream);
  // Reads events (first, when given, before the stream's) until the stream
  // fails or the reader stops; the failure. told: whether the loss of the
  // stream was told, cleared (with a line) once it is back.
  // read: whether an event came.
  platform::Error follow(std::stop_token stop, store::BinlogStream& stream,
                         std::optional<store::BinlogEvent>& first, bool& told, bool& read);
  void noteStatement(const store::BinlogEvent& event, Noted& noted) const;
  void commit(const std::string& domain, const std::string& gtid, Noted&& noted,
              std::uint32_t timestamp, const LogSpot& end);
  // The stream lost its position: everything loads from the current one.
  // False when the current one could not be read.
  bool positionLost(const std::string& why, const ServerFacts& facts);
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
  std::map<std::string, std::string> position_;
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

// A GTID position's text from its per-domain GTIDs, and back; nullopt for
// a text that is not one.
std::string PositionText(const std::map<std::string, std::string>& byDomain);
std::optional<std::map<std::string, std::string>> ParsePosition(std::string_view text);

}  // namespace dialstow::service
