/*
 * Checks that a wait ends early on an arrival or a removal and runs to its timeout when nothing
 * happens, and that a prefix is cut after its last slash. The events come from real files in a
 * temporary directory, some changed by a second thread while the main one waits. The bound of 30
 * seconds against a 60-second timeout tells a wake-up from a timeout even on a slow machine.
 */
#include "common/directory_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "common/test_files.h"

namespace kestrin {
namespace {

using Clock = std::chrono::steady_clock;

TEST(DirectoryWatch, WakesWhenAFileAppearsAndOtherwiseTimesOut) {
  kestrin::testing::TempDir dir;
  DirectoryWatch watch(dir.path() + "/", DirectoryWatch::Event::Arrival);
  ASSERT_TRUE(watch.Watching());

  const auto start = Clock::now();
  watch.Wait(20);  // nothing happens: back after the timeout
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(19));

  // A file created while nobody waits wakes the next wait at once; one
  // created during a wait ends it long before its timeout.
  kestrin::testing::WriteText(dir / "Gen1", "");
  auto before = Clock::now();
  watch.Wait(60'000);
  EXPECT_LT(Clock::now() - before, std::chrono::seconds(30));

  std::thread market([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    kestrin::testing::WriteText(dir / "Gen2", "");
  });
  before = Clock::now();
  // The previous wait drained the event of Gen1, so it cannot end this one early.
  watch.Wait(60'000);
  EXPECT_LT(Clock::now() - before, std::chrono::seconds(30));
  market.join();
}

TEST(DirectoryWatch, WakesWhenAFileGoes) {
  kestrin::testing::TempDir dir;
  kestrin::testing::WriteText(dir / "Gen1", "");
  DirectoryWatch watch(dir.path(), DirectoryWatch::Event::Removal);
  // Asserted before the thread starts: a failed ASSERT returns from the test, and destroying a
  // joinable std::thread ends the program.
  ASSERT_TRUE(watch.Watching());
  std::thread school([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::remove((dir / "Gen1").c_str());
  });
  const auto before = Clock::now();
  watch.Wait(60'000);
  EXPECT_LT(Clock::now() - before, std::chrono::seconds(30));
  school.join();
}

TEST(DirectoryWatch, DirectoryOfAPrefix) {
  EXPECT_EQ(DirectoryOfPrefix("Market/"), "Market/");
  EXPECT_EQ(DirectoryOfPrefix("run/Tree"), "run/");
  EXPECT_EQ(DirectoryOfPrefix("Tree"), "");
}

}  // namespace
}  // namespace kestrin
