// Test code only: a run directory for the pair, Kestrinp and KestrinAp (or
// the market alone), with links to the built programs, a fixed Seed in both settings files, and
// helpers to start, stop and wait for the two (every wait with a time-out;
// whatever still runs when the object goes is killed by its process id).
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/ini.h"
#include "common/test_files.h"
#include "market/run_dir_fixture.h"
#include "protocol/test_harness.h"

namespace kestrin::testing {

struct PairOptions {
  int Gen_No = 30;
  int marketGGap = 3;  // learning generations 4, 7, ...: school tries from 4 on
  int schoolGGap = 3;
  std::string schoolSeed = "9191";
  bool school = true;  // false: LibraryProb = 0 and no KestrinA.ini
};

// A run directory with links to the built programs, Kestrin.ini with the
// school on (LibraryProb = 50) and a KestrinA.ini that agrees with it, or
// with the school off.
class PairRun {
 public:
  explicit PairRun(const PairOptions& o = {}) {
    std::filesystem::create_directories(dir());
    WriteRunDir(dir(), {.Gen_No = o.Gen_No,
                        .G_Gap = o.marketGGap,
                        .LibraryProb = o.school ? 50 : 0,
                        .Seed = "4242"});
    if (o.school) {
      WriteText(file("KestrinA.ini"),
                testing::SchoolIniText(
                    {.Gen_No = o.Gen_No, .G_Gap = o.schoolGGap, .Seed = o.schoolSeed}));
    }
    for (const char* program : {"Kestrinp", "KestrinAp", "Primerp"}) {
      std::filesystem::create_symlink(std::filesystem::path(KESTRIN_BIN_DIR) / program,
                                      file(program));
    }
  }

  ~PairRun() {
    (void)market_.Kill();
    // The school is not our child: end it by its id.
    testing::KillProcessesOf(dir(), Belongs::WorkingDirectory);
  }

  PairRun(const PairRun&) = delete;
  PairRun& operator=(const PairRun&) = delete;

  [[nodiscard]] std::string dir() const { return tmp_ / "run"; }
  [[nodiscard]] std::string file(const std::string& name) const { return dir() + "/" + name; }
  [[nodiscard]] std::string Data1() const { return ReadText(file("Market/Data1.txt")); }
  [[nodiscard]] std::string Stderr() const { return ReadText(tmp_ / "err.txt"); }
  [[nodiscard]] std::string SchoolLog() const { return ReadText(file("KestrinAp.log")); }
  [[nodiscard]] std::string Market(const std::string& key) const {
    return ReadIniString("Common", key, file("Kestrin.ini"));
  }
  [[nodiscard]] std::string School(const std::string& key) const {
    return ReadIniString("Common", key, file("KestrinA.ini"));
  }
  [[nodiscard]] std::string Logs() const {
    return "Kestrinp stderr:\n" + Stderr() + "KestrinAp.log:\n" + SchoolLog();
  }

  // The rows of Data1.txt below its header.
  [[nodiscard]] std::size_t Rows() const {
    const std::string text = Data1();
    return text.empty() ? 0 : Lines(text).size() - 1;
  }

  [[nodiscard]] std::string outside(const std::string& name) const { return tmp_ / name; }
  [[nodiscard]] testing::Process& market() { return market_; }
  [[nodiscard]] pid_t MarketPid() const { return market_.pid(); }
  // kill -9 of our Kestrinp; its school is left alone.
  void KillMarket() { (void)market_.Kill(); }

  // Starts Kestrinp from outside the run directory (ExeDir comes from the
  // program's own path), its output kept beside the run directory.
  void Start() { market_.Start(file("Kestrinp"), tmp_ / "out.txt", tmp_ / "err.txt"); }

  // Waits for Kestrinp to end and then for the school to end; the market's
  // exit status, or nullopt when either hangs (both are then killed).
  std::optional<int> WaitBoth(std::chrono::steady_clock::duration timeout = kTimeout) {
    const std::optional<int> status = market_.Wait(timeout);
    if (!status || !WaitUntil([&] { return ProgramsInRunDir().empty(); })) return std::nullopt;
    return status;
  }

  // Writes Exit = 1 into Kestrin.ini while the school is paused, so that the
  // market surely meets it in its wait for the school (a program reads Exit
  // only while it waits, and with a fast partner it may not wait at all);
  // then lets the school go on to meet it in its own wait. Returns as
  // WaitBoth.
  std::optional<int> StopWithExit() {
    const std::vector<pid_t> school = ProgramsInRunDir();
    if (school.size() != 1) return std::nullopt;
    ::kill(school[0], SIGSTOP);
    WriteIniString("Common", "Exit", "1", file("Kestrin.ini"));
    const std::optional<int> status = market_.Wait();
    ::kill(school[0], SIGCONT);
    if (!status || !WaitUntil([&] { return ProgramsInRunDir().empty(); })) return std::nullopt;
    return status;
  }

  std::optional<int> Run() {
    Start();
    return WaitBoth();
  }

  // Goes on the documented way until the run is finished: start Kestrinp
  // again while Stop_No is not 0. False when a start fails or hangs.
  bool Finish() {
    for (int starts = 0; starts < 5; ++starts) {
      if (Market("Stop_No") == "0") return true;
      if (Run() != 0) return false;
    }
    return false;
  }

  // Starts the pair, and once Data1.txt holds 3 rows pauses the school and
  // waits until the market has written the checkpoint of a generation whose
  // wait for the school cannot end (the signal file of the generation
  // before it is still there). The school's id and that generation's
  // counter; nullopt when the school or the wait is not found.
  struct Paused {
    pid_t school;
    int stopNo;
  };
  std::optional<Paused> StartAndPauseTheSchool() {
    Start();
    if (!WaitUntil([&] { return Rows() >= 3; })) return std::nullopt;
    const std::vector<pid_t> school = ProgramsInRunDir();
    if (school.size() != 1) return std::nullopt;
    ::kill(school[0], SIGSTOP);
    int stopNo = 0;
    const bool waiting = WaitUntil([&] {
      stopNo = std::atoi(Market("Stop_No").c_str());
      return stopNo > 1 && std::filesystem::exists(file("Market/Gen" + std::to_string(stopNo - 1)));
    });
    return waiting ? std::optional<Paused>({school[0], stopNo}) : std::nullopt;
  }

  // Waits until Data1.txt holds at least rows rows.
  [[nodiscard]] bool WaitForRows(std::size_t rows) const {
    return WaitUntil([&] {
      const std::string text = Data1();
      return !text.empty() && Lines(text).size() >= rows + 1;
    });
  }

  // The processes working in the run directory other than our Kestrinp.
  [[nodiscard]] std::vector<pid_t> ProgramsInRunDir() const {
    return testing::ProcessesOf(dir(), Belongs::WorkingDirectory, market_.pid());
  }

 private:
  TempDir tmp_;
  testing::Process market_;
};

}  // namespace kestrin::testing
