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

}  // namespace

bool LoadCycle::fold(std::vector<CacheStep>& steps, CycleReport& report, bool whole) {
  const bool several = caches_.size() > 1;
  bool complete = true;
  bool everyUp = true;
  for (std::size_t c = 0; c < steps.size(); ++c) {
    CycleReport& side = steps[c].report;
    caches_[c].complete = side.complete;
    complete = complete && side.complete;
    everyUp = everyUp && side.cacheUp == true;
    whole = whole && steps[c].whole;
    if (report.notLoaded.empty() && !side.notLoaded.empty()) {
      report.notLoaded = several ? caches_[c].name + ": " + side.notLoaded : side.notLoaded;
    }
    if (several) {
      CacheReport cache{.name = caches_[c].name,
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
      report.caches.push_back(std::move(cache));
    }
  }
  if (!report.cacheUp) report.cacheUp = everyUp;
  report.complete = complete;
  return whole;
}

void LoadCycle::loadAndSettle(CycleKind kind, std::vector<CacheStep>& steps, CycleReport& report) {
  std::vector<CacheWants> wants(caches_.size());
  PerDataset wanted{};
  for (std::size_t c = 0; c < caches_.size(); ++c) {
    if (!steps[c].any) continue;
    wants[c].wanted = steps[c].wanted;
    // The full reload sends every record: the records expire a day after
    // they were stored, and a cache may have lost one that no counter told
    // of (an item deleted by hand).
    if (kind != CycleKind::kFull) wants[c].trusted = caches_[c].ledger->Trusted();
    for (std::size_t d = 0; d < kDatasetCount; ++d) wanted[d] = wanted[d] || steps[c].wanted[d];
  }
  const std::vector<LoadRun> loaded =
      rooms_.loader->LoadInto(wants, SystemTypeOf(database_.systemType));

  // The datasets as read, with the stores of every cache added up; what
  // the database side counts as lost is what every cache lost.
  DatasetRuns merged{};
  DatasetOutcomes outcomes{};
  for (std::size_t d = 0; d < kDatasetCount; ++d) {
    bool first = true;
    for (std::size_t c = 0; c < caches_.size(); ++c) {
      if (!steps[c].wanted[d] || !steps[c].any) continue;
      const DatasetRun& run = loaded[c].runs[d];
      if (first) {
        merged[d] = run;
        outcomes[d] = {run.failed, run.stored.refused, run.stored.lost};
        first = false;
        continue;
      }
      LoadSummary& sum = merged[d].stored;
      sum.stored += run.stored.stored;
      sum.unchanged += run.stored.unchanged;
      sum.refused += run.stored.refused;
      sum.lost += run.stored.lost;
      sum.bytes += run.stored.bytes;
      outcomes[d].refused = std::min(outcomes[d].refused, run.stored.refused);
      outcomes[d].lost = std::min(outcomes[d].lost, run.stored.lost);
    }
    if (merged[d].connectionFailed) database_.up = false;
  }
  for (const LoadRun& run : loaded) report.staleRemoved += run.staleRemoved;
  reportDatasets(report, wanted, merged);
  rooms_.changes->CycleEnded(wanted, outcomes);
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

  for (std::size_t c = 0; c < caches_.size(); ++c) {
    CacheStep& step = steps[c];
    if (!step.any) continue;
    Cache& cache = caches_[c];
    const LoadRun& run = loaded[c];
    if (caches_.size() > 1) {
      step.report.staleRemoved = run.staleRemoved;
      reportDatasets(step.report, step.wanted, run.runs);
    }
    DatasetOutcomes own{};
    PerDataset skipped{};
    PerDataset confirmed{};
    std::int64_t written = 0;
    for (std::size_t d = 0; d < kDatasetCount; ++d) {
      own[d] = {run.runs[d].failed, run.runs[d].stored.refused, run.runs[d].stored.lost};
      written += run.runs[d].stored.bytes;
      skipped[d] = run.runs[d].stored.unchanged > 0;
      confirmed[d] = run.runs[d].stored.failed() == 0;
    }
    // The stamps the rule keeps are the change source's; the cycle takes the
    // datasets to retry and whether the marker may follow.
    const CycleEnd end = AfterCycle(DBTimestamps{}, DBTimestamps{}, cache.retry, step.wanted, own);
    cache.retry = end.retry;
    // A removal that failed is tried again at the next cycle, not at the
    // dataset's next change or the full reload: an idle watch may see
    // neither for hours, and the deleted rows' records stay until then. The
    // marker does not wait for it: the records the rows gave are all there.
    cache.removalRetried = RetryRemoval(run.staleKept, cache.removalRetried);
    for (std::size_t d = 0; d < kDatasetCount; ++d) {
      cache.retry[d] = cache.retry[d] || cache.removalRetried[d];
    }
    bool retrying = false;
    for (bool r : cache.retry) retrying = retrying || r;
    if (retrying) cache.ledger->ForgetState();

    cache.ledger->SkippedIn(skipped);
    cache.ledger->ConfirmedIn(confirmed);
    cache.ledger->RemovedIn(run.staleRemoved);
    step.whole =
        cache.ledger->Settle(end, step.wanted, *step.marker, written, step.report, *rooms_.changes);
  }
}

}  // namespace dialstow::service
