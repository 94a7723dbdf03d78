// The filter of keys seen in a load: it must never answer "not seen" for a
// key that was added (that would remove a live record), its false "maybe
// seen" answers must stay within the rate it was sized for, and a new seed
// must pick new false answers so a stale record is not kept twice running.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "service/cache/seen_keys.h"

namespace {

using dialstow::service::NewSeed;
using dialstow::service::SeededHash;
using dialstow::service::SeenKeys;

// Keys of every length up to past the 250-byte key limit, with any byte.
std::vector<std::string> RandomKeys(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::string> keys(n);
  for (auto& key : keys) {
    key.resize(rng() % 300);
    for (auto& ch : key) ch = static_cast<char>(rng());
  }
  return keys;
}

// Keys shaped like a large PBX's user records.
std::string UserKey(std::size_t i) {
  return "sw:u:tenant" + std::to_string(i / 100 + 1) + "-" + std::to_string(1000000 + i);
}

TEST(SeenKeys, never_misses_a_key_it_was_given) {
  auto keys = RandomKeys(200000, 7);
  SeenKeys seen(NewSeed());
  // Added from four threads at once, as the dataset loaders do.
  {
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (std::size_t i = t; i < keys.size(); i += 4) seen.Add(keys[i]);
      });
    }
  }
  std::size_t missed = 0;
  for (const auto& key : keys) missed += seen.MaybeSeen(key) ? 0u : 1u;
  EXPECT_EQ(missed, 0u);
}

TEST(SeenKeys, never_misses_when_overfull) {
  // Far more keys than the filter was sized for: its answers get worse,
  // but only towards "maybe seen".
  auto keys = RandomKeys(50000, 11);
  SeenKeys seen(NewSeed(), 4096);
  for (const auto& key : keys) seen.Add(key);
  for (const auto& key : keys) ASSERT_TRUE(seen.MaybeSeen(key));
}

TEST(SeenKeys, false_answers_stay_within_the_design_at_a_million_keys) {
  constexpr std::size_t kKeys = 1000000;
  SeenKeys seen(NewSeed());
  for (std::size_t i = 0; i < kKeys; ++i) seen.Add(UserKey(i));
  std::size_t wrong = 0;
  constexpr std::size_t kProbes = 1000000;
  for (std::size_t i = kKeys; i < kKeys + kProbes; ++i) wrong += seen.MaybeSeen(UserKey(i));
  double rate = static_cast<double>(wrong) / kProbes;
  double design = SeenKeys::DesignRate(SeenKeys::kDefaultBytes, kKeys);
  // Expected about 700 of a million (standard deviation about 26).
  EXPECT_LT(design, 0.001);
  EXPECT_LT(rate, design * 1.3) << wrong << " false answers";
  EXPECT_GT(rate, design * 0.7) << wrong << " false answers";
  EXPECT_EQ(seen.Bytes(), SeenKeys::kDefaultBytes);
}

TEST(SeenKeys, hundred_thousand_keys_give_no_false_answer) {
  // The size of the large exactness test: the default filter is far from
  // full, so every stale key is told apart.
  SeenKeys seen(NewSeed());
  for (std::size_t i = 0; i < 100000; ++i) seen.Add(UserKey(i));
  std::size_t wrong = 0;
  for (std::size_t i = 100000; i < 1100000; ++i) wrong += seen.MaybeSeen(UserKey(i));
  EXPECT_EQ(wrong, 0u);
}

TEST(SeenKeys, another_seed_misses_other_keys) {
  // A small, crowded filter so that false answers are many enough to
  // compare: about one in five.
  constexpr std::size_t kBytes = 64 * 1024;
  constexpr std::size_t kKeys = 95000;
  constexpr std::size_t kProbes = 100000;
  auto falseAnswers = [&](std::uint64_t seed) {
    SeenKeys seen(seed, kBytes);
    for (std::size_t i = 0; i < kKeys; ++i) seen.Add(UserKey(i));
    std::set<std::size_t> wrong;
    for (std::size_t i = kKeys; i < kKeys + kProbes; ++i) {
      if (seen.MaybeSeen(UserKey(i))) wrong.insert(i);
    }
    return wrong;
  };
  auto first = falseAnswers(NewSeed());
  auto second = falseAnswers(NewSeed());
  double p1 = static_cast<double>(first.size()) / kProbes;
  double p2 = static_cast<double>(second.size()) / kProbes;
  ASSERT_GT(p1, 0.05);
  ASSERT_GT(p2, 0.05);
  std::size_t both = 0;
  for (auto i : first) both += second.count(i);
  // Independent choices overlap in about p1 * p2 of the probes; the same
  // choices would overlap in all of them.
  double expected = p1 * p2 * kProbes;
  EXPECT_LT(static_cast<double>(both), expected * 1.2) << both << " keys missed twice";
  EXPECT_GT(static_cast<double>(both), expected * 0.8) << both << " keys missed twice";
}

TEST(SeenKeys, seeds_differ_and_change_the_hash) {
  std::set<std::uint64_t> seeds;
  for (int i = 0; i < 1000; ++i) seeds.insert(NewSeed());
  EXPECT_EQ(seeds.size(), 1000u);

  // Every key length class (short, word-sized, one and several steps).
  for (std::size_t len : {0u, 1u, 3u, 4u, 8u, 16u, 17u, 48u, 49u, 100u, 250u}) {
    std::string key(len, 'k');
    EXPECT_EQ(SeededHash(key, 1), SeededHash(key, 1)) << len;
    EXPECT_NE(SeededHash(key, 1), SeededHash(key, 2)) << len;
    if (len > 0) {
      std::string other = key;
      other.back() = 'l';
      EXPECT_NE(SeededHash(key, 1), SeededHash(other, 1)) << len;
      other = key;
      other.front() = 'l';
      EXPECT_NE(SeededHash(key, 1), SeededHash(other, 1)) << len;
    }
  }
}

}  // namespace
