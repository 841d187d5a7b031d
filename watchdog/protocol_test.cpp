// The control flags of a run, end to end: the four programs copied into a
// small run directory with fixed seeds (so ExeDir is that directory), the
// watchdog's tick logic driven by its own timer loop with a short interval
// and the real starter, and the market run in this process where a test sets
// its free-space query. Every wait has a time-out, and whatever of the run
// still runs when a test ends is killed by its process id.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/ini.h"
#include "common/platform.h"
#include "common/test_files.h"
#include "market/driver.h"
#include "market/run_dir_fixture.h"
#include "protocol/test_harness.h"
#include "watchdog/watchdog.h"

namespace kestrin::watchdog {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kestrin::testing::Belongs;
using kestrin::testing::kTimeout;
using kestrin::testing::ReadText;
using kestrin::testing::TempDir;
using kestrin::testing::WaitUntil;
using kestrin::testing::WriteText;

constexpr int kGenNo = 20;
// The watchdog's timer in these tests: a tick every 50 ms instead of a minute.
const TimerOptions kTimer{50ms, 5ms};

// The control flags of Kestrin.ini as texts.
struct Flags {
  std::string Running, Exit, Stop_No, No_Memory;
  bool operator==(const Flags&) const = default;
};
void PrintTo(const Flags& f, std::ostream* os) {
  *os << "Running=" << f.Running << " Exit=" << f.Exit << " Stop_No=" << f.Stop_No
      << " No_Memory=" << f.No_Memory;
}

// The school's own flags in KestrinA.ini.
struct SchoolFlags {
  std::string Running, Stop_No;
  bool operator==(const SchoolFlags&) const = default;
};
void PrintTo(const SchoolFlags& f, std::ostream* os) {
  *os << "Running=" << f.Running << " Stop_No=" << f.Stop_No;
}

struct RunOptions {
  int LibraryProb = 50;  // 0: no school
  int schoolGGap = 4;    // 0 makes the school's first generation fail
  int badDividend = 0;   // a line of Dstar.txt that does not convert (0: none)
};

// Makes dir the current directory for the lifetime of the object.
class CurrentDirectory {
 public:
  explicit CurrentDirectory(const std::string& dir) : old_(fs::current_path()) {
    fs::current_path(dir);
  }
  ~CurrentDirectory() { fs::current_path(old_); }
  CurrentDirectory(const CurrentDirectory&) = delete;
  CurrentDirectory& operator=(const CurrentDirectory&) = delete;

 private:
  fs::path old_;
};

// A run directory with the four programs copied in, Kestrin.ini and
// KestrinA.ini for a run of kGenNo generations (500 traders, 500 models).
class ProtocolRun {
 public:
  explicit ProtocolRun(const RunOptions& o = {}) {
    fs::create_directories(dir());
    kestrin::testing::WriteRunDir(
        dir(), {.Gen_No = kGenNo, .G_Gap = 4, .LibraryProb = o.LibraryProb, .Seed = "4242"});
    WriteText(file("KestrinA.ini"),
              kestrin::testing::SchoolIniText(
                  {.Gen_No = kGenNo, .G_Gap = o.schoolGGap, .TryNo = 2, .Seed = "777"}));
    for (const char* program : {"Kestrinp", "KestrinAp", "Wardenp", "Primerp"}) {
      fs::copy_file(fs::path(KESTRIN_BIN_DIR) / program, file(program));
      fs::permissions(file(program), fs::perms::owner_all);
    }
    if (o.badDividend > 0) SetDividendLine(o.badDividend, "1O.5");
  }

  ~ProtocolRun() {
    (void)market_.Kill();
    // The detached programs are not our children: end them by their ids.
    kestrin::testing::KillProcessesOf(dir(), Belongs::ProgramFile);
  }

  ProtocolRun(const ProtocolRun&) = delete;
  ProtocolRun& operator=(const ProtocolRun&) = delete;

