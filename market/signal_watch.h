// The market's side of waiting for the school: a watch on the directory of
// the generation signal files that wakes the waiter as soon as a file there
// is deleted or renamed away, so the wait neither spins a core nor loses the
// time of a fixed sleep after the school has deleted the signal file. Where
// inotify is not available the wait falls back to short sleeps.
#pragma once

#include <string>

namespace kestrin::market {

class SignalWatch {
 public:
  // Watches the directory dir. Never fails: without a watch, waits are
  // short sleeps.
  explicit SignalWatch(const std::string& dir);
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // Returns when a file of the directory was deleted or renamed away since
  // the last call (at once when that happened before this call), or after
  // about timeoutMs milliseconds; with the fallback, after a short sleep.
  // A return is a hint: the caller looks for its file again.
  void WaitForRemoval(int timeoutMs);

  [[nodiscard]] bool Watching() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace kestrin::market
