// A kill at every file-changing system call of the edges of a run: the
// start-up and first generation, and the last generation, of the market and
// of the school, with the school on and off. Each kill is injected by strace
// (SIGKILL on entering the call) into a tiny run; the run is then taken up
// again the documented way (start ./Kestrinp again; a school that did not
// finish after its market's normal end is started by hand), and its files
// are compared with those of the run straight through.
//
// The calls are those that change a file: write, pwrite64, ftruncate,
// rename, renameat2, unlink and mkdir. (A kill on entering an openat that
// creates or truncates a file leaves what the call before it left, so those
// states are covered; the openat calls themselves are not counted, as the
// reads of the settings file in the waits make their number depend on
// timing.) The 500 tree files a generation writes are alike: of each run of
// them the first two, the middle one and the last two are taken.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/ini.h"
#include "common/test_files.h"
#include "market/run_dir_fixture.h"
#include "protocol/test_harness.h"

namespace kestrin::market {
namespace {

namespace fs = std::filesystem;
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

constexpr int kGenNo = 4;
constexpr const char* kCalls = "write,pwrite64,ftruncate,rename,renameat2,unlink,mkdir";

enum class Program { Market, School };
enum class Edge { Start, Last };

// One system call of a traced run: its kind, its number among the calls of
// that kind (as strace's when= counts them), and its line in the trace.
struct Call {
  std::string kind;
  int ordinal = 0;
  std::string text;
};

std::vector<Call> ParseTrace(const std::string& path) {
  std::vector<Call> calls;
  std::map<std::string, int> counts;
  const std::string text = ReadText(path);
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(begin, end - begin);
    begin = end + 1;
    const std::size_t paren = line.find('(');
    if (paren == std::string::npos || line.starts_with("---") || line.starts_with("+++")) continue;
    const std::string kind = line.substr(0, paren);
    calls.push_back({kind, ++counts[kind], line});
  }
  return calls;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

bool IsTreeWrite(const Call& c) { return c.kind == "pwrite64" || c.kind == "ftruncate"; }

// The calls of [from, to) to kill at, by index: all, but of a run of more
// than five tree writes only the first two, the middle one and the last two.
std::vector<std::size_t> KillPoints(const std::vector<Call>& calls, std::size_t from,
                                    std::size_t to) {
  std::vector<std::size_t> points;
  std::size_t i = from;
  while (i < to) {
    std::size_t j = i;
    while (j < to && IsTreeWrite(calls[j])) ++j;
    if (j - i > 5) {
      for (const std::size_t k : {i, i + 1, (i + j) / 2, j - 2, j - 1}) points.push_back(k);
      i = j;
      continue;
    }
    for (std::size_t k = i; k < std::max(j, i + 1); ++k) points.push_back(k);
    i = std::max(j, i + 1);
  }
  return points;
}

// The index of the first (or last) call whose line contains text, or
// calls.size().
std::size_t Find(const std::vector<Call>& calls, const std::string& text, bool last = false) {
  std::size_t found = calls.size();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].text.find(text) == std::string::npos) continue;
    found = i;
    if (!last) break;
  }
  return found;
}

// The window of an edge in a program's trace of a run of kGenNo generations.
std::pair<std::size_t, std::size_t> Window(const std::vector<Call>& calls, Program program,
                                           Edge edge) {
  if (program == Program::Market) {
    // Start-up, generation 1, and the first body up to its publication of
    // generation 1 (its checkpoint among it); the last body from its
    // checkpoint (Stop_No, then the rotation of Backup1.txt) to the end.
    if (edge == Edge::Start) return {0, Find(calls, "Processing Generation     2")};
    return {Find(calls, "Backup11.txt", true) - 3, calls.size()};
  }
  // The school's fresh start and its pass for Gen1; its last pass from the
  // text of its start to the end.
  if (edge == Edge::Start) return {0, Find(calls, "Gen1\"") + 2};
  return {Find(calls, "Backup22.txt", true), calls.size()};
}

