// The worker pool the rooms keep for a run: every task of a batch runs side
// by side with the others, as on a thread of its own (the loader's datasets
// each hold a connection, the caches' feeders each wait on their own
// server), a task may start tasks of its own on the same pool, and a batch
// no larger than the largest before it starts no thread.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "service/plan/workers.h"

namespace {

using dialstow::service::WorkerBatch;
using dialstow::service::Workers;

// Tasks that wait for each other: only tasks running side by side all get
// past it. The bound only keeps a pool that runs them one after another
// from hanging the suite; no test waits on it when the pool is sound.
class Meeting {
 public:
  explicit Meeting(std::size_t expected) : expected_(expected) {}
  bool Arrive() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    all_.notify_all();
    return all_.wait_for(lock, std::chrono::seconds(60), [this] { return arrived_ >= expected_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_;
  std::size_t expected_;
  std::size_t arrived_ = 0;
};

// Runs a batch of n tasks that meet; the threads they ran on.
std::set<std::thread::id> RunMeeting(Workers& pool, std::size_t n) {
  Meeting meeting(n);
  std::vector<std::thread::id> ran(n);
  std::vector<char> met(n, 0);
  {
    WorkerBatch batch(pool);
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_TRUE(batch.Start([&, i] {
        met[i] = meeting.Arrive() ? 1 : 0;
        ran[i] = std::this_thread::get_id();
      }));
    }
  }
  // Read after the batch: leaving it waited for every task.
  for (std::size_t i = 0; i < n; ++i) EXPECT_TRUE(met[i]) << "task " << i << " ran alone";
  return {ran.begin(), ran.end()};
}

TEST(Workers, a_batch_runs_its_tasks_side_by_side) {
  Workers pool;
  EXPECT_EQ(RunMeeting(pool, 8).size(), 8U);
  EXPECT_EQ(pool.Threads(), 8U);
}

TEST(Workers, a_batch_no_larger_than_the_largest_before_starts_no_thread) {
  struct Case {
    std::string name;
    std::vector<std::size_t> batches;
    std::vector<std::size_t> threadsAfter;  // the pool's threads after each batch
  };
  const std::vector<Case> cases = {
      {.name = "idle cycles alike", .batches = {7, 7, 7, 7, 7}, .threadsAfter = {7, 7, 7, 7, 7}},
      {.name = "a larger load grows it once",
       .batches = {2, 5, 1, 5, 4, 2},
       .threadsAfter = {2, 5, 5, 5, 5, 5}},
      {.name = "one task at a time", .batches = {1, 1, 1, 1}, .threadsAfter = {1, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workers pool;
    std::set<std::thread::id> seen;
    for (std::size_t b = 0; b < c.batches.size(); ++b) {
      const std::size_t before = seen.size();
      for (const auto& id : RunMeeting(pool, c.batches[b])) seen.insert(id);
      EXPECT_EQ(pool.Threads(), c.threadsAfter[b]) << "after batch " << b;
      // The threads that ran are the pool's: new ones only where it grew.
      EXPECT_EQ(seen.size(), c.threadsAfter[b]) << "after batch " << b;
      EXPECT_GE(seen.size(), before);
    }
  }
}

TEST(Workers, tasks_started_by_a_task_run_beside_it) {
  // Two datasets, each fanning out to three caches' feeders: the feeders
  // must run while their dataset's worker waits for them.
  Workers pool;
  Meeting feeders(6);
  std::vector<char> met(6, 0);
  {
    WorkerBatch datasets(pool);
    for (std::size_t d = 0; d < 2; ++d) {
      ASSERT_TRUE(datasets.Start([&, d] {
        WorkerBatch own(pool);
        for (std::size_t c = 0; c < 3; ++c) {
          EXPECT_TRUE(own.Start([&, d, c] { met[d * 3 + c] = feeders.Arrive() ? 1 : 0; }));
        }
      }));
    }
  }
  for (std::size_t i = 0; i < met.size(); ++i) EXPECT_TRUE(met[i]) << "feeder " << i;
  EXPECT_EQ(pool.Threads(), 8U);
}

}  // namespace
