#include "service/cache/seen_keys.h"

#include <unistd.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <random>

namespace dialstow::service {
namespace {

__extension__ typedef unsigned __int128 U128;

constexpr std::uint64_t kP0 = 0xa0761d6478bd642full;
constexpr std::uint64_t kP1 = 0xe7037ed1a0b428dbull;
constexpr std::uint64_t kP2 = 0x8ebc6af09c88c6e3ull;
constexpr std::uint64_t kP3 = 0x589965cc75374cc3ull;

// The 128-bit product folded to 64 bits: every input bit reaches every
// output bit, which is what gives the hash its spread.
std::uint64_t Mum(std::uint64_t a, std::uint64_t b) {
  U128 r = static_cast<U128>(a) * b;
  return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

std::uint64_t Read8(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

std::uint64_t Read4(const unsigned char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

std::uint64_t SplitMix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

}  // namespace

// The multiply-and-fold construction of wyhash: 16 bytes per step (48 in
// three lanes for long keys), short keys read as overlapping words.
std::uint64_t SeededHash(std::string_view bytes, std::uint64_t seed) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t len = bytes.size();
  seed ^= Mum(seed ^ kP0, kP1);
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  if (len <= 16) {
    if (len >= 4) {
      const std::size_t mid = (len >> 3) << 2;
      a = (Read4(p) << 32) | Read4(p + mid);
      b = (Read4(p + len - 4) << 32) | Read4(p + len - 4 - mid);
    } else if (len > 0) {
      a = (std::uint64_t{p[0]} << 16) | (std::uint64_t{p[len >> 1]} << 8) | p[len - 1];
    }
  } else {
    std::size_t i = len;
    if (i > 48) {
      std::uint64_t s1 = seed;
      std::uint64_t s2 = seed;
      do {
        seed = Mum(Read8(p) ^ kP1, Read8(p + 8) ^ seed);
        s1 = Mum(Read8(p + 16) ^ kP2, Read8(p + 24) ^ s1);
        s2 = Mum(Read8(p + 32) ^ kP3, Read8(p + 40) ^ s2);
        p += 48;
        i -= 48;
      } while (i > 48);
      seed ^= s1 ^ s2;
    }
    while (i > 16) {
      seed = Mum(Read8(p) ^ kP1, Read8(p + 8) ^ seed);
      p += 16;
      i -= 16;
    }
    // At least 16 bytes were consumed, so these reads stay inside the key.
    a = Read8(p + i - 16);
    b = Read8(p + i - 8);
  }
  a ^= kP1;
  b ^= seed;
  U128 r = static_cast<U128>(a) * b;
  a = static_cast<std::uint64_t>(r);
  b = static_cast<std::uint64_t>(r >> 64);
  return Mum(a ^ kP0 ^ len, b ^ kP1);
}

std::uint64_t NewSeed() {
  static const std::uint64_t base = [] {
    std::uint64_t b =
        static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    b ^= static_cast<std::uint64_t>(::getpid()) << 32;
    try {
      std::random_device device;
      b ^= (std::uint64_t{device()} << 32) ^ device();
    } catch (const std::exception&) {
      // No entropy source: the clock and the process id still differ
      // between runs, and the counter below between cycles.
    }
    return b;
  }();
  static std::atomic<std::uint64_t> counter{0};
  return SplitMix(base + counter.fetch_add(1, std::memory_order_relaxed) * kP2);
}

namespace {

constexpr std::size_t kBlockBytes = SeenKeys::kBlockWords * sizeof(std::uint64_t);

std::size_t BlocksFor(std::size_t bytes) {
  return std::bit_floor(bytes < kBlockBytes ? kBlockBytes : bytes) / kBlockBytes;
}

// Where a key's bits lie: a block, and one bit in each of its words, six
// bits of a second spread value per word.
struct Spot {
  std::size_t block;
  std::uint64_t bits;
  Spot(std::string_view key, std::uint64_t seed, std::size_t blocks) {
    std::uint64_t h = SeededHash(key, seed);
    block = static_cast<std::size_t>(h & (blocks - 1));
    bits = Mum(h ^ kP2, seed ^ kP3);
  }
  std::uint64_t Mask(std::size_t word) const {
    return std::uint64_t{1} << ((bits >> (6 * word)) & 63);
  }
};

}  // namespace

SeenKeys::SeenKeys(std::uint64_t seed, std::size_t bytes)
    : blocks_(BlocksFor(bytes)),
      seed_(seed),
      // Value-initialised: every word starts at zero.
      words_(std::make_unique<std::atomic<std::uint64_t>[]>(blocks_ * kBlockWords)) {}

void SeenKeys::Add(std::string_view key) {
  Spot spot(key, seed_, blocks_);
  std::atomic<std::uint64_t>* block = &words_[spot.block * kBlockWords];
  for (std::size_t i = 0; i < kBlockWords; ++i) {
    std::uint64_t mask = spot.Mask(i);
    // Most bits are set already late in a load; reading first spares the
    // loaders from fighting over cache lines with writes they do not need.
    if ((block[i].load(std::memory_order_relaxed) & mask) == 0) {
      block[i].fetch_or(mask, std::memory_order_relaxed);
    }
  }
}

bool SeenKeys::MaybeSeen(std::string_view key) const {
  Spot spot(key, seed_, blocks_);
  const std::atomic<std::uint64_t>* block = &words_[spot.block * kBlockWords];
  for (std::size_t i = 0; i < kBlockWords; ++i) {
    if ((block[i].load(std::memory_order_relaxed) & spot.Mask(i)) == 0) return false;
  }
  return true;
}

double SeenKeys::DesignRate(std::size_t bytes, std::size_t n) {
  // Keys fall on blocks as a Poisson count; a block holding j keys answers
  // falsely when each word has the asked bit among the j set in it.
  const double perBlock = static_cast<double>(n) / static_cast<double>(BlocksFor(bytes));
  const auto words = static_cast<double>(kBlockWords);
  if (perBlock <= 0) return 0;
  double rate = 0;
  const double last = perBlock * 6 + 100;
  for (double j = 0; j <= last; ++j) {
    // Taken through logarithms: a crowded filter's e^-mean alone underflows.
    double weight = std::exp(j * std::log(perBlock) - perBlock - std::lgamma(j + 1));
    rate += weight * std::pow(1 - std::pow(1 - 1.0 / 64, j), words);
  }
  return rate;
}

}  // namespace dialstow::service
