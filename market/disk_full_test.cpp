// A disk that fills at once while the pair runs: both programs must end
// without waiting for each other, the market in a state that a resume can
// use, and the message must also reach the system log, which does not need
// the disk.
//
// Each case runs in a child process with a mount namespace of its own, so
// that it can mount a small tmpfs as the run directory and put a listening
// socket at /dev/log (an overlay on /dev, seen by nothing outside the
// child) without touching the machine's own. The child runs the scenario
// and leaves what it saw in files; the test reads and judges them. Without
// the right to mount, the tests are skipped with the reason.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ini.h"
#include "common/test_disk.h"
#include "common/test_files.h"
#include "market/run_dir_fixture.h"
#include "protocol/test_harness.h"

namespace kestrin::market {
namespace {

namespace fs = std::filesystem;
using testing::Belongs;
using testing::Lines;
using testing::ReadText;
using testing::TempDir;
using testing::WaitUntil;
using testing::WriteText;

constexpr int kGenNo = 60;
// Ample room for the run (a few MB) above the market's own stop at 100
// million bytes free, so that only the sudden fill stops the pair.
constexpr std::size_t kDiskSize = 128u << 20;
// Both programs end this soon after the disk fills (a hang never does).
constexpr auto kEndWithin = std::chrono::seconds(30);

// When the disk fills: once Data1.txt holds rows rows, both programs are
// paused, the disk is filled but for leave bytes, and both go on. Different
// rooms left make different writes fail first (settings files, the
// checkpoints, the scores, the statistics, the tree files). With room for
// the writes of the next generation the market may instead see the low
// free space at its end and stop in order, as it should; with less room
// than its checkpoint needs, a write fails first.
struct FillCase {
  int rows;
  std::size_t leave;
  bool writeFails;  // else either way
};

// What a child saw, in files of its work directory.
struct Seen {
  std::string error;  // why the scenario could not run, if it could not
  bool ended = false;
  std::string marketStatus, marketErr, schoolLog, syslog, flags, data1After, resumeStatus;
};

// The run directory of the pair (which exists), with links to the programs.
void WritePairRunDir(const std::string& dir) {
  testing::WriteRunDir(dir, {.Gen_No = kGenNo, .G_Gap = 3, .LibraryProb = 50, .Seed = "4242"});
  WriteText(dir + "/KestrinA.ini",
            testing::SchoolIniText({.Gen_No = kGenNo, .G_Gap = 3, .Seed = "9191"}));
  for (const char* program : {"Kestrinp", "KestrinAp"}) {
    fs::create_symlink(fs::path(KESTRIN_BIN_DIR) / program, dir + "/" + program);
  }
}

// The socket at /dev/log of the child's namespace: the datagrams that
// syslog(3) sends.
class LogListener {
 public:
  explicit LogListener(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~LogListener() { ::close(fd_); }
  LogListener(const LogListener&) = delete;
  LogListener& operator=(const LogListener&) = delete;
  [[nodiscard]] bool ok() const { return ok_; }
  // The messages received so far, one a line.
  std::string Drain() {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) {
      text.append(buffer, static_cast<std::size_t>(n));
      text += '\n';
    }
    return text;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// Where the machine does not let the child set up its namespace, the
// reason begins so, and the test is skipped.
constexpr std::string_view kCannotSetUp = "cannot set up: ";

// The scenario, in the child: returns the reason it could not run, or "".
std::string RunScenario(const std::string& work, const FillCase& c) {
  const auto cannot = [](const std::string& what) {
    return std::string(kCannotSetUp) + what + ": " + std::strerror(errno);
  };
  if (::unshare(CLONE_NEWNS) != 0) return cannot("a mount namespace");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return cannot("private mounts");
  fs::create_directories(work + "/dev-upper");
  fs::create_directories(work + "/dev-work");
  const std::string overlay =
      "lowerdir=/dev,upperdir=" + work + "/dev-upper,workdir=" + work + "/dev-work";
  if (::mount("overlay", "/dev", "overlay", 0, overlay.c_str()) != 0)
    return cannot("an overlay on /dev");
  LogListener log("/dev/log");
  if (!log.ok()) return cannot("a listener at /dev/log");

  testing::SmallDisk disk(kDiskSize);
  if (!disk.Mounted()) return std::string(kCannotSetUp) + disk.Why();
  const std::string dir = disk / "run";
  fs::create_directories(dir);
  WritePairRunDir(dir);
  const auto programs = [&](pid_t except) {
    return testing::ProcessesOf(dir, Belongs::WorkingDirectory, except);
  };
  const auto rows = [&] { return Lines(ReadText(dir + "/Market/Data1.txt")).size(); };

  testing::Process market;
  market.Start(dir + "/Kestrinp", work + "/out.txt", work + "/err.txt");
  const bool reached = WaitUntil([&] { return rows() >= static_cast<std::size_t>(c.rows) + 1; });
  const std::vector<pid_t> paused = programs(-1);
  for (pid_t pid : paused) ::kill(pid, SIGSTOP);
  const bool filled = disk.Fill(c.leave);
  for (pid_t pid : paused) ::kill(pid, SIGCONT);
  if (!reached || paused.size() != 2 || !filled) return "the pair did not reach the fill instant";

  const std::optional<int> status = market.Wait(kEndWithin);
  const bool ended = status && WaitUntil([&] { return programs(-1).empty(); }, kEndWithin);
  WriteText(work + "/ended", ended ? "1" : "0");
  WriteText(work + "/market-status", status ? std::to_string(*status) : "hung");
  WriteText(work + "/school-log", ReadText(dir + "/KestrinAp.log"));
  std::string flags;
  for (const char* key : {"Running", "Exit", "No_Memory"}) {
    flags += std::string(key) + "=" + ReadIniString("Common", key, dir + "/Kestrin.ini") + " ";
  }
  WriteText(work + "/flags", flags);
  testing::KillProcessesOf(dir, Belongs::WorkingDirectory);

  // Room again: the run resumes by hand, as after any failure, and ends.
  disk.Free();
  testing::Process resumed;
  resumed.Start(dir + "/Kestrinp", work + "/out.txt", work + "/err-resume.txt");
  const std::optional<int> resumeStatus = resumed.Wait();
  WaitUntil([&] { return programs(-1).empty(); });
  testing::KillProcessesOf(dir, Belongs::WorkingDirectory);
  WriteText(work + "/resume-status", resumeStatus ? std::to_string(*resumeStatus) : "hung");
  WriteText(work + "/data1", ReadText(dir + "/Market/Data1.txt"));
  WriteText(work + "/syslog", log.Drain());
  return "";
}

Seen RunInChild(const TempDir& work, const FillCase& c) {
  Seen seen;
  const pid_t child = ::fork();
  if (child == 0) {
    std::string why;
    try {
      why = RunScenario(work.path(), c);
    } catch (const std::exception& e) {
      why = e.what();
    }
    WriteText(work / "why", why);
    ::_exit(0);
  }
  int status = 0;
  const bool done =
      WaitUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 4 * testing::kTimeout);
  if (!done) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    seen.error = "the scenario did not end";
    return seen;
  }
  seen.error = ReadText(work / "why");
  seen.ended = ReadText(work / "ended") == "1";
  seen.marketStatus = ReadText(work / "market-status");
  seen.marketErr = ReadText(work / "err.txt");
  seen.schoolLog = ReadText(work / "school-log");
  seen.syslog = ReadText(work / "syslog");
  seen.flags = ReadText(work / "flags");
  seen.data1After = ReadText(work / "data1");
  seen.resumeStatus = ReadText(work / "resume-status");
  return seen;
}

// The Data1.txt of the same run straight through, on an ordinary disk.
std::string StraightRunData1() {
  TempDir tmp;
  const std::string dir = tmp / "run";
  fs::create_directories(dir);
  WritePairRunDir(dir);
  testing::Process market;
  market.Start(dir + "/Kestrinp", tmp / "out.txt");
  const std::optional<int> status = market.Wait();
  WaitUntil([&] { return testing::ProcessesOf(dir, Belongs::WorkingDirectory).empty(); });
  testing::KillProcessesOf(dir, Belongs::WorkingDirectory);
  return status == 0 ? ReadText(dir + "/Market/Data1.txt") : std::string();
}

TEST(DiskFull, BothProgramsEndTellTheSystemLogAndTheRunResumes) {
  const std::string straight = StraightRunData1();
  ASSERT_EQ(Lines(straight).size(), kGenNo + 1u);
  // 40 KB may hold a generation's writes, which the market can end with a
  // measure of the free space and an orderly stop. The last room is less
  // than the rest of the run needs (a new best-trader report of one page a
  // generation, the statistics' rows): 200 KB held the 46 generations left,
  // and a pair fast enough to end them between two measures of the free
  // space (one a second) then ran to its end.
  const FillCase cases[] = {
      {2, 0, true}, {5, 8 << 10, true}, {9, 40 << 10, false}, {14, 100 << 10, false}};
  for (const FillCase& c : cases) {
    SCOPED_TRACE("filled after row " + std::to_string(c.rows) + ", " + std::to_string(c.leave) +
                 " bytes left");
    TempDir work;
    const Seen seen = RunInChild(work, c);
    if (seen.error.rfind(kCannotSetUp, 0) == 0) GTEST_SKIP() << seen.error;
    ASSERT_EQ(seen.error, "");
    const std::string logs =
        "market: " + seen.marketErr + "\nschool: " + seen.schoolLog + "\nsyslog: " + seen.syslog;
    EXPECT_TRUE(seen.ended) << "status " << seen.marketStatus << "\n" << logs;
    const bool failed = seen.flags == "Running=0 Exit=1 No_Memory=0 ";
    if (c.writeFails || failed) {
      // The market has stopped for good and told the school: not running,
      // Exit set, no restart by the watchdog into the full disk. Whichever
      // program met the full disk first said which file, on its standard
      // error and in the system log.
      EXPECT_TRUE(failed) << seen.flags << "\n" << logs;
      EXPECT_NE(seen.syslog.find("No space left on device"), std::string::npos) << logs;
      EXPECT_TRUE(seen.syslog.find("Kestrinp[") != std::string::npos ||
                  seen.syslog.find("KestrinAp[") != std::string::npos)
          << logs;
      EXPECT_NE(seen.syslog.find(": cannot write"), std::string::npos) << logs;
    } else {
      EXPECT_EQ(seen.flags, "Running=0 Exit=1 No_Memory=1 ")
          << "an orderly stop for lack of space\n"
          << logs;
    }
    // Started again with room, it goes on to the end as if nothing happened.
    EXPECT_EQ(seen.resumeStatus, "0") << logs;
    EXPECT_EQ(seen.data1After, straight) << logs;
  }
}

}  // namespace
}  // namespace kestrin::market
