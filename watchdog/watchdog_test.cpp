#include "watchdog/watchdog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/test_files.h"
#include "protocol/run_lock.h"

namespace kestrin::watchdog {
namespace {

namespace fs = std::filesystem;
using kestrin::testing::ReadText;
using kestrin::testing::TempDir;
using kestrin::testing::WriteText;

// Polls until pred() holds or about ten seconds have passed.
template <typename Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 200; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

// A run directory of its own for each test.
class WatchdogTest : public ::testing::Test {
 protected:
  void WriteIni(const std::string& commonKeys) {
    // CRLF as the programs of the system write it.
    WriteText(dir_ / "Kestrin.ini", "[Traders]\r\nGen_No=200\r\n[Common]\r\n" + commonKeys);
  }

  // Records every output of the watchdog as one short event per line of the
  // tick: "L2"/"L1" for the announcements, "L-" for a cleared label, "S" for
  // a start, "E" for an error, "N" for a note.
  Watchdog MakeWatchdog(ProgramStarter starter) {
    WatchdogOutput output;
    output.label = [this](const std::string& caption) {
      if (caption.empty()) {
        Record("L-");
      } else if (caption == AnnouncementText(2)) {
        Record("L2");
      } else if (caption == AnnouncementText(1)) {
        Record("L1");
      } else {
        Record("L?" + caption);
      }
    };
    output.error = [this](std::string_view text) {
      Record("E");
      errors_.emplace_back(text);
    };
    output.note = [this](std::string_view) { Record("N"); };
    return Watchdog(exeDir_, std::move(starter), std::move(output));
  }

  void Record(const std::string& event) { events_ += (events_.empty() ? "" : ",") + event; }
  std::string TakeEvents() { return std::exchange(events_, std::string()); }

