// Runs the real KestrinAp on small run directories, with the test as the
// market: it publishes each generation's data, creates the signal file,
// waits for the school to delete it and reads "Mape.txt".
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/format.h"
#include "common/ini.h"
#include "common/test_files.h"
#include "protocol/test_harness.h"

namespace kestrin::school {
namespace {

using kestrin::testing::ReadText;
using kestrin::testing::TempDir;
using kestrin::testing::WaitUntil;
using kestrin::testing::WriteText;

struct RunOptions {
  int Gen_No = 6;
  int G_Gap = 2;
  int TryNo = 2;
};

// A run directory with a link to the built KestrinAp, and the market's side
// of the hand-over.
class RunDir {
 public:
  explicit RunDir(const RunOptions& o = {}) {
    std::filesystem::create_symlink(std::string(KESTRIN_BIN_DIR) + "/KestrinAp", dir / "KestrinAp");
    WriteText(dir / "Kestrin.ini",
              "[Common]\r\nRunning=1\r\nExit=0\r\nStop_No=0\r\nNo_Memory=0\r\n");
    WriteText(dir / "KestrinA.ini",
              kestrin::testing::SchoolIniText(
                  {.Gen_No = o.Gen_No, .G_Gap = o.G_Gap, .TryNo = o.TryNo, .Seed = "31337"}));
    std::filesystem::create_directories(dir / "Market");
    for (int d = 0; d <= 9; ++d)
      std::filesystem::create_directories(dir / ("School/" + std::to_string(d)));
    WriteData(1);
  }

  // Starts KestrinAp as the market does: Exit = "0" written first (the
  // market's own start-up), output appended to KestrinAp.log. clearExit
  // false starts it into a market that has already stopped again.
  void Start(bool clearExit = true) {
    if (clearExit) WriteIniString("Common", "Exit", "0", dir / "Kestrin.ini");
    school_.Start(dir / "KestrinAp", dir / "KestrinAp.log");
  }

  // The exit status of the running school; -1 when it does not end in time.
  int WaitExit() { return school_.Wait().value_or(-1); }

  // Kills the school; how it ended (its own exit status when it had ended
  // before the kill).
  std::optional<int> Kill() { return school_.Kill(); }

  // Data_File and the window files of generation n; zeroAt puts a zero into
  // DimA at that point.
  void WriteData(int n, int zeroAt = 0) {
    std::string data, a, b, c;
    for (int i = 1; i <= 10; ++i) data += FormatFixed(80 + std::sin(0.3L * (i + n)), 7, 3) + "  ";
    data += "\r\n";
    for (int i = 1; i <= 10; ++i) data += FormatFixed(90 + std::cos(0.2L * (i + n)), 7, 3) + "  ";
    for (int i = 1; i <= 111; ++i) {
      const long double price = 80 + 3 * std::sin(0.37L * (i + n));
      const long double withDividend = price + 10 + std::cos(0.11L * (i * n));
      a += FormatScientific(i == zeroAt ? 0 : withDividend) + "\r\n";
      b += FormatScientific(price) + "\r\n";
      c += FormatScientific(withDividend) + "\r\n";
    }
    WriteText(dir / "Data.txt", data);
    WriteText(dir / "DimA.txt", a);
    WriteText(dir / "DimB.txt", b);
    WriteText(dir / "DimC.txt", c);
  }

  std::string Signal(int n) const { return dir / ("Market/Gen" + std::to_string(n)); }

  // The data of generation n, then its signal file.
  void Publish(int n, int zeroAt = 0) {
    WriteData(n, zeroAt);
    WriteText(Signal(n), "");
  }

  // Waits until the school has deleted the signal file of generation n.
  ::testing::AssertionResult WaitGone(int n) {
    if (WaitUntil([&] { return !std::filesystem::exists(Signal(n)); }))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << Signal(n) << " never deleted";
  }

  // Publishes generations from..to - 1 one at a time, checking "Mape.txt".
  void RunGenerations(int from, int to) {
    for (int n = from; n < to; ++n) {
      Publish(n);
      ASSERT_TRUE(WaitGone(n));
      ExpectMape();
    }
  }

