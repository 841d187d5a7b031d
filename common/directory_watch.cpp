/*
 * Waits for a change in a directory through a non-blocking inotify descriptor, or by short sleeps
 * when there is none. The constructor leaves fd_ at -1 when no watch can be set, and Wait chooses
 * its way by that value. DirectoryOfPrefix works on the string alone.
 */
#include "common/directory_watch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/platform.h"

namespace kestrin {
namespace {

// The sleep of the fallback wait.
constexpr int kFallbackSleepMs = 2;

}  // namespace

DirectoryWatch::DirectoryWatch(const std::string& dir, Event event) {
  fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd_ < 0) return;
  const std::string path = dir.empty() ? "." : dir;
  const std::uint32_t mask =
      event == Event::Arrival ? (IN_CREATE | IN_MOVED_TO) : (IN_DELETE | IN_MOVED_FROM);
  if (::inotify_add_watch(fd_, path.c_str(), mask) < 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

DirectoryWatch::~DirectoryWatch() {
  if (fd_ >= 0) ::close(fd_);
}

void DirectoryWatch::Wait(int timeoutMs) {
  // poll would take a negative timeout as a wait without end.
  timeoutMs = std::max(timeoutMs, 0);
  if (fd_ < 0) {
    SleepMilliseconds(std::min(kFallbackSleepMs, timeoutMs));
    return;
  }
  pollfd p{fd_, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, timeoutMs);
  } while (ready < 0 && errno == EINTR);
  // Drain the queue: which file it was does not matter.
  alignas(inotify_event) char buffer[4096];
  // The descriptor is non-blocking, so read fails once the queue is empty. Events left in it would
  // end the next wait at once.
  while (::read(fd_, buffer, sizeof buffer) > 0) {
  }
}

std::string DirectoryOfPrefix(const std::string& prefix) {
  const std::size_t slash = prefix.rfind('/');
  return slash == std::string::npos ? std::string() : prefix.substr(0, slash + 1);
}

}  // namespace kestrin
