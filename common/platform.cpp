#include "common/platform.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.h"

namespace kestrin {
namespace {

std::string CurrentDirectory() {
  std::vector<char> buffer(PATH_MAX);
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return "/";
    buffer.resize(buffer.size() * 2);
  }
  return buffer.data();
}

// The directory part of path, ending with "/" ("" when path has none).
std::string DirectoryOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Drops "." components and doubled separators; ".." stays, since removing it
// by text would be wrong across a symbolic link.
std::string Tidy(const std::string& path) {
  std::string out;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(pos, slash - pos);
    if (!part.empty() && part != ".") out += "/" + part;
    pos = slash + 1;
  }
  return out + "/";
}

std::string Absolute(const std::string& dir) {
  if (!dir.empty() && dir[0] == '/') return Tidy(dir);
  return Tidy(CurrentDirectory() + "/" + dir);
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string ExeDirFromProc() {
  std::vector<char> buffer(PATH_MAX + 1);
  ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n <= 0) return Absolute("");
  return Absolute(DirectoryOf(std::string(buffer.data(), static_cast<std::size_t>(n))));
}

std::atomic<bool> exitRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");
std::atomic<int> exitSignals{0};
static_assert(std::atomic<int>::is_always_lock_free,
              "the signal handler needs a lock-free counter");

