// The pair agrees on the generation at every start: the counters that let
// the two go on, and, with the real programs, a resume after an edit of the
// school's Stop_No or with another run's exact state of the school. Each
// case resumes exactly, or ends both programs with a message that names the
// file to mend; mended as it says, the run ends with the files of the run
// straight through. None may wait for ever: every wait has the harness's
// time-out, far longer than any of these runs.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "common/ini.h"
#include "common/test_files.h"
#include "market/pair_fixture.h"
#include "market/run_dir_fixture.h"
#include "protocol/pair_start.h"
#include "protocol/test_harness.h"

namespace kestrin::market {
namespace {

namespace fs = std::filesystem;
using testing::PairRun;
using testing::ReadText;

TEST(PairAgrees, TheCountersThatLetThePairGoOn) {
  const struct {
    int market, school;
    std::set<int> signals;  // the signal files that are there
    bool agrees;
  } cases[] = {
      {4, 4, {}, true},       // both at 4
      {4, 4, {3}, true},      // the school ended before deleting Gen3
      {4, 3, {3}, true},      // the school still owes generation 3
      {4, 3, {}, false},      // ... whose signal file is gone: nobody creates it again
      {4, 5, {}, true},       // the school one ahead: the market publishes Gen4 again
      {4, 5, {3}, false},     // ... but waits first for Gen3, which nobody deletes
      {1, 2, {}, true},       // a market resumed at 1 under a school at 2
      {1, 1, {}, true},       // a fresh start of both
      {4, 1, {}, false},      // a school that starts afresh under a market at 4
      {4, 6, {}, false},      // two ahead
      {4, 2, {2, 3}, false},  // two behind
      {4, 0x7fffffff, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("market " + std::to_string(c.market) + ", school " + std::to_string(c.school));
    EXPECT_EQ(protocol::PairAgrees(c.market, c.school,
                                   [&](std::int32_t n) { return c.signals.contains(n); }),
              c.agrees);
  }
  EXPECT_EQ(protocol::MarketGeneration(0), 1);
  EXPECT_EQ(protocol::MarketGeneration(7), 7);
}

// What a run writes but the files of identity and of the moment (as the
// other run tests compare them).
std::map<std::string, std::string> Outputs(const std::string& dir) {
  std::map<std::string, std::string> files = testing::RunOutputs(dir);
  std::erase_if(files, [](const auto& f) {
    const std::string name = fs::path(f.first).filename().string();
    return f.first.starts_with("Earlier/") || name == "KestrinA.ini" || name == "Backup1.txt" ||
           name == "Backup11.txt" || name.ends_with(".log");
  });
  return files;
}

TEST(PairAgreement, AnEditedStopNoOrAnotherRunsSchoolStateResumesExactlyOrNamesTheFileToMend) {
  constexpr int kGenNo = 12;
  PairRun straight({.Gen_No = kGenNo});
  ASSERT_EQ(straight.Run(), 0) << straight.Logs();
  // A state of the school of another run (the straight run drew its own
  // identity).
  const std::string otherRunsState = ReadText(straight.file("Market/Backup2.exact"));

  // The pair stopped in order in the middle of the run.
  PairRun stopped({.Gen_No = kGenNo});
  stopped.Start();
  ASSERT_TRUE(stopped.WaitForRows(5)) << stopped.Logs();
  stopped.market().Signal(SIGINT);
  ASSERT_EQ(stopped.WaitBoth(), 0) << stopped.Logs();
  const int s = std::stoi(stopped.School("Stop_No"));
  ASSERT_GT(s, 2) << stopped.Logs();

  const std::string ini = "KestrinA.ini";
  const struct {
    const char* what;
    std::string stopNo;   // written as the school's Stop_No ("": unchanged)
    bool otherRunsState;  // Backup2.exact of another run put in place
    const char* message;  // in the market's error; nullptr: resumes exactly
  } cases[] = {
      {"Stop_No = 0", "0", false, "set Stop_No = "},
      {"Stop_No one behind", std::to_string(s - 1), false, nullptr},
      {"Stop_No one ahead", std::to_string(s + 1), false, "set Stop_No = "},
      {"Stop_No far ahead", std::to_string(s + 50), false, "set Stop_No = "},
      {"another run's Backup2.exact", "", true, "put back the school's checkpoint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PairRun run({.Gen_No = kGenNo});
    fs::remove_all(run.dir());
    fs::copy(stopped.dir(), run.dir(),
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const std::string state = ReadText(run.file("Market/Backup2.exact"));
    if (!c.stopNo.empty()) WriteIniString("Common", "Stop_No", c.stopNo, run.file(ini));
    if (c.otherRunsState) testing::WriteText(run.file("Market/Backup2.exact"), otherRunsState);

    const std::optional<int> status = run.Run();
    ASSERT_TRUE(status.has_value()) << "the pair waits for ever\n" << run.Logs();
    if (c.message == nullptr) {
      EXPECT_EQ(status, 0) << run.Logs();
    } else {
      EXPECT_EQ(status, 1) << run.Logs();
      const std::string err = run.Stderr();
      EXPECT_NE(err.find(run.file(ini) + ": "), std::string::npos) << err;
      EXPECT_NE(err.find(c.message), std::string::npos) << err;
      EXPECT_EQ(run.Market("Running"), "0");
      // Mended as the message says.
      if (c.otherRunsState) {
        testing::WriteText(run.file("Market/Backup2.exact"), state);
      } else {
        const std::size_t at = err.find("set Stop_No = ") + 14;
        ASSERT_NE(at, std::string::npos + 14) << err;
        WriteIniString("Common", "Stop_No", std::to_string(std::stoi(err.substr(at))),
                       run.file(ini));
      }
    }
    ASSERT_TRUE(run.Finish()) << run.Logs();
    EXPECT_EQ(Outputs(run.dir()) == Outputs(straight.dir()), true) << run.Logs();
  }
}

}  // namespace
}  // namespace kestrin::market
