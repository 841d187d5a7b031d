// Stopping and ending a run, with the real programs on small run
// directories: a stop request while the market waits for its school, a
// second stop request, a kill at every rename of the end of a run, a fresh
// start over a finished run, and a scores file that is not whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/ini.h"
#include "common/test_files.h"
#include "market/driver.h"
#include "market/pair_fixture.h"
#include "market/run_dir_fixture.h"
#include "protocol/test_harness.h"

namespace kestrin::market {
namespace {

namespace fs = std::filesystem;
using testing::Lines;
using testing::ReadText;
using testing::TempDir;
using testing::WaitUntil;
using testing::WriteText;

// What a run writes but what differs after a resume.
std::map<std::string, std::string> Outputs(const std::string& dir) {
  return testing::ResumedRunOutputs(dir);
}

void ExpectSameOutputs(const std::string& expectedDir, const std::string& dir) {
  const auto expected = Outputs(expectedDir);
  const auto got = Outputs(dir);
  ASSERT_GT(expected.size(), 1000u);
  std::string wrong;
  for (const auto& [name, text] : expected) {
    const auto it = got.find(name);
    if (it == got.end() || it->second != text) wrong += " " + name;
  }
  for (const auto& [name, text] : got) {
    if (!expected.contains(name)) wrong += " " + name + " (left over)";
  }
  EXPECT_EQ(wrong, "");
}

// SIGTERM (as timeout(1) and Slurm send it) and SIGINT (Ctrl-C) while the
// market waits for a school that does not answer: the market stops in order
// (Exit = 1 so the school ends too, No_Memory = 1 so the watchdog resumes
// it), and the run resumed from there ends with the files of a run straight
// through.
TEST(Stop, ASignalWhileWaitingForTheSchoolStopsInOrderAndTheResumeGivesTheSameFiles) {
  constexpr int kGenNo = 14;
  testing::PairRun straight({.Gen_No = kGenNo});
  ASSERT_EQ(straight.Run(), 0) << straight.Logs();

  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    testing::PairRun run({.Gen_No = kGenNo});
    const auto paused = run.StartAndPauseTheSchool();
    ASSERT_TRUE(paused.has_value()) << run.Logs();
    run.market().Signal(sig);
    EXPECT_EQ(run.market().Wait(), 0) << run.Logs();
    ::kill(paused->school, SIGCONT);
    ASSERT_TRUE(WaitUntil([&] { return run.ProgramsInRunDir().empty(); }))
        << "the school did not end";

    EXPECT_EQ(run.Market("Running"), "0");
    EXPECT_EQ(run.Market("Exit"), "1");
    EXPECT_EQ(run.Market("No_Memory"), "1");
    EXPECT_EQ(run.Market("Stop_No"), std::to_string(paused->stopNo));
    EXPECT_NE(run.Stderr().find("Kestrinp: stop requested"), std::string::npos) << run.Logs();
    ASSERT_TRUE(run.Finish()) << run.Logs();
    ExpectSameOutputs(straight.dir(), run.dir());
  }
}

// The Exit button as the live page presses it (the driver's exit check, no
// signal) while the market waits for a school that never answers (none was
// started: the program is missing): the market stops in order in that wait,
// with the checkpoint of the generation it waited in.
TEST(Stop, ThePagesExitStopsTheMarketWhileItWaitsForTheSchool) {
  TempDir dir;
  testing::WriteRunDir(dir.path(),
                       {.Gen_No = 10, .G_Gap = 3, .LibraryProb = 50, .absolutePaths = true});
  WriteText(dir / "KestrinA.ini", testing::SchoolIniText({.Gen_No = 10, .G_Gap = 3}));
  DriverOptions options;
  options.exeDir = dir.path() + "/";
  options.out = nullptr;
  options.freeSpace = [] { return std::int64_t{1} << 40; };
  // Pressed once generation 1 has its checkpoint: its body cannot get past
  // the wait for the school's agreement on the generation, before which it
  // publishes nothing. A market that ignored the
  // button would wait for ever: after the harness's time-out the test ends
  // the wait with Exit = 1 in Kestrin.ini, and the flags below then fail.
  std::optional<std::chrono::steady_clock::time_point> pressed;
  options.exitRequested = [&] {
    if (testing::Flag(dir.path(), "Stop_No") != "1") return false;
    const auto now = std::chrono::steady_clock::now();
    if (!pressed) pressed = now;
    if (now - *pressed > testing::kTimeout)
      WriteIniString("Common", "Exit", "1", dir / "Kestrin.ini");
    return true;
  };
  EXPECT_EQ(RunKestrinp(options), RunOutcome::Stopped);
  EXPECT_EQ(testing::Flag(dir.path(), "Running"), "0");
  EXPECT_EQ(testing::Flag(dir.path(), "Exit"), "1");
  EXPECT_EQ(testing::Flag(dir.path(), "No_Memory"), "1");
  EXPECT_EQ(testing::Flag(dir.path(), "Stop_No"), "1");
  EXPECT_FALSE(fs::exists(dir / "Market/Gen1"));
  EXPECT_EQ(testing::RowGenerations(ReadText(dir / "Market/Data1.txt")), testing::Range(1, 1));
}

// The settings file held under the lock every writer takes, so that the
// market cannot end while it is held.
class HeldSettingsFile {
 public:
  explicit HeldSettingsFile(const std::string& path) {
    for (;;) {
      fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) break;
      struct stat held {
      }, current{};
      if (::fstat(fd_, &held) == 0 && ::stat(path.c_str(), &current) == 0 &&
          held.st_ino == current.st_ino)
        return;
      ::close(fd_);
    }
  }
  ~HeldSettingsFile() { Release(); }
  HeldSettingsFile(const HeldSettingsFile&) = delete;
  HeldSettingsFile& operator=(const HeldSettingsFile&) = delete;
  void Release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// A second stop request, for a user who will not wait for the orderly stop,
// ends the market at once (by the signal) with one line that says what was
// not saved and what to do; the next start resumes from the last checkpoint
// as after a kill. The settings file is held locked from before the first
// signal, so the orderly stop cannot end before the second one arrives.
TEST(Stop, ASecondStopRequestEndsTheMarketAtOnceAndSaysSo) {
  constexpr int kGenNo = 60;
  testing::PairRun straight({.Gen_No = kGenNo, .school = false});
  ASSERT_EQ(straight.Run(), 0) << straight.Logs();

  testing::PairRun run({.Gen_No = kGenNo, .school = false});
  run.Start();
  ASSERT_TRUE(WaitUntil([&] { return run.Rows() >= 3; })) << run.Logs();
  HeldSettingsFile held(run.file("Kestrin.ini"));
  run.market().Signal(SIGINT);
  ASSERT_TRUE(WaitUntil([&] { return run.Stderr().find("stop requested") != std::string::npos; }))
      << run.Logs();
  // The same signal again at once counts as the first one delivered twice:
  // the second request must come later than that.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  run.market().Signal(SIGINT);
  EXPECT_EQ(run.market().Wait(), 128 + SIGINT) << run.Logs();
  held.Release();
  const std::vector<std::string> lines = Lines(run.Stderr());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(run.Stderr().substr(run.Stderr().rfind("Kestrinp: ended")),
            "Kestrinp: ended at once by a second stop request: the generation in progress was not "
            "saved; the "
            "next start of ./Kestrinp resumes from the last checkpoint\n");
  EXPECT_EQ(run.Market("Running"), "1");
  EXPECT_NE(run.Market("Stop_No"), "0");
  ASSERT_TRUE(run.Finish()) << run.Logs();
  ExpectSameOutputs(straight.dir(), run.dir());
}

// strace's system-call count of a kind in a run of the market in dir,
// injecting SIGKILL at the when-th call of that kind when when > 0.
int Strace(const std::string& dir, const std::string& syscall, int when,
           const std::string& traceFile) {
  std::string command = "timeout 120 strace -qq -o '" + traceFile + "' -e trace=" + syscall;
  if (when > 0) command += " -e inject=" + syscall + ":signal=SIGKILL:when=" + std::to_string(when);
  command += " '" + dir + "/Kestrinp' > /dev/null 2>&1";
  const int status = std::system(command.c_str());
  if (status == -1) return -1;
  const std::string text = ReadText(traceFile);
  int count = 0;
  for (std::size_t at = text.find(syscall + "("); at != std::string::npos;
       at = text.find(syscall + "(", at + 1)) {
    ++count;
  }
  return count;
}

// A kill at each rename of the end of a short run (the flags, the manifest,
// Data.txt, the last checkpoint: every write of the end replaces a file by a
// rename) never leaves Running = 1 with Stop_No = 0, which reads as a run that
// never reached its first checkpoint and is prepared afresh; going on as
// after any kill (start Kestrinp while Stop_No is not 0) ends with the files
// of the run straight through and a manifest that says finished.
TEST(EndOfRun, AKillAtEveryRenameOfTheEndLeavesARunThatEndsWithTheSameFiles) {
  constexpr int kGenNo = 4;
  testing::PairRun straight({.Gen_No = kGenNo, .school = false});
  const std::string pristine = straight.dir() + ".pristine";
  fs::copy(straight.dir(), pristine, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  TempDir traces;
  const std::string trace = traces / "trace.txt";
  ASSERT_EQ(std::system("strace -qq -o /dev/null true > /dev/null 2>&1"), 0)
      << "strace cannot trace here: scripts/packages.txt lists it, and the machine must allow "
         "ptrace";
  for (const std::string syscall : {"renameat2", "rename"}) {
    SCOPED_TRACE(syscall);
    fs::remove_all(straight.dir());
    fs::copy(pristine, straight.dir(),
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const int total = Strace(straight.dir(), syscall, 0, trace);
    ASSERT_GT(total, 4) << ReadText(trace);
    ASSERT_EQ(straight.Market("Stop_No"), "0");
    ASSERT_EQ(straight.Market("Running"), "0");
    // The end of the run: its last renames of this kind, the last
    // generation's checkpoint among them.
    for (int n = std::max(1, total - (syscall == "rename" ? 2 : 8)); n <= total; ++n) {
      SCOPED_TRACE("killed at call " + std::to_string(n) + " of " + std::to_string(total));
      testing::PairRun run({.Gen_No = kGenNo, .school = false});
      fs::remove_all(run.dir());
      fs::copy(pristine, run.dir(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
      Strace(run.dir(), syscall, n, trace);
      ASSERT_FALSE(run.Market("Running") == "1" && run.Market("Stop_No") == "0")
          << "a finished run that looks unstarted";
      ASSERT_TRUE(run.Finish()) << run.Logs();
      EXPECT_EQ(run.Market("Running"), "0");
      EXPECT_FALSE(fs::exists(run.file("Earlier")));
      EXPECT_NE(ReadText(run.file("Manifest.json")).find("\"status\": \"finished\""),
                std::string::npos);
      ExpectSameOutputs(straight.dir(), run.dir());
    }
  }
  fs::remove_all(pristine);
}

// Starting again over a finished run is a fresh start (Stop_No is 0): the
// earlier run's outputs are moved to Earlier/run-<its Run>/, with one line on
// stderr and in the manifest; the new run continues the series from the
// Data.txt and window files the earlier one ended with. A first start in a
// fresh directory says nothing.
TEST(FreshStart, OverAFinishedRunMovesItsOutputsAsideAndSaysSo) {
  constexpr int kGenNo = 5;
  testing::PairRun run({.Gen_No = kGenNo});
  testing::PairRun fresh({.Gen_No = kGenNo});  // the same start, where nothing ran before
  ASSERT_EQ(run.Run(), 0) << run.Logs();
  EXPECT_EQ(run.Stderr(), "");
  const auto first = testing::FilesUnder(run.dir());
  // The Run of Kestrin.ini names the directory; it is made safe as a name.
  WriteIniString("Common", "Run", "../../x y", run.file("Kestrin.ini"));

  for (const char* name : {"Data.txt", "DimA.txt", "DimB.txt", "DimC.txt"}) {
    fs::copy_file(run.file(name), fresh.file(name), fs::copy_options::overwrite_existing);
  }
  ASSERT_EQ(fresh.Run(), 0) << fresh.Logs();
  ASSERT_EQ(run.Run(), 0) << run.Logs();

  const std::string earlier = "Earlier/run-______x_y/";
  EXPECT_EQ(run.Stderr(), "Kestrinp: this directory held the outputs of an earlier run: moved to " +
                              earlier + "; the fresh start continues the series from Data.txt\n");
  EXPECT_NE(ReadText(run.file("Manifest.json")).find("\"earlier_outputs\": \"" + earlier + "\""),
            std::string::npos);
  const auto after = testing::FilesUnder(run.dir());
  for (const char* name :
       {"Market/Data1.txt", "Market/Data2.txt", "Market/Learning.txt", "Market/Mape.txt",
        "Market/Backup1.txt", "Market/Backup2.exact", "Market/History1.s", "Market/0/T0001.dat",
        "Market/0/Best0002.dat", "School/9/T0999.dat", "KestrinA.ini"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(after.contains(earlier + name));
    EXPECT_EQ(after.at(earlier + name), first.at(name));
  }
  EXPECT_TRUE(fs::exists(run.file(earlier + "Manifest.json")));
  ExpectSameOutputs(fresh.dir(), run.dir());
}

// The paths under Earlier/ of FilesUnder(dir), and the directory names in
// Earlier/ (hidden ones included).
std::map<std::string, std::string> EarlierFiles(const std::string& dir) {
  std::map<std::string, std::string> files = testing::FilesUnder(dir);
  std::erase_if(files, [](const auto& f) { return !f.first.starts_with("Earlier/"); });
  return files;
}
std::vector<std::string> EarlierEntries(const std::string& dir) {
  std::vector<std::string> names;
  if (!fs::is_directory(dir + "/Earlier")) return names;
  for (const auto& entry : fs::directory_iterator(dir + "/Earlier"))
    names.push_back(entry.path().filename().string());
  return names;
}

// A kill at each rename of the move of an earlier run's outputs into
// Earlier/, and at the write of the new manifest that ends it: starting
// ./Kestrinp again goes on with the move into the same
// directory, which the new manifest names; the directory holds all of the
// earlier run's outputs, as after a move that no kill cut short, and the
// new run's outputs are those of a fresh start that was not killed.
TEST(FreshStart, AKillDuringTheMoveOfTheEarlierOutputsLeavesThemAllInOneDirectory) {
  testing::PairRun finished({.Gen_No = 3, .school = false});
  ASSERT_EQ(finished.Run(), 0) << finished.Logs();
  const std::string pristine = finished.dir() + ".pristine";
  fs::copy(finished.dir(), pristine, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  // The same fresh start over the finished run, not killed.
  ASSERT_EQ(finished.Run(), 0) << finished.Logs();
  const std::vector<std::string> entries = EarlierEntries(finished.dir());
  ASSERT_EQ(entries.size(), 1u);
  const std::string earlier = "Earlier/" + entries[0] + "/";
  const auto expectedEarlier = EarlierFiles(finished.dir());
  ASSERT_GT(expectedEarlier.size(), 1000u);

  TempDir traces;
  const std::string trace = traces / "trace.txt";
  ASSERT_EQ(std::system("strace -qq -o /dev/null true > /dev/null 2>&1"), 0)
      << "strace cannot trace here: scripts/packages.txt lists it, and the machine must allow "
         "ptrace";
  testing::PairRun run({.Gen_No = 3, .school = false});
  const auto restore = [&] {
    fs::remove_all(run.dir());
    fs::copy(pristine, run.dir(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  };
  // The renames of the move: those that name Earlier/.
  restore();
  const int total = Strace(run.dir(), "rename", 0, trace);
  std::vector<std::string> renames;
  std::vector<int> moves;  // numbered from 1, as strace counts
  std::istringstream lines(ReadText(trace));
  for (std::string line; std::getline(lines, line);) {
    if (line.find("rename(") == std::string::npos) continue;
    renames.push_back(line);
    if (line.find("/Earlier/") != std::string::npos) moves.push_back(renames.size());
  }
  ASSERT_EQ(static_cast<int>(renames.size()), total);
  ASSERT_GT(moves.size(), 20u) << ReadText(trace);
  // And the rename after the move: the new manifest, which names the
  // directory, ends the move.
  ASSERT_LT(moves.back(), total);
  ASSERT_NE(renames[moves.back()].find("Manifest.json"), std::string::npos)
      << renames[moves.back()];
  moves.push_back(moves.back() + 1);

  for (const int n : moves) {
    SCOPED_TRACE("killed at rename " + std::to_string(n) + " of " + std::to_string(total));
    restore();
    Strace(run.dir(), "rename", n, trace);
    ASSERT_EQ(run.Run(), 0) << run.Logs();
    EXPECT_EQ(EarlierEntries(run.dir()), entries);
    EXPECT_TRUE(EarlierFiles(run.dir()) == expectedEarlier);
    EXPECT_NE(ReadText(run.file("Manifest.json")).find("\"earlier_outputs\": \"" + earlier + "\""),
              std::string::npos);
    EXPECT_TRUE(fs::exists(run.file(earlier + "Manifest.json")));
    EXPECT_TRUE(testing::RunOutputs(run.dir()) == testing::RunOutputs(finished.dir()));
  }
  fs::remove_all(pristine);
}

// A fresh start over a finished run whose Earlier is not a directory (a
// file of the user's) cannot move the earlier outputs aside: it is refused
// before it writes anything, the flags included.
TEST(FreshStart, WhenEarlierIsNotADirectoryItIsRefusedBeforeAnythingIsWritten) {
  testing::PairRun run({.Gen_No = 3, .school = false});
  ASSERT_EQ(run.Run(), 0) << run.Logs();
  WriteText(run.file("Earlier"), "notes");
  const auto before = testing::FilesUnder(run.dir());
  EXPECT_EQ(run.Run(), 1);
  EXPECT_NE(run.Stderr().find("/Earlier: is not a directory, so the outputs of the earlier run in "
                              "this directory cannot be moved into it; nothing was written"),
            std::string::npos)
      << run.Logs();
  EXPECT_TRUE(testing::FilesUnder(run.dir()) == before);
}

std::string Repeat(const std::string& text, int times) {
  std::string out;
  for (int k = 0; k < times; ++k) out += text;
  return out;
}

// A scores file that is cut short, garbled or missing once the school has
// deleted the signal file fails the generation with the failure path's
// message naming the file (here the test deletes the signal file in the
// paused school's place).
TEST(Scores, AShortGarbledOrMissingMapeFailsTheMarketNamingTheFile) {
  const struct {
    const char* what;
    std::string mape;  // empty: no file
    std::string error;
  } cases[] = {
      {"cut short", Repeat("1.5\r\n", 123),
       "Mape.txt:124: the file ends after 123 of the 500 scores"},
      {"garbled", "1\r\n2\r\nabc\r\n",
       "Mape.txt:3: expected a number, found 'abc' (after 2 of the 500 scores)"},
      {"missing", "", "Mape.txt: cannot open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::PairRun run({.Gen_No = 30});
    const auto paused = run.StartAndPauseTheSchool();
    ASSERT_TRUE(paused.has_value()) << run.Logs();
    if (c.mape.empty()) {
      fs::remove(run.file("Market/Mape.txt"));
    } else {
      WriteText(run.file("Market/Mape.txt"), c.mape);
    }
    fs::remove(run.file("Market/Gen" + std::to_string(paused->stopNo - 1)));
    EXPECT_EQ(run.market().Wait(), 1) << run.Logs();
    ::kill(paused->school, SIGKILL);
    const std::string err = run.Stderr();
    EXPECT_NE(err.find("Generation " + std::to_string(paused->stopNo) + ": Market/"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find(c.error), std::string::npos) << err;
    EXPECT_EQ(run.Market("Running"), "0");
    EXPECT_EQ(run.Market("Exit"), "1");
  }
}

}  // namespace
}  // namespace kestrin::market