  void ExpectMape() const {
    const std::string mape = ReadText(dir / "Market/Mape.txt");
    ASSERT_EQ(mape.size(), 500u * 25u);
    for (std::size_t line = 0; line < 500; ++line) {
      const std::string_view text(mape.data() + line * 25, 25);
      ASSERT_EQ(text.substr(23), "\r\n") << "line " << line + 1;
      ASSERT_EQ(text[2], '.') << "line " << line + 1;
      ASSERT_EQ(text[17], 'E') << "line " << line + 1;
    }
  }

  std::string School(const char* key) const {
    return ReadIniString("Common", key, dir / "KestrinA.ini");
  }
  std::string Market(const char* key) const {
    return ReadIniString("Common", key, dir / "Kestrin.ini");
  }
  std::string Log() const { return ReadText(dir / "KestrinAp.log"); }

  // The school's output files by name relative to the run directory.
  std::map<std::string, std::string> Outputs() const {
    std::map<std::string, std::string> files;
    for (const char* name : {"Market/Mape.txt", "Market/Backup2.txt", "Market/Backup22.txt"}) {
      files[name] = ReadText(dir / name);
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir / "School")) {
      if (entry.is_regular_file()) {
        files[std::filesystem::relative(entry.path(), dir.path()).string()] =
            ReadText(entry.path().string());
      }
    }
    return files;
  }

  TempDir dir;

