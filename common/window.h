// The window of a program, on our platform: a message memo, a price chart and
// a status text that are kept in memory, and an event pump that runs the
// one-second timer and picks up the Exit request.
//
// Output_msg writes its numbered line to the console at once (standard output
// for the market; the school's log, since it runs detached). The memo keeps
// the 200-line ring; the chart keeps the last 500 points. Another thread may
// take a Snapshot at any time (the live page); the simulation never waits for
// it beyond a short lock.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kestrin {

struct ChartPoint {
  int generation = 0;
  long double price = 0;
};

class Window {
 public:
  static constexpr int kMemoLines = 200;
  static constexpr int kChartPoints = 500;

  // out receives every message line as it is made (nullptr: none).
  explicit Window(std::FILE* out = stdout);
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // The memo starts as the one line "edtMsg".
  // Replaces line 0 (the fresh start's "Processing Generation        1 ").
  void ReplaceLine0(const std::string& text);
  void SetMsgCount(std::int32_t count);
  [[nodiscard]] std::int32_t MsgCount() const;

  // Text := MsgCount + ": " + message. Appended while MsgCount < 200,
  // otherwise it replaces line MsgCount mod 200. MsgCount grows by one.
  void Output_msg(const std::string& message);

  // StartGen: the generation counter at start-up. A point for a generation
  // beyond StartGen + 500 first deletes the oldest point.
  void SetStartGen(std::int32_t startGen);
  void ShowGraph(std::int32_t generation, long double price);

  void SetStatus(const std::string& text);

  struct Snapshot {
    std::vector<std::string> memo;  // lines 0..n-1 of the memo
    std::int32_t msgCount = 0;
    std::vector<ChartPoint> chart;  // oldest first
    std::string status;
    std::uint64_t version = 0;  // grows with every change
  };
  [[nodiscard]] Snapshot TakeSnapshot() const;

  // What the live page shows beyond the window: the run's progress and the
  // latest statistics row, published by the driver at its pump points.
  struct RunInfo {
    std::int32_t generation = 0;  // 0: nothing published yet
    std::int32_t genNo = 0;
    double gensPerSecond = 0;
    double secondsLeft = -1;       // negative: not known yet
    std::string statisticsHeader;  // the header line of the statistics file
    std::string statisticsRow;     // its latest row
  };
  // Generation n of genNo, the rate since start-up and the time left.
  void SetProgress(std::int32_t generation, std::int32_t genNo, double gensPerSecond,
                   double secondsLeft);
  // The header line and the latest row of the statistics file, as written.
  void SetStatistics(const std::string& headerLine, const std::string& row);
  [[nodiscard]] RunInfo TakeRunInfo() const;

 private:
  mutable std::mutex mutex_;
  std::FILE* out_;
  std::vector<std::string> memo_;
  std::int32_t msgCount_ = 1;
  std::int32_t startGen_ = 0;
  std::deque<ChartPoint> chart_;
  std::string status_;
  std::uint64_t version_ = 0;
  mutable std::mutex runInfoMutex_;
  RunInfo runInfo_;
};

inline void Window::SetProgress(std::int32_t generation, std::int32_t genNo, double gensPerSecond,
                                double secondsLeft) {
  std::lock_guard lock(runInfoMutex_);
  runInfo_.generation = generation;
  runInfo_.genNo = genNo;
  runInfo_.gensPerSecond = gensPerSecond;
  runInfo_.secondsLeft = secondsLeft;
}

inline void Window::SetStatistics(const std::string& headerLine, const std::string& row) {
  std::lock_guard lock(runInfoMutex_);
  runInfo_.statisticsHeader = headerLine;
  runInfo_.statisticsRow = row;
}

inline Window::RunInfo Window::TakeRunInfo() const {
  std::lock_guard lock(runInfoMutex_);
  return runInfo_;
}

// Pumping events: one call that runs a due timer tick and picks up an exit
// request. The timer ticks once a second (the first call ticks at once, so
// the free space is measured before any stop check reads it).
class EventPump {
 public:
  using FreeSpaceQuery = std::function<std::int64_t()>;
  using ExitCheck = std::function<bool()>;
  using TickHook = std::function<void()>;

  // freeSpace is the free-space query (FreeSpaceBytes(".") when empty);
  // exitRequested tells whether the Exit button was pressed (a program passes
  // ExitRequest::Pending; empty: never); onTick runs after each tick (the
  // market refreshes its status line there).
  EventPump(Window& window, FreeSpaceQuery freeSpace, ExitCheck exitRequested,
            TickHook onTick = {});

  // Runs the timer tick when one second has passed since the last one, and
  // sets ExitPressed when exitRequested() is true.
  void Pump();
  // Measures the free space now and shows it: FreeSpaceMB := bytes *
  // 0.000001; status text "Free Disk Space : " + FormatGeneral(FreeSpaceMB)
  // + "MB"; then runs onTick.
  void MeasureFreeSpace();

  [[nodiscard]] long double FreeSpaceMB() const { return freeSpaceMB_; }
  [[nodiscard]] bool ExitPressed() const { return exitPressed_; }

 private:
  Window& window_;
  FreeSpaceQuery freeSpace_;
  ExitCheck exitRequested_;
  TickHook onTick_;
  long double freeSpaceMB_ = 0;
  bool exitPressed_ = false;
  bool ticked_ = false;
  std::int64_t lastTickNs_ = 0;
};

}  // namespace kestrin
