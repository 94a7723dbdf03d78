// The change source that polls: each cycle reads the six tables' stamps
// (max(updated)) and, beside them in one more statement, from
// information_schema the change times of the tables the procedures read,
// the routines' change times, the server's identity and start, and the
// write transactions open; a table whose stamp or time moved changed, a
// replaced procedure reloads its dataset, a server that restarted or
// forgot times reloads everything, and a write transaction seen open and
// gone since counts every table changed at or after its start.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "service/changes/change_source.h"
#include "service/plan/polling_stamps.h"
#include "service/plan/table_map.h"
#include "service/plan/workers.h"
#include "store/mysql_pool.h"

namespace dialstow::service {

class PollingChangeSource final : public ChangeSource {
 public:
  explicit PollingChangeSource(std::shared_ptr<store::MysqlPool> database);

  // Status and system type, through the system type's read; prints "error
  // in dbstatus" on standard output on failure.
  DatabaseStatus ReadStatus() override;
  // Reads the stamps and times (ReadStamps) and compares them with the
  // remembered ones.
  platform::Result<PerDataset> ChangedSinceLastCycle() override;
  void CycleEnded(const PerDataset& loaded, const DatasetOutcomes& outcomes) override;
  std::string Origin() const override;
  std::string Position() const override;
  bool ResumeFrom(std::string_view position) override;

  // Reads the six stamps into the latest stamps, and beside them, in one
  // more statement, the tables' change times into the latest times. A
  // stamp that cannot be read for a reason of its own is logged by its
  // reader and its field keeps what it held; so do the times (their reading
  // within the last second no longer counts), logged when they begin to
  // fail. When a read fails because the database cannot be reached, one
  // line says so and the failure comes back.
  platform::Status ReadStamps();

  // The stamps and times of the latest reading, and those remembered from
  // the last cycle that started loaders (or resumed from).
  const DBTimestamps& LatestStamps() const { return latestStamps_; }
  const DBTimestamps& RememberedStamps() const { return rememberedStamps_; }
  const ChangeTimes& LatestTimes() const { return latestTimes_; }
  const ChangeTimes& RememberedTimes() const { return rememberedTimes_; }
  // Which tables and routines feed which dataset, as the procedures say.
  const TableMap& Map() const { return map_; }

 private:
  platform::Status readStamp(const std::string& statement, std::string& dest);
  // The tables' change times in one statement, the server's clock beside
  // them; the failure that stopped the read, dest untouched then.
  platform::Status readChangeTimes(ChangeTimes& dest);
  // The same, and when the transactions table is refused at the first
  // reading, without it from then on (told once).
  platform::Status readTimesAndWrites(ChangeTimes& dest);
  // Takes the change times read, or notes their failure.
  void takeChangeTimes(const platform::Status& read, ChangeTimes&& times);
  // Whether a session's open transaction holds a write on a table this
  // reading names; true where that cannot be told (a load too many is
  // fine, one too few is not), false where the server refuses to tell.
  bool othersWriteHere(const ChangeTimes& times);
  // Builds the map from the procedures' texts (one statement); a failure
  // leaves the map as it was (told once, unless the database is out of
  // reach, which the stamps' reading tells).
  void refreshMap();
  // The lines that tell what the source cannot see, once each.
  void tellWhatIsNotSeen();

  std::shared_ptr<store::MysqlPool> database_;
  DBTimestamps latestStamps_;
  DBTimestamps rememberedStamps_;
  ChangeTimes latestTimes_;
  ChangeTimes rememberedTimes_;
  // Whether the last reading of the change times failed, so that a
  // lasting failure is told once, not every cycle.
  bool timesFailing_ = false;

  TableMap map_ = TableMap::Compiled();
  // The routines' change times the map was built from; nullopt before the
  // first build (or after a failed one).
  std::optional<std::map<std::string, std::optional<std::string>>> mapBuiltFrom_;
  // The digests of the views' texts the map was built from, as the change
  // times read them.
  std::map<std::string, std::optional<std::string>> viewsBuiltFrom_;
  std::vector<std::string> unreadableTold_;
  std::vector<std::string> unreadableViewsTold_;
  // Not yet told: the procedures and views whose text is withheld, and the refusal
  // of the transactions table. They are told once the source compares
  // readings of its own (from its second cycle, or a resumed state on).
  std::optional<std::vector<std::string>> unreadableUntold_;
  std::optional<std::vector<std::string>> unreadableViewsUntold_;
  // The routines that build statements at run time, told at start and
  // again when the routines change; the routines' times and the list at
  // the last build of the map.
  std::optional<std::vector<std::string>> dynamicUntold_;
  std::map<std::string, std::optional<std::string>> dynamicToldAt_;
  std::vector<std::string> dynamicTold_;
  std::optional<std::string> writesRefusal_;
  bool comparing_ = false;
  bool mapFailing_ = false;
  // Whether the server shows this user the open transactions (PROCESS).
  enum class Writes { kUntried, kShown, kRefused };
  Writes writes_ = Writes::kUntried;
  // The write transactions open at the last reading (or in the state
  // resumed from), and the earliest start
  // of those seen open once and gone at a later reading, until a cycle
  // loads what it feeds.
  std::vector<OpenWrite> openWrites_;
  std::optional<std::string> lateSince_;
  // The write transactions open at the last reading of sessions whose
  // default schema is another one: they may write here by qualified names,
  // which the server's list of transactions does not tell. Counted with
  // openWrites_ only while a table this source follows is being written.
  std::vector<OpenWrite> otherWritesRead_;
  // Whether the server lets this user ask for the tables' read lock (LOCK
  // TABLES), which tells whether a table is being written: tried at the
  // first reading that shows the transactions, whoever writes, so that a
  // missing right is told with the others, once the source compares.
  enum class Locks { kUntried, kShown, kRefused };
  Locks locks_ = Locks::kUntried;
  std::optional<std::string> locksRefusal_;
  // The stamps' and times' reads, side by side; made by the first cycle,
  // kept for the next. Last, so that its threads end first.
  Workers workers_;
};

}  // namespace dialstow::service
