// The run locks: one program per role and run directory.
//
// While it acts as its role, each program holds an exclusive flock on its
// role's lock file in the run directory: "Kestrinp.lock" for the market,
// "KestrinAp.lock" for the school. The kernel drops the lock when the process
// ends, kill -9 included, so a free lock means that no process of the role is
// alive. After taking the lock the holder writes its process id into the file
// ("1234\n"); the file stays when the lock goes, so it names the last holder.
//
// Who takes what:
//   Kestrinp   its own lock, first thing after it found Kestrin.ini;
//   KestrinAp  its own lock, first thing after it found KestrinA.ini;
//   Primerp    both, for as long as it resets the flags (it writes its id
//              into them once it holds both: refused one, it names itself
//              in neither);
//   Wardenp    none: it looks (IsHeld) before it starts Kestrinp.
// A look takes the lock shared for an instant, so a start that meets a look
// retries for a moment before it gives up (Acquire).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"

namespace kestrin::protocol {

enum class RunRole { Market, School };

// When the holder's process id is written into the lock file: as the lock
// is taken, or by RecordHolder once every lock the program needs is held.
enum class HolderRecord { AtOnce, Later };

// "Kestrinp.lock" or "KestrinAp.lock".
[[nodiscard]] std::string_view LockFileName(RunRole role);

// The lock is held by another process. The text names the role, the lock
// file and the holder's process id, for example
//   "Kestrinp is already running in this directory (process 1234 holds
//    /run/Kestrinp.lock)"
// (one line).
class RunLockHeld : public KestrinError {
 public:
  RunLockHeld(const std::string& text, std::optional<pid_t> holder)
      : KestrinError(text), holder_(holder) {}
  [[nodiscard]] std::optional<pid_t> holder() const { return holder_; }

 private:
  std::optional<pid_t> holder_;
};

// A held run lock. Move-only; the lock goes with the object (and with the
// process). The descriptor is close-on-exec, so a program started by the
// holder never holds it.
class RunLock {
 public:
  RunLock() = default;
  ~RunLock();
  RunLock(RunLock&& other) noexcept;
  RunLock& operator=(RunLock&& other) noexcept;
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

  // Takes the lock of role in runDir (a directory, with or without a
  // trailing "/"), creating the file when missing, and writes this process's
  // id into it (with HolderRecord::Later, not yet: see RecordHolder). A lock
  // held by another process is retried for a short moment (a look by
  // another program holds it for microseconds); then throws RunLockHeld.
  // Throws IoError naming the file when it cannot be opened.
  [[nodiscard]] static RunLock Acquire(const std::string& runDir, RunRole role,
                                       HolderRecord record = HolderRecord::AtOnce);
  // Writes this process's id into the lock file. REQUIRES: IsHeld(). Throws
  // IoError naming the file.
  void RecordHolder() const;

  [[nodiscard]] bool IsHeld() const { return fd_ >= 0; }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// The path of role's lock file in runDir.
[[nodiscard]] std::string LockFilePath(const std::string& runDir, RunRole role);

// True when some process holds the lock of role in runDir. A missing lock
// file is a free lock. Never creates the file.
[[nodiscard]] bool IsHeld(const std::string& runDir, RunRole role);

// The process id written in role's lock file by its last holder; nullopt
// when the file is missing, empty or holds no process id.
[[nodiscard]] std::optional<pid_t> LastHolder(const std::string& runDir, RunRole role);

// "process 1234", or "another process" when the id is unknown.
[[nodiscard]] std::string HolderText(std::optional<pid_t> pid);

// The line with which the school reports a failed generation in its log
// (standard error), before it writes Exit = 1:
//   "KestrinA: generation 12 failed: <what>"
// The market, finding Exit = 1, looks for it to tell the school's failure
// from a stop.
[[nodiscard]] std::string SchoolFailureLine(std::int32_t generation, std::string_view what);
[[nodiscard]] bool IsSchoolFailureLine(std::string_view line);

// The clean-up of a start, once it holds its lock: deletes in each of dirs
// (each directory once, however it is named) the temporary files that killed
// processes left (RemoveLeftTemporaryFiles). Returns a line for the user,
//   "note: removed 3 temporary files left by killed processes in /run/Market"
// or the empty text when there were none.
[[nodiscard]] std::string RemoveFilesLeftByKills(const std::vector<std::string>& dirs);

// The clean-up of a market's start, once it holds its lock, of what a
// school that was killed left in KestrinA.ini of runDir (nothing while a
// school holds the school's lock):
//   - killed at its end, after its market had ended (Stop_No = 0 in
//     Kestrin.ini), with its own Stop_No at its Gen_No: the end is
//     finished as the school would have, Stop_No = 0 and Running = 0 in one
//     write, so that the next school starts afresh with the next run;
//   - otherwise Running = 1 is set to 0, and the school's Stop_No is left
//     for the next school to resume from.
// Returns a line for the user, or the empty text when there was nothing to
// do:
//   "note: /run/KestrinA.ini: the school was killed at the end of its run:
//    its end finished (Stop_No = 0, Running = 0)"
//   "note: /run/KestrinA.ini: Running = 1 of a school that no longer runs
//    (it was killed) set to 0"
// (one line each). Throws IoError when the file cannot be written.
[[nodiscard]] std::string FinishWhatAKilledSchoolLeft(const std::string& runDir);

}  // namespace kestrin::protocol
