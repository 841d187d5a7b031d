/*
 * Keeps a second program of the same role out of a run directory with an flock on a file, and
 * cleans up what killed processes left there. Acquire opens, checks and locks the file and may
 * write the process id into it; IsHeld and LastHolder only read, through descriptors of their own.
 * The kernel's lock alone decides whether a role is taken, while the id in the file serves the
 * messages. The clean-up functions rest on that: FinishWhatAKilledSchoolLeft changes the school's
 * settings only when the school's lock is free.
 */
#include "protocol/run_lock.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>
#include <utility>

#include "common/files.h"
#include "common/ini.h"
#include "protocol/flags.h"

namespace kestrin::protocol {
namespace {

// How long a start retries a lock that is held: longer than any look takes
// on a loaded machine, short enough to count as refusing at once.
constexpr auto kAcquireRetryFor = std::chrono::milliseconds(500);
// About 100 tries fit into the time above.
constexpr auto kAcquireRetryEvery = std::chrono::milliseconds(5);

// A count of decimal digits and nothing else; nullopt otherwise.
std::optional<std::int32_t> PlainInteger(std::string_view text) {
  std::int32_t value = 0;
  // A number too large for 32 bits, such as 2147483648, comes back as an error here, and "12x"
  // leaves end short of the text's end. Both give nullopt, not a part of the number.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 0)
    return std::nullopt;
  return value;
}

std::string_view RoleProgram(RunRole role) {
  return role == RunRole::Market ? "Kestrinp" : "KestrinAp";
}

// Repeats a flock that a signal interrupted. After another failure errno is still that of flock,
// and the callers read it to tell a held lock from an error.
int FlockNoEintr(int fd, int operation) {
  int result;
  do {
    result = ::flock(fd, operation);
  } while (result != 0 && errno == EINTR);
  return result;
}

}  // namespace

std::string_view LockFileName(RunRole role) {
  return role == RunRole::Market ? "Kestrinp.lock" : "KestrinAp.lock";
}

std::string LockFilePath(const std::string& runDir, RunRole role) {
  std::string path = runDir;
  // "/run" and "/run/" give the same path; an empty runDir stays empty and so means the current
  // directory.
  if (!path.empty() && path.back() != '/') path += '/';
  path += LockFileName(role);
  return path;
}

std::string HolderText(std::optional<pid_t> pid) {
  return pid ? "process " + std::to_string(*pid) : std::string("another process");
}

RunLock RunLock::Acquire(const std::string& runDir, RunRole role, HolderRecord record) {
  // The object owns the descriptor from the moment it is opened, so a throw further down closes it
  // through the destructor.
  RunLock lock;
  lock.path_ = LockFilePath(runDir, role);
  // Never through a link (the PID would be written where it points), and
  // without blocking on whatever else may stand in the file's place.
  lock.fd_ =
      ::open(lock.path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (lock.fd_ < 0) {
    // Saved at once, because the lstat below may overwrite errno before the message is built.
    const int error = errno;
    struct stat st {};
    // O_NOFOLLOW makes the open of a link fail; lstat looks at the link itself, so the user is
    // told about the link and not just given the system's error.
    if (::lstat(lock.path_.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      throw IoError(lock.path_ +
                    ": the run lock is a symbolic link: refused (remove it; the program makes "
                    "its own)");
    }
    throw IoError(lock.path_ + ": cannot open the run lock: " + std::strerror(error));
  }
  struct stat st {};
  // Asks the open descriptor and not the path, so the answer is about the very file that will be
  // locked and written.
  if (::fstat(lock.fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    throw IoError(lock.path_ + ": the run lock is not a regular file: refused (remove it)");
  }
  const auto giveUp = std::chrono::steady_clock::now() + kAcquireRetryFor;
  while (FlockNoEintr(lock.fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      throw IoError(lock.path_ + ": cannot take the run lock: " + std::strerror(errno));
    }
    // Looked at only after a failed try, so at least one try is made however slow the machine is.
    // A steady clock keeps the wait the same when the system time is changed.
    if (std::chrono::steady_clock::now() >= giveUp) {
      const std::optional<pid_t> holder = LastHolder(runDir, role);
      throw RunLockHeld(std::string(RoleProgram(role)) + " is already running in this directory (" +
                            HolderText(holder) + " holds " + lock.path_ + ")",
                        holder);
    }
    std::this_thread::sleep_for(kAcquireRetryEvery);
  }
  if (record == HolderRecord::AtOnce) lock.RecordHolder();
  return lock;
}

void RunLock::RecordHolder() const {
  const std::string text = std::to_string(::getpid()) + "\n";
  // Emptied first so that nothing of a longer id stays behind: "99\n" written over "12345\n" would
  // leave "99\n45\n". The write goes to offset 0 whatever the file position, and a short write
  // counts as a failure.
  if (::ftruncate(fd_, 0) != 0 ||
      ::pwrite(fd_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    throw IoError(path_ + ": cannot write the run lock: " + std::strerror(errno));
  }
}

RunLock::~RunLock() {
  // Closing the descriptor is what gives the lock back; -1 marks an object that holds none. The
  // file itself stays.
  if (fd_ >= 0) ::close(fd_);
}

// The source is left with -1, so only one of the two objects closes the descriptor.
RunLock::RunLock(RunLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

RunLock& RunLock::operator=(RunLock&& other) noexcept {
  if (this != &other) {
    // A lock this object already held is given up before it takes over the other one.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

bool IsHeld(const std::string& runDir, RunRole role) {
  const std::string path = LockFilePath(runDir, role);
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  // A shared lock is refused exactly while some process holds the
  // exclusive one; the look itself is given back at once.
  const bool held = FlockNoEintr(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

std::optional<pid_t> LastHolder(const std::string& runDir, RunRole role) {
  const std::string path = LockFilePath(runDir, role);
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[32];
  ssize_t n;
  do {
    n = ::pread(fd, buffer, sizeof buffer - 1, 0);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  long long pid = 0;
  ssize_t i = 0;
  for (; i < n && buffer[i] >= '0' && buffer[i] <= '9' && pid < 1'000'000'000; ++i)
    pid = pid * 10 + (buffer[i] - '0');
  // Accepts digits up to a line end or the end of what was read: "1234\n" and "1234" give 1234,
  // while "12x", "0\n" and a text without a leading digit give nullopt.
  if (i == 0 || pid <= 0 || (i < n && buffer[i] != '\n')) return std::nullopt;
  return static_cast<pid_t>(pid);
}

namespace {
// Shared by the function that writes the line and the one that recognises it, so the two cannot
// drift apart.
constexpr std::string_view kSchoolFailureStart = "KestrinA: generation ";
constexpr std::string_view kSchoolFailureMiddle = " failed: ";
}  // namespace

std::string SchoolFailureLine(std::int32_t generation, std::string_view what) {
  return std::string(kSchoolFailureStart) + std::to_string(generation) +
         std::string(kSchoolFailureMiddle) + std::string(what);
}

bool IsSchoolFailureLine(std::string_view line) {
  if (!line.starts_with(kSchoolFailureStart)) return false;
  std::size_t i = kSchoolFailureStart.size();
  const std::size_t digits = i;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
  // Needs at least one digit between the two fixed parts. What follows " failed: " is free, so a
  // line with an empty reason is recognised too.
  return i > digits && line.substr(i).starts_with(kSchoolFailureMiddle);
}

std::string RemoveFilesLeftByKills(const std::vector<std::string>& dirs) {
  std::set<std::string> seen;
  int removed = 0;
  std::string where;
  for (const std::string& dir : dirs) {
    char resolved[PATH_MAX];
    // An empty name stands for the current directory. A directory that cannot be resolved, for
    // example because it does not exist yet, is passed over without an error.
    if (::realpath(dir.empty() ? "." : dir.c_str(), resolved) == nullptr) continue;
    // Compares resolved paths, so "Market" and "./Market/" are cleaned once and named once in the
    // note.
    if (!seen.insert(resolved).second) continue;
    const int here = RemoveLeftTemporaryFiles(resolved);
    if (here == 0) continue;
    removed += here;
    where += (where.empty() ? " in " : ", ") + std::string(resolved);
  }
  // By now the directories where something was removed are joined as " in /a, /b"; those without a
  // find are not named.
  if (removed == 0) return {};
  return "note: removed " + std::to_string(removed) + " temporary file" +
         (removed == 1 ? "" : "s") + " left by killed processes" + where;
}

std::string FinishWhatAKilledSchoolLeft(const std::string& runDir) {
  // Comes before any look at the flags, because Running = 1 is right while a school is alive.
  if (IsHeld(runDir, RunRole::School)) return {};
  std::string dir = runDir;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  const std::string path = dir + std::string(kSchoolSettingsFile);
  const FlagFile school(path);
  if (!FileExists(path) || !school.IsSet(ControlFlag::Running)) return {};
  const std::string marketIni = dir + std::string(kMarketSettingsFile);
  // Text that is missing or not a plain number becomes nullopt, which does not equal 0. Unreadable
  // counters thus never count as a finished run and lead to the plain reset at the end.
  const std::optional<std::int32_t> marketStopNo =
      PlainInteger(FlagFile(marketIni).Text(ControlFlag::Stop_No));
  const std::optional<std::int32_t> stopNo = PlainInteger(school.Text(ControlFlag::Stop_No));
  const std::optional<std::int32_t> genNo =
      PlainInteger(ReadIniString("Business_School", "Gen_No", path));
  // With the market at 0 and the school at Stop_No 30 of Gen_No 30 the run was over. At Stop_No 12
  // of 30, or with the market still at 30, the school has something to resume, and its counter
  // must survive.
  if (marketStopNo == 0 && stopNo && genNo && *stopNo > 0 && *stopNo >= *genNo) {
    // Both flags go in one call. Were Running cleared alone and the process killed before Stop_No
    // was, the next start would return early at the Running check and the old counter would stay.
    school.Write({{ControlFlag::Stop_No, 0}, {ControlFlag::Running, 0}});
    return "note: " + path +
           ": the school was killed at the end of its run: its end finished (Stop_No = 0, "
           "Running = 0)";
  }
  // Stop_No is deliberately not touched here, since the next school resumes from it.
  school.Clear(ControlFlag::Running);
  return "note: " + path + ": Running = 1 of a school that no longer runs (it was killed) set to 0";
}

}  // namespace kestrin::protocol
