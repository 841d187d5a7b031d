/*
 * Averages the pace over the whole run, from a start time and generation fixed at construction,
 * and hands it to a Window.
 */
#include "window/progress_meter.h"

#include <chrono>

namespace kestrin::window {
namespace {

double SteadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// clock_ must stay declared before started_, whose initializer calls it.
ProgressMeter::ProgressMeter(std::int32_t startGen, Clock clock)
    : startGen_(startGen),
      clock_(clock ? std::move(clock) : Clock(SteadySeconds)),
      started_(clock_()) {}

void ProgressMeter::Publish(Window& window, std::int32_t generation, std::int32_t genNo) const {
  const double elapsed = clock_() - started_;
  const double done = static_cast<double>(generation) - static_cast<double>(startGen_);
  double rate = 0;
  double left = -1;
  // With startGen_ 100, generation 150, genNo 200 and 10 seconds elapsed, rate is 5 and left is
  // 10.
  if (elapsed > 0 && done > 0) {
    rate = done / elapsed;
    const double remaining = static_cast<double>(genNo) - static_cast<double>(generation);
    left = remaining > 0 ? remaining / rate : 0;
  }
  window.SetProgress(generation, genNo, rate, left);
}

}  // namespace kestrin::window
