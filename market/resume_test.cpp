// A run that is stopped and killed again and again, and each time taken up
// again the documented way (Kestrinp started again, nothing else), ends
// with the same files as the run that went straight through: byte for byte,
// with the school on and off and with an extra variable.
//
// The interruptions (their kinds and instants) are drawn from a seed that the
// test prints; KESTRIN_RESUME_SEED=<n> replays one.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/ini.h"
#include "common/test_files.h"
#include "market/run_dir_fixture.h"

extern char** environ;

namespace kestrin::market {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Lines;
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

constexpr auto kTimeout = 90s;

bool WaitUntil(const std::function<bool()>& pred) {
  const auto deadline = Clock::now() + kTimeout;
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

enum class Cut { Stop, KillMarket, KillSchool, KillBoth };

const char* Name(Cut cut) {
  switch (cut) {
    case Cut::Stop:
      return "Ctrl-C of the market";
    case Cut::KillMarket:
      return "kill -9 of the market";
    case Cut::KillSchool:
      return "kill -9 of the school";
    case Cut::KillBoth:
      return "kill -9 of both";
  }
  return "";
}

// A run directory for the pair: the market's settings with an extra
// variable and a short G_Gap, and (with the school on) a KestrinA.ini that
// agrees with them.
class PairDir {
 public:
  PairDir(int genNo, bool school, const std::string& seed = "777") : school_(school) {
    fs::create_directories(dir());
    testing::WriteRunDir(dir(), {.Gen_No = genNo, .G_Gap = 3, .Seed = seed});
    WriteText(file("Extra.txt"), "1.5\r\n-2.25\r\n3.125\r\n0.5\r\n-7\r\n");
    const std::string ini = file("Kestrin.ini");
    WriteIniString("Common", "Extra_Var", "E00\\", ini);
    WriteIniString("Common", "ExData_File", "Extra.txt", ini);
    WriteIniString("Traders", "LibraryProb", school ? "50" : "0", ini);
    if (school) {
      std::string text = ReadText(ini);
      text.replace(text.find("[Traders]"), 9, "[Business_School]");
      WriteText(file("KestrinA.ini"), text);
      WriteIniString("Common", "Tree_Path", "School/", file("KestrinA.ini"));
      WriteIniString("Common", "Data_Path", "Market/", file("KestrinA.ini"));
    }
    for (const char* program : {"Kestrinp", "KestrinAp"}) {
      fs::create_symlink(fs::path(KESTRIN_BIN_DIR) / program, file(program));
    }
  }
  ~PairDir() {
    for (pid_t pid : Programs()) ::kill(pid, SIGKILL);
    Reap();
  }
  PairDir(const PairDir&) = delete;
  PairDir& operator=(const PairDir&) = delete;

  [[nodiscard]] std::string dir() const { return tmp_ / "run"; }
  [[nodiscard]] std::string file(const std::string& name) const { return dir() + "/" + name; }
  [[nodiscard]] std::string Flag(const char* ini, const char* key) const {
    return ReadIniString("Common", key, file(ini));
  }
  [[nodiscard]] std::size_t Rows() const {
    const std::string text = ReadText(file("Market/Data1.txt"));
    return text.empty() ? 0 : Lines(text).size() - 1;
  }
  [[nodiscard]] std::string Logs() const {
    return "Kestrinp:\n" + ReadText(tmp_ / "err.txt") + "KestrinAp.log:\n" +
           ReadText(file("KestrinAp.log"));
  }

  // Starts a program of the run directory with its output beside it.
  void Start(const char* program) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = tmp_ / "out.txt";
    const std::string err = tmp_ / "err.txt";
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const std::string path = file(program);
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    children_.push_back(pid);
  }

  // The programs working in the run directory (the market is our child, the
  // school a detached grandchild), by their executable's name.
  [[nodiscard]] std::vector<pid_t> Programs(const std::string& only = "") {
    Reap();
    std::vector<pid_t> pids;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return pids;
    while (const dirent* entry = ::readdir(proc)) {
      const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
      if (pid <= 0) continue;
      std::error_code error;
      const fs::path base = fs::path("/proc") / entry->d_name;
      if (fs::read_symlink(base / "cwd", error) != fs::path(dir()) || error) continue;
      const std::string exe = fs::read_symlink(base / "exe", error).filename().string();
      if (error || ReadText(base / "stat").find(") Z ") != std::string::npos) continue;
      if (only.empty() || exe == only) pids.push_back(pid);
    }
    ::closedir(proc);
    return pids;
  }

  // Waits until neither a program of the run directory nor a program we
  // started (which may not have entered the directory yet) runs.
  bool AllEnded() { return Programs().empty() && children_.empty(); }
  bool WaitAllEnded() {
    return WaitUntil([&] { return AllEnded(); });
  }

  // Once every program has ended, goes on the documented way: Kestrinp
  // resumes both programs; a school that did not finish its last generation
  // after the market's normal end is started by hand. False when the run is
  // finished.
  bool GoOn() {
    if (Flag("Kestrin.ini", "Stop_No") != "0") {
      Start("Kestrinp");
      return true;
    }
    if (school_ && Flag("KestrinA.ini", "Stop_No") != "0") {
      Start("KestrinAp");
      return true;
    }
    return false;
  }

  // Runs on to the end of the run; false when it hangs.
  bool Finish() {
    for (int starts = 0; starts < 5; ++starts) {
      if (!WaitAllEnded()) return false;
      if (!GoOn()) return true;
    }
    return false;
  }

 private:
  void Reap() {
    std::erase_if(children_, [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == pid; });
  }

  TempDir tmp_;
  bool school_;
  std::vector<pid_t> children_;
};

// Everything the run writes but what differs after a resume.
std::map<std::string, std::string> Outputs(const PairDir& run) {
  return testing::ResumedRunOutputs(run.dir());
}

void ExpectSameOutputs(const PairDir& expectedRun, const PairDir& run) {
  const auto expected = Outputs(expectedRun);
  const auto got = Outputs(run);
  ASSERT_GT(expected.size(), 1000u);
  std::vector<std::string> wrong;
  for (const auto& [name, text] : expected) {
    const auto it = got.find(name);
    if (it == got.end())
      wrong.push_back(name + " (missing)");
    else if (it->second != text)
      wrong.push_back(name);
  }
  for (const auto& [name, text] : got) {
    if (!expected.contains(name)) wrong.push_back(name + " (left over)");
  }
  std::string list;
  for (std::size_t i = 0; i < wrong.size() && i < 12; ++i) list += " " + wrong[i];
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " files differ:" << list;
}

void InterruptAndFinish(bool school, int genNo, std::vector<Cut> cuts) {
  unsigned seed = static_cast<unsigned>(std::random_device{}());
  if (const char* s = std::getenv("KESTRIN_RESUME_SEED"))
    seed = static_cast<unsigned>(std::stoul(s));
  std::printf("interruptions drawn from KESTRIN_RESUME_SEED=%u\n", seed);
  SCOPED_TRACE("KESTRIN_RESUME_SEED=" + std::to_string(seed));
  std::mt19937 draw(seed);
  std::shuffle(cuts.begin(), cuts.end(), draw);

  PairDir straight(genNo, school);
  straight.Start("Kestrinp");
  ASSERT_TRUE(straight.Finish()) << straight.Logs();

  PairDir cut(genNo, school);
  cut.Start("Kestrinp");
  int done = 0;
  for (const Cut c : cuts) {
    // An instant: once the market has written a number of rows more, and a
    // few milliseconds later.
    // (From row 3 on: a market killed before its first checkpoint is
    // prepared afresh instead.)
    const std::size_t rows = std::max<std::size_t>(
        3, cut.Rows() + std::uniform_int_distribution<std::size_t>(1, 4)(draw));
    const auto delay =
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30000)(draw));
    if (rows >= static_cast<std::size_t>(genNo) - 1) break;
    ASSERT_TRUE(WaitUntil([&] { return cut.Rows() >= rows || cut.AllEnded(); })) << cut.Logs();
    std::this_thread::sleep_for(delay);
    std::printf("  %s at row %zu + %lld us\n", Name(c), rows,
                static_cast<long long>(delay.count()));
    const std::vector<pid_t> market = cut.Programs("Kestrinp");
    const std::vector<pid_t> schools = cut.Programs("KestrinAp");
    if (market.empty()) break;  // the run ended before the instant
    switch (c) {
      case Cut::Stop:
        ::kill(market[0], SIGINT);
        break;
      case Cut::KillMarket:
        ::kill(market[0], SIGKILL);
        break;
      case Cut::KillSchool:
        for (pid_t pid : schools) ::kill(pid, SIGKILL);
        break;
      case Cut::KillBoth:
        ::kill(market[0], SIGKILL);
        for (pid_t pid : schools) ::kill(pid, SIGKILL);
        break;
    }
    // Nothing is written by hand after a kill: a school whose market was
    // killed ends by itself, and a market whose school was killed fails.
    ASSERT_TRUE(cut.WaitAllEnded()) << cut.Logs();
    ++done;
    if (!cut.GoOn()) break;
  }
  ASSERT_TRUE(cut.Finish()) << cut.Logs();
  // (Each instant is at most four rows on, and the market goes on writing rows
  // while the instant's delay runs: each run is long enough for all of them.)
  EXPECT_EQ(done, static_cast<int>(cuts.size())) << "the run ended before its interruptions";

  ExpectSameOutputs(straight, cut);
}

