#include "school/directory_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/test_files.h"

namespace kestrin::school {
namespace {

using Clock = std::chrono::steady_clock;

TEST(DirectoryWatch, WakesWhenAFileAppearsAndOtherwiseTimesOut) {
  kestrin::testing::TempDir dir;
  DirectoryWatch watch(dir.path() + "/");
  ASSERT_TRUE(watch.Watching());

  const auto start = Clock::now();
  watch.WaitForChange(20);  // nothing happens: back after the timeout
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(19));

  // A file created while nobody waits wakes the next wait at once; one
  // created during a wait ends it long before its timeout.
  kestrin::testing::WriteText(dir / "Gen1", "");
  auto before = Clock::now();
  watch.WaitForChange(60'000);
  EXPECT_LT(Clock::now() - before, std::chrono::seconds(30));

  std::thread market([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    kestrin::testing::WriteText(dir / "Gen2", "");
  });
  before = Clock::now();
  watch.WaitForChange(60'000);
  EXPECT_LT(Clock::now() - before, std::chrono::seconds(30));
  market.join();
}

TEST(DirectoryWatch, DirectoryOfAPrefix) {
  EXPECT_EQ(DirectoryOfPrefix("Market/"), "Market/");
  EXPECT_EQ(DirectoryOfPrefix("run/Tree"), "run/");
  EXPECT_EQ(DirectoryOfPrefix("Tree"), "");
}

}  // namespace
}  // namespace kestrin::school
