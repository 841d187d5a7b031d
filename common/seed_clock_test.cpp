#include "common/seed_clock.h"

#include <gtest/gtest.h>

#include <string>

#include "common/errors.h"
#include "common/random.h"
#include "common/test_files.h"

namespace kestrin {
namespace {

using testing::TempDir;
using testing::WriteText;

TEST(SeedClock, SeedKeyTurnsTheClockIntoACounter) {
  TempDir dir;
  const std::string path = dir / "Kestrin.ini";
  struct Case {
    const char* seedLine;
    std::uint32_t first;
  } cases[] = {{"Seed=5", 5},
               {"seed = 4294967295", 4294967295u},
               {"Seed=-1", 4294967295u},
               {"Seed=4294967301", 5}};
  for (const Case& c : cases) {
    WriteText(path, std::string("[Common]\r\n") + c.seedLine + "\r\n");
    SeedClock clock = SeedClock::FromSettings(path);
    ASSERT_TRUE(clock.IsCounter()) << c.seedLine;
    // Every reading, of either kind, is the previous one plus 1 (mod 2^32).
    EXPECT_EQ(clock.MillisecondsOfDay(), c.first) << c.seedLine;
    EXPECT_EQ(clock.TimeOfDayHhnnss(), c.first + 1u) << c.seedLine;
    EXPECT_EQ(clock.MillisecondsOfDay(), c.first + 2u) << c.seedLine;
  }
}

// The school's stream starts half a day of the millisecond clock away from
// the market's and wraps at a whole day, so the two never meet.
TEST(SeedClock, TheSchoolsStreamIsHalfADayAway) {
  TempDir dir;
  const std::string path = dir / "KestrinA.ini";
  struct Case {
    const char* seedLine;
    std::uint32_t first, second;
  } cases[] = {
      {"Seed=5", 43200005, 43200006},
      {"Seed=43199999", 86399999, 0},
      {"Seed=43200000", 0, 1},
      {"Seed=86400000", 43200000, 43200001},
      {"Seed=-1", (4294967295ull + 43200000) % 86400000, (4294967295ull + 43200001) % 86400000}};
  for (const Case& c : cases) {
    WriteText(path, std::string("[Common]\r\n") + c.seedLine + "\r\n");
    SeedClock clock = SeedClock::FromSettings(path, SeedClock::Stream::School);
    EXPECT_EQ(clock.MillisecondsOfDay(), c.first) << c.seedLine;
    EXPECT_EQ(clock.TimeOfDayHhnnss(), c.second) << c.seedLine;
  }
  WriteText(path, "[Common]\r\nRunning=1\r\n");
  EXPECT_FALSE(SeedClock::FromSettings(path, SeedClock::Stream::School).IsCounter());
}

TEST(SeedClock, WithoutSeedReadsTheWallClock) {
  TempDir dir;
  const std::string path = dir / "Kestrin.ini";
  for (const char* content :
       {"[Common]\r\nRunning=1\r\n", "[Common]\r\nSeed=\r\n", "[Common]\r\nSeed=Not_Found\r\n"}) {
    WriteText(path, content);
    SeedClock clock = SeedClock::FromSettings(path);
    EXPECT_FALSE(clock.IsCounter()) << content;
    EXPECT_LT(clock.MillisecondsOfDay(), 86400000u);
    const std::uint32_t t = clock.TimeOfDayHhnnss();
    EXPECT_LT(t / 10000, 24u);
    EXPECT_LT(t / 100 % 100, 60u);
    EXPECT_LT(t % 100, 60u);
  }
  EXPECT_FALSE(SeedClock::FromSettings(dir / "missing.ini").IsCounter());
}

TEST(SeedClock, RejectsASeedThatIsNotAnInteger) {
  TempDir dir;
  const std::string path = dir / "Kestrin.ini";
  for (const char* bad : {"12a", "1.5", "0x10", "-", "99999999999999999999"}) {
    WriteText(path, std::string("[Common]\r\nSeed=") + bad + "\r\n");
    try {
      SeedClock::FromSettings(path);
      ADD_FAILURE() << bad << " accepted";
    } catch (const ConversionError& e) {
      EXPECT_EQ(std::string(e.what()),
                path + ": key Seed: '" + bad + "' is not a valid integer value");
    }
  }
}

// r := Random(10000); if Random(2) = 1 the seed becomes T - r, else T + r,
// modulo 2^32. Draws worked out by hand from the generator's definition.
TEST(ReseedForGeneration, TakesTheDrawsThenOneClockReading) {
  struct Case {
    std::uint32_t seed;
    std::uint32_t t;
    std::uint32_t expected;
  } cases[] = {
      {4, 5, 1260},                   // r = 1255, second draw 0: T + r
      {1, 5, 4294966988u},            // r = 313, second draw 1: T - r wraps
      {1, 120000, 119687},            // same draws, T = 12:00:00
      {0, 4294967295u, 4294967295u},  // r = 0
  };
  for (const Case& c : cases) {
    Random random(c.seed);
    SeedClock clock(c.t);
    ReseedForGeneration(random, clock);
    EXPECT_EQ(random.seed(), c.expected) << "seed " << c.seed << " T " << c.t;
    EXPECT_EQ(clock.TimeOfDayHhnnss(), c.t + 1u);  // exactly one reading was taken
  }
}

}  // namespace
}  // namespace kestrin
