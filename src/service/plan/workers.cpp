#include "service/plan/workers.h"

#include <string>

#include "platform/log/log.h"

namespace dialstow::service {

void LogNoWorker(const std::exception& e) {
  platform::log::Error().Msg(std::string("could not start a worker thread: ") + e.what());
}

void WaitGroup::Add() {
  std::lock_guard lock(mutex_);
  ++running_;
}

void WaitGroup::Done() {
  std::lock_guard lock(mutex_);
  // Told under the lock: the waiter may end the group as soon as it can
  // take the lock again.
  if (--running_ == 0) done_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock lock(mutex_);
  done_.wait(lock, [this] { return running_ == 0; });
}

Workers::~Workers() {
  for (auto& thread : threads_) thread.request_stop();
  threads_.clear();  // joins them
}

bool Workers::Start(WaitGroup& group, std::move_only_function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    group.Add();
    if (idle_ > 0) {
      --idle_;
      tasks_.push_back({std::move(task), &group});
      wake_.notify_one();
      return true;
    }
    try {
      threads_.emplace_back([this, first = Task{std::move(task), &group}](
                                std::stop_token stop) mutable { serve(stop, std::move(first)); });
      return true;
    } catch (const std::exception& e) {
      group.Done();
      LogNoWorker(e);
    }
  }
  return false;
}

std::size_t Workers::Threads() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void Workers::serve(const std::stop_token& stop, Task task) {
  for (;;) {
    task.run();
    // What the task captured goes before its batch may end.
    task.run = nullptr;
    std::unique_lock lock(mutex_);
    // Idle before the batch learns the task ended: a step that starts the
    // next batch at once finds this thread, and the pool does not grow
    // from one cycle to the next.
    ++idle_;
    task.group->Done();
    if (!wake_.wait(lock, stop, [this] { return !tasks_.empty(); })) return;
    task = std::move(tasks_.front());
    tasks_.pop_front();
  }
}

}  // namespace dialstow::service
