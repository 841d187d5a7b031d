// Runs the real Primerp on a small run directory.
#include "initializer/initializer.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "common/test_files.h"
#include "protocol/run_lock.h"

namespace kestrin::initializer {
namespace {

namespace fs = std::filesystem;
using testing::ReadText;
using testing::WriteText;

// Each control flag starts nonzero, so a reset shows. The other section, the blank line and Seed
// show that the rest of the text survives.
const std::string kMarketIni =
    "[Stock_Market]\r\n"
    "H0=0.5\r\n"
    "\r\n"
    "[Common]\r\n"
    "Running=1\r\n"
    "Exit=1\r\n"
    "Stop_No=57\r\n"
    "No_Memory=1\r\n"
    "Tree_Path1=@TREE@\r\n"
    "Seed=7\r\n";

// Holds no Exit or No_Memory; the whole-text comparisons below would show it if Primerp added them
// here.
const std::string kSchoolIni =
    "[Business_School]\r\n"
    "Full=10\r\n"
    "[Common]\r\n"
    "Running=1\r\n"
    "Stop_No=56\r\n"
    "Data_Path=./T/\r\n";

// Changes the first occurrence only, and returns the text as it is when from does not occur.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A run directory holding a link to the built Primerp, its settings files
// and the market's working directory T.
class PrimerpTest : public ::testing::Test {
 protected:
  // The link makes Primerp's directory the one it is called through: it has to work in run_, not
  // where the built program lies.
  void SetUp() override {
    fs::create_symlink(std::string(KESTRIN_BIN_DIR) + "/Primerp", run_ / "Primerp");
    fs::create_directory(run_ / "T");
  }

