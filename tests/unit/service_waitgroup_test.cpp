// The completion counter: Wait returns only once every counted worker has
// signalled, and a WaitGroup may be destroyed as soon as Wait returns.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "service/dialstow.h"

namespace {

using dialstow::service::WaitGroup;

TEST(WaitGroup, wait_without_workers_returns_at_once) {
  WaitGroup wg;
  std::promise<void> returned;
  auto future = returned.get_future();
  std::jthread waiter([&] {
    wg.Wait();
    returned.set_value();
  });
  bool in_time = future.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // A waiter stuck on the empty count is woken by one worker coming and
  // going, so that the failure ends the test instead of hanging it.
  if (!in_time) {
    wg.Add(1);
    wg.Done();
  }
  EXPECT_TRUE(in_time) << "Wait blocked with no worker counted";
}

TEST(WaitGroup, wait_returns_only_after_every_done) {
  constexpr int kWorkers = 5;
  WaitGroup wg;
  std::atomic<int> finished{0};
  std::atomic<bool> release{false};
  std::vector<std::jthread> workers;
  for (int i = 0; i < kWorkers; ++i) {
    wg.Add(1);
    workers.emplace_back([&] {
      while (!release) std::this_thread::yield();
      ++finished;
      wg.Done();
    });
  }
  std::atomic<bool> returned{false};
  std::jthread waiter([&] {
    wg.Wait();
    returned = true;
    EXPECT_EQ(finished.load(), kWorkers);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned.load()) << "Wait returned before any worker signalled";
  release = true;
}

TEST(WaitGroup, add_many_at_once_counts_each) {
  WaitGroup wg;
  wg.Add(3);
  std::atomic<bool> returned{false};
  std::jthread waiter([&] {
    wg.Wait();
    returned = true;
  });
  wg.Done();
  wg.Done();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(returned.load()) << "Wait returned with one worker still counted";
  wg.Done();
  waiter.join();
  EXPECT_TRUE(returned.load());
}

// A waiter that returns and destroys the group at once must not leave the
// last signaller touching freed state (AddressSanitizer catches that), and
// must not have returned before the signal.
TEST(WaitGroup, survives_destruction_right_after_wait) {
  for (int round = 0; round < 2000; ++round) {
    std::optional<WaitGroup> wg(std::in_place);
    wg->Add(1);
    std::atomic<bool> signalled{false};
    std::jthread worker([group = &*wg, &signalled] {
      signalled = true;
      group->Done();
    });
    wg->Wait();
    ASSERT_TRUE(signalled.load()) << "Wait returned before Done in round " << round;
    wg.reset();
  }
}

}  // namespace
