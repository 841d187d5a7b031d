// The real Kestrinp on small run directories with a fixed Seed.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/test_files.h"
#include "market/run_dir_fixture.h"
#include "protocol/test_harness.h"

namespace kestrin::market {
namespace {

using namespace std::chrono_literals;
using testing::CheckpointGen;
using testing::FilesUnder;
using testing::Flag;
using testing::Lines;
using testing::Range;
using testing::ReadText;
using testing::RowGenerations;
using testing::RunDirOptions;
using testing::RunOutputs;
using testing::TempDir;
using testing::WaitUntil;
using testing::WriteRunDir;
using testing::WriteText;

// A run directory with a link to the built program, and the program's
// standard output and error kept beside it (outside the run directory).
class RunDir {
 public:
  explicit RunDir(const RunDirOptions& options = {}, bool writeFiles = true) {
    std::filesystem::create_directories(dir());
    if (writeFiles) WriteRunDir(dir(), options);
    std::filesystem::create_symlink(std::string(KESTRIN_BIN_DIR) + "/Kestrinp",
                                    dir() + "/Kestrinp");
  }

  [[nodiscard]] std::string dir() const { return tmp_ / "run"; }
  [[nodiscard]] std::string file(const std::string& name) const { return dir() + "/" + name; }
  [[nodiscard]] std::string Data1() const { return ReadText(file("Market/Data1.txt")); }
  [[nodiscard]] std::string Stderr() const { return ReadText(tmp_ / "err.txt"); }

  void SetKey(const std::string& section, const std::string& key, const std::string& value) {
    WriteIniString(section, key, value, file("Kestrin.ini"));
  }

  // Starts the program (started from elsewhere, as ExeDir must be found from
  // its own path).
  void Start() { market_.Start(file("Kestrinp"), tmp_ / "out.txt", tmp_ / "err.txt"); }
  // Waits for the program; its exit status (128 + n for signal n, -1 for a hang).
  int Wait() { return market_.Wait(std::chrono::minutes(10)).value_or(-1); }
  int Run() {
    Start();
    return Wait();
  }
  void Signal(int sig) { market_.Signal(sig); }
  // Waits until Data1.txt holds at least rows rows.
  void WaitForRows(std::size_t rows) {
    ASSERT_TRUE(WaitUntil([&] {
      const std::string text = Data1();
      return !text.empty() && Lines(text).size() >= rows + 1;
    })) << "no row "
        << rows << " in Data1.txt";
  }