  TempDir temp_;
  fs::path dir_{temp_.path()};
  std::string exeDir_ = temp_.path() + "/";
  std::string events_;
  std::vector<std::string> errors_;
};

TEST_F(WatchdogTest, AnnouncementsReadAsTheWatchdogShowsThem) {
  EXPECT_EQ(AnnouncementText(2), "2minutes after, the program will star!");
  EXPECT_EQ(AnnouncementText(1), "1minutes after, the program will star!");
}

// The flags as the programs leave them.
const std::string kStoppedInOrder = "Running=0\r\nExit=1\r\nStop_No=57\r\nNo_Memory=1\r\n";
const std::string kResumedWithSchool = "Running=1\r\nExit=0\r\nStop_No=57\r\nNo_Memory=0\r\n";

struct Tick {
  std::optional<std::string> common;  // new [Common] keys before the tick; nullopt: unchanged
  std::string events;                 // what the tick shows
  int armedAfter;
  // Before the tick a Kestrinp takes the market's lock (true) or ends
  // (false); nullopt: unchanged.
  std::optional<bool> marketRuns = std::nullopt;
};

struct FlagCase {
  const char* name;
  bool writeIni;       // false: no Kestrin.ini at all
  std::string common;  // the [Common] keys at the start
  std::vector<Tick> ticks;
};

// The fake starter acts as Kestrinp does at start-up: it takes the market's
// lock and writes Running = 1 and Exit = 0, and the school it starts writes
// No_Memory = 0.
TEST_F(WatchdogTest, TicksFollowTheControlFlags) {
  const std::vector<FlagCase> cases = {
      {"stopped in order: armed at the first tick, started at the fourth",
       true,
       kStoppedInOrder,
       {{{}, "", 1}, {{}, "L2", 1}, {{}, "L1", 1}, {{}, "S,L-", 0}, {{}, "", 0}}},
      {"normal end with No_Memory 1: never armed",
       true,
       "Running=0\r\nExit=0\r\nStop_No=0\r\nNo_Memory=1\r\n",
       {{{}, "", 0}, {{}, "", 0}, {{}, "", 0}, {{}, "", 0}}},
      {"normal end with No_Memory 0: never armed",
       true,
       "Running=0\r\nExit=0\r\nStop_No=0\r\nNo_Memory=0\r\n",
       {{{}, "", 0}, {{}, "", 0}}},
      {"stop after a failure: never armed",
       true,
       "Running=0\r\nExit=1\r\nStop_No=57\r\nNo_Memory=0\r\n",
       {{{}, "", 0}, {{}, "", 0}, {{}, "", 0}, {{}, "", 0}}},
      {"running: never armed whatever the other flags",
       true,
       "Running=1\r\nExit=1\r\nStop_No=57\r\nNo_Memory=1\r\n",
       {{{}, "", 0, true}, {{}, "", 0}, {{}, "", 0}, {{}, "", 0}}},
      {"killed after a checkpoint: started; killed again at the same Stop_No: not again, said once",
       true,
       kResumedWithSchool,
       {{{}, "", 1},
        {{}, "L2", 1},
        {{}, "L1", 1},
        {{}, "S,L-", 0},
        {{}, "N", 0, false},
        {{}, "", 0},
        {"Running=1\r\nExit=0\r\nStop_No=60\r\nNo_Memory=0\r\n", "", 1},
        {{}, "L2", 1},
        {{}, "L1", 1},
        {{}, "S,L-", 0}}},
      {"killed before its first checkpoint: never armed",
       true,
       "Running=1\r\nExit=0\r\nStop_No=0\r\nNo_Memory=0\r\n",
       {{{}, "", 0}, {{}, "", 0}}},
      {"a Kestrinp that took its lock during the countdown: nothing started",
       true,
       kStoppedInOrder,
       {{{}, "", 1}, {{}, "L2", 1}, {{}, "L1", 1, true}, {{}, "L-,N", 0}, {{}, "", 0}}},
      {"missing file reads as zeros: never armed",
       false,
       "",
       {{{}, "", 0}, {{}, "", 0}, {{}, "", 0}, {{}, "", 0}}},
      {"empty values read as zeros",
       true,
       "Running=\r\nStop_No=\r\nNo_Memory=\r\n",
       {{{}, "", 0}, {{}, "", 0}}},
      {"a letter ends the tick and keeps the state, watching and announcing",
       true,
       "Running=x\r\nStop_No=57\r\nNo_Memory=1\r\n",
       {{{}, "E", 0},
        {kStoppedInOrder, "", 1},
        {{}, "L2", 1},
        {"Running=0\r\nStop_No=57\r\nNo_Memory=y\r\n", "L1", 1},  // not read while announcing
        {{}, "E", 1},                                             // but read before the start
        {kStoppedInOrder, "S,L-", 0}}},
      {"Gen_No is converted although unused",
       true,
       "Gen_No=x\r\n" + kStoppedInOrder,
       {{{}, "E", 0}, {{}, "E", 0}}},
      {"resumed by hand during the countdown: nothing started",
       true,
       kStoppedInOrder,
       {{{}, "", 1},
        {{}, "L2", 1},
        {kResumedWithSchool, "L1", 1, true},
        {{}, "L-,N", 0},
        {{}, "", 0}}},
      {"stopped again during the countdown: started once",
       true,
       kStoppedInOrder,
       {{{}, "", 1},
        {kResumedWithSchool, "L2", 1, true},
        {"Running=0\r\nExit=1\r\nStop_No=60\r\nNo_Memory=1\r\n", "L1", 1, false},
        {{}, "S,L-", 0}}},
  };
  for (const FlagCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "Kestrin.ini");
    if (c.writeIni) WriteIni(c.common);
    std::vector<std::string> started;
    std::optional<protocol::RunLock> market;
    Watchdog watchdog = MakeWatchdog([&](const std::string& program) {
      Record("S");
      started.push_back(program);
      market = protocol::RunLock::Acquire(exeDir_, protocol::RunRole::Market);
      WriteIni("Running=1\r\nExit=0\r\nStop_No=57\r\nNo_Memory=0\r\n");
      return true;
    });
    for (std::size_t i = 0; i < c.ticks.size(); ++i) {
      SCOPED_TRACE("tick " + std::to_string(i + 1));
      const Tick& tick = c.ticks[i];
      if (tick.common) WriteIni(*tick.common);
      if (tick.marketRuns == true && !market)
        market = protocol::RunLock::Acquire(exeDir_, protocol::RunRole::Market);
      if (tick.marketRuns == false) market.reset();
      EXPECT_EQ(watchdog.Tick(), Watchdog::TickResult::kWatching);
      EXPECT_EQ(TakeEvents(), tick.events);
      EXPECT_EQ(watchdog.Armed(), tick.armedAfter);
    }
    for (const std::string& program : started) EXPECT_EQ(program, exeDir_ + "Kestrinp");
  }
}

TEST_F(WatchdogTest, ConversionErrorNamesTheKeyAndTheFile) {
  WriteIni("Running=0\r\nStop_No=5x\r\nNo_Memory=1\r\n");
  Watchdog watchdog = MakeWatchdog([](const std::string&) { return true; });
  EXPECT_EQ(watchdog.Tick(), Watchdog::TickResult::kWatching);
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_NE(errors_[0].find("Stop_No"), std::string::npos) << errors_[0];
  EXPECT_NE(errors_[0].find(watchdog.IniPath()), std::string::npos) << errors_[0];
}

// A Kestrin.ini the key reads cannot use is named for what it is at every
// tick; a FIFO in its place never blocks the tick.
TEST_F(WatchdogTest, ASettingsFileThatCannotBeReadIsNamedAtEveryTick) {
  const std::string ini = (dir_ / "Kestrin.ini").string();
  const struct {
    const char* what;
    std::function<void()> make;
    std::string error;
  } cases[] = {
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(ini.c_str(), 0644), 0); }, ": not a regular file (a FIFO)"},
      {"directory", [&] { fs::create_directory(ini); }, ": not a regular file (a directory)"},
      {"byte-order mark", [&] { WriteText(ini, "\xEF\xBB\xBF[Common]\r\nRunning=0\r\n"); },
       ": starts with a UTF-8 byte-order mark"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(ini);
    c.make();
    errors_.clear();
    Watchdog watchdog = MakeWatchdog([](const std::string&) { return true; });
    EXPECT_EQ(watchdog.Tick(), Watchdog::TickResult::kWatching);
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_EQ(errors_[0].rfind(watchdog.IniPath() + c.error, 0), 0u) << errors_[0];
  }
}

