#include "market/driver.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/directory_watch.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/format.h"
#include "common/ini.h"
#include "common/platform.h"
#include "common/seed_clock.h"
#include "gp/generate.h"
#include "gp/metrics.h"
#include "market/checkpoint.h"
#include "market/console.h"
#include "market/data_series.h"
#include "market/earlier_outputs.h"
#include "market/learning.h"
#include "market/learning_log.h"
#include "market/market.h"
#include "market/pair_check.h"
#include "market/price_formation.h"
#include "market/reports.h"
#include "market/run_files.h"
#include "market/settings.h"
#include "protocol/checkpoint_files.h"
#include "protocol/flags.h"
#include "protocol/g_gap.h"
#include "protocol/manifest.h"
#include "protocol/run_lock.h"
#include "protocol/scores.h"
#include "protocol/shared_keys.h"
#include "protocol/signal_files.h"

namespace kestrin::market {

namespace {

using protocol::ControlFlag;

constexpr std::string_view kCommon = "Common";

constexpr long double kLeastFreeSpaceMB = 100;
// WaitForSchool sleeps until a file of Tree_Path1 is deleted (the school's
// delete of the signal file wakes it at once) and reads Exit this often.
constexpr auto kExitReadInterval = std::chrono::milliseconds(50);

// The directories 0 to 9 of both tree paths, those that are missing;
// afterEach runs after each pair.
void MakeTreeDirectories(const MarketSettings& settings, const std::function<void()>& afterEach) {
  for (int d = 0; d <= 9; ++d) {
    for (const std::string* path : {&settings.Tree_Path1, &settings.Tree_Path2}) {
      const std::string dir = *path + std::to_string(d);
      if (!DirectoryExists(dir)) CreateDirectory(dir);
    }
    afterEach();
  }
}

using Clock = std::chrono::steady_clock;
// The school's log, beside the programs.
constexpr std::string_view kSchoolLog = "KestrinAp.log";
// A school of an earlier market that still holds the school's lock at our
// start notices within a second that its market has gone; it gets this long.
constexpr auto kEarlierSchoolWait = std::chrono::seconds(15);
// A wait for the school that has lasted this long looks, this often, whether
// the school still runs (shorter waits, the usual ones, cost nothing more).
constexpr auto kSchoolCheckInterval = std::chrono::milliseconds(250);
// The tail of the school's log that is searched for its error message.
constexpr std::uintmax_t kSchoolLogTail = 64 * 1024;

// The school ended without finishing the generation the market waits for:
// thrown in the wait, it takes the generation's failure path.
class SchoolEnded : public KestrinError {
 public:
  using KestrinError::KestrinError;
};

class Driver {
 public:
  explicit Driver(const DriverOptions& options);
  RunOutcome Run();

 private:
  // False when the Exit button was pressed while the start waited for the
  // school of an earlier market: nothing was written.
  [[nodiscard]] bool StartUp();
  void FreshStart();
  // Before a fresh start from Stop_No = 0: the outputs of the run before it
  // are moved aside, not overwritten, and the user is told where.
  void SetAsideEarlierRun();
  // A fresh start whose earlier outputs cannot be moved aside is refused
  // before it writes anything.
  void RefuseUnmovableEarlierRun() const;
  void ResumedStart(std::int32_t k);
  void StartSchool();
  // A fresh start of the market is a fresh start of the pair: before the
  // school is started, its flags are those Primerp leaves.
  void PrepareSchoolForFreshRun() const;
  void AwaitSchoolAgreement();
  void WarnOfShortDividendFile();
  void WarnOfShortExtraFile();
  void WarnOfTextOnlyResume(const std::string& exactPath, const std::string& problem);
  // One generation body. Returns false when it took the failure path.
  bool Body();
  // The checkpoint at the top of a body. Returns false when it took the
  // failure path.
  bool CheckpointAtTop();
  // Steps 5 to 17; throws what the steps throw.
  void ProtectedPart(std::int32_t n);
  void WaitForSchool();
  // The Exit button (Ctrl-C, SIGTERM, the page's Exit) pressed while waiting
  // for the school: stops as at the end of a body. True when it stopped.
  bool StopPressedWhileWaiting();
  // The orderly stop of the Exit button or of low disk space: StopFlag, and
  // Exit = 1 (the school ends at its next wait) and No_Memory = 1 (the
  // watchdog resumes the run).
  void RequestOrderlyStop();
  // False when the Exit button was pressed while waiting.
  [[nodiscard]] bool AwaitEarlierSchool();
  [[nodiscard]] bool SchoolRuns() const;
  void WatchSchool(Clock::time_point waitStart);
  void ThrowIfSchoolFailed() const;
  [[nodiscard]] std::string SchoolEndedText(bool failed) const;
  void RemoveFilesLeftByKills(const MarketSettings& settings) const;
  void ReadSchoolScores(std::int32_t n);
  void EndSteps();
  void RecordEnd();
  void FailurePath(const std::exception& error);
  void RecordFailure(const std::string& message);

  void Pump() {
    pump_.Pump();
    if (options_.pumped) options_.pumped();
  }
  void OnTick();
  void PublishStatistics();
  void Message(const std::string& text) {
    window_.Output_msg(text);
    Pump();
  }
  void ShowPrice();
  // After the clearing: the generator is reseeded from the clock, then
  // NewDividend is read, the Stop_No-th number of the dividend file. Both
  // belong to the generation, not to the price rule; the order is part of
  // the run's draws. Throws IoError (the dividend file).
  void ReseedAndReadDividend() {
    market_->random.Seed(market_->clock.MillisecondsOfDay());
    market_->state.NewDividend = market_->dividends->Read(market_->state.Stop_No);
  }
  [[nodiscard]] bool SchoolOn() const { return market_->settings.LibraryProb != 0; }
  [[nodiscard]] std::string InTreePath1(std::string_view name) const {
    return RunFile(market_->settings.Tree_Path1, name);
  }
  // The exchange directory is Tree_Path1 (the school's Data_Path).
  [[nodiscard]] std::string SignalFile(std::int32_t n) const {
    return protocol::SignalFileName(market_->settings.Tree_Path1 + "/", n);
  }
  [[nodiscard]] Progress CurrentProgress() const;

