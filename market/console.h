// The market's window on a terminal.
//
// The numbered messages go to standard output as the Window makes them. When
// standard output is a terminal, the bottom row holds one status line in
// place of the status bar, redrawn by the timer tick: the generation, the
// generations per second, the time left, the last price and the free disk
// space. The messages scroll above it (a scroll region that spares the last
// row). Nothing but the messages is written when the output is not a
// terminal, so a redirected run gives a plain log.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace kestrin::market {

// What the status line shows.
struct Progress {
  std::int32_t generation = 0;  // Stop_No
  std::int32_t genNo = 0;       // Gen_No
  std::optional<long double> lastPrice;
  long double freeSpaceMB = 0;
};

// The generations still to run, Gen_No - Stop_No and at least 0, in 64 bits
// (Gen_No may be any 32-bit value).
inline std::int64_t GenerationsLeft(const Progress& progress) {
  const std::int64_t left = std::int64_t{progress.genNo} - progress.generation;
  return left > 0 ? left : 0;
}

// The text of the status line, for example
//   "Generation 120 of 2000 | 215.3 gen/s | 0:00:08 left | P(t+1) = 80.0123 |
//    Free Disk Space : 52345.1MB"
// (one line). A rate of 0 or less shows "-- gen/s" and "--:--:-- left".
std::string StatusText(const Progress& progress, double generationsPerSecond);

class Console {
 public:
  // Draws on out only when terminal is true (main passes isatty(stdout)).
  Console(std::FILE* out, bool terminal);
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // True when fd 1 is a terminal.
  static bool StdoutIsTerminal();

  // Starts the rate clock at the given generation and reserves the last row.
  void Start(std::int32_t generation);
  // Redraws the status line (nothing when not drawing).
  void Refresh(const Progress& progress);
  // Gives the terminal back: the scroll region is reset and the cursor put
  // below the status line. Called by the destructor when not called before.
  void Finish();

  // Generations per second since Start (0 before the first generation).
  [[nodiscard]] double GenerationsPerSecond(std::int32_t generation) const;

  [[nodiscard]] bool drawing() const { return terminal_; }

 private:
  void ReserveLastRow();

  std::FILE* out_;
  bool terminal_;
  bool started_ = false;
  int rows_ = 0;
  int cols_ = 0;
  std::int32_t startGeneration_ = 0;
  std::chrono::steady_clock::time_point startTime_;
};

}  // namespace kestrin::market
