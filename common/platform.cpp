#include "common/platform.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <linux/close_range.h>
#include <unistd.h>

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

extern "C" void OnExitSignal(int) { exitRequested.store(true); }

// Reports errno on the pipe and ends the child (async-signal-safe only).
[[noreturn]] void ChildFail(int pipeFd) {
  int e = errno;
  ssize_t ignored = ::write(pipeFd, &e, sizeof e);
  (void)ignored;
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
bool SpawnDetached(const std::string& program, const std::string& logFile) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  // Everything the child needs is prepared before the fork.
  const char* programPath = program.c_str();
  const char* logPath = logFile.c_str();
  char* const argv[] = {const_cast<char*>(programPath), nullptr};

  const pid_t child = ::fork();
  if (child < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return false;
  }
  if (child == 0) {
    ::close(fds[0]);
    if (::setsid() < 0) ChildFail(fds[1]);
    const pid_t grandchild = ::fork();
    if (grandchild < 0) ChildFail(fds[1]);
    if (grandchild > 0) ::_exit(0);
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
  int childErrno = 0;
  ssize_t n;
  do {
    n = ::read(fds[0], &childErrno, sizeof childErrno);
  } while (n < 0 && errno == EINTR);
  ::close(fds[0]);
  return n == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void SleepMilliseconds(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void ExitRequest::InstallSignalHandlers() {
  struct sigaction action {};
  action.sa_handler = OnExitSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

bool ExitRequest::Pending() { return exitRequested.load(); }
void ExitRequest::Set() { exitRequested.store(true); }
void ExitRequest::Reset() { exitRequested.store(false); }

void ShowError(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace kestrin