  const DriverOptions& options_;
  // One market per run directory: held from the start to the end of Run.
  protocol::RunLock lock_;
  // The school this market started, and the size of its log before.
  SpawnResult school_;
  std::uintmax_t schoolLogStart_ = 0;
  Clock::time_point nextSchoolCheck_{};
  std::string iniPath_;
  protocol::FlagFile flags_{std::string()};
  Warnings ownWarnings_;
  Warnings& warnings_;
  Window ownWindow_;
  Window& window_;
  Console console_;
  EventPump pump_;
  std::unique_ptr<Market> market_;
  std::unique_ptr<DirectoryWatch> signalWatch_;  // made at the first wait
  WindowFiles windowFiles_;
  AppendFile data1_;
  AppendFile data2_;
  AppendFile learning_;  // Learning.txt
  std::string signalFile_;
  bool stopFlag_ = false;
  bool resumePass_ = false;
  // The first body after a resume from the exact state: the generator and
  // the clock already stand where the body's reseed left them.
  bool reseeded_ = false;
  // The first body after a resume reads the school's scores of its
  // generation from the school's exact state (see ReadSchoolScores).
  bool scoresAtResume_ = false;
  // The stop was requested at the end of a complete body (not while waiting
  // for the school): the lags of the next generation are not yet shifted.
  bool stoppedAfterBody_ = false;
  // The school this process started has agreed on the generation.
  bool schoolAgreed_ = false;
  std::optional<long double> lastPrice_;
  bool looping_ = false;
  std::string header_;
  protocol::RunManifest manifest_;
};

Driver::Driver(const DriverOptions& options)
    : options_(options),
      warnings_(options.warnings != nullptr ? *options.warnings : ownWarnings_),
      ownWindow_(options.out),
      window_(options.window != nullptr ? *options.window : ownWindow_),
      console_(options.out, options.statusLine),
      pump_(window_, options.freeSpace, options.exitRequested, [this] { OnTick(); }),
      manifest_(options.exeDir) {}

void Driver::OnTick() {
  if (!looping_) return;
  const Progress progress = CurrentProgress();
  console_.Refresh(progress);
  const double rate = console_.GenerationsPerSecond(progress.generation);
  const double left = rate > 0 ? static_cast<double>(GenerationsLeft(progress)) / rate : -1.0;
  window_.SetProgress(progress.generation, progress.genNo, rate, left);
}

void Driver::PublishStatistics() {
  if (header_.empty()) header_ = std::string(Data1Header());
  std::string row;
  AppendStatisticsRow(row, market_->state);
  while (!row.empty() && (row.back() == '\n' || row.back() == '\r')) row.pop_back();
  window_.SetStatistics(header_, row);
}

Progress Driver::CurrentProgress() const {
  Progress p;
  if (market_) {
    p.generation = market_->state.Stop_No;
    p.genNo = market_->settings.Gen_No;
  }
  p.lastPrice = lastPrice_;
  p.freeSpaceMB = pump_.FreeSpaceMB();
  return p;
}

void Driver::RecordFailure(const std::string& message) {
  // The run resumes from its last checkpoint, whose counter Stop_No holds.
  const std::string checkpoint = flags_.Text(ControlFlag::Stop_No);
  manifest_.Failed(checkpoint.empty() ? 0 : std::stoi(checkpoint), message);
}

RunOutcome Driver::Run() {
  try {
    if (!StartUp()) return RunOutcome::Stopped;
  } catch (const std::exception& error) {
    // A start-up that failed after it recorded its start records the failure.
    if (manifest_.HasStarted()) {
      try {
        RecordFailure(error.what());
      } catch (const std::exception&) {
        // The start-up's own error is the one to report.
      }
    }
    throw;
  }
  console_.Start(market_->state.Stop_No);
  looping_ = true;
  pump_.MeasureFreeSpace();
  while (market_->state.Stop_No < market_->settings.Gen_No && !stopFlag_) {
    if (!Body()) return RunOutcome::Failed;
  }
  EndSteps();
  return stopFlag_ ? RunOutcome::Stopped : RunOutcome::NormalEnd;
}

bool Driver::StartUp() {
  iniPath_ = options_.exeDir + std::string(protocol::kMarketSettingsFile);
  for (const std::string& warning : CheckSettingsFile(iniPath_)) warnings_.Warn(warning);
  lock_ = protocol::RunLock::Acquire(options_.exeDir, protocol::RunRole::Market);
  // Before this start changes any file that school might still write.
  if (!AwaitEarlierSchool()) return false;
  RefuseUnmovableEarlierRun();
  const std::string schoolNote = protocol::FinishWhatAKilledSchoolLeft(options_.exeDir);
  if (!schoolNote.empty()) std::fputs((schoolNote + "\n").c_str(), stderr);
  flags_ = protocol::FlagFile(iniPath_);
  flags_.Set(ControlFlag::Running);
  flags_.Clear(ControlFlag::Exit);

  stopFlag_ = false;
  SeedClock clock = SeedClock::FromSettings(iniPath_);

  MarketSettings settings;
  GetEnv(iniPath_, settings);
  ReadPathKeys(iniPath_, settings);
  if (protocol::TreePathsMeet(settings.Tree_Path1, settings.Tree_Path2, options_.exeDir)) {
    throw ConfigError(iniPath_ + ": key Tree_Path2: '" + settings.Tree_Path2 +
                      "' names tree directories of key Tree_Path1 ('" + settings.Tree_Path1 +
                      "'): the school would write its models over the traders' trees");
  }
  MakeTreeDirectories(settings, [this] { Pump(); });
  ReadRunKeys(iniPath_, settings);
  RemoveFilesLeftByKills(settings);
  // A clock-seeded run takes one clock reading at its fresh start and counts
  // on from it, as a Seed would; the manifest keeps it for a resume.
  if (clock.IsCounter()) {
    manifest_.SetSeedText(ReadIniString(kCommon, "Seed", iniPath_));
  } else {
    clock = SeedClock(manifest_.ClockSeed(settings.Stop_No == 0));
  }
  // With the school on, its settings file must agree with ours where the
  // two programs share names (symbols, Gen_No, the exchange directory, the
  // tree directories, the data files); otherwise refuse before the start
  // reads or writes any file of the run, and before the school is started.
  if (settings.LibraryProb != 0) CheckPairSettings(settings, options_.exeDir);
  windowFiles_ = {settings.DimA_File, settings.DimB_File, settings.DimC_File};

  market_ = MakeMarket(settings, clock, warnings_);
  CheckGGap(settings.G_Gap, market_->symbols.XVarCount, market_->symbols.YVarCount, iniPath_);
  // Beta is read and has no effect: the price adjustment speed is fixed.
  if (settings.Beta != kPriceSpeed) {
    std::fputs((iniPath_ + ": key Beta: " + FormatGeneral(settings.Beta) +
                " has no effect: the price adjustment speed is fixed at " +
                FormatGeneral(kPriceSpeed) + "\n")
                   .c_str(),
               stderr);
  }
  WarnOfShortDividendFile();
  // The start-up seed: the first reading of the clock.
  market_->random.Seed(market_->clock.MillisecondsOfDay());

  const std::int32_t stopNo = settings.Stop_No;
  if (stopNo == 0) {
    SetAsideEarlierRun();
    FreshStart();
  } else {
    ResumedStart(stopNo);
  }
  return true;
}

void Driver::FreshStart() {
  Market& m = *market_;
  MarketState& s = m.state;
  const MarketSettings& settings = m.settings;
  signalFile_ = SignalFile(0);
  resumePass_ = false;
  manifest_.Started(true, 0, settings.Gen_No);
  // The manifest names where the earlier outputs went: their move is done.
  EndEarlierMove(options_.exeDir);
  // A new run: its own identity, written before the school starts (the
  // school reads it) and carried by every checkpoint of the run; nothing of
  // an earlier run's checkpoints is kept.
  m.runId = NewRunIdentity();
  WriteRunIdentity(iniPath_, m.runId);
  m.backupGen = -1;

  if (m.symbols.ExtraVarCount > 0) {
    m.extra = std::make_unique<ExtraValuesFile>(settings.ExData_File, m.symbols.ExtraVarCount);
    WarnOfShortExtraFile();
    m.extra->ReadLine(s.ExtraValues.data());
  }
  data1_.Open(InTreePath1("Data1.txt"), true);
  data2_.Open(InTreePath1("Data2.txt"), true);
  const int lags = m.symbols.XVarCount + m.symbols.YVarCount;
  const int lagsFound =
      ReadDataFile(settings.Data_File, m.symbols.XVarCount, m.symbols.YVarCount, s);
  if (lagsFound < lags) {
    warnings_.Warn("warning: " + settings.Data_File + " holds " + std::to_string(lagsFound) +
                   " of the " + std::to_string(lags) + " lag values a fresh start reads (X_Var " +
                   std::to_string(m.symbols.XVarCount) + ", Y_Var " +
                   std::to_string(m.symbols.YVarCount) + "): the missing ones read as 0");
  }
  if (settings.Do_Dim == 0) {
    const WindowCounts found = ReadWindowFiles(windowFiles_, s.dims);
    for (const auto& [name, count] :
         {std::pair{&windowFiles_.A, found.A}, std::pair{&windowFiles_.B, found.B},
          std::pair{&windowFiles_.C, found.C}}) {
      if (count < 111) {
        warnings_.Warn(
            "warning: " + *name + " holds " + std::to_string(count) +
            " of the 111 history values a fresh start reads: the missing ones read as 0");
      }
    }
  }
  std::string header;
  AppendData1Header(header);
  data1_.Write(header);
  learning_.Open(InTreePath1("Learning.txt"), true);
  learning_.Write(LearningHeader());
  if (SchoolOn()) {
    PrepareSchoolForFreshRun();
    StartSchool();
  }

  // StartGen is the counter of a fresh start as read at start-up, 0: the
  // chart takes generations 1 to 500 before it drops its first point.
  window_.SetStartGen(0);
  s.Stop_No = 1;
  s.First = 500;
  s.Second = 0;
  const std::string line0 = "Processing Generation        1 ";
  window_.ReplaceLine0(line0);
  if (options_.out != nullptr) {
    std::fputs((line0 + "\n").c_str(), options_.out);
    std::fflush(options_.out);
  }
  window_.SetMsgCount(1);
  Pump();

  InitMarket(s, settings);
  UpdateIncome(m);
  gp::TokenList list;
  gp::InitialPopulation(m.random, m.symbols, warnings_, 0, settings.Full, settings.Grow,
                        [&](int slot, gp::Tree tree) {
                          s.TreeDepth[slot] = gp::MeasureDepth(tree.get());
                          s.TreeNodes[slot] = gp::CountNodes(tree.get());
                          m.store->SaveTree(tree, slot);
                          m.store->LoadTokenList(slot, list);
                          s.Holdings[s.Second + slot] = EvaluateTrader(m, slot, list);
                        });
  ClearMarket(m);
  ReseedAndReadDividend();
  ShowPrice();
  RankTraders(s);
  WriteBestReport(m);
  WriteStatistics(m, data1_, data2_);
  PublishStatistics();
}

void Driver::SetAsideEarlierRun() {
  const MarketSettings& settings = market_->settings;
  const OutputPlaces places{options_.exeDir, settings.Tree_Path1, settings.Tree_Path2};
  const std::optional<std::string> moved = MoveEarlierOutputs(places, ReadRunIdentity(iniPath_));
  if (!moved) return;
  // The moves took the tree directories along.
  MakeTreeDirectories(settings, [this] { Pump(); });
  manifest_.SetEarlierOutputs(*moved);
  std::fputs(("Kestrinp: this directory held the outputs of an earlier run: moved to " + *moved +
              "; the fresh start continues the series from " + settings.Data_File + "\n")
                 .c_str(),
             stderr);
}

void Driver::RefuseUnmovableEarlierRun() const {
  const std::string stopNo = ReadIniString(kCommon, "Stop_No", iniPath_);
  if (!stopNo.empty() && stopNo != "0") return;
  MarketSettings paths;
  ReadPathKeys(iniPath_, paths);
  CheckEarlierOutputsCanMove({options_.exeDir, paths.Tree_Path1, paths.Tree_Path2});
}

void Driver::ResumedStart(std::int32_t k) {
  Market& m = *market_;
  const MarketSettings& settings = m.settings;
  m.runId = ReadRunIdentity(iniPath_);
  // The exact state decides when it belongs to this run and to one of the
  // two text files; otherwise the text checkpoint alone, as a run directory
  // without exact states has it. A kill between the counter's write and the
  // checkpoint's leaves the checkpoint one generation behind: resume from the
  // one that exists.
  const std::string exactPath = ExactStatePath(settings);
  std::string problem;
  const std::optional<ExactState> exact = ReadExactState(exactPath, kMarketExactLayout, &problem);
  std::optional<std::int32_t> exactFrom;
  std::optional<MarketExact> restored;
  if (exact) {
    exactFrom = MatchExactState(*exact, m.runId, k, Backup1Path(settings), Backup11Path(settings));
    if (!exactFrom && exact->run != m.runId) {
      if (k == 1) {
        // Stopped before this run's first checkpoint was complete.
        flags_.Write(ControlFlag::Stop_No, 0);
        FreshStart();
        return;
      }
      throw IoError(exactPath + ": the checkpoint belongs to run " + exact->run +
                    ", not to this run (Run = " + m.runId + " in Kestrin.ini)");
    }
    if (!exactFrom) problem = "matches neither text checkpoint";
  }
  if (exactFrom) {
    // Every value is checked before anything uses it; a refused one leaves
    // the text alone to resume from, as a damaged file does.
    try {
      restored = DecodeMarketExact(exactPath, exact->bytes);
      if (restored->state->Stop_No != *exactFrom) {
        throw IoError(exactPath + ": holds generation " + std::to_string(restored->state->Stop_No) +
                      " in its values and " + std::to_string(*exactFrom) + " in its header");
      }
    } catch (const IoError& error) {
      problem = error.what();
      if (problem.starts_with(exactPath + ": ")) problem.erase(0, exactPath.size() + 2);
      problem = "holds a value refused: " + problem;
      exactFrom.reset();
      restored.reset();
    }
  }
  // The first checkpoint has no exact state before it to fall back on: a
  // kill between its text and its exact state leaves the text alone, whose
  // rounded numbers would go on inexactly. Generation 1 is the fresh start
  // itself: it is done again. (A run without an identity comes from a
  // version without exact states, and resumes from its text.)
  if (!exact && k == 1 && !m.runId.empty()) {
    flags_.Write(ControlFlag::Stop_No, 0);
    FreshStart();
    return;
  }
  std::int32_t from = 0;
  if (exactFrom) {
    from = *exactFrom;
    m.backupGen = from;
  } else {
    from = FindResumeCheckpoint(m, k);
    if (!problem.empty()) problem += SetAsideIfNotAFile(exactPath);
    WarnOfTextOnlyResume(exactPath, problem);
  }
  if (from != k) flags_.Write(ControlFlag::Stop_No, from);
  if (from == 0) {
    // Killed before the first checkpoint was complete: start afresh.
    FreshStart();
    return;
  }
  manifest_.Started(false, from, settings.Gen_No);
  m.state.Stop_No = from;
  window_.SetStartGen(from);
  signalFile_ = SignalFile(from - 1);
  if (restored) {
    RestoreMarketExact(m, std::move(*restored));
    if (m.symbols.ExtraVarCount > 0) {
      m.extra = std::make_unique<ExtraValuesFile>(settings.ExData_File, m.symbols.ExtraVarCount);
      WarnOfShortExtraFile();
      Table<long double, kMaxTerminals> line{};
      m.extra->PositionForRestart(from, line.data());
    }
    reseeded_ = true;
    resumePass_ = true;
  } else {
    LoadMarketCheckpoint(m);
    // The text of an orderly stop at the end of a body holds the lags that
    // body left: the first body shifts them, as every body does.
    resumePass_ = LagsAtCheckpoint(m.state, m.symbols.XVarCount, m.symbols.YVarCount) ==
                  CheckpointLags::Shifted;
  }
  scoresAtResume_ = true;

  const std::string data1 = InTreePath1("Data1.txt");
  const std::string data2 = InTreePath1("Data2.txt");
  for (const std::string* path : {&data1, &data2, &settings.Data_File}) {
    if (!FileExists(*path)) throw IoError(*path + ": cannot open: the file is missing at a resume");
  }
  TrimStatisticsFile(data1, from);
  CheckStatisticsReach(data1, from);
  if (!exactFrom) CheckCheckpointAgainstStatistics(m, data1);
  TrimTraderFile(data2, from);
  data1_.Open(data1, false);
  data2_.Open(data2, false);
  // The diagnostics follow the statistics rows; a run started by a program
  // that did not write them gets its rows from here on.
  const std::string learning = InTreePath1("Learning.txt");
  if (FileExists(learning)) {
    TrimStatisticsFile(learning, from);
    learning_.Open(learning, false);
  } else {
    learning_.Open(learning, true);
    learning_.Write(LearningHeader());
  }

  window_.SetMsgCount(1);
  if (SchoolOn()) {
    protocol::FlagFile(options_.exeDir + std::string(protocol::kSchoolSettingsFile))
        .Clear(ControlFlag::Agreed);
    StartSchool();
  }
  Pump();
}

// A kill at any instant leaves an exact state that matches one of the two
// text checkpoints; one that exists and matches neither was damaged (a power
// cut can leave it empty or zero-filled). The text alone then resumes the
// run, with its rounded numbers: the run goes on, but no longer as it would
// have straight through, and the user is told so.
void Driver::WarnOfTextOnlyResume(const std::string& exactPath, const std::string& problem) {
  // A run directory without exact states, or without a run identity to
  // match them with.
  if (problem.empty() || market_->runId.empty()) return;
  warnings_.Warn(
      "warning: " + exactPath + " " + problem + ": resuming from " +
      Backup1Path(market_->settings) +
      " alone, whose numbers are rounded, so the run no longer repeats a run straight through");
}

void Driver::WarnOfShortExtraFile() {
  const ExtraValuesFile& file = *market_->extra;
  const int found = file.NumbersUpToALine();
  if (found >= file.count()) return;
  warnings_.Warn("warning: " + file.path() + " holds " + std::to_string(found) + " of the " +
                 std::to_string(file.count()) + " extra values a line needs (Extra_Var " +
                 std::to_string(file.count()) + "): the missing ones read as 0");
}

void Driver::WarnOfShortDividendFile() {
  // Generation n is paid the n-th dividend; the file may end before the run
  // does (then the dividend is 0), but never without the user being told.
  // A missing or damaged file is reported here and fails, as always, the
  // generation that reads it.
  DividendFile& dividends = *market_->dividends;
  const std::int32_t needed = market_->settings.Gen_No;
  int found = 0;
  try {
    found = dividends.CountUpTo(needed);
  } catch (const IoError& error) {
    warnings_.Warn(std::string("warning: ") + error.what() +
                   ": the generation that reads it will fail");
    return;
  }
  if (found < needed) {
    warnings_.Warn("warning: " + dividends.path() + " holds " + std::to_string(found) +
                   " dividends, the run needs " + std::to_string(needed) +
                   " (Gen_No): generations " + std::to_string(found + 1) + " to " +
                   std::to_string(needed) + " get the dividend 0");
  }
}

void Driver::StartSchool() {
  // A school that cannot be started (its program missing, say) fails the
  // first wait for it, with the reason.
  const std::string log = options_.exeDir + std::string(kSchoolLog);
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(log, error);
  schoolLogStart_ = error ? 0 : size;
  school_ = SpawnDetachedProcess(options_.exeDir + "KestrinAp", log);
}

// The school's Stop_No may still name a generation of the run before (one
// that this market was killed in, say, before its first checkpoint): a school
// started with it would resume that run, whose checkpoint the fresh start
// may have moved to Earlier/. It is written after the new run identity, so a
// kill in between leaves a school checkpoint of another run, which the school
// never resumes, and Stop_No = 0 in Kestrin.ini, which starts afresh again.
// No school runs here (AwaitEarlierSchool).
void Driver::PrepareSchoolForFreshRun() const {
  protocol::FlagFile(options_.exeDir + std::string(protocol::kSchoolSettingsFile))
      .Write({{ControlFlag::Running, 0}, {ControlFlag::Stop_No, 0}, {ControlFlag::Agreed, 0}});
}

// The first generation of this process publishes nothing before the school
// has found that its generation fits ours (protocol/pair_start.h). A school
// that refuses ends with its message, which the failure quotes.
void Driver::AwaitSchoolAgreement() {
  if (schoolAgreed_) return;
  const protocol::FlagFile school(options_.exeDir + std::string(protocol::kSchoolSettingsFile));
  const auto waitStart = Clock::now();
  while (!school.IsSet(ControlFlag::Agreed)) {
    if (flags_.IsSet(ControlFlag::Exit)) {
      ThrowIfSchoolFailed();
      stopFlag_ = true;
      return;
    }
    Pump();
    if (StopPressedWhileWaiting()) return;
    // As in WaitForSchool: a wait that has lasted a while looks whether the
    // school still runs.
    if (Clock::now() - waitStart >= kSchoolCheckInterval && !SchoolRuns() &&
        !school.IsSet(ControlFlag::Agreed)) {
      throw SchoolEnded(SchoolEndedText(false));
    }
    SleepMilliseconds(20);
  }
  schoolAgreed_ = true;
}

// The start's clean-up of what killed processes left where the market
// writes: the run directory (the settings files, the manifest), the
// exchange directory and its tree directories (checkpoints, scores, best
// reports), and the directories of the data file and the window files.
void Driver::RemoveFilesLeftByKills(const MarketSettings& settings) const {
  const auto directoryOf = [](const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
  };
  std::vector<std::string> dirs = {options_.exeDir, settings.Tree_Path1};
  for (int d = 0; d <= 9; ++d) dirs.push_back(settings.Tree_Path1 + std::to_string(d));
  for (const std::string* file :
       {&settings.Data_File, &settings.DimA_File, &settings.DimB_File, &settings.DimC_File}) {
    if (!file->empty()) dirs.push_back(directoryOf(*file));
  }
  const std::string note = protocol::RemoveFilesLeftByKills(dirs);
  if (!note.empty()) std::fputs((note + "\n").c_str(), stderr);
}

// A school whose market was killed ends by itself at its next wait, with
// its checkpoint, which our school then resumes from: wait for it to go
// (a school of the earlier run, too, with the school off now). The Exit
// button ends the wait, and the start, at once: nothing of it is written
// yet, so the run stays as the earlier market left it.
bool Driver::AwaitEarlierSchool() {
  const std::string& dir = options_.exeDir;
  if (!protocol::IsHeld(dir, protocol::RunRole::School)) return true;
  const std::string holder =
      protocol::HolderText(protocol::LastHolder(dir, protocol::RunRole::School));
  std::fputs(
      ("note: waiting for the school of an earlier market (" + holder + ") to end\n").c_str(),
      stderr);
  const auto giveUp = Clock::now() + kEarlierSchoolWait;
  while (protocol::IsHeld(dir, protocol::RunRole::School)) {
    if (Clock::now() >= giveUp) {
      throw ConfigError(protocol::LockFilePath(dir, protocol::RunRole::School) + ": a school (" +
                        holder + ") that does not belong to this market still runs after " +
                        std::to_string(kEarlierSchoolWait.count()) + " s: end it and start again");
    }
    Pump();
    if (pump_.ExitPressed()) {
      std::fputs(
          "Kestrinp: stopped while waiting for the school of an earlier market: nothing was "
          "written; start ./Kestrinp again once it has ended\n",
          stderr);
      return false;
    }
    SleepMilliseconds(20);
  }
  return true;
}

// The school holds its lock, or is still starting (the process we started
// lives but has not taken the lock yet).
bool Driver::SchoolRuns() const {
  if (!school_.started()) return false;
  return protocol::IsHeld(options_.exeDir, protocol::RunRole::School) || ProcessAlive(school_.pid);
}

// In a wait that has lasted a while: a school that no longer runs while its
// signal file is still there will never delete it.
void Driver::WatchSchool(Clock::time_point waitStart) {
  const auto now = Clock::now();
  if (now - waitStart < kSchoolCheckInterval || now < nextSchoolCheck_) return;
  nextSchoolCheck_ = now + kSchoolCheckInterval;
  if (!SchoolRuns() && FileExists(signalFile_)) throw SchoolEnded(SchoolEndedText(false));
}

// Exit = 1 in the wait: the run is being stopped, or the school failed in
// a generation; it reports that in its log before it writes Exit.
void Driver::ThrowIfSchoolFailed() const {
  if (!school_.started()) return;
  const std::string text = SchoolEndedText(true);
  if (!text.empty()) throw SchoolEnded(text);
}

// The failure's text, quoting the school's log since this market started
// it: its failure line (SchoolFailureLine), or else its last lines that are
// neither numbered messages, progress, warnings nor notes (an error at its
// start-up, say). With failed, only a failure line counts: the empty text
// when there is none.
std::string Driver::SchoolEndedText(bool failed) const {
  const std::string program = options_.exeDir + "KestrinAp";
  if (!school_.started()) {
    return "the school " + program + " could not be started: " + std::strerror(school_.error);
  }
  const std::string log = options_.exeDir + std::string(kSchoolLog);
  std::string text;
  try {
    text = ReadWholeFile(log, kDataFileLimit);
  } catch (const IoError&) {
  }
  std::size_t from = schoolLogStart_ <= text.size() ? schoolLogStart_ : 0;
  if (text.size() - from > kSchoolLogTail) from = text.size() - kSchoolLogTail;
  std::vector<std::string> errors;
  std::optional<std::string> failure;
  std::size_t begin = from;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(begin, end - begin);
    begin = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    std::size_t digits = 0;
    while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
    const bool numbered = digits > 0 && line.compare(digits, 2, ": ") == 0;
    if (line.empty() || numbered || line.starts_with("Processing Generation") ||
        line.starts_with("warning") || line.starts_with("(the last warning") ||
        line.starts_with("note:")) {
      continue;
    }
    if (protocol::IsSchoolFailureLine(line)) failure = line;
    errors.push_back(std::move(line));
  }
  const std::string school = "the school KestrinAp (process " + std::to_string(school_.pid) + ")";
  if (failure) return school + " failed; " + log + ": " + *failure;
  if (failed) return {};
  std::string message = school + " ended without finishing its generation";
  if (errors.empty()) return message + "; it wrote no error to " + log + " (was it killed?)";
  message += "; " + log + ": ";
  const std::size_t first = errors.size() > 3 ? errors.size() - 3 : 0;
  for (std::size_t i = first; i < errors.size(); ++i)
    message += (i > first ? " | " : "") + errors[i];
  return message;
}

void Driver::ShowPrice() {
  MarketState& s = market_->state;
  lastPrice_ = s.NewPrice;
  Message("P(t+1) =  " + FormatGeneral(s.NewPrice));
  window_.ShowGraph(s.Stop_No, s.NewPrice);
  Pump();
}

bool Driver::Body() {
  Market& m = *market_;
  const std::int32_t n = m.state.Stop_No;
  if (reseeded_) {
    reseeded_ = false;
  } else {
    ReseedForGeneration(m.random, m.clock);
  }
  if (!resumePass_) {
    UpdateLagSeries(m);
  } else {
    resumePass_ = false;
  }
  if (!CheckpointAtTop()) return false;
  try {
    ProtectedPart(n);
  } catch (const std::exception& error) {
    FailurePath(error);
    return false;
  }
  return true;
}

// A checkpoint that cannot be written (a full disk) ends the run as a
// failure inside the generation does, so that the school is told to stop
// rather than left waiting. Stop_No already names this generation; the
// previous checkpoint is kept whole, and a resume finds it one generation
// back.
bool Driver::CheckpointAtTop() {
  try {
    SaveMarketCheckpoint(*market_, iniPath_, window_.MsgCount(), [this] { Pump(); });
  } catch (const std::exception& error) {
    FailurePath(error);
    return false;
  }
  return true;
}

void Driver::ProtectedPart(std::int32_t n) {
  Market& m = *market_;
  MarketState& s = m.state;
  const MarketSettings& settings = m.settings;

  UpdateHistory(s, settings.Do_Dim);
  {
    // The files the school reads are written while it may still work on
    // the last generation and put in place once it is done, so that only
    // the exchanges of names lie between its signal and ours. The old texts
    // are deleted once the school has been signalled.
    StagedRunFiles runFiles;
    runFiles.Stage(settings.Data_File, windowFiles_, s, m.symbols.XVarCount, m.symbols.YVarCount);
    if (SchoolOn()) {
      AwaitSchoolAgreement();
      if (stopFlag_) return;
      WaitForSchool();
      if (stopFlag_) return;
      if (n > 1) ReadSchoolScores(n);
    }
    runFiles.Commit();
    if (SchoolOn()) {
      signalFile_ = SignalFile(n);
      CreateEmptyFile(signalFile_);
    }
  }

  s.Stop_No = n + 1;
  Message("Processing Generation     " + std::to_string(s.Stop_No));
  UpdateIncome(m);
  SwapBuffers(s);
  const std::string_view set = HistorySetDue(s.Stop_No, settings.G_Gap);
  if (!set.empty()) WriteHistorySet(settings.Tree_Path1, set, s);
  const bool learns = IsLearningGeneration(s.Stop_No, settings.G_Gap);
  if (learns) {
    LearningPass(m);
  } else {
    PlainPass(m);
  }
  ClearMarket(m);
  ReseedAndReadDividend();
  ShowPrice();
  RankTraders(s);
  WriteStatistics(m, data1_, data2_);
  if (learns) learning_.Write(LearningRow(s.Stop_No, m.learning));
  PublishStatistics();
  WriteBestReport(m);

  // A stop asked for in the last generation ends the run normally: nothing
  // is left to resume, and a resume would end with lags one step further.
  if (s.Stop_No < settings.Gen_No &&
      (pump_.FreeSpaceMB() < kLeastFreeSpaceMB || pump_.ExitPressed())) {
    stoppedAfterBody_ = true;
    RequestOrderlyStop();
  }
}

void Driver::RequestOrderlyStop() {
  stopFlag_ = true;
  flags_.Set(ControlFlag::Exit);
  flags_.Set(ControlFlag::No_Memory);
}

// The wait ends as the Exit flag ends it: the body stops before it publishes
// anything, and the checkpoint of the stop is the one of the body's start.
bool Driver::StopPressedWhileWaiting() {
  if (!pump_.ExitPressed()) return false;
  RequestOrderlyStop();
  return true;
}

void Driver::WaitForSchool() {
  const auto exitRequested = [this] { return flags_.IsSet(ControlFlag::Exit); };
  try {
    // The watch exists before the first look, so a delete between a look
    // and the next wait still ends that wait at once.
    if (!signalWatch_)
      signalWatch_ = std::make_unique<DirectoryWatch>(market_->settings.Tree_Path1,
                                                      DirectoryWatch::Event::Removal);
    std::optional<Clock::time_point> lastExitRead;
    const auto waitStart = Clock::now();
    while (FileExists(signalFile_)) {
      const auto now = Clock::now();
      if (!lastExitRead || now - *lastExitRead >= kExitReadInterval) {
        if (exitRequested()) {
          ThrowIfSchoolFailed();
          stopFlag_ = true;
          return;
        }
        lastExitRead = now;
        WatchSchool(waitStart);
      }
      Pump();
      if (StopPressedWhileWaiting()) return;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *lastExitRead + kExitReadInterval - Clock::now());
      signalWatch_->Wait(static_cast<int>(std::max<std::int64_t>(left.count(), 1)));
    }
  } catch (const SchoolEnded&) {
    throw;
  } catch (const std::exception&) {
    // A failure while waiting: look at Exit once more and go on as if the
    // signal file were gone.
    Pump();
    if (exitRequested()) stopFlag_ = true;
    if (!stopFlag_) (void)StopPressedWhileWaiting();
  }
}

