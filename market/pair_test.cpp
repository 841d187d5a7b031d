// Kestrinp and KestrinAp together: the real programs on small run
// directories with a fixed Seed in both settings files. Kestrinp is started
// as a child; it starts KestrinAp detached, so the school is found by its
// working directory (each program works in its run directory). Every wait
// has a time-out, and whatever still runs when a test ends is killed by its
// process id.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/ini.h"
#include "common/test_files.h"
#include "market/run_dir_fixture.h"
#include "protocol/test_harness.h"

namespace kestrin::market {
namespace {

namespace fs = std::filesystem;
using testing::Belongs;
using testing::CheckpointGen;
using testing::FilesUnder;
using testing::RunOutputs;
using testing::Lines;
using testing::Range;
using testing::ReadText;
using testing::RowGenerations;
using testing::TempDir;
using testing::WaitUntil;
using testing::WriteRunDir;
using testing::WriteText;

struct PairOptions {
  int Gen_No = 30;
  int marketGGap = 3;  // learning generations 4, 7, ...: school tries from 4 on
  int schoolGGap = 3;
  std::string schoolSeed = "9191";
};

// A run directory with links to the two built programs, Kestrin.ini with
// the school on (LibraryProb = 50) and a KestrinA.ini that agrees with it.
class PairRun {
 public:
  explicit PairRun(const PairOptions& o = {}) {
    fs::create_directories(dir());
    WriteRunDir(dir(), {.Gen_No = o.Gen_No, .G_Gap = o.marketGGap, .LibraryProb = 50, .Seed = "4242"});
    WriteText(file("KestrinA.ini"), testing::SchoolIniText({.Gen_No = o.Gen_No, .G_Gap = o.schoolGGap, .Seed = o.schoolSeed}));
    for (const char* program : {"Kestrinp", "KestrinAp"}) {
      fs::create_symlink(fs::path(KESTRIN_BIN_DIR) / program, file(program));
    }
  }

  ~PairRun() {
    (void)market_.Kill();
    // The school is not our child: end it by its id.
    testing::KillProcessesOf(dir(), Belongs::WorkingDirectory);
  }

  PairRun(const PairRun&) = delete;
  PairRun& operator=(const PairRun&) = delete;

  [[nodiscard]] std::string dir() const { return tmp_ / "run"; }
  [[nodiscard]] std::string file(const std::string& name) const { return dir() + "/" + name; }
  [[nodiscard]] std::string Data1() const { return ReadText(file("Market/Data1.txt")); }
  [[nodiscard]] std::string Stderr() const { return ReadText(tmp_ / "err.txt"); }
  [[nodiscard]] std::string SchoolLog() const { return ReadText(file("KestrinAp.log")); }
  [[nodiscard]] std::string Market(const std::string& key) const {
    return ReadIniString("Common", key, file("Kestrin.ini"));
  }
  [[nodiscard]] std::string School(const std::string& key) const {
    return ReadIniString("Common", key, file("KestrinA.ini"));
  }
  [[nodiscard]] std::string Logs() const {
    return "Kestrinp stderr:\n" + Stderr() + "KestrinAp.log:\n" + SchoolLog();
  }

  // Starts Kestrinp from outside the run directory (ExeDir comes from the
  // program's own path), its output kept beside the run directory.
  void Start() { market_.Start(file("Kestrinp"), tmp_ / "out.txt", tmp_ / "err.txt"); }

  // Waits for Kestrinp to end and then for the school to end; the market's
  // exit status, or nullopt when either hangs (both are then killed).
  std::optional<int> WaitBoth() {
    const std::optional<int> status = market_.Wait();
    if (!status || !WaitUntil([&] { return ProgramsInRunDir().empty(); })) return std::nullopt;
    return status;
  }

  // Writes Exit = 1 into Kestrin.ini while the school is paused, so that the
  // market surely meets it in its wait for the school (a program reads Exit
  // only while it waits, and with a fast partner it may not wait at all);
  // then lets the school go on to meet it in its own wait. Returns as
  // WaitBoth.
  std::optional<int> StopWithExit() {
    const std::vector<pid_t> school = ProgramsInRunDir();
    if (school.size() != 1) return std::nullopt;
    ::kill(school[0], SIGSTOP);
    WriteIniString("Common", "Exit", "1", file("Kestrin.ini"));
    const std::optional<int> status = market_.Wait();
    ::kill(school[0], SIGCONT);
    if (!status || !WaitUntil([&] { return ProgramsInRunDir().empty(); })) return std::nullopt;
    return status;
  }

  std::optional<int> Run() {
    Start();
    return WaitBoth();
  }

  // Waits until Data1.txt holds at least rows rows.
  [[nodiscard]] bool WaitForRows(std::size_t rows) const {
    return WaitUntil([&] {
      const std::string text = Data1();
      return !text.empty() && Lines(text).size() >= rows + 1;
    });
  }

  // The processes working in the run directory other than our Kestrinp.
  [[nodiscard]] std::vector<pid_t> ProgramsInRunDir() const {
    return testing::ProcessesOf(dir(), Belongs::WorkingDirectory, market_.pid());
  }

 private:
  TempDir tmp_;
  testing::Process market_;
};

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

// A failure inside a school generation: the school writes Exit = 1 and its
// checkpoint; the market stops at its next wait with its checkpoint and
// Running = 0, writing neither Exit nor No_Memory itself. The failure here is
// a tree file of the school that is gone when the school restarts (the
// market's G_Gap leaves it no learning generation, so only the school reads
// the school's trees).
TEST(Pair, AFailureInASchoolGenerationStopsTheMarketWithItsCheckpoint) {
  constexpr int kGenNo = 40;
  PairRun run({.Gen_No = kGenNo, .marketGGap = 99});
  run.Start();
  ASSERT_TRUE(run.WaitForRows(5)) << run.Logs();
  ASSERT_EQ(run.StopWithExit(), 0) << run.Logs();
  const int stoppedAt = std::stoi(run.Market("Stop_No"));
  ASSERT_LT(stoppedAt, kGenNo);
  fs::remove(run.file("School/0/T0007.dat"));
  fs::remove(run.file("School/5/T0507.dat"));

  ASSERT_EQ(run.Run(), 0) << run.Logs();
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
  const std::string log = run.SchoolLog();
  EXPECT_TRUE(log.find("failed: School/0/T0007.dat") != std::string::npos ||
              log.find("failed: School/5/T0507.dat") != std::string::npos)
      << log;
}

// A school killed with kill -9 in the middle of a generation leaves the
// market waiting; Exit = 1 stops the market, and a new start of Kestrinp
// restarts the school from its checkpoint; both reach Gen_No.
TEST(Pair, ASchoolKilledMidGenerationIsRestartedByTheNextStart) {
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
  WriteIniString("Common", "Exit", "1", run.file("Kestrin.ini"));
  ASSERT_EQ(run.WaitBoth(), 0) << run.Logs();
  ASSERT_LT(std::stoi(run.Market("Stop_No")), kGenNo);
  EXPECT_EQ(run.Market("Running"), "0");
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
