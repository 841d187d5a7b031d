// Waiting for a file to appear in a directory without spinning a core and
// without the latency of a fixed sleep: an inotify watch on the directory
// wakes the waiter as soon as a file is created or renamed into it. Where
// inotify is not available the wait falls back to short sleeps.
#pragma once

#include <string>

namespace kestrin::school {

class DirectoryWatch {
 public:
  // Watches dir ("" or a prefix without a directory part: the current
  // directory). Never fails: without a watch, waits are short sleeps.
  explicit DirectoryWatch(const std::string& dir);
  ~DirectoryWatch();
  DirectoryWatch(const DirectoryWatch&) = delete;
  DirectoryWatch& operator=(const DirectoryWatch&) = delete;

  // Returns when a file was created in or renamed into the directory since
  // the last call (at once when that happened before this call), or after
  // about timeoutMs milliseconds; with the fallback, after a short sleep.
  // The caller looks for its file afterwards: a return is a hint, not a
  // promise.
  void WaitForChange(int timeoutMs);

  [[nodiscard]] bool Watching() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The directory part of a prefix used by plain concatenation ("Market/" ->
// "Market/", "run/Tree" -> "run/", "Tree" -> "").
std::string DirectoryOfPrefix(const std::string& prefix);

}  // namespace kestrin::school