// The school's scores of generation n (those it published when it deleted
// Gen(n - 1)). Normally "Mape.txt" holds them. In the first body after a
// resume the school may already be one generation further (the market ended
// after publishing Gen n, and the school went on with it), so that
// "Mape.txt" holds the next generation's scores; the school's exact state
// holds those of both generations and says which is which.
void Driver::ReadSchoolScores(std::int32_t n) {
  MarketState& s = market_->state;
  const std::string mape = InTreePath1(protocol::kScoresFileName);
  if (scoresAtResume_) {
    scoresAtResume_ = false;
    const std::string schoolState = InTreePath1("Backup2.exact");
    std::string problem;
    const std::optional<ExactState> school =
        ReadExactState(schoolState, kSchoolExactLayout, &problem);
    if (school && !market_->runId.empty() && school->run == market_->runId) {
      if (std::optional<std::string> text = SchoolScoresText(*school, n, &problem)) {
        protocol::ParseScores(mape, std::move(*text), s.MapeTable);
        return;
      }
    }
    if (!problem.empty() && !market_->runId.empty()) {
      warnings_.Warn("warning: " + schoolState + " " + problem + ": the scores of generation " +
                     std::to_string(n) + " are read from " + mape + " alone");
    }
  }
  protocol::ReadScores(mape, s.MapeTable);
}

