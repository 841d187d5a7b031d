/*
 * Runs RunManifest in a temporary run directory and checks the text of the Manifest.json it leaves
 * there. One test takes a run through a stop and a resume with two objects, so what the second one
 * knows of the first can only come from the directory. The other makes two fresh starts and checks
 * that the second leaves no trace of the first.
 */
#include "protocol/manifest.h"

#include <gtest/gtest.h>

#include "common/test_files.h"

namespace kestrin::protocol {
namespace {

using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

TEST(ManifestTest, KeepsTheEventsOfEveryStartAndTheClockSeedAcrossAResume) {
  TempDir dir;
  const std::string runDir = dir.path() + "/";
  WriteText(dir / "Kestrin.ini",
            "[Stock_Market]\r\nBeta=0.00002\r\n[Traders]\r\nGen_No=30\r\nMyKey=1\r\n");
  std::uint32_t seed = 0;
  {
    // The first object is gone before the second is made, as the process would be that a resume
    // follows.
    RunManifest first(runDir);
    seed = first.ClockSeed(true);
    first.Started(true, 0, 30);
    first.Stopped(12);
  }
  EXPECT_EQ(ReadClockSeed(runDir), seed);
  RunManifest second(runDir);
  EXPECT_EQ(second.ClockSeed(false), seed);
  second.Started(false, 12, 30);
  second.Finished(30);

  const std::string text = ReadText(dir / "Manifest.json");
  const std::size_t fresh = text.find("{\"event\": \"fresh start\"");
  const std::size_t stop = text.find("{\"event\": \"stop\"");
  const std::size_t resume = text.find("{\"event\": \"resume\"");
  const std::size_t end = text.find("{\"event\": \"end\"");
  ASSERT_NE(fresh, std::string::npos);
  // The events must stand in the file in the order in which the calls were made, the resume after
  // the stop of the first object.
  EXPECT_TRUE(fresh < stop && stop < resume && resume < end) << text;
  EXPECT_NE(text.find("\"status\": \"finished\""), std::string::npos);
  EXPECT_NE(text.find("\"generations_done\": 30"), std::string::npos);
  EXPECT_NE(text.find("\"Traders\": {\"Gen_No\": \"30\", \"MyKey\": \"1\"}"), std::string::npos)
      << text;
  EXPECT_NE(text.find("\"key\": \"Beta\""), std::string::npos);
  EXPECT_NE(text.find("\"key\": \"MyKey\", \"why\": \"no program reads it\""), std::string::npos);
}

TEST(ManifestTest, AFreshStartDropsTheEventsOfTheRunBefore) {
  TempDir dir;
  const std::string runDir = dir.path() + "/";
  RunManifest({runDir}).Started(true, 0, 5);
  RunManifest again(runDir);
  again.SetSeedText("7");
  again.Started(true, 0, 5);
  again.Failed(3, "Generation 4: \"Dstar.txt\" missing\n");
  const std::string text = ReadText(dir / "Manifest.json");
  // Searching from both ends and arriving at the same place shows that the text does not occur
  // twice: a kept event of the first run would make the two positions differ.
  EXPECT_EQ(text.find("fresh start"), text.rfind("fresh start"));
  // This run got its seed as a text and never asked for a clock seed, so ReadClockSeed below has
  // nothing to return.
  EXPECT_EQ(text.find("clock_seed"), std::string::npos);
  // The quotes and the line end of the message must come out escaped, or the file would no longer
  // be JSON.
  EXPECT_NE(text.find("\"message\": \"Generation 4: \\\"Dstar.txt\\\" missing\\n\""),
            std::string::npos)
      << text;
  EXPECT_FALSE(ReadClockSeed(runDir).has_value());
}

}  // namespace
}  // namespace kestrin::protocol
