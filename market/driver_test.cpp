#include "market/driver.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/ini.h"
#include "common/platform.h"
#include "common/test_files.h"
#include "common/window.h"
#include "market/console.h"
#include "market/run_dir_fixture.h"
#include "protocol/test_harness.h"

namespace kestrin::market {
namespace {

using testing::Flag;
using testing::ReadText;
using testing::RowGenerations;
using testing::TempDir;
using testing::WriteRunDir;
using testing::WriteText;

std::string Row(int gen) {
  std::string gens = std::to_string(gen);
  return std::string(5 - gens.size(), ' ') + gens + "        80.00000  10.00  row\r\n";
}

std::string Dump(int gen, int lines = 500) {
  std::string text = "Generation:" + std::to_string(gen) + "\r\n";
  for (int i = 1; i <= lines; ++i) text += "    0.00000     1.00000  X00R(1.50 )+\r\n";
  return text;
}

TEST(TrimStatisticsFile, KeepsTheHeaderAndTheCompleteRowsUpToTheGeneration) {
  const std::string header = "GEN          P(t+1)    D(t+1) ...\r\n";
  const std::string rows = header + Row(1) + Row(2) + Row(3);
  struct Case {
    std::string text;
    int generation;
    std::string kept;
  };
  const std::vector<Case> cases = {
      {rows, 3, rows},
      {rows, 2, header + Row(1) + Row(2)},
      {rows + "    4        80.1", 3, rows},  // a row cut short by a kill
      {rows + "    4        80.1", 9, rows},  // ... whatever the counter
      {rows + Row(4) + Row(5), 3, rows},      // rows written after the checkpoint
      {header + Row(1), 0, header},
      {"GEN     P(t+1", 0, ""},  // a header cut short
  };
  for (const Case& c : cases) {
    TempDir dir;
    WriteText(dir / "Data1.txt", c.text);
    TrimStatisticsFile(dir / "Data1.txt", c.generation);
    EXPECT_EQ(ReadText(dir / "Data1.txt"), c.kept) << c.generation << " in\n" << c.text;
  }
}

TEST(TrimTraderFile, KeepsTheCompleteDumpsUpToTheGeneration) {
  struct Case {
    std::string text;
    int generation;
    std::string kept;
  };
  const std::vector<Case> cases = {
      {Dump(1) + Dump(500), 500, Dump(1) + Dump(500)},
      {Dump(1) + Dump(500), 499, Dump(1)},
      {Dump(1) + Dump(500, 321), 900, Dump(1)},            // cut short by a kill
      {Dump(1) + Dump(500).substr(0, 700), 900, Dump(1)},  // ... inside a line
      {Dump(1) + "Generat", 900, Dump(1)},                 // ... inside the label
      {Dump(1, 499), 900, ""},
      {Dump(1), 0, ""},
      {"", 5, ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    WriteText(dir / "Data2.txt", c.text);
    TrimTraderFile(dir / "Data2.txt", c.generation);
    EXPECT_EQ(ReadText(dir / "Data2.txt"), c.kept) << "generation " << c.generation;
  }
}

// The free-space query is the driver's seam: below 100 million bytes the run
// stops in order at the end of the body, like the Exit button.
TEST(RunKestrinp, LowDiskSpaceStopsInOrderAfterTheBody) {
  TempDir dir;
  WriteRunDir(dir.path(), {.Gen_No = 10, .absolutePaths = true});
  DriverOptions options;
  options.exeDir = dir.path() + "/";
  options.out = nullptr;
  options.freeSpace = [] { return std::int64_t{99'999'999}; };

  EXPECT_EQ(RunKestrinp(options), RunOutcome::Stopped);
  EXPECT_EQ(Flag(dir.path(), "Stop_No"), "2");
  EXPECT_EQ(Flag(dir.path(), "Running"), "0");
  EXPECT_EQ(Flag(dir.path(), "Exit"), "1");
  EXPECT_EQ(Flag(dir.path(), "No_Memory"), "1");
  EXPECT_EQ(RowGenerations(ReadText(dir / "Market/Data1.txt")), (std::vector<int>{1, 2}));

  // Enough room again: the resume runs to the end.
  options.freeSpace = [] { return std::int64_t{100'000'000}; };
  EXPECT_EQ(RunKestrinp(options), RunOutcome::NormalEnd);
  EXPECT_EQ(Flag(dir.path(), "Stop_No"), "0");
  EXPECT_EQ(RowGenerations(ReadText(dir / "Market/Data1.txt")).size(), 10u);
}

// The lags of a Backup1.txt of the reference settings (10 X_Var and 10
// Y_Var symbols): lines 2 to 21, and the line of NewPrice and NewDividend.
struct CheckpointLagLines {
  std::vector<std::string> lags;
  std::string newPrice;  // the first field of its line, trimmed
  std::string gen;       // the first line
};
CheckpointLagLines LagLines(const std::string& path) {
  const std::vector<std::string> lines = kestrin::testing::Lines(ReadText(path));
  constexpr int kLags = 20;
  // GEN, the lags, Sigma, Income, Holdings, Money, Wealth, Forecast, Ranking,
  // TreeDepth, TreeNodes: then NewPrice (fixed 12.5) and NewDividend.
  const std::size_t priceLine = 1 + kLags + 1000 + 500 + 4 * 1000 + 1000 + 500 + 500;
  std::string price = lines.at(priceLine).substr(0, 12);
  price.erase(0, price.find_first_not_of(' '));
  return {{lines.begin() + 1, lines.begin() + 1 + kLags}, price, lines.at(0)};
}

// An orderly stop at the end of a body: Backup1.txt holds the state that
// body left (its lags as they were, those of Backup11.txt, the body's top),
// as the model gives it; the exact state resumes the run to the bytes of the
// run straight through, and the text alone resumes it with the lags shifted
// once, as every body shifts them.
TEST(RunKestrinp, AStopAfterABodyKeepsTheStateItLeftAndResumesFromIt) {
  TempDir straight;
  WriteRunDir(straight.path(), {.Gen_No = 6, .absolutePaths = true});
  DriverOptions options;
  options.out = nullptr;
  options.exeDir = straight.path() + "/";
  options.freeSpace = [] { return std::int64_t{1} << 40; };
  ASSERT_EQ(RunKestrinp(options), RunOutcome::NormalEnd);

  for (const bool exact : {true, false}) {
    SCOPED_TRACE(exact ? "exact state" : "text alone");
    TempDir dir;
    WriteRunDir(dir.path(), {.Gen_No = 6, .absolutePaths = true});
    options.exeDir = dir.path() + "/";
    options.freeSpace = [] { return std::int64_t{99'999'999}; };
    ASSERT_EQ(RunKestrinp(options), RunOutcome::Stopped);
    ASSERT_EQ(Flag(dir.path(), "Stop_No"), "2");
    const CheckpointLagLines stop = LagLines(dir / "Market/Backup1.txt");
    const CheckpointLagLines top = LagLines(dir / "Market/Backup11.txt");
    EXPECT_EQ(stop.gen, "GEN=2  First=0  Second=500");
    EXPECT_EQ(top.gen, "GEN=1  First=500  Second=0");
    EXPECT_EQ(stop.lags, top.lags);
    EXPECT_NE(stop.lags[0].find(top.newPrice), std::string::npos);  // the top's, shifted

    if (exact) {
      options.freeSpace = [] { return std::int64_t{1} << 40; };
      ASSERT_EQ(RunKestrinp(options), RunOutcome::NormalEnd);
      EXPECT_TRUE(kestrin::testing::ResumedRunOutputs(straight.path()) ==
                  kestrin::testing::ResumedRunOutputs(dir.path()));
      continue;
    }
    // From the text alone, stopped again after the first resumed body: its
    // lags are those of the stop's text shifted by one, the newest its price.
    std::filesystem::remove(dir / "Market/Backup1.exact");
    ASSERT_EQ(RunKestrinp(options), RunOutcome::Stopped);
    const CheckpointLagLines next = LagLines(dir / "Market/Backup1.txt");
    EXPECT_EQ(next.gen, "GEN=3  First=500  Second=0");
    EXPECT_EQ(LagLines(dir / "Market/Backup11.txt").lags, stop.lags);
    EXPECT_NE(next.lags[0].find(stop.newPrice), std::string::npos);
    for (int k = 1; k < 10; ++k) EXPECT_EQ(next.lags[k], stop.lags[k - 1]) << k;
  }
}

// Gen_No <= 1 at a fresh start: the start computes generation 1 (the first
// population, its clearing and reports) and the run ends normally.
TEST(RunKestrinp, AFreshStartWithGenNoOfOneOrLessComputesTheFirstGenerationAndEnds) {
  for (const int genNo : {1, 0, -3, INT32_MIN}) {
    SCOPED_TRACE(genNo);
    TempDir dir;
    WriteRunDir(dir.path(), {.Gen_No = genNo, .absolutePaths = true});
    DriverOptions options;
    options.exeDir = dir.path() + "/";
    options.out = nullptr;
    options.freeSpace = [] { return std::int64_t{1} << 40; };
    EXPECT_EQ(RunKestrinp(options), RunOutcome::NormalEnd);
    EXPECT_EQ(RowGenerations(ReadText(dir / "Market/Data1.txt")), (std::vector<int>{1}));
    EXPECT_EQ(Flag(dir.path(), "Stop_No"), "0");
    EXPECT_EQ(Flag(dir.path(), "Running"), "0");
    // The progress shown: nothing left, however far below Gen_No lies.
    const Progress progress{.generation = 1, .genNo = genNo};
    EXPECT_EQ(GenerationsLeft(progress), 0);
    EXPECT_NE(StatusText(progress, 100).find("0:00:00 left"), std::string::npos)
        << StatusText(progress, 100);
  }
}

// Killed between the counter's write and the first checkpoint's: the next
// start finds no checkpoint of generation 1 and starts afresh.
TEST(RunKestrinp, ACounterWithoutItsFirstCheckpointStartsAfresh) {
  TempDir dir;
  WriteRunDir(dir.path(), {.Gen_No = 3, .absolutePaths = true});
  WriteIniString("Common", "Stop_No", "1", dir / "Kestrin.ini");
  DriverOptions options;
  options.exeDir = dir.path() + "/";
  options.out = nullptr;
  options.freeSpace = [] { return std::int64_t{1} << 40; };

  EXPECT_EQ(RunKestrinp(options), RunOutcome::NormalEnd);
  EXPECT_EQ(RowGenerations(ReadText(dir / "Market/Data1.txt")), (std::vector<int>{1, 2, 3}));
}

// The chart keeps the last 500 generations of the process: a fresh run of
// 501 generations drops generation 1 when 501 comes.
TEST(RunKestrinp, FreshRunChartHoldsTheLast500Generations) {
  TempDir dir;
  WriteRunDir(dir.path(), {.Gen_No = 501, .absolutePaths = true});
  Window window(nullptr);
  DriverOptions options;
  options.exeDir = dir.path() + "/";
  options.out = nullptr;
  options.window = &window;
  options.freeSpace = [] { return std::int64_t{1} << 40; };

  ASSERT_EQ(RunKestrinp(options), RunOutcome::NormalEnd);
  const Window::Snapshot snapshot = window.TakeSnapshot();
  ASSERT_EQ(snapshot.chart.size(), 500u);
  EXPECT_EQ(snapshot.chart.front().generation, 2);
  EXPECT_EQ(snapshot.chart.back().generation, 501);
}

}  // namespace
}  // namespace kestrin::market