void Driver::EndSteps() {
  Market& m = *market_;
  if (!stopFlag_) {
    WriteDataFile(m.settings.Data_File, m.state, m.symbols.XVarCount, m.symbols.YVarCount);
    // Before the run is recorded as finished, so that a kill in between
    // leaves a run that does its last generation again, and removes them.
    StagedRunFiles::RemoveSpares(m.settings.Data_File, windowFiles_);
    // Stop_No = 0 follows in RecordEnd, with Running = 0.
  } else if (stoppedAfterBody_) {
    // The checkpoint of a stop at the end of a complete body. Its text holds
    // the state the body left, as the model gives the checkpoint of a stop.
    // Its exact state holds the top of the next body, lags shifted and
    // generator reseeded, as in every other exact state: the resume goes on
    // from there without shifting again (a resume from the text alone sees
    // the lags still to shift, LagsAtCheckpoint).
    const auto asLeft = std::make_unique<MarketState>(m.state);
    ReseedForGeneration(m.random, m.clock);
    UpdateLagSeries(m);
    SaveMarketCheckpoint(
        m, iniPath_, window_.MsgCount(), [this] { Pump(); }, asLeft.get());
  } else {
    // Stopped while waiting for the school: the checkpoint of the body's top
    // is this state, and stays as it is.
    SaveMarketCheckpoint(m, iniPath_, window_.MsgCount(), [this] { Pump(); });
  }
  data1_.Close();
  data2_.Close();
  learning_.Close();
  console_.Refresh(CurrentProgress());
  console_.Finish();
  RecordEnd();
}