// What the run writes but the files of identity and of the moment: the
// settings files (the school's flags are checked apart), the market's
// checkpoint texts (their message counters count from the last start), the
// logs, the outputs a fresh start moved to Earlier/, and the hidden
// temporary file of an atomic write that a kill cut short (checked apart).
std::map<std::string, std::string> Outputs(const std::string& dir) {
  std::map<std::string, std::string> files = testing::RunOutputs(dir);
  std::erase_if(files, [](const auto& f) {
    const std::string name = fs::path(f.first).filename().string();
    return f.first.starts_with("Earlier/") || name == "KestrinA.ini" || name == "KestrinAp" ||
           name == "Backup1.txt" || name == "Backup11.txt" || name.ends_with(".log") ||
           (name.starts_with(".") && Contains(name, ".tmp"));
  });
  return files;
}

std::vector<std::string> TemporaryFilesUnder(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".") && Contains(name, ".tmp")) found.push_back(name);
  }
  return found;
}

// A run directory whose KestrinAp is a script that runs the real one under
// strace when the file school-inject beside the directory names a call to
// kill it at (and once only: the script removes the file).
class KillRun {
 public:
  KillRun(const std::string& dir, bool school) : dir_(dir), school_(school) {
    fs::create_directories(dir);
    testing::WriteRunDir(dir, {.Gen_No = kGenNo, .G_Gap = 3, .LibraryProb = school ? 50 : 0});
    if (school) {
      WriteText(dir + "/KestrinA.ini",
                testing::SchoolIniText({.Gen_No = kGenNo, .G_Gap = 3, .Seed = "9191"}));
    }
    fs::create_symlink(fs::path(KESTRIN_BIN_DIR) / "Kestrinp", dir + "/Kestrinp");
    fs::create_symlink(fs::path(KESTRIN_BIN_DIR) / "KestrinAp", dir + "/KestrinAp.bin");
    WriteText(dir + "/KestrinAp",
              "#!/bin/sh\n"
              "here=$(dirname \"$0\")\n"
              "inject=\"$here/../school-inject\"\n"
              "if [ -f \"$inject\" ]; then\n"
              "  args=$(cat \"$inject\"); rm -f \"$inject\"\n"
              "  exec strace -qq $args \"$here/KestrinAp.bin\"\n"
              "fi\n"
              "exec \"$here/KestrinAp.bin\"\n");
    fs::permissions(dir + "/KestrinAp", fs::perms::owner_all);
  }

  [[nodiscard]] const std::string& dir() const { return dir_; }
  [[nodiscard]] std::string Flag(const char* ini, const char* key) const {
    return ReadIniString("Common", key, dir_ + "/" + ini);
  }
  [[nodiscard]] std::string Logs() const {
    return "Kestrinp:\n" + ReadText(dir_ + "/../err.txt") + "KestrinAp.log:\n" +
           ReadText(dir_ + "/KestrinAp.log");
  }

  // Runs a program of the directory (with strace arguments in front when
  // given) to its end, and then waits for every program of the directory
  // to end. False when that takes longer than the harness's time-out.
  bool Run(const std::string& program, const std::string& strace = "") {
    const std::string command = "cd '" + dir_ + "' && timeout 120 " + strace + " ./" + program +
                                " >> ../out.txt 2>> ../err.txt";
    (void)std::system(command.c_str());
    if (testing::WaitUntil([&] {
          return testing::ProcessesOf(dir_, testing::Belongs::WorkingDirectory).empty();
        })) {
      return true;
    }
    testing::KillProcessesOf(dir_, testing::Belongs::WorkingDirectory);
    return false;
  }

  // The school's next start runs under strace with these arguments.
  void InjectIntoSchool(const std::string& args) const {
    WriteText(dir_ + "/../school-inject", args);
  }

  [[nodiscard]] bool Finished() const {
    return Contains(ReadText(dir_ + "/Manifest.json"), "\"status\": \"finished\"") &&
           Flag("Kestrin.ini", "Stop_No") == "0" &&
           (!school_ || Flag("KestrinA.ini", "Stop_No") == "0");
  }

