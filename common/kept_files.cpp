/*
 * Rewrites files in place through a table of descriptors indexed by key, where -1 marks an empty
 * slot. Write tries the slot's descriptor first and otherwise opens the file by name; both routes
 * end in Overwrite. A newly opened descriptor enters the table only after its first write
 * succeeded, and leaves it through Forget, which the destructor reaches by way of CloseAll.
 */
#include "common/kept_files.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/files.h"

namespace kestrin {
namespace {

// Writes all of content at offset 0; false (errno set) on a failed or short
// write.
bool WriteAllAtStart(int fd, std::string_view content) {
  off_t offset = 0;
  while (!content.empty()) {
    const ssize_t n = ::pwrite(fd, content.data(), content.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A return of zero sets no errno, so one is supplied for the caller's error text.
      if (n == 0) errno = ENOSPC;
      return false;
    }
    content.remove_prefix(static_cast<std::size_t>(n));
    offset += n;
  }
  return true;
}

// Writes content over the open file fd whose size was oldSize and trims it.
bool Overwrite(int fd, std::string_view content, off_t oldSize) {
  // Trimming waits for the whole write: 3 bytes over a 17-byte file go in first, then the file is
  // cut to 3. After a failed write nothing is trimmed.
  return WriteAllAtStart(fd, content) && (oldSize <= static_cast<off_t>(content.size()) ||
                                          ::ftruncate(fd, static_cast<off_t>(content.size())) == 0);
}

}  // namespace

KeptFiles::KeptFiles(std::size_t capacity) : fds_(capacity, -1) {}

KeptFiles::~KeptFiles() { CloseAll(); }

void KeptFiles::Write(std::size_t key, const std::string& path, std::string_view content) {
  const bool keepable = key < fds_.size();
  if (keepable && fds_[key] >= 0) {
    struct stat st {};
    if (::fstat(fds_[key], &st) == 0 && st.st_nlink > 0) {
      if (Overwrite(fds_[key], content, st.st_size)) return;
      // Saved before Forget, whose close may overwrite errno.
      const int error = errno;
      Forget(key);
      ThrowFileError(path + ": cannot write", error);
    }
    Forget(key);  // deleted or replaced since: the name is opened again
  }
  int fd;
  do {
    // Without O_TRUNC the old content stays until Overwrite replaces it.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) ThrowFileError(path + ": cannot open for writing", errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !Overwrite(fd, content, st.st_size)) {
    const int error = errno;
    ::close(fd);
    ThrowFileError(path + ": cannot write", error);
  }
  if (keepable) {
    fds_[key] = fd;
  } else if (::close(fd) != 0) {
    ThrowFileError(path + ": cannot write", errno);
  }
}

void KeptFiles::Forget(std::size_t key) {
  ::close(fds_[key]);
  fds_[key] = -1;
}

void KeptFiles::CloseAll() {
  for (std::size_t key = 0; key < fds_.size(); ++key) {
    if (fds_[key] >= 0) Forget(key);
  }
}

std::size_t KeptFiles::kept() const {
  return static_cast<std::size_t>(
      std::count_if(fds_.begin(), fds_.end(), [](int fd) { return fd >= 0; }));
}

std::size_t KeptFiles::Capacity(std::size_t wanted, std::size_t reserve) {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur == RLIM_INFINITY) return wanted;
  const rlim_t needed = static_cast<rlim_t>(wanted + reserve);
  // With wanted 1100, reserve 256 and a soft limit of 300, needed is 1356; a hard limit of 1000
  // would cap the raise there and give a capacity of 744.
  if (limit.rlim_cur < needed) {
    struct rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? needed : std::min(needed, limit.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  // Keeps the unsigned subtraction below from wrapping.
  if (limit.rlim_cur <= reserve) return 0;
  return std::min<std::size_t>(wanted, static_cast<std::size_t>(limit.rlim_cur) - reserve);
}

}  // namespace kestrin