TEST(Resume, TheSchoolOnStopsAndKillsOfEitherOrBothLeaveNoTrace) {
  std::vector<Cut> cuts;
  for (int k = 0; k < 3; ++k) cuts.push_back(Cut::Stop);
  for (int k = 0; k < 4; ++k) cuts.push_back(Cut::KillMarket);
  for (int k = 0; k < 4; ++k) cuts.push_back(Cut::KillSchool);
  for (int k = 0; k < 3; ++k) cuts.push_back(Cut::KillBoth);
  InterruptAndFinish(true, 90, cuts);
}

TEST(Resume, TheSchoolOffStopsAndKillsLeaveNoTrace) {
  std::vector<Cut> cuts;
  for (int k = 0; k < 2; ++k) cuts.push_back(Cut::Stop);
  for (int k = 0; k < 6; ++k) cuts.push_back(Cut::KillMarket);
  InterruptAndFinish(false, 80, cuts);
}

// A checkpoint of an earlier run is never resumed from, nor kept: run 1
// fails in generation 1 (its checkpoint of generation 1 stays), the run
// directory is prepared afresh, run 2 with another seed fails in generation
// 1 too, and once the cause is mended its resume goes on from its own
// checkpoint, as if it had never failed.
TEST(Resume, AFreshStartNeverResumesFromAnEarlierRunsCheckpoint) {
  PairDir run(8, false, "1111");
  const std::string dstar = ReadText(run.file("Market/Dstar.txt"));
  std::string damaged = dstar;
  damaged.replace(damaged.find("\r\n") + 2, 1, "x");  // the dividend of generation 2
  WriteText(run.file("Market/Dstar.txt"), damaged);
  run.Start("Kestrinp");
  ASSERT_TRUE(run.WaitAllEnded());
  ASSERT_EQ(run.Flag("Kestrin.ini", "Stop_No"), "1") << run.Logs();
  // Prepared afresh as Primerp does it, to start with another seed.
  for (const char* flag : {"Running", "Exit", "Stop_No", "No_Memory"}) {
    WriteIniString("Common", flag, "0", run.file("Kestrin.ini"));
  }
  WriteIniString("Common", "Seed", "2222", run.file("Kestrin.ini"));
  // The same start that does not fail, for comparison.
  PairDir straight(8, false);
  fs::copy(run.dir(), straight.dir(),
           fs::copy_options::recursive | fs::copy_options::overwrite_existing |
               fs::copy_options::skip_symlinks);
  WriteText(straight.file("Market/Dstar.txt"), dstar);
  straight.Start("Kestrinp");
  ASSERT_TRUE(straight.Finish()) << straight.Logs();

  run.Start("Kestrinp");
  ASSERT_TRUE(run.WaitAllEnded());
  ASSERT_EQ(run.Flag("Kestrin.ini", "Stop_No"), "1") << run.Logs();
  WriteText(run.file("Market/Dstar.txt"), dstar);
  ASSERT_TRUE(run.Finish()) << run.Logs();
  ExpectSameOutputs(straight, run);
}

}  // namespace
}  // namespace kestrin::market
