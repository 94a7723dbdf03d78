// What a load cycle asks of the database besides the datasets' rows: what
// changed since the last cycle, the database's status and system type, and
// the remembered position that a restart resumes from. The cycle sees only
// this interface, so that another way of learning the changes (following
// the database's commit log) can stand beside today's polling one without
// touching the cycle, the ledger or the loader.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <string>

#include "platform/error.h"
#include "service/plan/cycle_plan.h"
#include "service/plan/resume_state.h"
#include "service/plan/source_figures.h"

namespace dialstow::service {

// How a watch learns of changes: polling the tables' stamps each cycle, or
// following the database's binary log.
enum class ChangeKind { kPoll, kBinlog };

// The database's answer to the status read: whether it answered, the
// system type it gave, and why not when it did not.
struct DatabaseStatus {
  bool up = false;
  std::string systemType;  // the system type as the database wrote it
  std::string cause;       // the failure's text, when not up
};

using DatasetOutcomes = std::array<DatasetOutcome, kDatasetCount>;

class ChangeSource {
 public:
  virtual ~ChangeSource() = default;

  // Reads the database's status and system type; logs a failure.
  virtual DatabaseStatus ReadStatus() = 0;
  // The datasets fed by something that changed since the position the
  // source remembers. Fails (logged once) when the database cannot be
  // reached; the caller then counts it as down.
  virtual platform::Result<PerDataset> ChangedSinceLastCycle() = 0;
  // What a cycle that started loaders did with the datasets it loaded: the
  // source moves its position on past what was loaded, and keeps it where
  // every dataset a change fed failed, so that the change is seen again.
  virtual void CycleEnded(const PerDataset& loaded, const DatasetOutcomes& outcomes) = 0;

  // Which database the source reads: host, port and schema.
  virtual std::string Origin() const = 0;
  // Its part of the state a restart resumes from, in its own text (lines
  // of plan/state_text.h's form), which the cache's ledger stores beside
  // its own lines without reading it; and that text handed back from a
  // state found to fit this database and cache. A source that finds it
  // unusable (another source's, a position the database no longer has)
  // says why in one line and answers false: the cycle then loads
  // everything.
  virtual std::string Position() const = 0;
  virtual bool ResumeFrom(std::string_view position) = 0;

  // Waits until the source knows of a change not yet taken, or until the
  // deadline; whether one came. A source that learns of changes only when
  // asked (polling) has nothing to wait for and answers false at once.
  virtual bool WaitForChange(std::chrono::steady_clock::time_point /*deadline*/) { return false; }

  // The figures the metrics tell of the source, which it writes as they
  // change; nothing for a source that has none to tell (polling).
  virtual std::shared_ptr<const LogFigures> Figures() const { return nullptr; }
};

}  // namespace dialstow::service
