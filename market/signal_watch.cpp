/*
 * The constructor opens an inotify descriptor that queues removals even between waits; each wait
 * polls it, then empties it, and a descriptor of -1 selects the sleeping fallback.
 */
#include "market/signal_watch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/platform.h"

namespace kestrin::market {
namespace {

// The sleep of the fallback wait.
constexpr int kFallbackSleepMs = 3;

}  // namespace

SignalWatch::SignalWatch(const std::string& dir) {
  // Non-blocking, so that the draining read ends on an empty queue instead of hanging.
  fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd_ < 0) return;
  const std::string path = dir.empty() ? "." : dir;
  if (::inotify_add_watch(fd_, path.c_str(), IN_DELETE | IN_MOVED_FROM) < 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

SignalWatch::~SignalWatch() {
  if (fd_ >= 0) ::close(fd_);
}

void SignalWatch::WaitForRemoval(int timeoutMs) {
  // A negative timeout would make poll wait without limit.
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
  // Events left queued would end the next wait at once.
  while (::read(fd_, buffer, sizeof buffer) > 0) {
  }
}

}  // namespace kestrin::market
