/*
 * Keeps a status line on the bottom row of a terminal while other output scrolls above it. Start
 * records the time and generation that rates are measured from, then shrinks the scroll region.
 * Refresh formats the progress with the rate since Start and redraws the row, and Finish gives the
 * whole screen back. Both do nothing until Start has found a usable terminal size and set
 * started_.
 */
#include "market/console.h"

#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cmath>

#include "common/format.h"

namespace kestrin::market {

namespace {

// Rounds to whole seconds first, so 3725.4 gives 1:02:05; the hours are neither padded nor capped.
std::string Clock(double seconds) {
  const auto s = static_cast<long long>(std::llround(seconds));
  return fmt::format("{}:{:02}:{:02}", s / 3600, (s / 60) % 60, s % 60);
}

// A height below 2 fails, since the region above the status row would be empty. On failure rows
// and cols stay untouched.
bool TerminalSize(std::FILE* out, int& rows, int& cols) {
  winsize ws{};
  if (ioctl(fileno(out), TIOCGWINSZ, &ws) != 0 || ws.ws_row < 2) return false;
  rows = ws.ws_row;
  cols = ws.ws_col;
  return true;
}

}  // namespace

std::string StatusText(const Progress& progress, double generationsPerSecond) {
  std::string text = fmt::format("Generation {} of {}", progress.generation, progress.genNo);
  if (generationsPerSecond > 0) {
    const double left = static_cast<double>(GenerationsLeft(progress)) / generationsPerSecond;
    text += fmt::format(" | {:.1f} gen/s | {} left", generationsPerSecond, Clock(left));
  } else {
    text += " | -- gen/s | --:--:-- left";
  }
  if (progress.lastPrice) text += " | P(t+1) = " + FormatGeneral(*progress.lastPrice);
  text += " | Free Disk Space : " + FormatGeneral(progress.freeSpaceMB) + "MB";
  return text;
}

Console::Console(std::FILE* out, bool terminal)
    : out_(out), terminal_(terminal && out != nullptr) {}

Console::~Console() { Finish(); }

bool Console::StdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

void Console::Start(std::int32_t generation) {
  startGeneration_ = generation;
  startTime_ = std::chrono::steady_clock::now();
  if (!terminal_) return;
  if (!TerminalSize(out_, rows_, cols_)) {
    terminal_ = false;
    return;
  }
  started_ = true;
  // Make room for the status row, then keep the messages above it.
  std::fputs("\n\x1b[1A", out_);
  ReserveLastRow();
}

// Setting the region moves the cursor home, hence the save (ESC 7) and restore (ESC 8) around it.
// With 24 rows, rows 1 to 23 scroll.
void Console::ReserveLastRow() {
  std::fprintf(out_,
               "\x1b"
               "7\x1b[1;%dr\x1b"
               "8",
               rows_ - 1);
  std::fflush(out_);
}

void Console::Refresh(const Progress& progress) {
  if (!started_) return;
  int rows = 0;
  int cols = 0;
  if (TerminalSize(out_, rows, cols) && (rows != rows_ || cols != cols_)) {
    rows_ = rows;
    cols_ = cols;
    ReserveLastRow();
  }
  std::string text = StatusText(progress, GenerationsPerSecond(progress.generation));
  // A longer line would wrap off the bottom row. A width of 0 counts as unknown and cuts nothing.
  if (cols_ > 0 && static_cast<int>(text.size()) > cols_) text.resize(cols_);
  std::fflush(out_);
  std::fprintf(out_,
               "\x1b"
               "7\x1b[%d;1H\x1b[2K%s\x1b"
               "8",
               rows_, text.c_str());
  std::fflush(out_);
}

double Console::GenerationsPerSecond(std::int32_t generation) const {
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - startTime_).count();
  const int done = generation - startGeneration_;
  return (elapsed > 0 && done > 0) ? done / elapsed : 0.0;
}

void Console::Finish() {
  if (!started_) return;
  // Cleared first, so the destructor writes nothing after an explicit Finish.
  started_ = false;
  // Whole screen scrolls again; the cursor goes below the status line.
  std::fprintf(out_, "\x1b[r\x1b[%d;1H\n", rows_);
  std::fflush(out_);
}

}  // namespace kestrin::market
