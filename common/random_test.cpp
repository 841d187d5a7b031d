#include "common/random.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace kestrin {
namespace {

// Draws worked out by hand from the definition: seed := seed * 134775813 + 1
// (mod 2^32), result := high 32 bits of seed * n.
TEST(Random, DrawsMatchTheDefinition) {
  struct Case {
    std::uint32_t seed;
    std::vector<std::uint32_t> ranges;
    std::vector<std::uint32_t> draws;
    std::uint32_t seedAfter;
  } cases[] = {
      {0, {100, 100, 100, 100, 100}, {0, 3, 86, 20, 27}, 1172187917u},
      {1, {10000, 10000, 10000, 10000}, {313, 8610, 2025, 2729}, 1172187917u},
      {4294967295u, {2, 2, 2, 2}, {1, 0, 1, 0}, 567969323u},
      {123456789, {1000, 500, 10, 0, 4294967295u}, {543, 197, 3, 0, 3478552677u}, 3478552678u},
  };
  for (const Case& c : cases) {
    Random random(c.seed);
    for (std::size_t i = 0; i < c.ranges.size(); ++i) {
      EXPECT_EQ(random(c.ranges[i]), c.draws[i]) << "seed " << c.seed << " draw " << i;
    }
    EXPECT_EQ(random.seed(), c.seedAfter);
  }
}

}  // namespace
}  // namespace kestrin
