// Worker threads kept for a run: a room that runs the tasks of a step side
// by side (the change source's short reads, the loader's datasets, feeders
// and removals) owns a pool and hands it each step's tasks as a batch, which
// the step's scope waits for. The threads are made once, as the largest
// batch needs them, and end with the pool, so that a cycle like the last
// one starts no thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

namespace dialstow::service {

// Logs that a worker thread could not be had; kept out of line so that
// this header needs no log.
void LogNoWorker(const std::exception& e);

// Counts the tasks of a batch still running: counted up before each task
// starts, down once the task and what it captured are gone.
class WaitGroup {
 public:
  void Add();
  void Done();
  // Returns once every task counted has ended.
  void Wait();

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  std::size_t running_ = 0;
};

// The pool. Every task given runs at once on a thread of its own for as
// long as it runs, as a thread started for it would: on a thread that
// waits idle, or on a new one when none does. A task may start tasks of
// its own on the same pool (a dataset's feeders): they never wait for a
// thread held by the task that waits for them.
class Workers {
 public:
  Workers() = default;
  // Stops the threads and joins them. Every batch has been waited for:
  // the pool outlives the steps that use it.
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Runs task, counted in group. A thread that cannot be had runs nothing
  // and counts nothing; the failure is logged and the result says so.
  bool Start(WaitGroup& group, std::move_only_function<void()> task);

  // The threads the pool holds, busy or idle.
  std::size_t Threads() const;

 private:
  struct Task {
    std::move_only_function<void()> run;
    WaitGroup* group = nullptr;
  };
  void serve(const std::stop_token& stop, Task task);

  mutable std::mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<Task> tasks_;
  // Threads waiting for a task, less the tasks queued for them.
  std::size_t idle_ = 0;
  std::vector<std::jthread> threads_;
};

// The tasks of one step on a pool, waited for when the scope that holds
// them ends, so that what they write is read after them.
class WorkerBatch {
 public:
  explicit WorkerBatch(Workers& pool) : pool_(pool) {}
  ~WorkerBatch() { group_.Wait(); }
  WorkerBatch(const WorkerBatch&) = delete;
  WorkerBatch& operator=(const WorkerBatch&) = delete;

  // See Workers::Start.
  template <class F>
  bool Start(F fn) {
    return pool_.Start(group_, std::move_only_function<void()>(std::move(fn)));
  }
  void Wait() { group_.Wait(); }

 private:
  Workers& pool_;
  WaitGroup group_;
};

}  // namespace dialstow::service
