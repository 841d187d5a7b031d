#include "watchdog/watchdog.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "common/files.h"
#include "common/ini.h"
#include "common/platform.h"
#include "protocol/flags.h"
#include "protocol/run_lock.h"

namespace kestrin::watchdog {

ControlFlags ReadControlFlags(const std::string& iniPath) {
  using protocol::ControlFlag;
  // A file the key reads cannot use is reported at every tick (a missing one
  // reads as flags of 0, as before).
  if (FileExists(iniPath) || !NotRegularFileText(iniPath).empty()) (void)CheckSettingsFile(iniPath);
  const protocol::FlagFile file(iniPath);
  ControlFlags flags;
  flags.Gen_No = protocol::ReadLenientInteger("Gen_No", iniPath);
  flags.Stop_No = file.Number(ControlFlag::Stop_No);
  flags.Running = file.Number(ControlFlag::Running);
  flags.No_Memory = file.Number(ControlFlag::No_Memory);
  return flags;
}

bool StoppedInOrder(const ControlFlags& flags) {
  return flags.Running == 0 && flags.Stop_No != 0 && flags.No_Memory == 1;
}

bool EndedWithoutItsEnd(const ControlFlags& flags) {
  return flags.Running == 1 && flags.Stop_No != 0;
}

std::string AnnouncementText(int minutesLeft) {
  return std::to_string(minutesLeft) + "minutes after, the program will star!";
}

bool StartDetachedWithLog(const std::string& program) {
  return SpawnDetached(program, program + ".log");
}

Watchdog::Watchdog(std::string exeDir, ProgramStarter starter, WatchdogOutput output)
    : exeDir_(std::move(exeDir)),
      // ExeDir ends with "/" already; the doubled separator is harmless.
      iniPath_(exeDir_ + "/" + std::string(protocol::kMarketSettingsFile)),
      starter_(std::move(starter)),
      output_(std::move(output)) {
  // An output left empty is ignored.
  auto ignore = [](std::string_view) {};
  if (!output_.label) output_.label = [](const std::string&) {};
  if (!output_.error) output_.error = ignore;
  if (!output_.note) output_.note = ignore;
}

Watchdog::TickResult Watchdog::Tick() {
  try {
    if (armed_ == 0) {
      CheckFlags();
      return TickResult::kWatching;  // nothing is shown at the arming tick
    }
    if (announced_ < 2) {
      output_.label(AnnouncementText(2 - announced_));
      ++announced_;
      return TickResult::kWatching;
    }
    return StartKestrinp();
  } catch (const std::exception& e) {
    // The tick ends here; Armed and Announced stay as they were, and the
    // next tick tries again.
    output_.error(e.what());
    return TickResult::kWatching;
  }
}

bool Watchdog::ToRestart(const ControlFlags& flags) {
  // A Kestrinp that holds its lock runs, whatever the flags show.
  if (protocol::IsHeld(exeDir_, protocol::RunRole::Market)) return false;
  if (StoppedInOrder(flags)) return true;
  if (!EndedWithoutItsEnd(flags)) return false;
  if (restartedKilledAt_ == flags.Stop_No) {
    if (!gaveUpNoted_) {
      output_.note(
          ProgramPath() + " was started again at generation " + std::to_string(flags.Stop_No) +
          " and ended again without reaching a later checkpoint (see Kestrinp.log): it is not " +
          "started again.");
      gaveUpNoted_ = true;
    }
    return false;
  }
  return true;
}

void Watchdog::CheckFlags() {
  if (ToRestart(ReadControlFlags(iniPath_))) {
    armed_ = 1;
    announced_ = 0;
  }
}

Watchdog::TickResult Watchdog::StartKestrinp() {
  // The flags are read once more just before the start: a run that was
  // resumed by other means during the countdown (Kestrinp started by hand,
  // or the flags reset) is not started a second time into a directory where
  // a copy is already running. The countdown is then given up and the
  // watchdog goes back to watching. A conversion failure here ends the tick
  // like any other, still armed, so the next tick reads them again.
  // The lock first: a market that runs is never started a second time,
  // whatever the flags show.
  if (protocol::IsHeld(exeDir_, protocol::RunRole::Market)) {
    Disarm();
    output_.note(ProgramPath() + " is running (" +
                 protocol::HolderText(protocol::LastHolder(exeDir_, protocol::RunRole::Market)) +
                 " holds " + protocol::LockFilePath(exeDir_, protocol::RunRole::Market) +
                 "); it is not started.");
    return TickResult::kWatching;
  }
  const ControlFlags flags = ReadControlFlags(iniPath_);
  if (!ToRestart(flags)) {
    Disarm();
    output_.note("The run is no longer stopped; " + ProgramPath() + " is not started.");
    return TickResult::kWatching;
  }
  if (StoppedInOrder(flags)) {
    restartedKilledAt_.reset();
  } else {
    restartedKilledAt_ = flags.Stop_No;
    gaveUpNoted_ = false;
  }
  if (!starter_(ProgramPath())) {
    output_.error("Run" + exeDir_ + "Kestrinp" + "fails !");
    return TickResult::kStartFailed;
  }
  Disarm();  // the next tick checks the flags again
  return TickResult::kWatching;
}

void Watchdog::Disarm() {
  output_.label("");
  armed_ = 0;
  announced_ = 0;
}

namespace {

// Waits for one interval in slices; false when a stop was requested.
bool WaitInterval(const TimerOptions& options, const std::function<bool()>& stopRequested) {
  using std::chrono::milliseconds;
  const milliseconds slice = std::max(options.slice, milliseconds{1});
  for (milliseconds left = options.interval; left > milliseconds{0}; left -= slice) {
    if (stopRequested()) return false;
    SleepMilliseconds(static_cast<int>(std::min(left, slice).count()));
  }
  return !stopRequested();
}

}  // namespace

int RunWatchdog(Watchdog& watchdog, const TimerOptions& options,
                const std::function<bool()>& stopRequested) {
  for (;;) {
    if (!WaitInterval(options, stopRequested)) return 0;
    if (watchdog.Tick() == Watchdog::TickResult::kStartFailed) return 1;
  }
}

}  // namespace kestrin::watchdog