  [[nodiscard]] std::string dir() const { return tmp_ / "run"; }
  [[nodiscard]] std::string exeDir() const { return dir() + "/"; }
  [[nodiscard]] std::string file(const std::string& name) const { return dir() + "/" + name; }

  [[nodiscard]] Flags MarketFlags() const {
    const std::string ini = file("Kestrin.ini");
    return {ReadIniString("Common", "Running", ini), ReadIniString("Common", "Exit", ini),
            ReadIniString("Common", "Stop_No", ini), ReadIniString("Common", "No_Memory", ini)};
  }
  [[nodiscard]] SchoolFlags SchoolFlagsNow() const {
    const std::string ini = file("KestrinA.ini");
    return {ReadIniString("Common", "Running", ini), ReadIniString("Common", "Stop_No", ini)};
  }
  void SetFlags(const Flags& f, const SchoolFlags& s) {
    const std::string ini = file("Kestrin.ini");
    WriteIniString("Common", "Running", f.Running, ini);
    WriteIniString("Common", "Exit", f.Exit, ini);
    WriteIniString("Common", "Stop_No", f.Stop_No, ini);
    WriteIniString("Common", "No_Memory", f.No_Memory, ini);
    WriteIniString("Common", "Running", s.Running, file("KestrinA.ini"));
    WriteIniString("Common", "Stop_No", s.Stop_No, file("KestrinA.ini"));
  }

  // The complete rows of Data1.txt (the header not counted).
  [[nodiscard]] int Rows() const {
    const std::string text = ReadText(file("Market/Data1.txt"));
    int lines = 0;
    for (std::size_t at = text.find("\r\n"); at != std::string::npos;
         at = text.find("\r\n", at + 2))
      ++lines;
    return lines > 0 ? lines - 1 : 0;
  }
  [[nodiscard]] std::vector<int> RowGenerations() const {
    return kestrin::testing::RowGenerations(ReadText(file("Market/Data1.txt")));
  }
  // The generation signal files left in the market's tree directory.
  [[nodiscard]] std::vector<std::string> SignalFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(file("Market"))) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("Gen", 0) == 0) names.push_back(name);
    }
    return names;
  }

  void SetDividendLine(int line, const std::string& text) {
    auto lines = kestrin::testing::Lines(ReadText(file("Market/Dstar.txt")));
    if (originalDividends_.empty()) originalDividends_ = ReadText(file("Market/Dstar.txt"));
    lines.at(line - 1) = text;
    std::string out;
    for (const auto& l : lines) out += l + "\r\n";
    WriteText(file("Market/Dstar.txt"), out);
  }
  void RepairDividends() { WriteText(file("Market/Dstar.txt"), originalDividends_); }

  // Runs a program of the run directory to its end; its exit status, or -1
  // when it did not end in time (it is killed then).
  int RunProgram(const std::string& name) {
    kestrin::testing::Process program;
    program.Start(file(name), tmp_ / "other.txt");
    return program.Wait().value_or(-1);
  }

  // Starts Kestrinp by hand, as a child of the test.
  void StartMarket() { market_.Start(file("Kestrinp"), tmp_ / "market.txt"); }
  void SignalMarket(int sig) { market_.Signal(sig); }
  // The exit status of the market started by hand; -1 after a time-out.
  int WaitMarket() { return market_.Wait().value_or(-1); }

  // The ids of the live processes whose program file lies in the run
  // directory: the copied programs, however they were started.
  [[nodiscard]] std::vector<pid_t> ProgramsRunning() const {
    return kestrin::testing::ProcessesOf(dir(), Belongs::ProgramFile);
  }
  [[nodiscard]] bool Idle() const { return ProgramsRunning().empty(); }
  // Waits until no program of the run directory runs.
  [[nodiscard]] bool WaitIdle() const {
    return WaitUntil([&] { return Idle(); });
  }

  // What the programs said, for failure messages.
  [[nodiscard]] std::string Logs() const {
    return "--- Kestrinp (by hand):\n" + ReadText(tmp_ / "market.txt") + "--- Kestrinp.log:\n" +
           ReadText(file("Kestrinp.log")) + "--- KestrinAp.log:\n" +
           ReadText(file("KestrinAp.log"));
  }

 private:
  TempDir tmp_;
  kestrin::testing::Process market_;
  std::string originalDividends_;
};