  // The documented way on until the run is finished: ./Kestrinp while the
  // market has not finished; ./KestrinAp by hand when only the school has
  // not. False when a start hangs or the run does not finish.
  bool GoOn() {
    fs::remove(dir_ + "/../school-inject");
    for (int starts = 0; starts < 4; ++starts) {
      if (Finished()) return true;
      const bool market =
          !Contains(ReadText(dir_ + "/Manifest.json"), "\"status\": \"finished\"") ||
          Flag("Kestrin.ini", "Stop_No") != "0";
      if (!Run(market ? "Kestrinp" : "KestrinAp")) return false;
    }
    return Finished();
  }

 private:
  std::string dir_;
  bool school_;
};

// The strace arguments that kill at a call, and a name for it.
std::string InjectArgs(const Call& c) {
  return "-o /dev/null -e trace=" + c.kind + " -e inject=" + c.kind +
         ":signal=SIGKILL:when=" + std::to_string(c.ordinal);
}

class KillPointSweep {
 public:
  explicit KillPointSweep(bool school) : school_(school) {
    EXPECT_EQ(std::system("strace -qq -o /dev/null true > /dev/null 2>&1"), 0)
        << "strace cannot trace here: scripts/packages.txt lists it, and the machine must allow "
           "ptrace";
    KillRun straight(tmp_ / "straight/run", school);
    // (The arguments are split at blanks: the temporary directory has none.)
    straight.InjectIntoSchool("-o " + tmp_ / "school-trace.txt" + " -e trace=" + kCalls);
    EXPECT_TRUE(straight.Run(
        "Kestrinp", "strace -qq -o '" + tmp_ / "market-trace.txt" + "' -e trace=" + kCalls))
        << straight.Logs();
    EXPECT_TRUE(straight.Finished()) << straight.Logs();
    if (school) EXPECT_GT(testing::FilesUnder(straight.dir() + "/School").size(), 500u);
    expected_ = Outputs(straight.dir());
    schoolIni_ = ReadText(straight.dir() + "/KestrinA.ini");
    market_ = ParseTrace(tmp_ / "market-trace.txt");
    if (school) school_calls_ = ParseTrace(tmp_ / "school-trace.txt");
  }

  // Kills program at each call of its edge (with both, the school too as
  // soon as the market is dead, at every other call), goes on, and
  // compares. Returns the number of kill points tried.
  int Sweep(Program program, Edge edge, bool both = false) {
    const std::vector<Call>& calls = program == Program::Market ? market_ : school_calls_;
    const auto [from, to] = Window(calls, program, edge);
    EXPECT_LT(from, to);
    EXPECT_LE(to, calls.size());
    if (from >= to || to > calls.size()) return 0;
    // A program's last three calls write its final flags (Stop_No = 0 and
    // Running = 0 of the market, Running = 0 of the school) after the run's
    // end: the text, the exchange of names, the delete of the old text. A
    // kill there leaves the temporary file of that write, and the school's
    // Running = 1, which no later start of the finished run clears.
    const std::size_t lastWrite =
        Find(calls, program == Program::Market ? ".Kestrin.ini.tmp" : ".KestrinA.ini.tmp", true);
    int tried = 0;
    const std::vector<std::size_t> points = KillPoints(calls, from, to);
    for (std::size_t p = both ? 1 : 0; p < points.size(); p += both ? 2 : 1) {
      const std::size_t index = points[p];
      const Call& point = calls[index];
      SCOPED_TRACE(std::string(program == Program::Market ? "market" : "school") +
                   (both ? " and school" : "") + " killed at " + point.kind + " #" +
                   std::to_string(point.ordinal) + ": " + point.text.substr(0, 120));
      const std::string run = tmp_ / ("kill-" + std::to_string(++count_));
      KillRun cut(run + "/run", school_);
      bool ran = false;
      if (program == Program::Market) {
        ran = cut.Run("Kestrinp", "strace -qq " + InjectArgs(point));
        if (both) testing::KillProcessesOf(cut.dir(), testing::Belongs::WorkingDirectory);
      } else {
        cut.InjectIntoSchool(InjectArgs(point));
        ran = cut.Run("Kestrinp");
      }
      ++tried;
      if (!ran || !cut.GoOn()) {
        ADD_FAILURE() << "a start hung or the run did not finish\n" << cut.Logs();
        break;
      }
      const bool atLastWrite = edge == Edge::Last && index + 2 >= lastWrite;
      if (!atLastWrite) {
        if (school_) EXPECT_EQ(ReadText(cut.dir() + "/KestrinA.ini"), schoolIni_);
        EXPECT_EQ(TemporaryFilesUnder(cut.dir()), std::vector<std::string>());
      }
      std::vector<std::string> wrong;
      const auto got = Outputs(cut.dir());
      for (const auto& [name, text] : expected_) {
        const auto it = got.find(name);
        if (it == got.end() || it->second != text) wrong.push_back(name);
      }
      for (const auto& [name, text] : got) {
        if (!expected_.contains(name)) wrong.push_back(name + " (left over)");
      }
      std::string list;
      for (std::size_t i = 0; i < wrong.size() && i < 8; ++i) list += " " + wrong[i];
      EXPECT_TRUE(wrong.empty()) << wrong.size() << " files differ:" << list << "\n" << cut.Logs();
      fs::remove_all(run);
    }
    return tried;
  }