// A normal end records itself in the manifest first and then writes
// Stop_No = 0 and Running = 0 in one replace of Kestrin.ini. A kill at any
// instant thus leaves either the last checkpoint's counter (the next start
// does the last generation again, to the same bytes) or a finished run, and
// never Running = 1 with Stop_No = 0, which reads as a run that never reached
// its first checkpoint and is prepared afresh.
void Driver::RecordEnd() {
  const std::int32_t generation = market_->state.Stop_No;
  if (stopFlag_) {
    flags_.Clear(ControlFlag::Running);
    manifest_.Stopped(generation);
    return;
  }
  manifest_.Finished(generation);
  flags_.Write({{ControlFlag::Stop_No, 0}, {ControlFlag::Running, 0}});
}

void Driver::FailurePath(const std::exception& error) {
  stopFlag_ = true;
  console_.Finish();
  const std::string message =
      std::string("Generation ") + std::to_string(market_->state.Stop_No) + ": " + error.what();
  ShowError(message, error);
  try {
    flags_.Clear(ControlFlag::Running);
    flags_.Set(ControlFlag::Exit);
    RecordFailure(message);
  } catch (const std::exception& flagError) {
    ShowError(flagError.what(), flagError);
  }
  data1_.Close();
  data2_.Close();
  learning_.Close();
}