// The flags seen once while both programs surely run: the school has deleted
// a signal file (the market's row count has reached from) and neither has
// ended (the rows are still at most kGenNo - 2 after the flags were read).
struct RunningFlags {
  std::optional<Flags> market;
  std::optional<SchoolFlags> school;
  int rowsBefore = 0;  // the rows just before the flags were read
  int rowsAfter = 0;   // and just after

  void Observe(const ProtocolRun& run, int from) {
    if (market) return;
    const int before = run.Rows();
    if (before < from) return;
    const Flags m = run.MarketFlags();
    const SchoolFlags s = run.SchoolFlagsNow();
    const int after = run.Rows();
    if (after > kGenNo - 2) return;
    market = m;
    school = s;
    rowsBefore = before;
    rowsAfter = after;
  }
};

// The watchdog of the run directory with the real starter, its timer ticking
// every 50 ms on the test's thread.
class WatchdogBeside {
 public:
  explicit WatchdogBeside(const ProtocolRun& run)
      : watchdog_(
            run.exeDir(),
            [this](const std::string& program) {
              events.push_back("start");
              ++starts;
              return StartDetachedWithLog(program);
            },
            Output()) {}

  // Runs the timer loop until done() holds. False when kTimeout passed first
  // or a start failed.
  bool RunUntil(const std::function<bool()>& done) {
    const auto deadline = Clock::now() + kTimeout;
    bool timedOut = false;
    const int status = RunWatchdog(watchdog_, kTimer, [&] {
      if (done()) return true;
      timedOut = Clock::now() > deadline;
      return timedOut;
    });
    return status == 0 && !timedOut;
  }
  // Lets the watchdog tick for the given number of intervals.
  void TickFor(int ticks) {
    const auto until = Clock::now() + ticks * kTimer.interval;
    (void)RunUntil([&] { return Clock::now() >= until; });
  }

  [[nodiscard]] const Watchdog& watchdog() const { return watchdog_; }

  int starts = 0;
  std::vector<std::string> events;  // the captions shown, "start", errors

 private:
  WatchdogOutput Output() {
    WatchdogOutput output;
    output.label = [this](const std::string& caption) { events.push_back(caption); };
    output.error = [this](std::string_view text) {
      events.push_back("error: " + std::string(text));
    };
    return output;
  }

  Watchdog watchdog_;
};

std::vector<int> Range(int from, int to) {
  std::vector<int> v;
  for (int k = from; k <= to; ++k) v.push_back(k);
  return v;
}

// Both programs at their normal end: every row once, no signal file left.
void ExpectFinishedNormally(const ProtocolRun& run, const std::string& noMemory) {
  EXPECT_EQ(run.MarketFlags(), (Flags{"0", "0", "0", noMemory})) << run.Logs();
  EXPECT_EQ(run.RowGenerations(), Range(1, kGenNo));
  EXPECT_TRUE(run.SignalFiles().empty()) << run.SignalFiles().front();
}

