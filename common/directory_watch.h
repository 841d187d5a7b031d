// Waiting for a file of a directory to appear or to go, without spinning a
// core and without the latency of a fixed sleep: an inotify watch on the
// directory wakes the waiter as soon as it happens. The school waits for the
// market's generation signal to appear; the market waits for the school to
// delete it. Where inotify is not available the wait falls back to short
// sleeps.
#pragma once

#include <string>

namespace kestrin {

class DirectoryWatch {
 public:
  enum class Event {
    Arrival,  // a file created in or renamed into the directory
    Removal,  // a file deleted from or renamed out of the directory
  };

  // Watches dir ("" is the current directory) for event. Never fails:
  // without a watch, waits are short sleeps.
  DirectoryWatch(const std::string& dir, Event event);
  ~DirectoryWatch();
  DirectoryWatch(const DirectoryWatch&) = delete;
  DirectoryWatch& operator=(const DirectoryWatch&) = delete;

  // Returns when the event happened since the last call (at once when it
  // happened before this call), or after about timeoutMs milliseconds; with
  // the fallback, after a short sleep. A return is a hint, not a promise: the
  // caller looks for its file again.
  void Wait(int timeoutMs);

  [[nodiscard]] bool Watching() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The directory part of a prefix used by plain concatenation ("Market/" ->
// "Market/", "run/Tree" -> "run/", "Tree" -> "").
std::string DirectoryOfPrefix(const std::string& prefix);

}  // namespace kestrin
