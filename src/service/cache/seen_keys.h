// The keys one load cycle produced, held in a fixed amount of memory however
// many keys there are and however long they are: a Bloom filter.
//
// It may answer "maybe seen" for a key that was never added, never "not
// seen" for one that was. The removal of stale records deletes only keys
// answered "not seen", so the filter can keep a stale record for one more
// cycle, but never removes a live one. The seed changes every bit position:
// a stale key that one cycle's filter happens to cover is covered again in
// the next cycle only by the same small chance, so it does not stay for long.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace dialstow::service {

class SeenKeys {
 public:
  // 2 MiB: at a million keys about one stale key in 1,400 is kept for a
  // cycle; at a hundred thousand, practically none. It fits the process's
  // memory target with room to spare.
  static constexpr std::size_t kDefaultBytes = std::size_t{2} << 20;
  // A key's bits all lie in one block of one cache line, a bit in each of
  // its words: one memory access per key instead of one per bit, which
  // is what a load of a million keys pays for, at a slightly higher rate of
  // false answers than bits spread over the whole filter.
  static constexpr std::size_t kBlockWords = 8;

  // bytes is rounded down to a power of two, at least one block.
  explicit SeenKeys(std::uint64_t seed, std::size_t bytes = kDefaultBytes);
  SeenKeys(const SeenKeys&) = delete;
  SeenKeys& operator=(const SeenKeys&) = delete;

  // Safe from several threads at once. Answers read after those threads
  // have been joined see every key they added.
  void Add(std::string_view key);
  bool MaybeSeen(std::string_view key) const;

  std::size_t Bytes() const { return blocks_ * kBlockWords * sizeof(std::uint64_t); }

  // The expected share of "maybe seen" answers for keys never added, once
  // n distinct keys are in a filter of the given size.
  static double DesignRate(std::size_t bytes, std::size_t n);

 private:
  std::size_t blocks_;
  std::uint64_t seed_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> words_;
};

// A 64-bit hash of the bytes under a seed: a different seed gives unrelated
// values for the same bytes.
std::uint64_t SeededHash(std::string_view bytes, std::uint64_t seed);

// A seed that differs from every earlier one of this process and, in all
// likelihood, from those of earlier processes.
std::uint64_t NewSeed();

}  // namespace dialstow::service