  // Runs Primerp from another directory (it works in its own); returns the
  // exit status and keeps standard error.
  int RunPrimerp() {
    // All paths are absolute because of the cd, and quoted so that a blank in one does not split
    // it.
    const std::string command = "cd / && '" + (run_ / "Primerp") + "' > '" + (run_ / "out.txt") +
                                "' 2> '" + (run_ / "err.txt") + "'";
    const int status = std::system(command.c_str());
    stderr_ = ReadText(run_ / "err.txt");
    fs::remove(run_ / "out.txt");
    fs::remove(run_ / "err.txt");
    // WEXITSTATUS has a meaning only after a normal exit; -1 lies outside 0 to 255, so it cannot
    // be mistaken for a real status.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // A set, because directory_iterator lists entries in no fixed order.
  std::set<std::string> Names(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
      names.insert(entry.path().filename().string());
    return names;
  }

  testing::TempDir run_;
  std::string stderr_;
};

TEST_F(PrimerpTest, ResetsTheFlagsAndDeletesTheSignalFiles) {
  // The second spelling leads to paths such as "T//Gen0", which name the same file as "T/Gen0";
  // the third works only if the blanks are trimmed.
  for (const char* treePath : {"./T", "T/", "  T  "}) {  // relative to the run directory
    WriteText(run_ / "Kestrin.ini", Replace(kMarketIni, "@TREE@", treePath));
    WriteText(run_ / "KestrinA.ini", kSchoolIni);
    // The first five names begin with "Gen" in some mix of case and must go. "AGen1" has it only
    // further on and stays.
    for (const char* name :
         {"Gen0", "Gen1", "Gen57", "Generator.txt", "gEN9", "Data1.txt", "Mape.txt", "AGen1"}) {
      WriteText(run_ / (std::string("T/") + name), "x");
    }
    // Matches by name but is a directory, so it must stay.
    fs::create_directory(run_ / "T/Gen5dir");
    fs::create_directory(run_ / "T0");

    ASSERT_EQ(RunPrimerp(), 0) << stderr_;
    EXPECT_EQ(stderr_, "");
    // Comparing the whole text also proves that line ends, key order and unrelated keys are
    // unchanged.
    EXPECT_EQ(ReadText(run_ / "Kestrin.ini"),
              Replace(Replace(Replace(Replace(Replace(kMarketIni, "@TREE@", treePath), "Running=1",
                                              "Running=0"),
                                      "Exit=1", "Exit=0"),
                              "Stop_No=57", "Stop_No=0"),
                      "No_Memory=1", "No_Memory=0"));
    EXPECT_EQ(ReadText(run_ / "KestrinA.ini"),
              Replace(Replace(kSchoolIni, "Running=1", "Running=0"), "Stop_No=56", "Stop_No=0"));
    EXPECT_EQ(Names(run_ / "T"),
              (std::set<std::string>{"AGen1", "Data1.txt", "Gen5dir", "Mape.txt"}))
        << treePath;
    EXPECT_TRUE(fs::is_directory(run_ / "T0"));
    fs::remove(run_ / "T/Gen5dir");
    fs::remove(run_ / "T0");
  }
}

TEST_F(PrimerpTest, AnUnreadableTreePathFailsAfterTheFlagsAreReset) {
  struct Case {
    const char* treePath;
    const char* message;
  } cases[] = {
      {"./Missing",
       "Primerp: Tree_Path1 './Missing': cannot read the directory: No such file or directory\n"},
      {"", "Primerp: Tree_Path1 '': cannot read the directory: the setting is empty\n"},
  };
  for (const Case& c : cases) {
    WriteText(run_ / "Kestrin.ini", Replace(kMarketIni, "@TREE@", c.treePath));
    WriteText(run_ / "KestrinA.ini", kSchoolIni);
    // The exact status is left open here; the message below tells which failure it was.
    EXPECT_NE(RunPrimerp(), 0);
    EXPECT_EQ(stderr_, c.message);
    // "=1" covers Running, Exit and No_Memory at once. The school file cannot be searched this
    // way, as its "Full=10" contains "=1" too.
    EXPECT_EQ(ReadText(run_ / "Kestrin.ini").find("=1"), std::string::npos);
    // Stop_No started at 57, which the search for "=1" would miss.
    EXPECT_NE(ReadText(run_ / "Kestrin.ini").find("Stop_No=0"), std::string::npos);
    EXPECT_NE(ReadText(run_ / "KestrinA.ini").find("Stop_No=0"), std::string::npos);
  }
}

// Refused because a program holds one of the run locks (the school of a
// killed market, say, still ending), Primerp changes nothing: neither the
// settings files nor the other lock's file, which still names its last
// holder.
TEST_F(PrimerpTest, RefusedByEitherLockItChangesNothingAndNamesItselfInNoLock) {
  using protocol::RunRole;
  // With School held, Primerp gets the market lock first and is refused at the second; the market
  // lock's file must still read 777. With Market held, it is refused at the first.
  for (const RunRole held : {RunRole::Market, RunRole::School}) {
    const RunRole other = held == RunRole::Market ? RunRole::School : RunRole::Market;
    SCOPED_TRACE(protocol::LockFileName(held));
    WriteText(run_ / "Kestrin.ini", Replace(kMarketIni, "@TREE@", "T"));
    WriteText(run_ / "KestrinA.ini", kSchoolIni);
    WriteText(protocol::LockFilePath(run_.path(), other), "777\n");
    // This test process is the holder, which is why the message must carry getpid(). The lock
    // lasts until the end of the pass, so it is held while Primerp runs.
    const protocol::RunLock lock = protocol::RunLock::Acquire(run_.path(), held);

    EXPECT_EQ(RunPrimerp(), 1);
    EXPECT_NE(stderr_.find("is already running in this directory (process " +
                           std::to_string(::getpid()) + " holds "),
              std::string::npos)
        << stderr_;
    // Both settings files must keep their nonzero flags, so the refusal has to come before the
    // first write.
    EXPECT_EQ(ReadText(run_ / "Kestrin.ini"), Replace(kMarketIni, "@TREE@", "T"));
    EXPECT_EQ(ReadText(run_ / "KestrinA.ini"), kSchoolIni);
    EXPECT_EQ(ReadText(protocol::LockFilePath(run_.path(), other)), "777\n");
  }
}

TEST_F(PrimerpTest, MissingSettingsFilesAreCreatedWithTheFlagsOnly) {
  EXPECT_NE(RunPrimerp(), 0);  // no Tree_Path1 to read
  // The keys stand in the order in which PrepareFreshRun clears them. Both files are complete
  // although the run fails, because the directory is listed only after the last flag is written.
  EXPECT_EQ(ReadText(run_ / "Kestrin.ini"),
            "[Common]\r\nRunning=0\r\nExit=0\r\nStop_No=0\r\nNo_Memory=0\r\n");
  EXPECT_EQ(ReadText(run_ / "KestrinA.ini"), "[Common]\r\nRunning=0\r\nStop_No=0\r\n");
}

}  // namespace
}  // namespace kestrin::initializer