 private:
  TempDir tmp_;
  testing::Process market_;
};

// The blank-separated fields of each row of a file with one header line.
std::vector<std::vector<std::string>> Rows(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  const auto lines = Lines(text);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::istringstream in(lines[i]);
    std::vector<std::string> fields;
    for (std::string f; in >> f;) fields.push_back(f);
    rows.push_back(fields);
  }
  return rows;
}

// The learning generations of Learning.txt, checked against Data1.txt: the
// accepted tries of a row add up to the generation's SucceedNo, and no kind
// accepts more than its tries, nor all kinds more than the learners.
std::vector<int> LearningGenerations(const std::string& learningText,
                                     const std::string& data1Text) {
  std::map<int, std::vector<std::string>> data1;
  for (const auto& row : Rows(data1Text)) data1[std::stoi(row.at(0))] = row;
  std::vector<int> gens;
  for (const auto& row : Rows(learningText)) {
    EXPECT_EQ(row.size(), 12u);
    const int gen = std::stoi(row.at(0));
    gens.push_back(gen);
    const auto n = [&](int k) { return std::stoi(row.at(k)); };
    EXPECT_LE(n(3), n(2));
    EXPECT_LE(n(5), n(4));
    EXPECT_LE(n(7), n(6));
    EXPECT_LE(n(3) + n(5) + n(7), n(1));
    EXPECT_LE(n(8), n(2)) << "a ratio per replay at most";
    EXPECT_EQ(n(3) + n(5) + n(7), std::stoi(data1.at(gen).at(23))) << "generation " << gen;
  }
  return gens;
}

// Every generation m of first..last that learns with G_Gap g.
std::vector<int> Learning(int first, int last, int g) {
  std::vector<int> v;
  for (int m = first; m <= last; ++m) {
    if (m >= 2 && m % g == 1) v.push_back(m);
  }
  return v;
}

TEST(Kestrinp, TwoRunsWithTheSameSeedGiveByteIdenticalFiles) {
  RunDir first({.Gen_No = 25, .G_Gap = 3});
  RunDir second({.Gen_No = 25, .G_Gap = 3});
  ASSERT_EQ(first.Run(), 0) << first.Stderr();
  ASSERT_EQ(second.Run(), 0) << second.Stderr();
  const auto a = RunOutputs(first.dir());
  const auto b = RunOutputs(second.dir());
  EXPECT_EQ(a, b);
  EXPECT_EQ(RowGenerations(first.Data1()), Range(1, 25));
  // The school is off: no signal file is ever made.
  for (const auto& [name, text] : a) EXPECT_EQ(name.find("/Gen"), std::string::npos) << name;
  EXPECT_EQ(Flag(first.dir(), "Stop_No"), "0");
  EXPECT_EQ(Flag(first.dir(), "Running"), "0");
  EXPECT_EQ(Flag(first.dir(), "Exit"), "0");
}

// Short inputs keep the rule that what is missing reads as 0, but the start
// says so, with the numbers; complete inputs give no warning.
TEST(Kestrinp, ShortInputsAreWarnedOfAtTheStart) {
  RunDir complete({.Gen_No = 5});
  ASSERT_EQ(complete.Run(), 0) << complete.Stderr();
  EXPECT_EQ(complete.Stderr(), "");

  RunDir run({.Gen_No = 5, .dividends = 3});
  WriteText(run.file("Data.txt"), "80.000  80.000  80.000\r\n");
  const std::vector<std::string> lines = Lines(ReadText(run.file("DimB.txt")));
  std::string dimB;
  for (std::size_t i = 0; i < 50; ++i) dimB += lines[i] + "\r\n";
  WriteText(run.file("DimB.txt"), dimB);
  ASSERT_EQ(run.Run(), 0) << run.Stderr();
  const std::string err = run.Stderr();
  for (const char* warning : {"warning: Market//Dstar.txt holds 3 dividends, the run needs 5 "
                              "(Gen_No): generations 4 to 5 get "
                              "the dividend 0\n",
                              "warning: Data.txt holds 3 of the 20 lag values a fresh start reads "
                              "(X_Var 10, Y_Var 10): the "
                              "missing ones read as 0\n",
                              "warning: DimB.txt holds 50 of the 111 history values a fresh start "
                              "reads: the missing ones read "
                              "as 0\n"}) {
    EXPECT_NE(err.find(warning), std::string::npos) << err;
  }
}

TEST(Kestrinp, GenNoOneRunsOnlyTheStartUpGeneration) {
  {
    RunDir run({.Gen_No = 1});
    const std::string dataBefore = ReadText(run.file("Data.txt"));
    ASSERT_EQ(run.Run(), 0) << run.Stderr();
    EXPECT_EQ(RowGenerations(run.Data1()), std::vector<int>{1});
    EXPECT_EQ(Flag(run.dir(), "Stop_No"), "0");
    EXPECT_EQ(Flag(run.dir(), "Running"), "0");
    // No body ran: no checkpoint; the end steps rewrote the data file in
    // its own format (2 lines, no line end after the second).
    EXPECT_FALSE(std::filesystem::exists(run.file("Market/Backup1.txt")));
    const std::string data = ReadText(run.file("Data.txt"));
    EXPECT_EQ(Lines(data).size(), 2u);
    EXPECT_NE(data.back(), '\n');
    EXPECT_EQ(data.size(), dataBefore.size());
  }
}

// Ctrl-C stops in order at the end of a generation; the next start resumes
// there, continues the counter, the rows and the checkpoint rotation, and the
// rows before the stop are those of an uninterrupted run.
TEST(Kestrinp, CtrlCStopsInOrderAndTheNextStartResumes) {
  constexpr int kGenNo = 60;
  RunDir run({.Gen_No = kGenNo, .G_Gap = 4});
  run.Start();
  run.WaitForRows(8);
  run.Signal(SIGINT);
  ASSERT_EQ(run.Wait(), 0) << run.Stderr();

  const int k = std::stoi(Flag(run.dir(), "Stop_No"));
  ASSERT_GT(k, 8);
  ASSERT_LT(k, kGenNo) << "the run ended before the stop";
  EXPECT_EQ(Flag(run.dir(), "Running"), "0");
  EXPECT_EQ(Flag(run.dir(), "Exit"), "1");
  EXPECT_EQ(Flag(run.dir(), "No_Memory"), "1");
  EXPECT_EQ(CheckpointGen(run.file("Market/Backup1.txt")), k);
  EXPECT_EQ(CheckpointGen(run.file("Market/Backup11.txt")), k - 1);
  const std::string rowsAtStop = run.Data1();
  EXPECT_EQ(RowGenerations(rowsAtStop), Range(1, k));
  const std::string checkpointAtStop = ReadText(run.file("Market/Backup1.txt"));
  const std::string learningAtStop = ReadText(run.file("Market/Learning.txt"));
  EXPECT_EQ(LearningGenerations(learningAtStop, rowsAtStop), Learning(1, k, 4));

  ASSERT_EQ(run.Run(), 0) << run.Stderr();
  EXPECT_EQ(Flag(run.dir(), "Stop_No"), "0");
  EXPECT_EQ(Flag(run.dir(), "Running"), "0");
  EXPECT_EQ(Flag(run.dir(), "Exit"), "0");
  const std::string rows = run.Data1();
  EXPECT_EQ(RowGenerations(rows), Range(1, kGenNo));
  EXPECT_EQ(rows.substr(0, rowsAtStop.size()), rowsAtStop);
  const std::string learning = ReadText(run.file("Market/Learning.txt"));
  EXPECT_EQ(LearningGenerations(learning, rows), Learning(1, kGenNo, 4));
  EXPECT_EQ(learning.substr(0, learningAtStop.size()), learningAtStop);
  EXPECT_EQ(CheckpointGen(run.file("Market/Backup1.txt")), kGenNo - 1);
  EXPECT_EQ(CheckpointGen(run.file("Market/Backup11.txt")), kGenNo - 2);

  // An uninterrupted run: the same rows up to the stop, and at the top of
  // generation k the checkpoint the stop wrote but for its lags (10 X_Var and
  // 10 Y_Var, lines 2 to 21): the stop's holds them as the body of k - 1 left
  // them, the lags of that body's top (Backup11.txt), not yet shifted.
  RunDir straight({.Gen_No = k + 1, .G_Gap = 4});
  ASSERT_EQ(straight.Run(), 0) << straight.Stderr();
  EXPECT_EQ(straight.Data1().substr(0, rowsAtStop.size()), rowsAtStop);
  std::vector<std::string> top = Lines(ReadText(straight.file("Market/Backup1.txt")));
  const std::vector<std::string> before = Lines(ReadText(straight.file("Market/Backup11.txt")));
  ASSERT_EQ(CheckpointGen(straight.file("Market/Backup1.txt")), k);
  EXPECT_NE(std::vector(top.begin() + 1, top.begin() + 21),
            std::vector(before.begin() + 1, before.begin() + 21));
  std::copy(before.begin() + 1, before.begin() + 21, top.begin() + 1);
  std::string expected;
  for (const std::string& line : top) expected += line + "\r\n";
  EXPECT_EQ(expected, checkpointAtStop);
  EXPECT_EQ(ReadText(straight.file("Market/Learning.txt")).substr(0, learningAtStop.size()),
            learningAtStop);
}

TEST(Kestrinp, AResumeAtGenNoRunsNoGenerationAndEndsNormally) {
  RunDir run({.Gen_No = 40});
  run.Start();
  run.WaitForRows(5);
  run.Signal(SIGINT);
  ASSERT_EQ(run.Wait(), 0) << run.Stderr();
  const std::string k = Flag(run.dir(), "Stop_No");
  ASSERT_NE(k, "0");
  const std::string rows = run.Data1();
  run.SetKey("Traders", "Gen_No", k);

  ASSERT_EQ(run.Run(), 0) << run.Stderr();
  EXPECT_EQ(run.Data1(), rows);
  EXPECT_EQ(Flag(run.dir(), "Stop_No"), "0");
  EXPECT_EQ(Flag(run.dir(), "Running"), "0");
  EXPECT_EQ(Flag(run.dir(), "Exit"), "0");
}

// kill -9 at arbitrary moments, then a clean resume: every generation's row
// once, in order; the trader dump of generation 1 once and complete.
TEST(Kestrinp, KilledAtAnyMomentResumesWithNoRowMissingOrTwice) {
  constexpr int kGenNo = 120;
  RunDir run({.Gen_No = kGenNo, .G_Gap = 2});
  for (int delayMs : {5, 60, 170, 23, 260, 90}) {
    run.Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    run.Signal(SIGKILL);
    run.Wait();
  }
  ASSERT_EQ(run.Run(), 0) << run.Stderr();
  EXPECT_EQ(RowGenerations(run.Data1()), Range(1, kGenNo));
  EXPECT_EQ(LearningGenerations(ReadText(run.file("Market/Learning.txt")), run.Data1()),
            Learning(1, kGenNo, 2));
  const auto dump = Lines(ReadText(run.file("Market/Data2.txt")));
  ASSERT_EQ(dump.size(), 501u);
  EXPECT_EQ(dump[0], "Generation:1");
  EXPECT_EQ(Flag(run.dir(), "Stop_No"), "0");
  EXPECT_EQ(Flag(run.dir(), "Running"), "0");
}

// Which History sets the bodies write (body counters 2..Gen_No).
TEST(Kestrinp, GGapChoosesTheHistorySets) {
  struct Case {
    int G_Gap, Gen_No;
    bool historyk, history1;
  };
  const Case cases[] = {
      {1, 3, true, false},  // every body: Historyk
      {2, 2, false, true},  // m = 2: History1
      {2, 3, true, true},   // m = 3: Historyk
      {3, 2, false, true},  // m = 2: History1
      {3, 3, false, true},  // m = 3: none
      {3, 4, true, true},   // m = 4: Historyk
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("G_Gap " + std::to_string(c.G_Gap) + ", Gen_No " + std::to_string(c.Gen_No));
    RunDir run({.Gen_No = c.Gen_No, .G_Gap = c.G_Gap});
    ASSERT_EQ(run.Run(), 0) << run.Stderr();
    for (const char* ext : {".h", ".w", ".m", ".s", ".v", ".f"}) {
      EXPECT_EQ(std::filesystem::exists(run.file(std::string("Market/Historyk") + ext)), c.historyk)
          << ext;
      EXPECT_EQ(std::filesystem::exists(run.file(std::string("Market/History1") + ext)), c.history1)
          << ext;
    }
    const std::string set = c.historyk ? "Historyk" : "History1";
    const auto ranks = Lines(ReadText(run.file("Market/" + set + ".f")));
    ASSERT_EQ(ranks.size(), 500u);
    std::vector<bool> seen(501, false);
    for (const auto& r : ranks) seen.at(std::stoi(r)) = true;
    EXPECT_EQ(std::count(seen.begin() + 1, seen.end(), true), 500)
        << "a permutation of the traders";
  }
}

// A failure inside a generation: Running = 0, Exit = 1, the checkpoint of the
// failed generation stays, the rows before it stay.
TEST(Kestrinp, AFailureInsideAGenerationTakesTheFailurePath) {
  struct Case {
    const char* what;
    int G_Gap;
    int badDividend;  // 0: none
    int lastRow;
  };
  const Case cases[] = {
      {"a damaged dividend file", 20, 4, 3},  // the clearing of generation 4 fails
      {"G_Gap = 0", 0, 0, 1},                 // division by zero in the first body
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunDir run({.Gen_No = 10, .G_Gap = c.G_Gap});
    if (c.badDividend > 0) {
      auto lines = Lines(ReadText(run.file("Market/Dstar.txt")));
      lines[c.badDividend - 1] = "1O.5";
      std::string text;
      for (const auto& l : lines) text += l + "\r\n";
      WriteText(run.file("Market/Dstar.txt"), text);
    }
    EXPECT_NE(run.Run(), 0);
    EXPECT_EQ(Flag(run.dir(), "Running"), "0");
    EXPECT_EQ(Flag(run.dir(), "Exit"), "1");
    EXPECT_EQ(Flag(run.dir(), "No_Memory"), "0");
    EXPECT_EQ(Flag(run.dir(), "Stop_No"), std::to_string(c.lastRow));
    EXPECT_EQ(RowGenerations(run.Data1()), Range(1, c.lastRow));
    EXPECT_FALSE(run.Stderr().empty());
  }
}

// G_Gap is refused at start-up in both programs where the learning replay
// would read outside the history points 1..111 (with 10 X and 10 Y variables
// from 99 on); a Beta other than 2e-5 is read, has no effect, and says so.
TEST(Kestrinp, StartUpRefusesAGGapOutOfRangeAndWarnsOfBeta) {
  struct Case {
    const char* program;
    const char* G_Gap;
    const char* Beta;
    int status;
    std::string stderrText;
  };
  const std::string ggap = ": key G_Gap: ";
  const std::string range = " is outside the allowed range 1..99 (with 10 X and 10 Y variables)\n";
  const Case cases[] = {
      {"Kestrinp", "100", "0.00002", 1, "Kestrin.ini" + ggap + "100" + range},
      {"Kestrinp", "-1", "0.00002", 1, "Kestrin.ini" + ggap + "-1" + range},
      {"Kestrinp", "99", "0.00002", 0, ""},
      {"Kestrinp", "20", "0.5", 0,
       "Kestrin.ini: key Beta: 0.5 has no effect: the price adjustment speed is fixed at "
       "0.00002\n"},
      {"KestrinAp", "100", "", 2, "KestrinA.ini" + ggap + "100" + range},
      {"KestrinAp", "259", "", 2, "KestrinA.ini" + ggap + "259" + range},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " G_Gap=" + c.G_Gap);
    RunDir run({.Gen_No = 3});
    if (std::string(c.program) == "KestrinAp") {
      // The school alone, on the market's settings: its start-up fails
      // before it reads any other file.
      const std::string ini = "KestrinA.ini";
      std::string text = ReadText(run.file("Kestrin.ini"));
      text.replace(text.find("[Traders]"), 9, "[Business_School]");
      WriteText(run.file(ini), text);
      std::filesystem::remove(run.file("Kestrinp"));
      std::filesystem::create_symlink(std::string(KESTRIN_BIN_DIR) + "/KestrinAp",
                                      run.file("Kestrinp"));
      WriteIniString("Business_School", "G_Gap", c.G_Gap, run.file(ini));
    } else {
      run.SetKey("Traders", "G_Gap", c.G_Gap);
      run.SetKey("Stock_Market", "Beta", c.Beta);
    }
    EXPECT_EQ(run.Run(), c.status);
    EXPECT_EQ(run.Stderr(), c.stderrText.empty() ? "" : run.dir() + "/" + c.stderrText);
  }
}

// A failure of the start-up writes no flag beyond Running = 1 and Exit = 0.
TEST(Kestrinp, AStartUpFailureLeavesRunningSet) {
  RunDir run({.Gen_No = 10});
  WriteText(run.file("Market/Dstar.txt"), "x\r\n");  // the fresh start's clearing fails
  EXPECT_NE(run.Run(), 0);
  EXPECT_NE(run.Stderr().find("Dstar.txt"), std::string::npos) << run.Stderr();
  EXPECT_EQ(Flag(run.dir(), "Running"), "1");
  EXPECT_EQ(Flag(run.dir(), "Exit"), "0");
  EXPECT_EQ(Flag(run.dir(), "Stop_No"), "0");
}

TEST(Kestrinp, AMissingSettingsFileWritesNothing) {
  RunDir run({}, /*writeFiles=*/false);
  const auto before = FilesUnder(run.dir());
  EXPECT_NE(run.Run(), 0);
  EXPECT_EQ(run.Stderr(), run.dir() + "/Kestrin.ini Not Found!\n");
  EXPECT_EQ(FilesUnder(run.dir()), before);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(run.dir()), {}), 1)
      << "only the program";
}

}  // namespace
}  // namespace kestrin::market