TEST_F(WatchdogTest, FailedStartEndsTheTimerWithItsMessage) {
  WriteIni(kStoppedInOrder);
  int starts = 0;
  Watchdog watchdog = MakeWatchdog([&](const std::string&) {
    ++starts;
    return false;
  });
  int ticks = 0;
  const int status = RunWatchdog(watchdog, TimerOptions{std::chrono::milliseconds{0}},
                                 [&] { return ++ticks > 10; });
  EXPECT_EQ(status, 1);
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(ticks, 4);  // the tick that failed was the fourth
  EXPECT_EQ(errors_, std::vector<std::string>{"Run" + exeDir_ + "Kestrinp" + "fails !"});
}

TEST_F(WatchdogTest, StopRequestEndsTheWaitBetweenSlicesWithoutTicking) {
  WriteIni(kStoppedInOrder);
  Watchdog watchdog = MakeWatchdog([](const std::string&) { return true; });
  int asked = 0;
  const TimerOptions options{std::chrono::milliseconds{60'000}, std::chrono::milliseconds{1}};
  EXPECT_EQ(RunWatchdog(watchdog, options, [&] { return ++asked == 3; }), 0);
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(watchdog.Armed(), 0);  // no tick ran
}

// The starter of the program, on a stand-in Kestrinp that records its start.
TEST_F(WatchdogTest, RealStarterRunsKestrinpWithItsLogBesideIt) {
  WriteIni(kStoppedInOrder);
  WriteText(dir_ / "Kestrinp", "#!/bin/sh\necho \"resumed from $(pwd)\"\n");
  fs::permissions(dir_ / "Kestrinp", fs::perms::owner_all);
  Watchdog watchdog = MakeWatchdog(StartDetachedWithLog);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(watchdog.Tick(), Watchdog::TickResult::kWatching);
  EXPECT_EQ(TakeEvents(), "L2,L1,L-");
  EXPECT_TRUE(Eventually(
      [&] { return ReadText(dir_ / "Kestrinp.log").find("resumed from") != std::string::npos; }));
}

TEST_F(WatchdogTest, RealStarterReportsAMissingKestrinp) {
  WriteIni(kStoppedInOrder);
  Watchdog watchdog = MakeWatchdog(StartDetachedWithLog);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(watchdog.Tick(), Watchdog::TickResult::kWatching);
  EXPECT_EQ(watchdog.Tick(), Watchdog::TickResult::kStartFailed);
  EXPECT_EQ(errors_, std::vector<std::string>{"Run" + exeDir_ + "Kestrinp" + "fails !"});
}

// The program itself, copied into a run directory: it names the file it
// watches and ends at once with status 0 on Ctrl-C.
TEST_F(WatchdogTest, ProgramWatchesItsDirectoryAndEndsOnInterrupt) {
  WriteIni(kStoppedInOrder);
  fs::copy_file(fs::path(KESTRIN_BIN_DIR) / "Wardenp", dir_ / "Wardenp");
  const std::string program = (dir_ / "Wardenp").string();
  const std::string outPath = (dir_ / "out.txt").string();

  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int fd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    if (chdir("/") != 0) _exit(126);  // the program must find its directory itself
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  const bool announced =
      Eventually([&] { return ReadText(outPath).find("watching") != std::string::npos; });
  kill(pid, SIGINT);
  int status = 0;
  const bool ended = Eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; });
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(announced) << ReadText(outPath);
  ASSERT_TRUE(ended) << "Wardenp did not end on SIGINT";
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(ReadText(outPath).find("watching " + exeDir_ + " "), std::string::npos)
      << ReadText(outPath);
  EXPECT_FALSE(fs::exists(dir_ / "Kestrinp.log"));  // nothing was started
}

}  // namespace
}  // namespace kestrin::watchdog
