// The system's pseudo-random generator: one per process (passed by reference
// to everything that draws, so a test can seed it and know every draw).
//
//   seed := seed * 134775813 + 1 (mod 2^32)
//   Random(n) := high 32 bits of the unsigned 64-bit product seed * n
//
// The order of draws is part of the system's behaviour.
#pragma once

#include <cstdint>

namespace kestrin {

class Random {
 public:
  explicit Random(std::uint32_t seed = 0) : seed_(seed) {}

  void Seed(std::uint32_t seed) { seed_ = seed; }
  [[nodiscard]] std::uint32_t seed() const { return seed_; }

  // A uniform integer in 0..n-1 (0 for n = 0). Advances the seed.
  std::uint32_t operator()(std::uint32_t n) {
    seed_ = seed_ * 134775813u + 1u;
    return static_cast<std::uint32_t>((static_cast<std::uint64_t>(seed_) * n) >> 32);
  }

 private:
  std::uint32_t seed_;
};

}  // namespace kestrin