// The complete lines of text: [begin, end) offsets, end past the CR LF.
template <typename Visit>
void ForEachCompleteLine(const std::string& text, Visit visit) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t lf = text.find("\r\n", begin);
    if (lf == std::string::npos) return;
    if (!visit(begin, lf + 2)) return;
    begin = lf + 2;
  }
}

// Refuses a run file whose lines do not end as the programs end them: one
// converted to LF line ends (by an editor or a transfer) would read as
// holding no complete line, and a resume would cut all of it away.
void RequireCrLf(const std::string& path, const std::string& text) {
  std::size_t lf = text.find('\n');
  while (lf != std::string::npos && lf > 0 && text[lf - 1] == '\r') lf = text.find('\n', lf + 1);
  if (lf == std::string::npos) return;
  const auto line = std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(lf), '\n');
  throw IoError(path + ":" + std::to_string(line + 1) +
                ": the line ends with LF alone, where the programs end every line with CR LF: "
                "convert the file back to CR LF line ends to resume (nothing was changed)");
}

// The integer that opens a line after blanks, if any.
std::optional<long long> LeadingInteger(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && line[i] == ' ') ++i;
  const std::size_t start = i;
  if (i < line.size() && line[i] == '-') ++i;
  long long value = 0;
  bool digits = false;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9' && i - start < 18) {
    value = value * 10 + (line[i] - '0');
    digits = true;
    ++i;
  }
  if (!digits || (i < line.size() && line[i] != ' ' && line[i] != '\r')) return std::nullopt;
  return line[start] == '-' ? -value : value;
}

