/*
 * Holds the memo, the chart and the status text in memory and refreshes the status from a polled
 * timer. Calls that change what is shown also bump version_ under mutex_, and TakeSnapshot copies
 * everything under the same lock, so a reader on another thread gets parts that belong together.
 * EventPump starts no thread: time and the exit request are looked at only when its caller pumps.
 */
#include "common/window.h"

#include <chrono>
#include <cstdint>
#include <string>

#include "common/format.h"
#include "common/platform.h"

namespace kestrin {

// One line in the memo and msgCount_ starting at 1 make message n land in line n until the ring
// wraps.
Window::Window(std::FILE* out) : out_(out), memo_{"edtMsg"} {}

void Window::ReplaceLine0(const std::string& text) {
  std::lock_guard lock(mutex_);
  memo_[0] = text;
  ++version_;
}

void Window::SetMsgCount(std::int32_t count) {
  std::lock_guard lock(mutex_);
  msgCount_ = count;
  ++version_;
}

std::int32_t Window::MsgCount() const {
  std::lock_guard lock(mutex_);
  return msgCount_;
}

void Window::Output_msg(const std::string& message) {
  std::string text;
  {
    std::lock_guard lock(mutex_);
    text = std::to_string(msgCount_) + ": " + message;
    const auto slot = static_cast<std::size_t>(msgCount_ % kMemoLines);
    // The memo holds fewer lines than the slot only when MsgCount was set
    // beyond 200 on a fresh memo; the line is then appended.
    if (msgCount_ < kMemoLines || slot >= memo_.size()) {
      memo_.push_back(text);
    } else {
      memo_[slot] = text;
    }
    // Adding as unsigned avoids signed overflow at the largest count.
    msgCount_ = static_cast<std::int32_t>(static_cast<std::uint32_t>(msgCount_) + 1u);
    ++version_;
  }
  // Written after the lock is released, so a slow console does not hold up a thread taking a
  // snapshot.
  if (out_ != nullptr) {
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fflush(out_);
  }
}

void Window::SetStartGen(std::int32_t startGen) {
  std::lock_guard lock(mutex_);
  startGen_ = startGen;
}

void Window::ShowGraph(std::int32_t generation, long double price) {
  std::lock_guard lock(mutex_);
  // The test goes by generation number, not chart size: with startGen_ 0, point 501 is the first
  // to drop one. The 64-bit sum cannot overflow.
  if (static_cast<std::int64_t>(generation) > static_cast<std::int64_t>(startGen_) + kChartPoints &&
      !chart_.empty()) {
    chart_.pop_front();
  }
  chart_.push_back({generation, price});
  ++version_;
}

void Window::SetStatus(const std::string& text) {
  std::lock_guard lock(mutex_);
  status_ = text;
  ++version_;
}

Window::Snapshot Window::TakeSnapshot() const {
  std::lock_guard lock(mutex_);
  Snapshot snapshot;
  snapshot.memo = memo_;
  snapshot.msgCount = msgCount_;
  snapshot.chart.assign(chart_.begin(), chart_.end());
  snapshot.status = status_;
  snapshot.version = version_;
  return snapshot;
}

namespace {

std::int64_t SteadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

EventPump::EventPump(Window& window, FreeSpaceQuery freeSpace, ExitCheck exitRequested,
                     TickHook onTick)
    : window_(window),
      freeSpace_(std::move(freeSpace)),
      exitRequested_(std::move(exitRequested)),
      onTick_(std::move(onTick)) {
  if (!freeSpace_) freeSpace_ = [] { return FreeSpaceBytes("."); };
}

void EventPump::Pump() {
  if (!ticked_ || SteadyNanoseconds() - lastTickNs_ >= 1'000'000'000) MeasureFreeSpace();
  // Once set, exitPressed_ stays set, even if the check later returns false.
  if (exitRequested_ && exitRequested_()) exitPressed_ = true;
}

void EventPump::MeasureFreeSpace() {
  const std::int64_t bytes = freeSpace_();
  freeSpaceMB_ = static_cast<long double>(bytes) * 0.000001L;
  window_.SetStatus("Free Disk Space : " + FormatGeneral(freeSpaceMB_) + "MB");
  ticked_ = true;
  // Taken after the query, so the next second counts from the end of this measurement, also when
  // it was called directly.
  lastTickNs_ = SteadyNanoseconds();
  if (onTick_) onTick_();
}

}  // namespace kestrin