 private:
  TempDir tmp_;
  bool school_;
  std::map<std::string, std::string> expected_;
  std::string schoolIni_;
  std::vector<Call> market_;
  std::vector<Call> school_calls_;
  int count_ = 0;
};

void Report(const char* what, int tried, std::chrono::steady_clock::time_point start) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  std::printf("%s: %d kill points in %lld s\n", what, tried,
              static_cast<long long>(seconds.count()));
}

TEST(KillPoint, TheMarketsStartAndFirstGenerationWithTheSchool) {
  const auto start = std::chrono::steady_clock::now();
  KillPointSweep sweep(true);
  Report("market, start (school on)", sweep.Sweep(Program::Market, Edge::Start), start);
}

TEST(KillPoint, TheMarketAndTheSchoolKilledTogetherInTheStartAndFirstGeneration) {
  const auto start = std::chrono::steady_clock::now();
  KillPointSweep sweep(true);
  Report("market and school, start", sweep.Sweep(Program::Market, Edge::Start, true), start);
}

TEST(KillPoint, TheSchoolsStartAndFirstGeneration) {
  const auto start = std::chrono::steady_clock::now();
  KillPointSweep sweep(true);
  Report("school, start", sweep.Sweep(Program::School, Edge::Start), start);
}

TEST(KillPoint, TheMarketsStartAndFirstGenerationWithoutTheSchool) {
  const auto start = std::chrono::steady_clock::now();
  KillPointSweep sweep(false);
  Report("market, start (school off)", sweep.Sweep(Program::Market, Edge::Start), start);
}

TEST(KillPoint, TheMarketsLastGenerationWithTheSchool) {
  const auto start = std::chrono::steady_clock::now();
  KillPointSweep sweep(true);
  Report("market, last (school on)", sweep.Sweep(Program::Market, Edge::Last), start);
}

TEST(KillPoint, TheSchoolsLastGeneration) {
  const auto start = std::chrono::steady_clock::now();
  KillPointSweep sweep(true);
  Report("school, last", sweep.Sweep(Program::School, Edge::Last), start);
}

TEST(KillPoint, TheMarketsLastGenerationWithoutTheSchool) {
  const auto start = std::chrono::steady_clock::now();
  KillPointSweep sweep(false);
  Report("market, last (school off)", sweep.Sweep(Program::Market, Edge::Last), start);
}

}  // namespace
}  // namespace kestrin::market