void CutFile(const std::string& path, std::size_t size) {
  std::error_code error;
  std::filesystem::resize_file(path, size, error);
  if (error) throw IoError(path + ": cannot cut the file back: " + error.message());
}

}  // namespace

void TrimStatisticsFile(const std::string& path, std::int32_t generation) {
  const std::string text = ReadWholeFile(path, kDataFileLimit);
  RequireCrLf(path, text);
  std::size_t keep = 0;
  ForEachCompleteLine(text, [&](std::size_t begin, std::size_t end) {
    const auto gen = LeadingInteger(std::string_view(text).substr(begin, end - begin));
    if (gen && *gen > generation) return false;
    keep = end;  // a row of an earlier generation, or the header
    return true;
  });
  if (keep != text.size()) CutFile(path, keep);
}

void CheckStatisticsReach(const std::string& path, std::int32_t generation) {
  const std::string text = ReadWholeFile(path, kDataFileLimit);
  RequireCrLf(path, text);
  std::optional<long long> last;
  ForEachCompleteLine(text, [&](std::size_t begin, std::size_t end) {
    if (const auto gen = LeadingInteger(std::string_view(text).substr(begin, end - begin)))
      last = gen;
    return true;
  });
  if (last == generation) return;
  const long long from = last.value_or(0) + 1;
  throw IoError(
      path + ": ends " +
      (last ? "at generation " + std::to_string(*last) : std::string("before its first row")) +
      " but the checkpoint is of generation " + std::to_string(generation) +
      ": the rows of generations " + std::to_string(from) + " to " + std::to_string(generation) +
      " are missing (lost in a power cut?); the run does not resume with a gap in its series");
}

void TrimTraderFile(const std::string& path, std::int32_t generation) {
  constexpr std::string_view kLabel = "Generation:";
  const std::string text = ReadWholeFile(path, kDataFileLimit);
  RequireCrLf(path, text);
  std::size_t keep = 0;  // the end of the last complete dump that stays
  int traderLines = -1;  // trader lines of the dump being read; -1 before the first
  ForEachCompleteLine(text, [&](std::size_t begin, std::size_t end) {
    const std::string_view line = std::string_view(text).substr(begin, end - begin);
    if (line.substr(0, kLabel.size()) == kLabel) {
      if (traderLines >= 0 && traderLines != kTraders) return false;  // cut short
      const auto gen = LeadingInteger(line.substr(kLabel.size()));
      if (!gen || *gen > generation) return false;
      traderLines = 0;
      return true;
    }
    if (traderLines < 0 || traderLines == kTraders) return false;  // not part of a dump
    if (++traderLines == kTraders) keep = end;
    return true;
  });
  if (keep != text.size()) CutFile(path, keep);
}

RunOutcome RunKestrinp(const DriverOptions& options) {
  Driver driver(options);
  return driver.Run();
}

}  // namespace kestrin::market