 private:
  kestrin::testing::Process school_;
};

std::string FirstLine(const std::string& text) { return text.substr(0, text.find("\r\n")); }

TEST(KestrinAp, TwoRunsGiveIdenticalFilesAndEndNormally) {
  std::map<std::string, std::string> outputs[2];
  for (auto& output : outputs) {
    RunDir run;
    run.Start();
    run.RunGenerations(1, 6);
    ASSERT_EQ(run.WaitExit(), 0) << run.Log();
    EXPECT_EQ(run.School("Stop_No"), "0");
    EXPECT_EQ(run.School("Running"), "0");
    EXPECT_EQ(run.Market("Exit"), "0");
    EXPECT_EQ(run.Market("No_Memory"), "0");
    const std::string log = run.Log();
    EXPECT_NE(log.find("Processing Generation        1 \n1: Processing Generation     2\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("5: Processing Generation     6\n"), std::string::npos) << log;
    output = run.Outputs();
  }
  EXPECT_EQ(outputs[0].size(), 3u + 1000u);
  EXPECT_TRUE(outputs[0] == outputs[1]);
}

TEST(KestrinAp, ExitWhileWaitingStopsWithItsCheckpointAndARestartResumes) {
  RunDir run;
  run.Start();
  run.RunGenerations(1, 3);
  WriteIniString("Common", "Exit", "1", run.dir / "Kestrin.ini");
  ASSERT_EQ(run.WaitExit(), 0) << run.Log();
  EXPECT_EQ(run.School("Stop_No"), "3");
  EXPECT_EQ(run.School("Running"), "0");
  const std::string backup = ReadText(run.dir / "Market/Backup2.txt");
  EXPECT_EQ(FirstLine(backup), "GEN=3  First=500  Second=0");
  // The stop writes the checkpoint of the generation's start once more:
  // Backup22.txt holds an identical copy.
  EXPECT_EQ(ReadText(run.dir / "Market/Backup22.txt"), backup);

  run.Start();
  run.RunGenerations(3, 6);
  ASSERT_EQ(run.WaitExit(), 0) << run.Log();
  EXPECT_EQ(run.School("Stop_No"), "0");
  EXPECT_EQ(run.School("Running"), "0");
  EXPECT_EQ(run.Market("Exit"), "0");
  EXPECT_NE(run.Log().find("1: Processing Generation     4\n"), std::string::npos) << run.Log();
}

TEST(KestrinAp, RestartAfterAnEndBetweenSaveAndDeleteFinishesTheHandOver) {
  // The state a process killed at the end of generation 2 leaves when it
  // ends after writing its exact state (GEN=3) and before writing Stop_No
  // and deleting the signal file: KestrinA.ini still says 2 and Gen2 is
  // there.
  RunDir run;
  run.Start();
  run.RunGenerations(1, 3);
  WriteIniString("Common", "Exit", "1", run.dir / "Kestrin.ini");
  ASSERT_EQ(run.WaitExit(), 0) << run.Log();
  WriteIniString("Common", "Stop_No", "2", run.dir / "KestrinA.ini");
  WriteText(run.Signal(2), "");
  const std::string mape = ReadText(run.dir / "Market/Mape.txt");

  run.Start();
  ASSERT_TRUE(run.WaitGone(2));
  EXPECT_EQ(ReadText(run.dir / "Market/Mape.txt"), mape);  // generation 2 is not done again
  run.RunGenerations(3, 6);
  ASSERT_EQ(run.WaitExit(), 0) << run.Log();
  EXPECT_EQ(run.School("Stop_No"), "0");
  const std::string log = run.Log();
  EXPECT_NE(log.find("1: Processing Generation     4\n"), std::string::npos) << log;
  const std::string third = "Processing Generation     3\n";
  EXPECT_EQ(log.find(third, log.find(third) + 1), std::string::npos) << log;
}

// A market that stopped in order before the school's start-up got to the
// flags (a stop at the end of its first generation after a restart): the
// school must not erase that stop, or the watchdog would never restart the
// pair and the school would wait for ever.
TEST(KestrinAp, StartUpKeepsAStopTheMarketAlreadyWrote) {
  RunDir run;
  WriteIniString("Common", "Exit", "1", run.dir / "Kestrin.ini");
  WriteIniString("Common", "No_Memory", "1", run.dir / "Kestrin.ini");
  run.Start(/*clearExit=*/false);
  ASSERT_EQ(run.WaitExit(), 0) << run.Log();
  EXPECT_EQ(run.Market("Exit"), "1");
  EXPECT_EQ(run.Market("No_Memory"), "1");
  EXPECT_EQ(run.School("Running"), "0");
  EXPECT_EQ(run.School("Stop_No"), "1");
}

TEST(KestrinAp, FailedGenerationWritesExitAndItsCheckpoint) {
  RunDir run;
  run.Start();
  run.RunGenerations(1, 2);
  run.Publish(2, 105);  // a zero actual value: the score divides by zero
  ASSERT_EQ(run.WaitExit(), 1) << run.Log();
  EXPECT_EQ(run.Market("Exit"), "1");
  EXPECT_EQ(run.School("Running"), "0");
  // The checkpoint of the failed generation's start is kept, so the
  // generation is done again once its cause is mended.
  EXPECT_EQ(run.School("Stop_No"), "2");
  EXPECT_EQ(FirstLine(ReadText(run.dir / "Market/Backup2.txt")), "GEN=2  First=0  Second=500");
  EXPECT_TRUE(std::filesystem::exists(run.Signal(2)));
  EXPECT_NE(run.Log().find("generation 3 failed"), std::string::npos) << run.Log();
  run.Publish(2);
  run.Start();
  ASSERT_TRUE(run.WaitGone(2)) << run.Log();
  run.ExpectMape();
}

TEST(KestrinAp, KilledAtAnyMomentRestartsAndFinishes) {
  // Every generation evolves, and the school is killed a little later into
  // each one, then started again as the next start of the market would.
  // A school may be quicker than the kill: in every generation but the last
  // it then waits for the next signal file, and the kill meets it there; in
  // the last one it may have ended the run on its own (its Stop_No back to
  // 0), exited or not yet, and like the market the test does not start a
  // finished school again.
  constexpr int kGenNo = 9;
  RunDir run({.Gen_No = kGenNo, .G_Gap = 1, .TryNo = 5});
  run.Start();
  const int delaysUs[] = {0, 200, 700, 1500, 3000, 5000, 8000, 13000};
  std::optional<int> ended;  // the school's own exit status, once it has ended
  bool finished = false;     // the run ended on its own before the last kill
  for (int n = 1; n < kGenNo; ++n) {
    run.Publish(n);
    std::this_thread::sleep_for(std::chrono::microseconds(delaysUs[n - 1]));
    const std::optional<int> status = run.Kill();
    if (status != 128 + SIGKILL) {
      ASSERT_EQ(n, kGenNo - 1) << "the school ended with status " << status.value_or(-1) << "\n"
                               << run.Log();
      ended = status;
    } else if (n == kGenNo - 1 && run.School("Stop_No") == "0") {
      finished = true;  // killed between the end of its run and its exit
    } else {
      run.Start();
    }
    ASSERT_TRUE(run.WaitGone(n)) << run.Log();
    run.ExpectMape();
  }
  if (!finished) {
    ASSERT_EQ(ended ? *ended : run.WaitExit(), 0) << run.Log();
  }
  EXPECT_EQ(run.School("Stop_No"), "0");
  EXPECT_EQ(run.School("Running"), "0");
  // The checkpoint text of the last generation's start, Gen_No - 1.
  EXPECT_EQ(FirstLine(ReadText(run.dir / "Market/Backup2.txt")).substr(0, 6), "GEN=8 ");
}

// The hidden temporary files of atomic writes whose writer was killed go at
// the school's start, in the run directory and in Data_Path (where it writes
// its scores and checkpoints); those of a live writer stay.
TEST(KestrinAp, AStartRemovesTheTemporaryFilesOfKilledWritersInDataPath) {
  RunDir run({.Gen_No = 1});
  kestrin::testing::Process gone;
  gone.Start("/bin/true", run.dir / "true.out");
  const std::string dead = std::to_string(gone.pid());
  ASSERT_EQ(gone.Wait(), 0);
  const std::string live = std::to_string(::getpid());
  const std::vector<std::string> removed = {".KestrinA.ini.tmp" + dead + "-0",
                                            "Market/.Backup2.txt.tmp" + dead + "-3",
                                            "Market/.Mape.txt.tmp" + dead + "-9"};
  const std::string kept = "Market/.Mape.txt.tmp" + live + "-1";
  for (const std::string& name : removed) WriteText(run.dir / name, "left");
  WriteText(run.dir / kept, "left");
  run.Start();
  ASSERT_EQ(run.WaitExit(), 0) << run.Log();
  for (const std::string& name : removed) EXPECT_FALSE(std::filesystem::exists(run.dir / name));
  EXPECT_TRUE(std::filesystem::exists(run.dir / kept));
  EXPECT_NE(run.Log().find("note: removed 3 temporary files left by killed processes in " +
                           std::filesystem::canonical(run.dir.path()).string() + ", " +
                           std::filesystem::canonical(run.dir / "Market").string()),
            std::string::npos)
      << run.Log();
}

TEST(KestrinAp, MissingSettingsFileIsReported) {
  TempDir dir;
  std::filesystem::create_symlink(std::string(KESTRIN_BIN_DIR) + "/KestrinAp", dir / "KestrinAp");
  const std::string command = "'" + (dir / "KestrinAp") + "' 2>'" + (dir / "err.txt") + "'";
  const int status = std::system(command.c_str());
  EXPECT_NE(status, 0);
  EXPECT_EQ(ReadText(dir / "err.txt"), dir.path() + "/KestrinA.ini Not Found!\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "Kestrin.ini"));
}

TEST(KestrinAp, RunOfOneGenerationOrLessScoresTheFirstPopulationAndEnds) {
  for (const int genNo : {1, 0, -3}) {
    SCOPED_TRACE(genNo);
    RunDir run({.Gen_No = genNo});
    run.Start();
    ASSERT_EQ(run.WaitExit(), 0) << run.Log();
    EXPECT_FALSE(std::filesystem::exists(run.dir / "Market/Mape.txt"));
    EXPECT_EQ(run.School("Stop_No"), "0");
    EXPECT_EQ(run.School("Running"), "0");
    EXPECT_TRUE(std::filesystem::exists(run.dir / "School/5/T0500.dat"));
  }
}

}  // namespace
}  // namespace kestrin::school
