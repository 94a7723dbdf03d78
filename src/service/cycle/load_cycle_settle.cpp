// The load cycle's caches after the loaders: what the caches' own steps
// say of the cycle as a whole, and how each cache's ledger settles what
// the cache holds once the datasets it wanted were loaded into it.
#include <algorithm>

#include "service/cycle/load_cycle.h"

namespace dialstow::service {

namespace {

// What the report says of the datasets whose loaders started.
void reportDatasets(CycleReport& report, const PerDataset& wanted, const DatasetRuns& runs) {
  for (std::size_t d = 0; d < wanted.size(); ++d) {
    if (!wanted[d]) continue;
    const DatasetRun& run = runs[d];
    report.datasets.push_back({Datasets()[d].name, run.failed, run.stored, run.seconds});
    report.records += run.stored.rows;
    report.refused += run.stored.failed();
    if (!run.failed) {
      report.loaded.emplace_back(Datasets()[d].name);
      continue;
    }
    report.broken.emplace_back(Datasets()[d].name);
    if (!report.failed) {
      report.failed = true;
      report.cause = run.cause;
    }
  }
}

// One cache's part of the report, when the run keeps several.
CacheReport cacheReport(const std::string& name, const CycleReport& side) {
  CacheReport cache{.name = name,
                    .up = side.cacheUp,
                    .complete = side.complete,
                    .notLoaded = side.notLoaded,
                    .stored = {},
                    .staleRemoved = side.staleRemoved,
                    .evictions = 0};
  for (const auto& set : side.datasets) {
    cache.stored.rows += set.summary.rows;
    cache.stored.stored += set.summary.stored;
    cache.stored.unchanged += set.summary.unchanged;
    cache.stored.refused += set.summary.refused;
    cache.stored.lost += set.summary.lost;
    cache.stored.bytes += set.summary.bytes;
  }
  return cache;
}

}  // namespace

bool LoadCycle::fold(std::vector<CacheStep>& steps, CycleReport& report, bool whole) {
  bool complete = true;
  bool everyUp = true;
  for (std::size_t c = 0; c < steps.size(); ++c) {
    const CycleReport& side = steps[c].report;
    const std::string& name = caches_[c].name;
    caches_[c].complete = side.complete;
    complete = complete && side.complete;
    everyUp = everyUp && side.cacheUp == true;
    whole = whole && steps[c].whole;
    if (report.notLoaded.empty() && !side.notLoaded.empty()) {
      report.notLoaded = name.empty() ? side.notLoaded : name + ": " + side.notLoaded;
    }
    // A cache without a name is the run's only one: the report's own
    // fields tell of it.
    if (!name.empty()) report.caches.push_back(cacheReport(name, side));
  }
  if (!report.cacheUp) report.cacheUp = everyUp;
  report.complete = complete;
  return whole;
}

void LoadCycle::loadAndSettle(CycleKind kind, std::vector<CacheStep>& steps, CycleReport& report) {
  const std::vector<CacheWants> wanted = wants(kind, steps);
  const std::vector<LoadRun> loaded =
      rooms_.loader->LoadInto(wanted, SystemTypeOf(database_.systemType));
  PerDataset any{};
  for (const CacheWants& cache : wanted) any = Either(any, cache.wanted);
  const Merged merged = merge(steps, loaded);
  for (std::size_t d = 0; d < kDatasetCount; ++d) {
    if (merged.runs[d].connectionFailed) database_.up = false;
  }
  for (const LoadRun& run : loaded) report.staleRemoved += run.staleRemoved;
  reportDatasets(report, any, merged.runs);
  rooms_.changes->CycleEnded(any, merged.outcomes);
  // The records stopped where the lease ran out: nothing of this cycle is
  // settled, and no marker or state goes out. The lock's next turn lets
  // the lock go, and whoever takes it starts as a run's first cycle does.
  if (leaseLapsed()) {
    if (!report.failed) {
      report.failed = true;
      report.cause = "the watch lock's lease ran out";
    }
    for (CacheStep& step : steps) step.whole = false;
    return;
  }
  // One position for every cache: the one the source keeps after the loads.
  ResumeState position{};
  position.database = rooms_.changes->Origin();
  position.source = rooms_.changes->Position();
  for (std::size_t c = 0; c < caches_.size(); ++c) {
    if (steps[c].any) steps[c].whole = settle(caches_[c], steps[c], loaded[c], position);
  }
}

std::vector<CacheWants> LoadCycle::wants(CycleKind kind,
                                         const std::vector<CacheStep>& steps) const {
  std::vector<CacheWants> wants(caches_.size());
  for (std::size_t c = 0; c < caches_.size(); ++c) {
    if (!steps[c].any) continue;
    wants[c].wanted = steps[c].wanted;
    // The full reload sends every record: the records expire a day after
    // they were stored, and a cache may have lost one that no counter told
    // of (an item deleted by hand).
    if (kind != CycleKind::kFull) wants[c].trusted = caches_[c].ledger->Trusted();
  }
  return wants;
}

// What the database side counts as lost is what every cache lost.
LoadCycle::Merged LoadCycle::merge(const std::vector<CacheStep>& steps,
                                   const std::vector<LoadRun>& loaded) const {
  Merged merged;
  for (std::size_t d = 0; d < kDatasetCount; ++d) {
    bool first = true;
    for (std::size_t c = 0; c < caches_.size(); ++c) {
      if (!steps[c].wanted[d] || !steps[c].any) continue;
      const DatasetRun& run = loaded[c].runs[d];
      if (first) {
        merged.runs[d] = run;
        merged.outcomes[d] = {run.failed, run.stored.refused, run.stored.lost};
        first = false;
        continue;
      }
      LoadSummary& sum = merged.runs[d].stored;
      sum.stored += run.stored.stored;
      sum.unchanged += run.stored.unchanged;
      sum.refused += run.stored.refused;
      sum.lost += run.stored.lost;
      sum.bytes += run.stored.bytes;
      merged.outcomes[d].refused = std::min(merged.outcomes[d].refused, run.stored.refused);
      merged.outcomes[d].lost = std::min(merged.outcomes[d].lost, run.stored.lost);
    }
  }
  return merged;
}

bool LoadCycle::settle(Cache& cache, CacheStep& step, const LoadRun& run,
                       const ResumeState& position) {
  step.report.staleRemoved = run.staleRemoved;
  reportDatasets(step.report, step.wanted, run.runs);
  CacheLoads loads{.wanted = step.wanted, .marker = *step.marker, .removed = run.staleRemoved};
  DatasetOutcomes outcomes{};
  for (std::size_t d = 0; d < kDatasetCount; ++d) {
    const LoadSummary& stored = run.runs[d].stored;
    outcomes[d] = {run.runs[d].failed, stored.refused, stored.lost};
    loads.written += stored.bytes;
    loads.skipped[d] = stored.unchanged > 0;
    loads.confirmed[d] = stored.failed() == 0;
  }
  // The change source keeps its own position; the cycle takes the datasets
  // to retry and whether the marker may follow.
  loads.end = AfterLoads(cache.retry, step.wanted, outcomes);
  // A removal that failed is tried again at the next cycle, not at the
  // dataset's next change or the full reload: an idle watch may see
  // neither for hours, and the deleted rows' records stay until then. The
  // marker does not wait for it: the records the rows gave are all there.
  cache.removalRetried = RetryRemoval(run.staleKept, cache.removalRetried);
  cache.retry = Either(loads.end.retry, cache.removalRetried);
  loads.retrying = std::any_of(cache.retry.begin(), cache.retry.end(), [](bool r) { return r; });
  return cache.ledger->Settle(loads, step.report, position);
}

}  // namespace dialstow::service