// After an orderly stop at counter k: the watchdog arms, announces twice,
// starts Kestrinp once; the market and the school resume and reach Gen_No.
void ExpectWatchdogResumesToTheEnd(ProtocolRun& run, int k) {
  WatchdogBeside watchdog(run);
  RunningFlags resumed;
  const bool ended = watchdog.RunUntil([&] {
    resumed.Observe(run, k + 2);
    return watchdog.starts > 0 && run.MarketFlags().Stop_No == "0" && run.Idle();
  });
  ASSERT_TRUE(ended) << "the resumed run did not end\n" << run.Logs();
  ASSERT_EQ(watchdog.starts, 1);
  ASSERT_GE(watchdog.events.size(), 3u);
  EXPECT_EQ(watchdog.events[0], "2minutes after, the program will star!");
  EXPECT_EQ(watchdog.events[1], "1minutes after, the program will star!");
  EXPECT_EQ(watchdog.events[2], "start");

  ASSERT_TRUE(resumed.market) << "never saw the resumed run in progress";
  EXPECT_EQ(*resumed.market, (Flags{"1", "0", resumed.market->Stop_No, "0"}));
  EXPECT_GE(std::stoi(resumed.market->Stop_No), k);
  EXPECT_EQ(resumed.school->Running, "1");

  ExpectFinishedNormally(run, "0");
  EXPECT_EQ(run.SchoolFlagsNow(), (SchoolFlags{"0", "0"}));
  EXPECT_NE(ReadText(run.file("Kestrinp.log"))
                .find("Processing Generation     " + std::to_string(kGenNo)),
            std::string::npos)
      << "the watchdog's Kestrinp did not run the rest";
}

// The flags of an orderly stop at counter k, once both programs have ended.
void ExpectStoppedInOrder(const ProtocolRun& run, int k) {
  ASSERT_TRUE(run.WaitIdle()) << "the school did not stop\n" << run.Logs();
  EXPECT_EQ(run.MarketFlags(), (Flags{"0", "1", std::to_string(k), "1"}));
  EXPECT_EQ(run.SchoolFlagsNow(), (SchoolFlags{"0", std::to_string(k)}));
  EXPECT_EQ(run.RowGenerations(), Range(1, k));
}

// Runs Kestrinp in this process, in its run directory, with a free-space
// query that reports 50 million bytes once generation 1 is done. With the
// school on it waits for the school's start-up first: a stop written before
// the school has cleared Exit and No_Memory at its start would be undone.
market::RunOutcome RunMarketWithLowDiskSpace(const ProtocolRun& run, bool school) {
  market::DriverOptions options;
  options.exeDir = run.exeDir();
  options.out = nullptr;
  options.freeSpace = [&run, school]() -> std::int64_t {
    if (run.Rows() < 1) return 50'000'000'000;
    if (school) {
      EXPECT_TRUE(WaitUntil([&] {
        return ReadText(run.file("KestrinAp.log")).find("Processing Generation") !=
               std::string::npos;
      })) << "the school did not start";
    }
    return 50'000'000;
  };
  CurrentDirectory inRunDir(run.dir());
  return market::RunKestrinp(options);
}

// Preparation, a fresh start and a normal end of both programs, with the
// watchdog beside the run leaving it alone throughout.
TEST(Protocol, PreparedRunStartsFreshAndBothProgramsEndNormally) {
  ProtocolRun run;
  // What a stopped run leaves: set flags and signal files.
  run.SetFlags({"1", "1", "7", "1"}, {"1", "7"});
  for (const char* name : {"Gen3", "Gen7", "gen12"})
    WriteText(run.file(std::string("Market/") + name), "");
  ASSERT_EQ(run.RunProgram("Primerp"), 0);
  EXPECT_EQ(run.MarketFlags(), (Flags{"0", "0", "0", "0"}));
  EXPECT_EQ(run.SchoolFlagsNow(), (SchoolFlags{"0", "0"}));
  EXPECT_TRUE(run.SignalFiles().empty());

  run.StartMarket();
  WatchdogBeside watchdog(run);
  RunningFlags running;
  ASSERT_TRUE(watchdog.RunUntil([&] {
    running.Observe(run, 3);
    return run.MarketFlags().Stop_No == "0" && run.Rows() == kGenNo && run.Idle();
  })) << run.Logs();
  EXPECT_EQ(run.WaitMarket(), 0) << run.Logs();
  watchdog.TickFor(5);

  ASSERT_TRUE(running.market) << "never saw the run in progress";
  // Stop_No is the counter of the last checkpoint, written at the top of a
  // body when the rows reach it.
  const int stopNo = std::stoi(running.market->Stop_No);
  EXPECT_GE(stopNo, running.rowsBefore - 1);
  EXPECT_LE(stopNo, running.rowsAfter);
  EXPECT_EQ(*running.market, (Flags{"1", "0", running.market->Stop_No, "0"}));
  EXPECT_EQ(running.school->Running, "1");

  ExpectFinishedNormally(run, "0");
  EXPECT_EQ(run.SchoolFlagsNow(), (SchoolFlags{"0", "0"}));
  EXPECT_EQ(watchdog.starts, 0);
  EXPECT_EQ(watchdog.watchdog().Armed(), 0);
  EXPECT_TRUE(watchdog.events.empty());
}

