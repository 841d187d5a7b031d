// Kestrinp and KestrinAp together: the real programs on small run
// directories with a fixed Seed in both settings files. Kestrinp is started
// as a child; it starts KestrinAp detached, so the school is found by its
// working directory (each program works in its run directory). Every wait
// has a time-out, and whatever still runs when a test ends is killed by its
// process id.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/ini.h"
#include "common/test_files.h"
#include "market/pair_fixture.h"
#include "market/run_dir_fixture.h"
#include "protocol/checkpoint_files.h"
#include "protocol/test_harness.h"
#include "school/checkpoint.h"

namespace kestrin::market {
namespace {

namespace fs = std::filesystem;
using testing::Belongs;
using testing::CheckpointGen;
using testing::FilesUnder;
using testing::Lines;
using testing::PairRun;
using testing::Range;
using testing::ReadText;
using testing::RowGenerations;
using testing::RunOutputs;
using testing::TempDir;
using testing::WaitUntil;
using testing::WriteRunDir;
using testing::WriteText;

// The last field of each row of Data1.txt: VisitLibNo, the traders that
// visited the school in that generation.
std::vector<int> SchoolVisits(const std::string& data1) {
  std::vector<int> visits;
  const auto lines = Lines(data1);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    visits.push_back(std::stoi(lines[i].substr(lines[i].find_last_of(' ') + 1)));
  }
  return visits;
}

void ExpectNormalEnd(const PairRun& run, int genNo) {
  EXPECT_EQ(run.Market("Running"), "0");
  EXPECT_EQ(run.Market("Stop_No"), "0");
  EXPECT_EQ(run.Market("Exit"), "0");
  EXPECT_EQ(run.School("Running"), "0");
  EXPECT_EQ(run.School("Stop_No"), "0");
  EXPECT_EQ(RowGenerations(run.Data1()), Range(1, genNo));
  EXPECT_EQ(Lines(ReadText(run.file("Market/Mape.txt"))).size(), 500u);
  // The last hand-over is complete: no signal file is left.
  for (const auto& entry : fs::directory_iterator(run.file("Market"))) {
    EXPECT_NE(entry.path().filename().string().substr(0, 3), "Gen") << entry.path();
  }
}

TEST(Pair, TwoRunsGiveByteIdenticalFilesAndBothEndAtGenNo) {
  PairRun first;
  PairRun second;
  ASSERT_EQ(first.Run(), 0) << first.Logs();
  ASSERT_EQ(second.Run(), 0) << second.Logs();
  ExpectNormalEnd(first, 30);
  EXPECT_EQ(first.Market("No_Memory"), "0");

  const auto a = RunOutputs(first.dir());
  const auto b = RunOutputs(second.dir());
  EXPECT_EQ(a, b);
  for (const char* name : {"Market/Mape.txt", "Market/Backup2.txt", "Market/Backup22.txt",
                           "School/0/T0001.dat", "School/9/T0999.dat", "KestrinAp.log"}) {
    EXPECT_TRUE(a.count(name) == 1 && !a.at(name).empty()) << name;
  }
  // The traders learned at the school: learning generations from 4 on have
  // school visits, and the earlier ones none.
  const std::vector<int> visits = SchoolVisits(first.Data1());
  ASSERT_EQ(visits.size(), 30u);
  for (int g = 1; g <= 3; ++g) EXPECT_EQ(visits[g - 1], 0) << g;
  EXPECT_GT(visits[4 - 1], 0);
  EXPECT_GT(visits[28 - 1], 0);
}

// One Seed in both files seeds two streams: the school's first population is
// not a copy of the traders' first trees (it was, tree for tree, when both
// programs drew from the same stream).
TEST(Pair, TheSameSeedGivesTheSchoolItsOwnFirstPopulation) {
  PairRun run({.Gen_No = 1, .schoolSeed = "4242"});
  ASSERT_EQ(run.Run(), 0) << run.Logs();
  const auto files = FilesUnder(run.dir());
  int same = 0;
  for (int slot = 1; slot <= 500; ++slot) {
    char name[32];
    std::snprintf(name, sizeof name, "/%d/T%04d.dat", slot / 100, slot);
    const auto traders = files.find(std::string("Market") + name);
    const auto school = files.find(std::string("School") + name);
    ASSERT_TRUE(traders != files.end() && school != files.end()) << name;
    same += traders->second == school->second;
  }
  // A few small trees may come out alike by chance.
  EXPECT_LT(same, 50);
}

// Exit = 1 written while both run: each stops at its next wait with its
// checkpoint; a new start of Kestrinp resumes both, to Gen_No.
TEST(Pair, ExitStopsBothWithTheirCheckpointsAndANewStartResumesBoth) {
  constexpr int kGenNo = 40;
  PairRun run({.Gen_No = kGenNo});
  run.Start();
  ASSERT_TRUE(run.WaitForRows(8)) << run.Logs();
  ASSERT_EQ(run.StopWithExit(), 0) << run.Logs();

  const int k = std::stoi(run.Market("Stop_No"));
  ASSERT_GE(k, 8);
  ASSERT_LT(k, kGenNo) << "the run ended before the stop";
  EXPECT_EQ(run.Market("Running"), "0");
  EXPECT_EQ(run.Market("Exit"), "1");
  EXPECT_EQ(run.Market("No_Memory"), "0");
  EXPECT_EQ(CheckpointGen(run.file("Market/Backup1.txt")), k);
  EXPECT_EQ(RowGenerations(run.Data1()), Range(1, k));
  // The school finished the generation whose signal file the market waited
  // on (k - 1) and stopped waiting for the next one.
  EXPECT_EQ(run.School("Stop_No"), std::to_string(k));
  EXPECT_EQ(run.School("Running"), "0");
  EXPECT_EQ(CheckpointGen(run.file("Market/Backup2.txt")), k);

  ASSERT_EQ(run.Run(), 0) << run.Logs();
  ExpectNormalEnd(run, kGenNo);
}

// The text checkpoints hold what the model gives them: each program writes
// its text at the start of every generation, so a finished run leaves the
// The school's exact state damaged while both are stopped: the school
// warns, naming it and what is wrong, and both resume as from the text
// alone (the state removed); the market reads the scores from Mape.txt.
TEST(Pair, ADamagedSchoolExactStateWarnsAndResumesAsFromTheText) {
  constexpr int kGenNo = 12;
  PairRun stopped({.Gen_No = kGenNo});
  stopped.Start();
  ASSERT_TRUE(stopped.WaitForRows(4)) << stopped.Logs();
  ASSERT_EQ(stopped.StopWithExit(), 0) << stopped.Logs();
  ASSERT_LT(std::stoi(stopped.Market("Stop_No")), kGenNo);
  const std::string exactPath = "Market/Backup2.exact";
  // Resumes a copy of the stopped run with damage done to it.
  const auto resume = [&](const std::function<void(const std::string&)>& damage, PairRun& run) {
    fs::remove_all(run.dir());
    fs::copy(stopped.dir(), run.dir(),
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    damage(run.file(exactPath));
    return run.Run();
  };
  PairRun textOnly({.Gen_No = kGenNo});
  ASSERT_EQ(resume([](const std::string& path) { fs::remove(path); }, textOnly), 0)
      << textOnly.Logs();
  // A value of a field replaced, the state sealed again with its values'
  // digest: only the checks of the values can refuse it.
  const auto sealed = [](const std::string& field, std::size_t within, std::string bytes) {
    return [=](const std::string& path) {
      std::optional<ExactState> state = ReadExactState(path, kSchoolExactLayout);
      ASSERT_TRUE(state.has_value());
      state->bytes.replace(school::SchoolExactOffset(field).value() + within, bytes.size(), bytes);
      WriteExactState(path, *state);
    };
  };
  const auto int32 = [](std::int32_t v) { return std::string(reinterpret_cast<char*>(&v), 4); };
  const long double nan = std::numeric_limits<long double>::quiet_NaN();
  struct Case {
    const char* what;
    std::function<void(const std::string&)> damage;
    const char* problem;
  };
  const std::vector<Case> cases = {
      {"TreeNo out of range", sealed("TreeNo", 2 * 4, int32(5000)),
       "holds a value refused: TreeNo[3]: expected 0 to 1000, found 5000"},
      {"a NaN score", sealed("MapeTable", 10, std::string(reinterpret_cast<const char*>(&nan), 10)),
       "holds a value refused: MapeTable[2]: expected a sum of absolute errors, found NAN"},
      {"First = 12345", sealed("GEN", 4, int32(12345)),
       "holds a value refused: First: expected the offsets First and Second"},
      {"a flipped bit",
       [](const std::string& path) {
         std::string text = ReadText(path);
         text[text.size() - 300] ^= 0x04;
         WriteText(path, text);
       },
       "its values do not match their digest"},
      {"another layout",
       [](const std::string& path) {
         std::string text = ReadText(path);
         const std::size_t at = text.find("  Layout=") + 9;
         text.replace(at, text.find(' ', at) - at, "1");
         WriteText(path, text);
       },
       "is of layout 1, this program reads layout"},
      {"a directory",
       [](const std::string& path) {
         fs::remove(path);
         fs::create_directory(path);
       },
       "is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PairRun run({.Gen_No = kGenNo});
    ASSERT_EQ(resume(c.damage, run), 0) << run.Logs();
    EXPECT_NE(run.SchoolLog().find(exactPath + " " + c.problem), std::string::npos) << run.Logs();
    EXPECT_EQ(run.Data1(), textOnly.Data1());
    EXPECT_EQ(ReadText(run.file("Market/Data2.txt")), ReadText(textOnly.file("Market/Data2.txt")));
    ExpectNormalEnd(run, kGenNo);
  }
}

// starts of its last two generations (Gen_No - 1 in Backup1.txt and
// Backup2.txt, Gen_No - 2 in Backup11.txt and Backup22.txt), the same files
// a longer run writes at those generations; a stop writes the school's once
// more, so that Backup22.txt holds an identical copy, and leaves the market's
// of a stop in its wait for the school as the body's start wrote it.
TEST(Pair, TheTextCheckpointsHoldTheStartsOfTheLastGenerations) {
  PairRun finished({.Gen_No = 30});
  PairRun longer({.Gen_No = 31});
  ASSERT_EQ(finished.Run(), 0) << finished.Logs();
  ASSERT_EQ(longer.Run(), 0) << longer.Logs();
  EXPECT_EQ(CheckpointGen(finished.file("Market/Backup1.txt")), 29);
  EXPECT_EQ(CheckpointGen(finished.file("Market/Backup11.txt")), 28);
  EXPECT_EQ(CheckpointGen(finished.file("Market/Backup2.txt")), 29);
  EXPECT_EQ(CheckpointGen(finished.file("Market/Backup22.txt")), 28);
  for (const auto& [ours, theirs] : {std::pair{"Market/Backup1.txt", "Market/Backup11.txt"},
                                     std::pair{"Market/Backup2.txt", "Market/Backup22.txt"}}) {
    EXPECT_EQ(ReadText(finished.file(ours)), ReadText(longer.file(theirs))) << ours;
  }

  PairRun stopped({.Gen_No = 40});
  stopped.Start();
  ASSERT_TRUE(stopped.WaitForRows(8)) << stopped.Logs();
  ASSERT_EQ(stopped.StopWithExit(), 0) << stopped.Logs();
  const int k = std::stoi(stopped.Market("Stop_No"));
  ASSERT_LT(k, 40) << "the run ended before the stop";
  EXPECT_EQ(CheckpointGen(stopped.file("Market/Backup2.txt")), k);
  EXPECT_EQ(ReadText(stopped.file("Market/Backup22.txt")),
            ReadText(stopped.file("Market/Backup2.txt")));
  EXPECT_EQ(CheckpointGen(stopped.file("Market/Backup1.txt")), k);
  EXPECT_EQ(CheckpointGen(stopped.file("Market/Backup11.txt")), k - 1);
}

// A failure inside a school generation: the school writes Exit = 1 and
// keeps the checkpoint of the failed generation's start; the market, at its
// next wait, takes its failure path with the school's message, keeps its
// checkpoint and ends with exit status 1: Running = 0, Exit = 1, No_Memory =
// 0, so the watchdog does not restart it. The failure here is a tree file of
// the school that is gone when the school restarts (the market's G_Gap
// leaves it no learning generation, so only the school reads the school's
// trees).
TEST(Pair, AFailureInASchoolGenerationFailsTheMarketWithTheSchoolsMessage) {
  constexpr int kGenNo = 40;
  PairRun run({.Gen_No = kGenNo, .marketGGap = 99});
  run.Start();
  ASSERT_TRUE(run.WaitForRows(5)) << run.Logs();
  ASSERT_EQ(run.StopWithExit(), 0) << run.Logs();
  const int stoppedAt = std::stoi(run.Market("Stop_No"));
  ASSERT_LT(stoppedAt, kGenNo);
  fs::remove(run.file("School/0/T0007.dat"));
  fs::remove(run.file("School/5/T0507.dat"));

  ASSERT_EQ(run.Run(), 1) << run.Logs();
  const int k = std::stoi(run.Market("Stop_No"));
  EXPECT_GT(k, stoppedAt);
  EXPECT_LT(k, kGenNo);
  EXPECT_EQ(run.Market("Running"), "0");
  EXPECT_EQ(run.Market("Exit"), "1");
  EXPECT_EQ(run.Market("No_Memory"), "0");
  EXPECT_EQ(CheckpointGen(run.file("Market/Backup1.txt")), k);
  EXPECT_EQ(RowGenerations(run.Data1()), Range(1, k));
  EXPECT_EQ(run.School("Running"), "0");
  EXPECT_NE(run.School("Stop_No"), "0");
  // The market's one message quotes the school's own.
  const std::string err = run.Stderr();
  EXPECT_NE(err.find("Generation " + std::to_string(k) + ": the school KestrinAp (process "),
            std::string::npos)
      << err;
  EXPECT_TRUE(err.find("failed: School/0/T0007.dat") != std::string::npos ||
              err.find("failed: School/5/T0507.dat") != std::string::npos)
      << run.Logs();
}

// A school killed with kill -9 in the middle of a generation: the market
// notices within seconds, fails (exit status 1) saying so, and a new start of
// Kestrinp restarts the school from its checkpoint; both reach Gen_No.
TEST(Pair, ASchoolKilledMidGenerationFailsTheMarketAndIsRestartedByTheNextStart) {
  constexpr int kGenNo = 40;
  PairRun run({.Gen_No = kGenNo});
  run.Start();
  ASSERT_TRUE(run.WaitForRows(6)) << run.Logs();
  // A signal file that exists: the school is at work on its generation.
  const auto signalExists = [&] {
    for (const auto& entry : fs::directory_iterator(run.file("Market"))) {
      if (entry.path().filename().string().substr(0, 3) == "Gen") return true;
    }
    return false;
  };
  ASSERT_TRUE(WaitUntil(signalExists));
  const std::vector<pid_t> school = run.ProgramsInRunDir();
  ASSERT_EQ(school.size(), 1u);
  ::kill(school[0], SIGKILL);
  ASSERT_TRUE(WaitUntil([&] { return run.ProgramsInRunDir().empty(); }));
  ASSERT_EQ(run.WaitBoth(std::chrono::seconds(15)), 1) << run.Logs();
  EXPECT_NE(run.Stderr().find("ended without finishing its generation; it wrote no error to "),
            std::string::npos)
      << run.Logs();
  ASSERT_LT(std::stoi(run.Market("Stop_No")), kGenNo);
  EXPECT_EQ(run.Market("Running"), "0");
  EXPECT_EQ(run.Market("Exit"), "1");
  EXPECT_EQ(run.School("Running"), "1") << "killed: it could not write its end";

  ASSERT_EQ(run.Run(), 0) << run.Logs();
  ExpectNormalEnd(run, kGenNo);
}

// Settings files that disagree: Kestrinp refuses before it starts the school.
TEST(Pair, DisagreeingSettingsFilesAreRefusedBeforeTheSchoolStarts) {
  PairRun run;
  WriteIniString("Business_School", "Gen_No", "1000", run.file("KestrinA.ini"));
  EXPECT_EQ(run.Run(), 1);
  EXPECT_EQ(run.Stderr(),
            "Kestrin.ini [Traders] Gen_No = 30 but KestrinA.ini [Business_School] Gen_No = 1000: "
            "the two must agree\n");
  EXPECT_EQ(run.Market("Running"), "1");
  EXPECT_FALSE(fs::exists(run.file("KestrinAp.log")));
  EXPECT_FALSE(fs::exists(run.file("Market/Data1.txt")));
}

}  // namespace
}  // namespace kestrin::market