// The notices of InstallSignalHandlers(first, second), written before the
// handlers are installed and only read by them.
struct Notice {
  std::array<char, 1024> text{};
  std::size_t size = 0;
  void Set(std::string_view s) {
    size = std::min(s.size(), text.size());
    std::copy_n(s.data(), size, text.data());
  }
  void Write() const {
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::write(STDERR_FILENO, text.data() + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
};
Notice firstNotice;
Notice secondNotice;
bool endAtSecondSignal = false;

// A signal this soon after the first is the same request delivered twice:
// timeout(1) sends its SIGTERM to the program and then to its own process
// group, the program included; Ctrl-C reaches a program and the tool that
// started it in the same process group, which may pass it on.
constexpr std::int64_t kSameRequestNs = 1'000'000'000;
std::atomic<std::int64_t> firstSignalNs{0};
static_assert(std::atomic<std::int64_t>::is_always_lock_free,
              "the signal handler needs a lock-free time");

std::int64_t MonotonicNs() {
  struct timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Async-signal-safe only: atomics, clock_gettime(2), write(2), signal(2) and
// raise(3).
extern "C" void OnExitSignal(int sig) {
  const int saved = errno;
  exitRequested.store(true);
  if (endAtSecondSignal) {
    const std::int64_t now = MonotonicNs();
    if (exitSignals.fetch_add(1) == 0) {
      firstSignalNs.store(now);
      firstNotice.Write();
    } else if (now - firstSignalNs.load() >= kSameRequestNs) {
      secondNotice.Write();
      // Blocked while this handler runs: the default action ends the process
      // as soon as it returns.
      ::signal(sig, SIG_DFL);
      ::raise(sig);
    }
  }
  errno = saved;
}

void InstallExitHandler() {
  struct sigaction action {};
  action.sa_handler = OnExitSignal;
  sigemptyset(&action.sa_mask);
  // Both signals are blocked while either handler runs, so two at once count
  // one after the other.
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

// What the children of a detached start tell the caller on the status pipe,
// each in one write (shorter than PIPE_BUF, so never mixed).
struct SpawnNews {
  enum Kind : int { kStarted = 1, kFailed = 2 } kind;
  int value;  // the program's process id, or errno
};

void SendNews(int pipeFd, SpawnNews news) {
  ssize_t ignored = ::write(pipeFd, &news, sizeof news);
  (void)ignored;
}

// Reports errno on the pipe and ends the child (async-signal-safe only).
[[noreturn]] void ChildFail(int pipeFd) {
  SendNews(pipeFd, {SpawnNews::kFailed, errno});
  ::_exit(127);
}

}  // namespace

std::string ExeDirFromArgv0(const char* argv0) {
  const std::string name = argv0 ? argv0 : "";
  if (name.find('/') != std::string::npos) return Absolute(DirectoryOf(name));
  if (!name.empty()) {
    const char* path = std::getenv("PATH");
    std::string entries = path ? path : "";
    std::size_t pos = 0;
    while (pos <= entries.size()) {
      std::size_t colon = entries.find(':', pos);
      if (colon == std::string::npos) colon = entries.size();
      // An empty entry stands for the current directory.
      const std::string dir = colon > pos ? entries.substr(pos, colon - pos) : std::string(".");
      if (IsExecutableFile(dir + "/" + name)) return Absolute(dir + "/");
      pos = colon + 1;
    }
  }
  return ExeDirFromProc();
}

void ChangeDirectory(const std::string& dir) {
  if (::chdir(dir.c_str()) != 0) {
    throw IoError(dir + ": cannot change to the directory: " + std::strerror(errno));
  }
}

std::int64_t FreeSpaceBytes(const std::string& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return -1;
  const unsigned long long blocks = st.f_bavail;
  const unsigned long long size = st.f_frsize ? st.f_frsize : st.f_bsize;
  if (size != 0 && blocks > static_cast<unsigned long long>(INT64_MAX) / size) return INT64_MAX;
  return static_cast<std::int64_t>(blocks * size);
}

// Started through a double fork, so the program is adopted by init and
// never lingers as a zombie of a parent that does not wait for it. A pipe
// that closes on exec tells the parent whether the exec succeeded.
SpawnResult SpawnDetachedProcess(const std::string& program, const std::string& logFile) {
  SpawnResult result;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    result.error = errno;
    return result;
  }
  // Everything the child needs is prepared before the fork.
  const char* programPath = program.c_str();
  const char* logPath = logFile.c_str();
  char* const argv[] = {const_cast<char*>(programPath), nullptr};

  const pid_t child = ::fork();
  if (child < 0) {
    result.error = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return result;
  }
  if (child == 0) {
    ::close(fds[0]);
    if (::setsid() < 0) ChildFail(fds[1]);
    const pid_t grandchild = ::fork();
    if (grandchild < 0) ChildFail(fds[1]);
    if (grandchild > 0) {
      SendNews(fds[1], {SpawnNews::kStarted, static_cast<int>(grandchild)});
      ::_exit(0);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int in = ::open("/dev/null", O_RDONLY);
    if (in < 0) ChildFail(fds[1]);
    int out = ::open(logPath, O_WRONLY | O_CREAT | O_APPEND, 0666);
    if (out < 0) ChildFail(fds[1]);
    if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ChildFail(fds[1]);
    if (in > 2) ::close(in);
    if (out > 2) ::close(out);
    // Descriptors the caller holds without close-on-exec (the live page's
    // connections, say) must not live on in the started program; the status
    // pipe is close-on-exec already. Best effort on kernels without it.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execv(programPath, argv);
    ChildFail(fds[1]);
  }
  ::close(fds[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // The pipe ends when the intermediate child has ended and the program's
  // exec has closed its copy.
  for (;;) {
    SpawnNews news{};
    const ssize_t n = ::read(fds[0], &news, sizeof news);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof news)) break;
    if (news.kind == SpawnNews::kStarted) result.pid = news.value;
    if (news.kind == SpawnNews::kFailed && result.error == 0) result.error = news.value;
  }
  ::close(fds[0]);
  if (result.error == 0 && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) result.error = ECHILD;
  if (result.error != 0) result.pid = -1;
  return result;
}

bool SpawnDetached(const std::string& program, const std::string& logFile) {
  return SpawnDetachedProcess(program, logFile).started();
}

bool ProcessAlive(pid_t pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  // A process that has ended but is not yet reaped (its parent, or an init
  // that does not reap, has not waited for it) is no longer alive.
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* stat = std::fopen(path, "re");
  if (stat == nullptr) return true;
  char line[512];
  const bool read = std::fgets(line, sizeof line, stat) != nullptr;
  std::fclose(stat);
  if (!read) return true;
  const char* close = std::strrchr(line, ')');
  return close == nullptr || close[1] != ' ' || (close[2] != 'Z' && close[2] != 'X');
}

void SleepMilliseconds(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void ExitRequest::InstallSignalHandlers() {
  endAtSecondSignal = false;
  InstallExitHandler();
}

void ExitRequest::InstallSignalHandlers(std::string_view first, std::string_view second) {
  firstNotice.Set(first);
  secondNotice.Set(second);
  endAtSecondSignal = true;
  InstallExitHandler();
}

bool ExitRequest::Pending() { return exitRequested.load(); }
void ExitRequest::Set() { exitRequested.store(true); }
void ExitRequest::Reset() {
  exitRequested.store(false);
  exitSignals.store(0);
}

void ShowError(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

void ShowError(std::string_view text, const std::exception& cause) {
  ShowError(text);
  if (dynamic_cast<const DiskError*>(&cause) == nullptr) return;
  ::openlog(program_invocation_short_name, LOG_PID, LOG_USER);
  ::syslog(LOG_ERR, "%.*s", static_cast<int>(text.size()), text.data());
  ::closelog();
}

}  // namespace kestrin
