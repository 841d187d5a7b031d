// Our platform layer: what the programs need of the operating system.
//
// Paths use "/" as the separator; a doubled "/" is harmless. Each program
// works in its ExeDir, so relative paths in the settings files are relative
// to the run directory wherever the program was started from.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace kestrin {

// The directory of the program file as started (argv[0], or the PATH entry
// it was found in), absolute and ending with "/". Symbolic links are not
// resolved: a run directory may hold links to the built programs, and the
// settings files are found beside the link.
std::string ExeDirFromArgv0(const char* argv0);

// Makes dir the current directory. Throws IoError.
void ChangeDirectory(const std::string& dir);

// Free space of the filesystem of dir in bytes (64-bit), -1 when it cannot be
// determined.
std::int64_t FreeSpaceBytes(const std::string& dir);

// Starts program detached from the terminal: its own session (as setsid
// gives), standard input from /dev/null, standard output and error appended
// to logFile (by convention program + ".log"). Returns true when the program
// file was executed; false when it could not be (missing, not executable,
// logFile not writable). The program is not a child of the caller, so it
// never lingers as a zombie.
bool SpawnDetached(const std::string& program, const std::string& logFile);

// SpawnDetached with what the caller may watch: the started program's
// process id, or the errno of what failed (the exec, most often).
struct SpawnResult {
  pid_t pid = -1;
  int error = 0;
  [[nodiscard]] bool started() const { return pid > 0 && error == 0; }
};
[[nodiscard]] SpawnResult SpawnDetachedProcess(const std::string& program,
                                               const std::string& logFile);

// True while the process pid exists and has not ended (a zombie has ended).
[[nodiscard]] bool ProcessAlive(pid_t pid);

// Sleeps the calling thread.
void SleepMilliseconds(int ms);

// The Exit button: SIGINT or SIGTERM sets the request. Process-wide because
// signals are; Reset gives tests a clean state.
class ExitRequest {
 public:
  // Installs the handlers for SIGINT and SIGTERM; a second signal has the
  // same effect as the first.
  static void InstallSignalHandlers();
  // The same for a program whose orderly stop takes a while and saves its
  // state: the first signal also writes firstNotice to standard error (say
  // what will happen and that a second signal ends at once); a second signal,
  // a second or more after the first, writes secondNotice to standard error
  // and ends the process at once, by that signal, as if no handler were
  // installed (exit status 128 + the signal's number in a shell). One sooner
  // is the first one delivered twice (timeout(1) sends its signal to the
  // program and to its process group) and changes nothing. Each notice is
  // one line, written as given (end it with "\n"), at most 1024 bytes.
  static void InstallSignalHandlers(std::string_view firstNotice, std::string_view secondNotice);
  [[nodiscard]] static bool Pending();
  static void Set();
  static void Reset();
};

// Reports an error the way a program ends on one outside its generation
// guard: the text on standard error. The caller then exits non-zero.
void ShowError(std::string_view text);

// The same for an error that cause raised. When cause is a DiskError the
// text also goes to the system log (syslog(3), facility user, under the
// program's name and process id), a place that does not need the disk:
// standard error may be a file on the disk that failed. Without a system
// logger (no /dev/log) that part is lost, and standard error remains.
void ShowError(std::string_view text, const std::exception& cause);

}  // namespace kestrin
