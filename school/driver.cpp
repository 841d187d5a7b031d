#include "school/driver.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>

#include "common/errors.h"
#include "common/files.h"
#include "common/format.h"
#include "common/ini.h"
#include "common/number_reader.h"
#include "common/platform.h"
#include "gp/generate.h"
#include "protocol/checkpoint_files.h"
#include "protocol/flags.h"
#include "protocol/g_gap.h"
#include "protocol/manifest.h"
#include "protocol/pair_start.h"
#include "protocol/run_lock.h"
#include "protocol/scores.h"
#include "school/checkpoint.h"
#include "school/evolution.h"
#include "school/settings.h"

namespace kestrin::school {
namespace {

using protocol::ControlFlag;

// The wait for a signal file reads Exit from Kestrin.ini this often.
constexpr auto kExitReadInterval = std::chrono::milliseconds(50);
// The retries of a delete sleep this long between attempts.
constexpr int kRetrySleepMs = 2;
// A wait that has lasted this long looks, this often, whether the school's
// market still runs.
constexpr auto kMarketCheckInterval = std::chrono::milliseconds(500);

std::string RunDirOf(const School& school) {
  const std::string& ini = school.SchoolIniFile;
  return ini.substr(0, ini.rfind('/') + 1);
}

// The market this school belongs to has ended: its lock is free, or held by
// another market (one started since, which starts a school of its own).
bool MarketGone(const School& school) {
  const std::string dir = RunDirOf(school);
  if (!protocol::IsHeld(dir, protocol::RunRole::Market)) return true;
  const std::optional<pid_t> holder = protocol::LastHolder(dir, protocol::RunRole::Market);
  return !holder || !school.marketPid || *holder != *school.marketPid;
}

// The generation of the market this school belongs to (Stop_No of
// Kestrin.ini, protocol::MarketGeneration), or nullopt when no market runs:
// a school started by hand after its market ended.
std::optional<std::int32_t> RunningMarketGeneration(const School& school) {
  if (MarketGone(school)) return std::nullopt;
  return protocol::MarketGeneration(
      protocol::FlagFile(school.MarketIniFile).Number(ControlFlag::Stop_No));
}

// What to mend when the school's start at generation s does not fit its
// market's generation: the school's own checkpoint, when it fits, is named
// by Stop_No; otherwise the two checkpoints are of different moments.
std::string Remedy(const School& school, std::int32_t market, std::int32_t s,
                   const std::function<bool(std::int32_t)>& signalExists) {
  const std::string exactPath = ExactStatePath(school);
  const std::string textPath = DataPathFile(school, "Backup2.txt");
  const std::optional<ExactState> exact = ReadExactState(exactPath, kSchoolExactLayout);
  std::optional<std::int32_t> own;
  std::string ownFile;
  if (exact && !school.runId.empty() && exact->run == school.runId) {
    own = exact->gen;
    ownFile = exactPath;
  } else if (!exact) {
    own = ReadCheckpointGen(textPath);
    ownFile = textPath;
  }
  if (own && *own != s && protocol::PairAgrees(market, *own, signalExists)) {
    return "set Stop_No = " + std::to_string(*own) + " in " + school.SchoolIniFile +
           " (the generation of its checkpoint " + ownFile + ")";
  }
  return "put back the school's checkpoint that belongs with the market's (Backup2.txt, "
         "Backup22.txt and Backup2.exact in " +
         DirectoryOfPrefix(school.settings.Data_Path) +
         ") or prepare the run afresh with ./Primerp";
}

}  // namespace

void CheckAgreement(const School& school, std::int32_t s, const std::string& why) {
  const std::optional<std::int32_t> market = RunningMarketGeneration(school);
  const auto signalExists = [&school](std::int32_t n) { return FileExists(SignalFile(school, n)); };
  if (!market || protocol::PairAgrees(*market, s, signalExists)) {
    protocol::FlagFile(school.SchoolIniFile).Set(ControlFlag::Agreed);
    return;
  }
  throw ConfigError(school.SchoolIniFile + ": the school would start at generation " +
                    std::to_string(s) + " (" + why + ") and its market is at generation " +
                    std::to_string(*market) + " (Stop_No in " + school.MarketIniFile +
                    "): neither could go on; " + Remedy(school, *market, s, signalExists));
}

void CheckAgreement(const School& school, const std::string& why) {
  CheckAgreement(school, school.Stop_No, why);
}

namespace {

// The start's clean-up of what killed processes left where the school writes
// (its settings file, and Data_Path: the scores and the checkpoint).
void RemoveFilesLeftByKills(const School& school) {
  const std::string note = protocol::RemoveFilesLeftByKills(
      {RunDirOf(school), DirectoryOfPrefix(school.settings.Data_Path)});
  if (!note.empty()) std::fputs((note + "\n").c_str(), stderr);
}

void ShowLine0(Window& window, const std::string& text) {
  window.ReplaceLine0(text);
  std::fputs((text + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void FreshStart(School& school, Window& window) {
  SchoolSettings& s = school.settings;
  if (school.ExtraVarCount() > 0)
    school.extraFile = NumberReader::Open(s.ExData_File, kDataFileLimit);
  ReadDataFile(school);
  if (s.Do_Dim == 0) {
    ReadWindowNames(school.SchoolIniFile, s);
    ReadWindowFiles(school);
  }
  school.Stop_No = 1;
  school.First = 500;
  school.Second = 0;
  ShowLine0(window, "Processing Generation        1 ");
  window.SetMsgCount(1);
  gp::InitialPopulation(school.random, school.symbols, school.warnings, 0, s.Full, s.Grow,
                        [&school](int slot, gp::Tree tree) {
                          school.store->SaveTree(tree, slot);
                          school.fileKeys.Forget(slot);
                          school.TreeNo[slot] = slot;
                          school.MapeTable[slot] = ScoreTreeFile(school, slot);
                        });
  school.current.clear();
}

void Restart(School& school, Window& window) {
  // The exact state, when it belongs to this run and to one of the two text
  // files, restores the school to the bit; otherwise the text checkpoint (a
  // run directory without exact states).
  const std::string exactPath = ExactStatePath(school);
  std::string problem;
  const std::optional<ExactState> exact = ReadExactState(exactPath, kSchoolExactLayout, &problem);
  std::optional<std::int32_t> gen = exact ? MatchSchoolExactState(school, *exact) : std::nullopt;
  const bool matched = gen.has_value();
  if (exact && !gen) problem = "matches neither text checkpoint";
  if (gen) {
    // Every value is checked before the school takes any; a refused one
    // leaves the text alone to resume from, as a damaged file does.
    try {
      RestoreSchoolExact(school, exactPath, exact->bytes, *gen);
    } catch (const IoError& error) {
      problem = error.what();
      if (problem.starts_with(exactPath + ": ")) problem.erase(0, exactPath.size() + 2);
      problem = "holds a value refused: " + problem;
      gen.reset();
    }
  }
  if (gen) {
    school.checkpointTextOnDisk = HoldsText(DataPathFile(school, "Backup2.txt"), *exact);
    protocol::FlagFile(school.SchoolIniFile).Write(ControlFlag::Stop_No, school.Stop_No);
    const std::vector<long double> extra = school.ExtraValues;
    PositionExtraFile(school);
    school.ExtraValues = extra;
  } else {
    // A whole exact state of this run that Stop_No does not name (it names
    // the exact state's generation, or the one before when the process
    // ended between the two writes): Stop_No was edited. Its rounded text
    // would resume another generation, or this one inexactly.
    if (exact && !matched && !school.runId.empty() && exact->run == school.runId &&
        IsWholeExactState(*exact)) {
      throw ConfigError(school.SchoolIniFile + ": Stop_No = " + std::to_string(school.Stop_No) +
                        ", but the school's checkpoint " + exactPath +
                        " is this run's of generation " + std::to_string(exact->gen) +
                        ": set Stop_No = " + std::to_string(exact->gen) + " in " +
                        school.SchoolIniFile);
    }
    // An exact state that is damaged or matches neither text (a power
    // cut): the rounded text goes on, and the user is told.
    if (!problem.empty()) problem += SetAsideIfNotAFile(exactPath);
    if (!school.runId.empty() && !problem.empty()) {
      school.warnings.Warn("warning: " + exactPath + " " + problem +
                           ": resuming from the text alone, whose numbers are rounded, so the "
                           "run no longer repeats a run straight through");
    }
    ReconcileStopNo(school);
    LoadSchoolCheckpoint(school);
  }
  if (school.settings.Do_Dim == 0) ReadWindowNames(school.SchoolIniFile, school.settings);
  window.SetMsgCount(1);
  // The exact state and Stop_No hold the state restored: the loop writes
  // only the text of its start again (rotating the one restored from, or
  // writing the one a process ended before).
  school.exactStateCurrent = true;
}

// One generation from the save at its start to the delete of its signal
// file (steps inside the failure guard).
void RunOneGeneration(School& school, Window& window) {
  // The checkpoint of the generation's start: its exact state was written
  // at the end of the generation before (only the first generation of a
  // fresh start writes it here), its text here.
  if (!school.exactStateCurrent) {
    SaveSchoolExactState(school);
    school.exactStateCurrent = true;
  }
  if (!school.checkpointTextOnDisk) WriteSchoolCheckpointText(school);
  school.checkpointTextOnDisk = true;
  // The reseed follows the save: a checkpoint holds the generator and the
  // clock as they stand before it, so a resume reseeds as the run did.
  ReseedForGeneration(school.random, school.clock);
  WaitForGeneration(school, school.Stop_No);
  if (school.ExitFlag) return;
  school.exactStateCurrent = false;
  school.checkpointTextCurrent = false;
  school.checkpointTextOnDisk = false;
  ReadGenerationData(school);
  ++school.Stop_No;
  window.Output_msg("Processing Generation     " + std::to_string(school.Stop_No));
  school.First = std::abs(500 - school.First);
  school.Second = std::abs(500 - school.Second);
  school.PrevMape = school.MapeTable;
  if (IsEvolveGeneration(school.Stop_No, school.settings.G_Gap)) {
    EvolveStep(school);
  } else {
    CopyStep(school);
  }
  school.current.clear();
  WriteMape(school);
  // The state this generation reached is saved before its signal file is
  // deleted, not after: once the signal file is gone the market goes on and
  // never creates it again, so a process ended between the delete and a
  // later save would restart from the older checkpoint and wait for ever.
  // Its exact state and Stop_No, that is; the text of the next generation's
  // start is written when that generation starts (not at all after the
  // last one), as the model gives the checkpoint files.
  SaveSchoolExactState(school);
  school.exactStateCurrent = true;
  DeleteUntilGone(SignalFile(school, school.Stop_No - 1));
}

}  // namespace

namespace {

// Chooses the school's start (fresh, restart, or its run already complete)
// and agrees on it with the market (CheckAgreement) before it writes or
// deletes anything of the exchange.
void BeginAtAgreedGeneration(School& school, Window& window) {
  const std::string exactPath = ExactStatePath(school);
  const std::optional<ExactState> exact = ReadExactState(exactPath, kSchoolExactLayout);
  const bool ofThisRun = exact && !school.runId.empty() && exact->run == school.runId;
  std::string fresh = "Stop_No = 0 in " + school.SchoolIniFile + ": a fresh start";
  if (school.Stop_No != 0 && exact && exact->run != school.runId) {
    // A checkpoint of another run (the market started afresh since) is not
    // resumed from: the school starts afresh with its market.
    school.Stop_No = 0;
    fresh = "its checkpoint " + exactPath + " is of run " + exact->run +
            ", not of this run (Run = " + school.runId + " in " + school.MarketIniFile +
            "): a fresh start";
  } else if (school.Stop_No == 0 && ofThisRun && exact->gen == school.settings.Gen_No) {
    // The school ended this run normally: nothing of it is done again.
    school.Stop_No = school.settings.Gen_No;
    CheckAgreement(school, "its run's last generation is done");
    return;
  } else if (school.Stop_No == 0 && ofThisRun && exact->gen != 1) {
    // (Of generation 1 it is the fresh start's, ended before its Stop_No:
    // the fresh start is done again.)
    throw ConfigError(school.SchoolIniFile + ": Stop_No = 0 (a fresh start), but the school's " +
                      "checkpoint " + exactPath + " is this run's of generation " +
                      std::to_string(exact->gen) + ": set Stop_No = " + std::to_string(exact->gen) +
                      " in " + school.SchoolIniFile);
  }
  if (school.Stop_No == 0) {
    CheckAgreement(school, 1, fresh);
    FreshStart(school, window);
    return;
  }
  Restart(school, window);
  CheckAgreement(school, "its checkpoint");
  // A signal file of the generation before Stop_No belongs to a generation
  // whose results are already in "Mape.txt" and in the checkpoint: the
  // process ended after its save and before the delete. Finishing the
  // delete is what the market waits for.
  if (school.Stop_No > 1) DeleteUntilGone(SignalFile(school, school.Stop_No - 1));
}

}  // namespace

void StartUp(School& school, Window& window) {
  SchoolSettings& s = school.settings;
  GetEnv(school.SchoolIniFile, s);
  ParseVocabulary(school);
  CheckGGap(s.G_Gap, school.symbols.XVarCount, school.symbols.YVarCount, school.SchoolIniFile);
  const protocol::FlagFile schoolFlags(school.SchoolIniFile);
  const protocol::FlagFile marketFlags(school.MarketIniFile);
  schoolFlags.Set(ControlFlag::Running);
  // The market writes Exit = "0" before it starts the school. Exit = "1" here
  // means the market has stopped (or failed) since: clearing the flags would
  // erase that stop, so the watchdog would not restart the run and this
  // school would wait for ever. The school then stops at its first wait.
  if (!marketFlags.IsSet(ControlFlag::Exit)) {
    marketFlags.Clear(ControlFlag::Exit);
    marketFlags.Clear(ControlFlag::No_Memory);
  }
  school.ExitFlag = false;
  school.clock = SeedClock::FromSettings(school.SchoolIniFile, SeedClock::Stream::School);
  // Without a Seed the school counts on from the clock reading its market
  // took at the run's fresh start, in its own stream as from a Seed.
  if (!school.clock.IsCounter()) {
    const std::string& ini = school.SchoolIniFile;
    if (const auto seed = protocol::ReadClockSeed(ini.substr(0, ini.rfind('/') + 1))) {
      school.clock = SeedClock::Counter(*seed, SeedClock::Stream::School);
    }
  }
  school.random.Seed(school.clock.MillisecondsOfDay());
  ReadStartupKeys(school.SchoolIniFile, s);
  // Once Data_Path is known, before the school writes anything there.
  RemoveFilesLeftByKills(school);
  school.Stop_No = s.Stop_No;
  school.runId = ReadRunIdentity(school.MarketIniFile);
  MakeEngine(school);
  BeginAtAgreedGeneration(school, window);
}

RunEnd RunGenerations(School& school, Window& window) {
  bool failed = false;
  while (school.Stop_No < school.settings.Gen_No && !school.ExitFlag) {
    // The failure guard: whatever fails in a generation ends the run in
    // order and stops the market through Exit = "1".
    try {
      RunOneGeneration(school, window);
    } catch (const std::exception& e) {
      failed = true;
      school.ExitFlag = true;
      school.exactStateCurrent = false;
      school.checkpointTextCurrent = false;
      school.checkpointTextOnDisk = false;
      ShowError(protocol::SchoolFailureLine(school.Stop_No, e.what()), e);
      try {
        protocol::FlagFile(school.MarketIniFile).Set(ControlFlag::Exit);
      } catch (const std::exception& writeError) {
        ShowError(writeError.what(), writeError);
      }
    }
  }
  if (failed) return RunEnd::Failed;
  return school.ExitFlag ? RunEnd::Stopped : RunEnd::Normal;
}

void EndOfRun(School& school, RunEnd end) {
  school.current.clear();
  // After a failure the checkpoint of the failed generation's start is kept:
  // the state reached at the failure is half a generation (buffers swapped,
  // children partly written) and could never be resumed, whereas the kept
  // one resumes that generation once its cause is mended; its signal file
  // was not deleted, so the market has not gone on without it.
  if (end == RunEnd::Failed) {
    // Stop_No and Backup2.txt still name the failed generation's start.
  } else if (school.ExitFlag) {
    // A stop is seen only in the wait, before anything of the generation is
    // read: the checkpoint of the generation's start holds this state. Its
    // text is written once more, so that "Backup22.txt" holds an identical
    // copy; its exact state is not (it would record the generator after the
    // reseed that follows the start).
    if (!school.exactStateCurrent) SaveSchoolExactState(school);
    // A school whose market has gone (killed) has its checkpoint on disk as
    // the generation's start wrote it: a copy would replace the text of the
    // generation before in "Backup22.txt", which the run straight through
    // keeps.
    if (!school.orphaned || !school.checkpointTextOnDisk) WriteSchoolCheckpointText(school);
  } else {
    // Stop_No = 0 and Running = 0 in one replace of the file: a kill cannot
    // leave the finished run with Running = 1 between the two.
    protocol::FlagFile(school.SchoolIniFile)
        .Write({{ControlFlag::Stop_No, 0}, {ControlFlag::Running, 0}});
    return;
  }
  protocol::FlagFile(school.SchoolIniFile).Clear(ControlFlag::Running);
}

namespace {

// A start-up that the disk failed (no space for the first population, say)
// also tells the market to stop, as a failed generation does: the market
// would otherwise wait for a school that never comes.
void StopMarketAfterDiskError(const School& school, const std::exception& error) {
  if (dynamic_cast<const DiskError*>(&error) == nullptr) return;
  try {
    protocol::FlagFile(school.MarketIniFile).Set(ControlFlag::Exit);
  } catch (const std::exception& writeError) {
    ShowError(writeError.what(), writeError);
  }
}

}  // namespace

int RunKestrinAp(const std::string& exeDir, Window& window, Warnings& warnings) {
  School school(warnings);
  school.SchoolIniFile = exeDir + std::string(protocol::kSchoolSettingsFile);
  school.MarketIniFile = exeDir + std::string(protocol::kMarketSettingsFile);
  try {
    for (const std::string& warning : CheckSettingsFile(school.SchoolIniFile))
      warnings.Warn(warning);
  } catch (const std::exception& e) {
    ShowError(e.what());
    return 2;
  }
  // One school per run directory, for as long as this process lives.
  protocol::RunLock lock;
  try {
    lock = protocol::RunLock::Acquire(exeDir, protocol::RunRole::School);
    school.marketPid = protocol::LastHolder(exeDir, protocol::RunRole::Market);
  } catch (const std::exception& e) {
    ShowError(e.what());
    return 2;
  }
  try {
    StartUp(school, window);
    if (school.Stop_No >= school.settings.Gen_No) AwaitMarketsLastGeneration(school);
  } catch (const std::exception& e) {
    warnings.Flush();
    ShowError(e.what(), e);
    StopMarketAfterDiskError(school, e);
    return 2;
  }
  const RunEnd end = RunGenerations(school, window);
  try {
    EndOfRun(school, end);
  } catch (const std::exception& e) {
    warnings.Flush();
    ShowError(e.what(), e);
    return 2;
  }
  warnings.Flush();
  return end == RunEnd::Failed ? 1 : 0;
}

void WaitForGeneration(School& school, std::int32_t n) {
  using Clock = std::chrono::steady_clock;
  const std::string signal = SignalFile(school, n);
  // A market resumed from a checkpoint one generation older than ours (it
  // failed, or was killed, after publishing generation n - 1, which we then
  // completed) publishes n - 1 again, the same data, and waits for its
  // signal file to go. Its results are in "Mape.txt" and in our checkpoint
  // already: the file is deleted whenever it appears, so neither program
  // waits for the other for ever.
  const std::string previous = n > 1 ? SignalFile(school, n - 1) : std::string();
  const auto deletePrevious = [&] {
    if (!previous.empty() && FileExists(previous)) DeleteUntilGone(previous);
  };
  try {
    // The watch exists before the first look, so a signal file created
    // between a look and the next wait still wakes that wait.
    if (!school.signalWatch) {
      school.signalWatch = std::make_unique<DirectoryWatch>(
          DirectoryOfPrefix(school.settings.Data_Path), DirectoryWatch::Event::Arrival);
    }
    const auto waitStart = Clock::now();
    auto nextMarketCheck = waitStart + kMarketCheckInterval;
    for (;;) {
      if (school.ExitFlag || FileExists(signal)) return;
      deletePrevious();
      const auto exitRead = Clock::now() + kExitReadInterval;
      for (;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(exitRead - Clock::now()).count();
        if (left <= 0) break;
        school.signalWatch->Wait(static_cast<int>(left));
        if (FileExists(signal)) return;
        deletePrevious();
      }
      if (protocol::FlagFile(school.MarketIniFile).IsSet(ControlFlag::Exit)) {
        school.ExitFlag = true;
        return;
      }
      if (Clock::now() >= nextMarketCheck) {
        nextMarketCheck = Clock::now() + kMarketCheckInterval;
        if (OrphanedAt(school, n)) return;
      }
    }
  } catch (const std::exception&) {
    // A failure inside the wait ends the run without writing Exit.
    school.ExitFlag = true;
  }
}

void AwaitMarketsLastGeneration(School& school) {
  const std::string signal = SignalFile(school, school.settings.Gen_No - 1);
  if (!MarketGone(school)) {
    DirectoryWatch watch(DirectoryOfPrefix(school.settings.Data_Path),
                         DirectoryWatch::Event::Arrival);
    // The lock dies with the market: after that, nothing publishes it.
    while (!MarketGone(school)) {
      if (FileExists(signal)) DeleteUntilGone(signal);
      watch.Wait(static_cast<int>(kExitReadInterval.count()));
    }
  }
  // Also when the market ended before this school looked: the school has
  // no generation left that the file could ask for.
  if (FileExists(signal)) DeleteUntilGone(signal);
}

bool OrphanedAt(School& school, std::int32_t n) {
  if (!MarketGone(school)) return false;
  // Ends as on Exit: the checkpoint holds the state before this wait, from
  // which the next start of the pair resumes.
  const std::string market = school.marketPid
                                 ? "the market (" + protocol::HolderText(school.marketPid) + ")"
                                 : std::string("the market");
  std::fputs(("note: " + market + " has ended while the school waited for generation " +
              std::to_string(n) + ": the school stops with its checkpoint\n")
                 .c_str(),
             stderr);
  std::fflush(stderr);
  school.ExitFlag = true;
  school.orphaned = true;
  return true;
}

void ReadDataFile(School& school) {
  NumberReader in = NumberReader::Open(school.settings.Data_File, kDataFileLimit);
  for (int i = 1; i <= kDataValues; ++i) school.DataLine1[i] = in.ReadNumber();
  in.SkipLine();
  for (int i = 1; i <= kDataValues; ++i) school.DataLine2[i] = in.ReadNumber();
}

void ReadWindowFiles(School& school) {
  const SchoolSettings& s = school.settings;
  NumberReader a = NumberReader::Open(s.DimA_File, kDataFileLimit);
  NumberReader b = NumberReader::Open(s.DimB_File, kDataFileLimit);
  NumberReader c = NumberReader::Open(s.DimC_File, kDataFileLimit);
  for (int i = 1; i <= 111; ++i) {
    school.dims.DimA[i] = a.ReadNumber();
    a.SkipLine();
    school.dims.DimB[i] = b.ReadNumber();
    b.SkipLine();
    school.dims.DimC[i] = c.ReadNumber();
    c.SkipLine();
  }
}

void ReadGenerationData(School& school) {
  ReadDataFile(school);
  if (school.ExtraVarCount() > 0) ReadNextExtraLine(school);
  if (school.settings.Do_Dim == 0) ReadWindowFiles(school);
}

void WriteMape(const School& school) {
  protocol::WriteScores(DataPathFile(school, std::string(protocol::kScoresFileName)),
                        school.MapeTable);
}

void DeleteUntilGone(const std::string& path) {
  while (FileExists(path) && !DeleteFile(path)) {
    // A delete that the storage refuses (a failed or read-only disk) never
    // succeeds later: end the generation rather than spin.
    if (IsDiskFailure(errno)) ThrowFileError(path + ": cannot delete", errno);
    SleepMilliseconds(kRetrySleepMs);
  }
}

}  // namespace kestrin::school