// The market's Exit (Ctrl-C): both stop in order, the watchdog restarts the
// market, and market and school resume from their checkpoints to Gen_No.
TEST(Protocol, MarketExitStopsBothAndTheWatchdogResumesThemToTheEnd) {
  ProtocolRun run;
  run.StartMarket();
  ASSERT_TRUE(WaitUntil([&] { return run.Rows() >= 5; })) << run.Logs();
  run.SignalMarket(SIGINT);
  ASSERT_EQ(run.WaitMarket(), 0) << run.Logs();

  // The stop comes at the end of the generation in hand, or in the wait for
  // the school before it (then with that generation's own checkpoint).
  const int k = std::stoi(run.MarketFlags().Stop_No);
  ASSERT_GE(k, 5);
  ASSERT_LT(k, kGenNo) << "the run ended before the stop";
  ExpectStoppedInOrder(run, k);
  ExpectWatchdogResumesToTheEnd(run, k);
}

// kill -9 of the market: its school ends by itself, the flags show Running
// = 1 with no process holding Kestrinp.lock, and the watchdog restarts the
// market, which resumes both to Gen_No. Nothing is written by hand.
TEST(Protocol, AKilledMarketIsRestartedByTheWatchdogToTheEnd) {
  ProtocolRun run;
  run.StartMarket();
  ASSERT_TRUE(WaitUntil([&] { return run.Rows() >= 5; })) << run.Logs();
  run.SignalMarket(SIGKILL);
  ASSERT_EQ(run.WaitMarket(), 128 + SIGKILL) << run.Logs();
  ASSERT_TRUE(run.WaitIdle()) << "the school did not end by itself\n" << run.Logs();
  const Flags killed = run.MarketFlags();
  ASSERT_EQ(killed.Running, "1");
  const int k = std::stoi(killed.Stop_No);
  ASSERT_GT(k, 0);
  ASSERT_LT(k, kGenNo) << "the run ended before the kill";
  EXPECT_EQ(run.SchoolFlagsNow().Running, "0") << "the school ended in order";
  ExpectWatchdogResumesToTheEnd(run, k);
}

// Too little free disk space, seen at the end of the first body: the same
// stop in order and the same restart.
TEST(Protocol, LowDiskSpaceStopsBothAndTheWatchdogResumesThemToTheEnd) {
  ProtocolRun run;
  EXPECT_EQ(RunMarketWithLowDiskSpace(run, true), market::RunOutcome::Stopped) << run.Logs();
  ExpectStoppedInOrder(run, 2);
  ExpectWatchdogResumesToTheEnd(run, 2);
}

