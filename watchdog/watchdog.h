// The watchdog: once a minute it reads the control flags of Kestrin.ini and,
// when a run has stopped in order before its end, or its market was killed
// after a checkpoint (Running = 1 while no process holds Kestrinp.lock),
// announces the restart for two minutes and then starts Kestrinp again,
// which resumes from its checkpoint. It never starts Kestrinp while the
// market's lock is held. It only reads Kestrin.ini; it never writes to it.
//
// The tick logic (Watchdog) knows nothing of clocks or processes: the program
// starter and the outputs are given to it, and the timer loop (RunWatchdog)
// takes its interval as a parameter, so tests drive it without waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin::watchdog {

// The control flags as the watchdog reads them.
struct ControlFlags {
  std::int32_t Gen_No = 0;  // read and converted; its value has no effect
  std::int32_t Stop_No = 0;
  std::int32_t Running = 0;
  std::int32_t No_Memory = 0;
};

// Reads Gen_No, Stop_No, Running and No_Memory (in that order) from section
// Common of iniPath, each converted as an integer after putting "0" in front
// of it, so a missing file, key or empty value reads as 0.
// On failure (a value that is not a number, such as a letter) throws
// ConversionError naming the key, the file and the text.
[[nodiscard]] ControlFlags ReadControlFlags(const std::string& iniPath);

// True when the flags show a run stopped in order that is to be restarted:
// Running = 0, Stop_No != 0 and No_Memory = 1.
[[nodiscard]] bool StoppedInOrder(const ControlFlags& flags);

// True when the flags show a market that ended without writing its end
// after a checkpoint: Running = 1 and Stop_No != 0. Such a run was killed
// when no process holds the market's lock (the caller looks); a market that
// runs holds it from before it writes Running = 1.
[[nodiscard]] bool EndedWithoutItsEnd(const ControlFlags& flags);

// The text of an announcement: the number of minutes left, followed directly
// by "minutes after, the program will star!".
[[nodiscard]] std::string AnnouncementText(int minutesLeft);

// Where the watchdog's visible output goes. An output left empty is ignored.
struct WatchdogOutput {
  // The caption of the countdown label (the empty text clears it).
  std::function<void(const std::string& caption)> label;
  // Errors: a tick that failed, a failed start.
  std::function<void(std::string_view text)> error;
  // Other news worth a line (a countdown given up because the run is no
  // longer stopped or its market runs, a killed run not started again).
  std::function<void(std::string_view text)> note;
};

// Starts the program file at the given path as a separate process; returns
// true when the start succeeded.
using ProgramStarter = std::function<bool(const std::string& program)>;

// The starter of the real program: SpawnDetached(program, program + ".log"),
// so Kestrinp's console output goes to "Kestrinp.log" beside it.
[[nodiscard]] bool StartDetachedWithLog(const std::string& program);

// One watchdog of one run directory. Not shared between threads.
class Watchdog {
 public:
  enum class TickResult {
    kWatching,     // go on ticking
    kStartFailed,  // Kestrinp could not be started: the watchdog ends
  };

  // exeDir: the watchdog's directory, ending with "/". Kestrin.ini and
  // Kestrinp are expected in it. Armed and Announced start at 0.
  Watchdog(std::string exeDir, ProgramStarter starter, WatchdogOutput output);

  // One timer tick. Watching (Armed = 0): reads the flags and arms when they
  // show a run to restart (nothing shown at that tick): stopped in order, or
  // killed after a checkpoint. A killed run that this watchdog started again
  // and that was found killed again at the same Stop_No (a start-up that
  // fails, say) is not started again; a note says so once. Announcing
  // (Armed = 1): the first two ticks show "2minutes after, ..." and
  // "1minutes after, ..."; the third starts Kestrinp, clears the label and
  // goes back to watching.
  // A tick whose flags do not convert ends with a message on the error
  // output and leaves the state as it was. A failed start writes
  // "Run" + ExeDir + "Kestrinp" + "fails !" to the error output and returns
  // kStartFailed. Just before the start the market's lock and the flags are
  // looked at once more: a held lock, or a run no longer to restart, gives
  // up the countdown with a note.
  [[nodiscard]] TickResult Tick();

  [[nodiscard]] std::uint8_t Armed() const { return armed_; }
  [[nodiscard]] std::uint8_t Announced() const { return announced_; }
  [[nodiscard]] const std::string& ExeDir() const { return exeDir_; }
  [[nodiscard]] const std::string& IniPath() const { return iniPath_; }
  // ExeDir + "Kestrinp".
  [[nodiscard]] std::string ProgramPath() const { return exeDir_ + "Kestrinp"; }

 private:
  void CheckFlags();
  // Whether flags show a run to start again (see Tick).
  bool ToRestart(const ControlFlags& flags);
  TickResult StartKestrinp();
  void Disarm();

  std::string exeDir_;
  std::string iniPath_;
  ProgramStarter starter_;
  WatchdogOutput output_;
  std::uint8_t armed_ = 0;
  std::uint8_t announced_ = 0;
  // The Stop_No of the last killed run this watchdog started again.
  std::optional<std::int32_t> restartedKilledAt_;
  bool gaveUpNoted_ = false;
};

struct TimerOptions {
  // The interval of the timer (60 seconds in the program).
  std::chrono::milliseconds interval{60'000};
  // The wait between two ticks is cut into slices of at most this length,
  // and the stop request is looked at after each one.
  std::chrono::milliseconds slice{200};
};

// The program's timer: waits one interval, ticks, and so on. Returns 0 when
// stopRequested() turns true (the Exit button: looked at before every tick
// and after every slice of a wait), and 1 after a failed start of Kestrinp.
[[nodiscard]] int RunWatchdog(Watchdog& watchdog, const TimerOptions& options,
                              const std::function<bool()>& stopRequested);

}  // namespace kestrin::watchdog
