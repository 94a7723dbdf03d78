// Many threads through one memcached client against a real memcached: no
// operation fails, no thread reads another's value, and the idle pool
// stays within its bound.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "store/memcache_client.h"
#include "support/memcached.h"

namespace {

TEST(MemcacheStress, threads_share_one_client) {
  constexpr int kThreads = 5;
  constexpr int kRounds = 20000;
  testsupport::MemcachedServer server;
  ASSERT_TRUE(server.Running()) << server.Log();
  // What is under test is sharing, not speed: with both cores busy (this
  // suite also runs under the sanitizers) a thread can sit unscheduled past
  // the 100 ms deadline, which the fake-server cases check on their own.
  store::MemcacheOptions patient;
  patient.connect_timeout = std::chrono::seconds(2);
  patient.op_timeout = std::chrono::seconds(5);
  auto client = store::MemcacheClient::New(server.Address(), patient);

  std::atomic<int> failures{0};
  std::mutex mu;
  std::string first_failure;
  auto fail = [&](std::string text) {
    if (failures.fetch_add(1) == 0) {
      std::lock_guard lock(mu);
      first_failure = std::move(text);
    }
  };
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < kThreads; ++t) {
      workers.emplace_back([&, t] {
        for (int i = 0; i < kRounds; ++i) {
          // A few keys per thread, rewritten over and over.
          const std::string key = "sw:stress:" + std::to_string(t) + ":" + std::to_string(i % 7);
          const std::string value = std::to_string(t) + "|" + std::to_string(i);
          if (auto set = client->Set(key, value, 86400); !set) {
            fail("set " + key + ": " + set.error().text);
            continue;
          }
          auto got = client->Get(key);
          if (!got) {
            fail("get " + key + ": " + got.error().text);
          } else if (got->value != value) {
            fail("get " + key + ": read " + got->value + ", wrote " + value);
          }
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0) << "first: " << first_failure;
  EXPECT_LE(client->IdleCount(), 10u);
  EXPECT_GE(client->IdleCount(), 1u);
  EXPECT_EQ(server.Get("sw:stress:4:" + std::to_string((kRounds - 1) % 7)),
            "4|" + std::to_string(kRounds - 1));
}

}  // namespace
