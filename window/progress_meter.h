// The pace of the run for the live page: generations per second since the
// process started and the time left until Gen_No. Reads a steady clock only;
// nothing it computes reaches a file of the run.
#pragma once

#include <cstdint>
#include <functional>

#include "common/window.h"

namespace kestrin::window {

class ProgressMeter {
 public:
  using Clock = std::function<double()>;  // seconds on a steady clock

  // startGen: the generation counter at start-up. clock is a seam for tests.
  explicit ProgressMeter(std::int32_t startGen, Clock clock = {});

  // Publishes generation n of genNo with the pace so far to window. The
  // rate is 0 and the time left unknown until a generation has been done.
  void Publish(Window& window, std::int32_t generation, std::int32_t genNo) const;

 private:
  std::int32_t startGen_;
  Clock clock_;
  double started_;
};

}  // namespace kestrin::window