// A failure inside a market generation stops the school at its next wait;
// the school has cleared No_Memory at its start, so nothing is restarted.
// Once the cause is repaired, a start by hand resumes both to Gen_No.
TEST(Protocol, AFailureInAMarketGenerationStopsTheSchoolAndIsNotRestarted) {
  ProtocolRun run({.badDividend = 6});  // the clearing of generation 6 fails
  run.StartMarket();
  EXPECT_EQ(run.WaitMarket(), 1) << run.Logs();
  ASSERT_TRUE(run.WaitIdle()) << "the school did not stop\n" << run.Logs();
  EXPECT_EQ(run.MarketFlags(), (Flags{"0", "1", "5", "0"}));
  EXPECT_EQ(run.RowGenerations(), Range(1, 5));
  // The school took the signal file the failed body had made, then stopped.
  EXPECT_EQ(run.SchoolFlagsNow(), (SchoolFlags{"0", "6"}));

  WatchdogBeside watchdog(run);
  watchdog.TickFor(8);
  EXPECT_EQ(watchdog.starts, 0);
  EXPECT_EQ(watchdog.watchdog().Armed(), 0);

  // The market resumes at 5, one generation behind the school, and publishes
  // generation 5 again. Held from the moment it starts the school, it does
  // so only after the school is up and waiting for generation 6, as a busy
  // machine may order them.
  run.RepairDividends();
  run.StartMarket();
  const auto deadline = Clock::now() + kTimeout;
  while (run.ProgramsRunning().size() < 2 && Clock::now() < deadline) {
  }
  run.SignalMarket(SIGSTOP);
  std::this_thread::sleep_for(500ms);
  run.SignalMarket(SIGCONT);
  ASSERT_EQ(run.WaitMarket(), 0) << run.Logs();
  ASSERT_TRUE(run.WaitIdle()) << run.Logs();
  ExpectFinishedNormally(run, "0");
  EXPECT_EQ(run.SchoolFlagsNow(), (SchoolFlags{"0", "0"}));
}

// A failure inside a school generation: the school writes Exit = 1, the
// market fails at its next wait (exit status 1) with a checkpoint but
// without No_Memory, so nothing is restarted.
TEST(Protocol, AFailureInASchoolGenerationStopsTheMarketAndIsNotRestarted) {
  ProtocolRun run({.schoolGGap = 0});  // the school's first generation divides by zero
  run.StartMarket();
  EXPECT_EQ(run.WaitMarket(), 1) << run.Logs();
  ASSERT_TRUE(run.WaitIdle()) << run.Logs();
  // The market made generation 2, then waited in body 2 for the school.
  EXPECT_EQ(run.MarketFlags(), (Flags{"0", "1", "2", "0"}));
  EXPECT_EQ(run.RowGenerations(), Range(1, 2));
  // The school keeps the checkpoint of its failed generation's start.
  EXPECT_EQ(run.SchoolFlagsNow(), (SchoolFlags{"0", "1"}));
  EXPECT_NE(ReadText(run.file("KestrinAp.log")).find("G_Gap"), std::string::npos) << run.Logs();

  WatchdogBeside watchdog(run);
  watchdog.TickFor(8);
  EXPECT_EQ(watchdog.starts, 0);
  EXPECT_EQ(watchdog.watchdog().Armed(), 0);
}

// Without the school nothing clears No_Memory after a restart by the
// watchdog, so a later failure inside a market generation is restarted too.
TEST(Protocol, WithoutTheSchoolAFailureAfterARestartIsRestartedAsWell) {
  ProtocolRun run({.LibraryProb = 0, .badDividend = 6});
  EXPECT_EQ(RunMarketWithLowDiskSpace(run, false), market::RunOutcome::Stopped);
  EXPECT_EQ(run.MarketFlags(), (Flags{"0", "1", "2", "1"}));

  WatchdogBeside watchdog(run);
  std::optional<Flags> failed;
  ASSERT_TRUE(watchdog.RunUntil([&] {
    // The failure path writes Running = 0 before Exit = 1; the restart comes
    // three ticks after the arming one, long after this look.
    const Flags now = run.MarketFlags();
    if (!failed && now.Exit == "1" && now.Stop_No == "5") {
      failed = now;
      run.RepairDividends();  // so that the second restart runs to the end
    }
    return watchdog.starts >= 2 && now.Stop_No == "0" && run.Idle();
  })) << run.Logs();
  ASSERT_TRUE(failed);
  EXPECT_EQ(watchdog.starts, 2);
  EXPECT_EQ(*failed, (Flags{"0", "1", "5", "1"}));
  EXPECT_NE(ReadText(run.file("Kestrinp.log")).find("Dstar.txt"), std::string::npos) << run.Logs();
  ExpectFinishedNormally(run, "1");
  EXPECT_FALSE(fs::exists(run.file("KestrinAp.log")));
}

}  // namespace
}  // namespace kestrin::watchdog
