// The change source that polls: each cycle reads the six tables' stamps
// (max(updated)) and, beside them in one more statement, their change times
// from information_schema; a table whose stamp or time moved changed.
#pragma once

#include <memory>
#include <string>

#include "platform/error.h"
#include "service/change_source.h"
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
  void SavePosition(ResumeState& state) const override;
  void ResumeFrom(const ResumeState& state) override;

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

 private:
  platform::Status readStamp(const std::string& statement, std::string& dest);
  // The tables' change times in one statement, the server's clock beside
  // them; the failure that stopped the read, dest untouched then.
  platform::Status readChangeTimes(ChangeTimes& dest);
  // Takes the change times read, or notes their failure.
  void takeChangeTimes(const platform::Status& read, ChangeTimes&& times);
  platform::Result<std::string> readSystemType();

  std::shared_ptr<store::MysqlPool> database_;
  DBTimestamps latestStamps_;
  DBTimestamps rememberedStamps_;
  ChangeTimes latestTimes_;
  ChangeTimes rememberedTimes_;
  // Whether the last reading of the change times failed, so that a
  // lasting failure is told once, not every cycle.
  bool timesFailing_ = false;
};

}  // namespace dialstow::service
