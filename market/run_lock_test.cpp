// One run per directory and a school that belongs to its market, with the
// real programs: second programs refused while a pair runs, a school left by
// a killed market ends by itself (and the run goes on byte for byte), a
// school that cannot start or run fails its market with the school's own
// message, and a start removes what killed writers left.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/ini.h"
#include "common/test_files.h"
#include "market/pair_fixture.h"
#include "market/run_dir_fixture.h"
#include "protocol/test_harness.h"

namespace kestrin::market {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::PairRun;
using testing::Range;
using testing::ReadText;
using testing::RowGenerations;
using testing::WaitUntil;
using testing::WriteText;

// A program of the run directory run to its end: its exit status (nullopt
// when it hung) and what it wrote.
struct Ended {
  std::optional<int> status;
  std::string output;
};
Ended RunProgram(const PairRun& run, const std::string& program) {
  testing::Process process;
  const std::string out = run.outside(program + ".out");
  process.Start(run.file(program), out);
  const std::optional<int> status = process.Wait(30s);
  return {status, ReadText(out)};
}

// What a run leaves that must not depend on how it was interrupted.
std::map<std::string, std::string> Outputs(const PairRun& run) {
  return testing::ResumedRunOutputs(run.dir());
}

TEST(RunLock, WhileAPairRunsASecondMarketASecondSchoolAndPrimerpAreRefusedNamingTheHolder) {
  constexpr int kGenNo = 60;
  PairRun run({.Gen_No = kGenNo});
  run.Start();
  ASSERT_TRUE(run.WaitForRows(3)) << run.Logs();
  const std::vector<pid_t> school = run.ProgramsInRunDir();
  ASSERT_EQ(school.size(), 1u);
  // Both paused: nothing in the directory changes but through the programs
  // under test.
  ::kill(run.MarketPid(), SIGSTOP);
  ::kill(school[0], SIGSTOP);
  const auto before = testing::FilesUnder(run.dir());
  struct Case {
    const char* program;
    int status;
    pid_t holder;
    const char* lock;
  };
  for (const Case& c : {Case{"Kestrinp", 1, run.MarketPid(), "Kestrinp.lock"},
                        Case{"KestrinAp", 2, school[0], "KestrinAp.lock"},
                        Case{"Primerp", 1, run.MarketPid(), "Kestrinp.lock"}}) {
    SCOPED_TRACE(c.program);
    const Ended ended = RunProgram(run, c.program);
    EXPECT_EQ(ended.status, c.status);
    EXPECT_NE(ended.output.find("is already running in this directory (process " +
                                std::to_string(c.holder) + " holds " + run.file(c.lock) + ")"),
              std::string::npos)
        << ended.output;
    EXPECT_EQ(testing::FilesUnder(run.dir()), before) << "a refused program changed the run";
    EXPECT_EQ(ReadText(run.file(c.lock)), std::to_string(c.holder) + "\n");
  }
  ::kill(school[0], SIGCONT);
  ::kill(run.MarketPid(), SIGCONT);
  ASSERT_EQ(run.WaitBoth(), 0) << run.Logs();
  EXPECT_EQ(RowGenerations(run.Data1()), Range(1, kGenNo));
}

// kill -9 of the market, twice: the first time its school ends by itself
// within seconds with its checkpoint, and Kestrinp is started again; the
// second time Kestrinp is started again at once, while the school of the
// killed market still runs (the new market waits for it, and the new
// school is not refused). Nothing is written by hand, and the run ends
// with the files of a run that went straight through.
TEST(RunLock, ASchoolWhoseMarketWasKilledEndsByItselfAndTheRunResumesExactly) {
  constexpr int kGenNo = 60;
  PairRun straight({.Gen_No = kGenNo});
  ASSERT_EQ(straight.Run(), 0) << straight.Logs();

  PairRun cut({.Gen_No = kGenNo});
  cut.Start();
  ASSERT_TRUE(cut.WaitForRows(10)) << cut.Logs();
  cut.KillMarket();
  ASSERT_TRUE(WaitUntil([&] { return cut.ProgramsInRunDir().empty(); }, 15s))
      << "the school did not end";
  EXPECT_NE(cut.SchoolLog().find("has ended while the school waited for generation"),
            std::string::npos)
      << cut.Logs();
  EXPECT_EQ(cut.School("Running"), "0");
  EXPECT_EQ(cut.Market("Running"), "1") << "killed: it could not write its end";

  cut.Start();
  ASSERT_TRUE(cut.WaitForRows(30)) << cut.Logs();
  cut.KillMarket();
  cut.Start();
  ASSERT_EQ(cut.WaitBoth(), 0) << cut.Logs();
  EXPECT_EQ(RowGenerations(cut.Data1()), Range(1, kGenNo));
  EXPECT_EQ(Outputs(cut), Outputs(straight));
}

// Ctrl-C while a new market waits for the school of a killed market (here
// paused, so that the wait cannot end by itself): the start ends at once,
// in order (exit status 0), having written nothing; once that school has
// ended, starting Kestrinp again goes on to the end of the run.
TEST(RunLock, AStopRequestWhileWaitingForAnEarlierSchoolEndsTheStartAtOnceWritingNothing) {
  constexpr int kGenNo = 30;
  PairRun run({.Gen_No = kGenNo});
  run.Start();
  ASSERT_TRUE(run.WaitForRows(3)) << run.Logs();
  const std::vector<pid_t> school = run.ProgramsInRunDir();
  ASSERT_EQ(school.size(), 1u);
  ::kill(school[0], SIGSTOP);
  run.KillMarket();
  const auto before = testing::FilesUnder(run.dir());

  run.Start();
  ASSERT_TRUE(WaitUntil([&] {
    return run.Stderr().find("note: waiting for the school of an earlier market") !=
           std::string::npos;
  })) << run.Logs();
  run.market().Signal(SIGINT);
  EXPECT_EQ(run.market().Wait(), 0) << run.Logs();
  EXPECT_NE(run.Stderr().find("Kestrinp: stopped while waiting for the school of an earlier "
                              "market: nothing was written; start ./Kestrinp again once it has "
                              "ended\n"),
            std::string::npos)
      << run.Logs();
  EXPECT_TRUE(testing::FilesUnder(run.dir()) == before) << "the stopped start wrote";

  ::kill(school[0], SIGCONT);
  ASSERT_TRUE(WaitUntil([&] { return run.ProgramsInRunDir().empty(); }, 15s))
      << "the school did not end";
  ASSERT_TRUE(run.Finish()) << run.Logs();
  EXPECT_EQ(RowGenerations(run.Data1()), Range(1, kGenNo));
}

// A school that ends before its first generation: the market fails at its
// first wait for it (exit status 1), quoting why.
TEST(RunLock, ASchoolThatCannotStartFailsItsMarketWithTheReason) {
  struct Case {
    const char* name;
    std::function<void(const PairRun&)> spoil;
    std::string quoted;
  };
  const std::vector<Case> cases = {
      {"a bad key in KestrinA.ini",
       [](const PairRun& run) {
         WriteIniString("Business_School", "TryNo", "five", run.file("KestrinA.ini"));
       },
       "KestrinA.ini: key TryNo: 'five' is not a valid integer value"},
      {"no school program", [](const PairRun& run) { fs::remove(run.file("KestrinAp")); },
       "KestrinAp could not be started: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PairRun run({.Gen_No = 30});
    c.spoil(run);
    ASSERT_EQ(run.Run(), 1) << run.Logs();
    const std::string err = run.Stderr();
    // Its first generation waits for the school's agreement on the
    // generation before it publishes anything.
    EXPECT_NE(err.find("Generation 1: the school "), std::string::npos) << err;
    EXPECT_NE(err.find(c.quoted), std::string::npos) << err;
    EXPECT_EQ(run.Market("Running"), "0");
    EXPECT_EQ(run.Market("Exit"), "1");
    EXPECT_EQ(run.Market("No_Memory"), "0") << "a failure is not restarted";
  }
}

// The hidden temporary files of atomic writes whose writer was killed go at
// the next start; those of a live writer, and other names, stay.
TEST(RunLock, AStartRemovesTheTemporaryFilesOfKilledWritersOnly) {
  PairRun run({.Gen_No = 5});
  testing::Process gone;
  gone.Start("/bin/true", run.outside("true.out"));
  const pid_t dead = gone.pid();
  ASSERT_EQ(gone.Wait(), 0);
  const std::string d = std::to_string(dead);
  const std::string live = std::to_string(::getpid());
  const std::vector<std::string> removed = {".Kestrin.ini.tmp" + d + "-0",
                                            "Market/.Backup1.txt.tmp" + d + "-7",
                                            "Market/4/.Best0005.dat.tmp" + d + "-12"};
  const std::vector<std::string> kept = {".Kestrin.ini.tmp" + live + "-0", ".notes.tmp" + d,
                                         "Market/.tmp" + d + "-1",
                                         "School/.T0001.dat.tmp" + d + "-1"};
  fs::create_directories(run.file("Market/4"));
  for (const auto* list : {&removed, &kept}) {
    for (const std::string& name : *list) WriteText(run.file(name), "left");
  }
  ASSERT_EQ(run.Run(), 0) << run.Logs();
  for (const std::string& name : removed) EXPECT_FALSE(fs::exists(run.file(name))) << name;
  for (const std::string& name : kept) EXPECT_TRUE(fs::exists(run.file(name))) << name;
  EXPECT_NE(run.Stderr().find("note: removed 3 temporary files left by killed processes in "),
            std::string::npos)
      << run.Logs();
}

// A school killed at its last write of KestrinA.ini, after its market had
// ended: killed at the write of Stop_No = 0 it leaves its Stop_No (the
// last generation) and Running = 1, at the write of Running = 0 only
// Running = 1, and either way the hidden temporary file of the write. The
// next start of the market (here a fresh start over the finished run)
// finishes the school's end or sets Running to 0, says so, and removes the
// file; the next start of the school, by hand, ends its run again as its
// checkpoint of the last generation says, leaving its models and
// checkpoints as they were.
TEST(RunLock, TheNextStartCleansUpAfterASchoolKilledAtItsLastWrite) {
  constexpr int kGenNo = 5;
  struct Case {
    const char* program;
    bool stopNoCleared;  // killed at the write of Running = 0
  };
  for (const Case& c :
       {Case{"Kestrinp", false}, Case{"Kestrinp", true}, Case{"KestrinAp", false}}) {
    SCOPED_TRACE(std::string(c.program) + (c.stopNoCleared ? ", Stop_No cleared" : ""));
    PairRun run({.Gen_No = kGenNo});
    ASSERT_EQ(run.Run(), 0) << run.Logs();
    testing::Process gone;
    gone.Start("/bin/true", run.outside("true.out"));
    const pid_t dead = gone.pid();
    ASSERT_EQ(gone.Wait(), 0);
    const std::string ini = run.file("KestrinA.ini");
    const std::string temporary = ".KestrinA.ini.tmp" + std::to_string(dead) + "-9";
    WriteText(run.file(temporary), ReadText(ini));
    WriteIniString("Common", "Running", "1", ini);
    if (!c.stopNoCleared) WriteIniString("Common", "Stop_No", std::to_string(kGenNo), ini);
    auto schoolFiles = testing::FilesUnder(run.dir());
    std::erase_if(schoolFiles, [](const auto& f) {
      return !f.first.starts_with("School/") && !f.first.starts_with("Market/Backup2");
    });

    const Ended ended = RunProgram(run, c.program);
    EXPECT_EQ(ended.status, 0) << ended.output;
    ASSERT_TRUE(WaitUntil([&] { return run.ProgramsInRunDir().empty(); }));
    EXPECT_EQ(run.School("Running"), "0");
    EXPECT_EQ(run.School("Stop_No"), "0");
    EXPECT_FALSE(fs::exists(run.file(temporary)));
    if (std::string_view(c.program) == "Kestrinp") {
      const std::string note =
          c.stopNoCleared
              ? ": Running = 1 of a school that no longer runs (it was killed) set to 0\n"
              : ": the school was killed at the end of its run: its end finished (Stop_No = 0, "
                "Running = 0)\n";
      EXPECT_NE(ended.output.find("note: " + ini + note), std::string::npos) << ended.output;
    } else {
      for (const auto& [name, text] : schoolFiles)
        EXPECT_EQ(ReadText(run.file(name)), text) << name;
    }
  }
}

}  // namespace
}  // namespace kestrin::market
