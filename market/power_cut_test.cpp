// What a resume does with the files a power cut can leave: a file written
// in the last half minute before it may be empty, zero-filled, cut short,
// or lose the rows appended last. A resume falls back to what is whole, or
// refuses with a message naming the file; it never goes on silently from
// damaged state, and a refusal changes nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/test_files.h"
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

constexpr int kGenNo = 30;

// A market run (the school off) stopped in order after some generations,
// as Ctrl-C stops it.
class StoppedRun {
 public:
  StoppedRun() {
    fs::create_directories(dir());
    testing::WriteRunDir(dir(), {.Gen_No = kGenNo});
    fs::create_symlink(fs::path(KESTRIN_BIN_DIR) / "Kestrinp", file("Kestrinp"));
  }
  [[nodiscard]] std::string dir() const { return tmp_ / "run"; }
  [[nodiscard]] std::string file(const std::string& name) const { return dir() + "/" + name; }

  // Runs until Data1.txt holds rows rows, then stops it with SIGINT.
  bool RunAndStop(std::size_t rows) {
    testing::Process market;
    market.Start(file("Kestrinp"), tmp_ / "out.txt", tmp_ / "err-first.txt");
    if (!WaitUntil([&] { return Lines(ReadText(file("Market/Data1.txt"))).size() >= rows + 1; }))
      return false;
    market.Signal(SIGINT);
    return market.Wait() == 0;
  }
  // Starts it again to the end: its exit status and standard error.
  std::pair<std::optional<int>, std::string> Resume() {
    testing::Process market;
    market.Start(file("Kestrinp"), tmp_ / "out.txt", tmp_ / "err.txt");
    const std::optional<int> status = market.Wait();
    return {status, ReadText(tmp_ / "err.txt")};
  }

 private:
  TempDir tmp_;
};

void Empty(const std::string& path) { WriteText(path, ""); }
void Zeros(const std::string& path) { WriteText(path, std::string(fs::file_size(path), '\0')); }
void ZeroTail(const std::string& path) {
  const std::string text = ReadText(path);
  WriteText(path,
            text.substr(0, text.size() / 2) + std::string(text.size() - text.size() / 2, '\0'));
}
// The last rows of Data1.txt never reached the disk.
void LoseRows(const std::string& path) {
  const std::string text = ReadText(path);
  std::size_t cut = text.size();
  for (int i = 0; i < 4; ++i) cut = text.rfind("\r\n", cut - 3) + 2;
  WriteText(path, text.substr(0, cut));
}

TEST(PowerCut, AResumeFallsBackOrRefusesButNeverGoesOnFromDamage) {
  struct Case {
    const char* what;
    void (*damage)(const std::string& dir);
    bool resumes;
    const char* message;  // a part of standard error
  };
  const Case cases[] = {
      {"the exact state empty", [](const std::string& d) { Empty(d + "/Market/Backup1.exact"); },
       true, "Market//Backup1.exact has no header line: resuming from Market//Backup1.txt alone"},
      {"the exact state zero-filled",
       [](const std::string& d) { Zeros(d + "/Market/Backup1.exact"); }, true,
       "resuming from Market//Backup1.txt alone"},
      {"the checkpoint empty", [](const std::string& d) { Empty(d + "/Market/Backup1.txt"); },
       false, "Market//Backup1.txt does not begin with GEN="},
      {"the checkpoint zero-filled", [](const std::string& d) { Zeros(d + "/Market/Backup1.txt"); },
       false, "Market//Backup1.txt does not begin with GEN="},
      {"both halves of the checkpoint damaged",
       [](const std::string& d) {
         ZeroTail(d + "/Market/Backup1.txt");
         Zeros(d + "/Market/Backup1.exact");
       },
       false, "Market//Backup1.txt"},
      {"the last rows of the statistics lost",
       [](const std::string& d) { LoseRows(d + "/Market/Data1.txt"); }, false,
       "are missing (lost in a power cut?)"},
      {"the settings file empty", [](const std::string& d) { Empty(d + "/Kestrin.ini"); }, false,
       "Kestrin.ini"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StoppedRun run;
    ASSERT_TRUE(run.RunAndStop(12));
    c.damage(run.dir());
    const std::string data1 = ReadText(run.file("Market/Data1.txt"));
    const auto [status, err] = run.Resume();
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    if (c.resumes) {
      EXPECT_EQ(status, 0) << err;
      EXPECT_EQ(Lines(ReadText(run.file("Market/Data1.txt"))).size(), kGenNo + 1u);
    } else {
      EXPECT_EQ(status, 1) << err;
      EXPECT_EQ(ReadText(run.file("Market/Data1.txt")), data1)
          << "a refused resume changes nothing";
    }
  }
}

}  // namespace
}  // namespace kestrin::market
