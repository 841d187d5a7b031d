// The run files the generation loop reads and writes itself: the data file
// of the latest lags, the three window files and the History sets.
//
// Files that a restart or the school reads (the data file, the window files)
// are replaced atomically, so a reader or a restart after a kill never sees
// half a file. The History sets are read only by this process and are
// written in place. Every failure throws IoError naming the file (and the
// line, for a token that is not a number).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/files.h"
#include "gp/evaluate.h"
#include "market/market_state.h"

namespace kestrin::market {

// A file of the working directory: dir + "/" + name. A dir that already ends
// with "/" gives a doubled separator, which reaches the same file.
std::string RunFile(std::string_view dir, std::string_view name);

// Data_File at a fresh start: nX numbers into XValues[1..nX], skip to the
// next line, nY numbers into YValues[1..nY]. Numbers beyond nX on line 1 are
// ignored; a short line 1 is continued on line 2. Missing numbers read as 0.
// Returns how many of the nX + nY values the file held (the rest are those
// zeros).
int ReadDataFile(const std::string& path, int nX, int nY, MarketState& state);

// The text of Data_File: line 1 XValues[1..nX], line 2 YValues[1..nY], each
// value fixed 7.3 followed by two blanks; CR LF after line 1 only.
std::string DataFileText(const MarketState& state, int nX, int nY);
// Replaces Data_File atomically with DataFileText.
void WriteDataFile(const std::string& path, const MarketState& state, int nX, int nY);

// The names of the three window files (DimA_File, DimB_File, DimC_File).
struct WindowFiles {
  std::string A, B, C;
};

// Reads 111 values into each of DimA, DimB, DimC (oldest first), one number
// per line, taking line i of A, then of B, then of C before line i + 1. A
// short file gives 0 for its missing lines.
// Returns how many of its 111 values each file held.
struct WindowCounts {
  int A = 0, B = 0, C = 0;
};
WindowCounts ReadWindowFiles(const WindowFiles& files, gp::History& history);
// Replaces the three files atomically: 111 lines each, line i holding
// element i in the scientific form (the lines are made for i = 1..111, each
// i giving its line of A, then of B, then of C).
void WriteWindowFiles(const WindowFiles& files, const gp::History& history);

// The files the school reads at each generation (Data_File and the three
// window files) with their new texts, staged beside them; Commit puts all
// four in place. The market stages them before it waits for the school, so
// that between the school's signal and its own only the exchanges of names
// remain.
//
// Each text is written over a spare file beside its file, the hidden
// "." + name + ".spare", and Commit exchanges the two names, so the spare
// then holds the file's previous text: no file is created or deleted at a
// generation. Writing over the spare in place is safe because it holds the
// text of the generation before last, which the school finished reading
// before it deleted that generation's signal file, and the market commits
// only after that. A reader of the file sees the old text or the new one,
// never part of either; a process ended while a spare is written leaves
// only the spare incomplete. Both throw IoError naming the file.
class StagedRunFiles {
 public:
  void Stage(const std::string& dataFile, const WindowFiles& windows, const MarketState& state,
             int nX, int nY);
  void Commit();
  // Deletes the spares of the four files (at the end of a run: the run
  // directory keeps no hidden files). Failures are ignored.
  static void RemoveSpares(const std::string& dataFile, const WindowFiles& windows);

 private:
  struct Staged {
    std::string path;
    std::string spare;
  };
  void StageOne(Staged& file, const std::string& path, std::string_view text);
  std::array<Staged, 4> files_;
  int staged_ = 0;
};

// The two History sets.
inline constexpr std::string_view kHistoryk = "Historyk";
inline constexpr std::string_view kHistory1 = "History1";

// Writes the set named setName into dir: the files setName + ".h", ".w",
// ".m", ".s", ".v", ".f", in that order, each of 500 lines: trader i's
// Holdings, Wealth, Money, Sigma, Forecast (scientific) and Ranking
// (integer) from slot First + i.
void WriteHistorySet(std::string_view dir, std::string_view setName, const MarketState& state);

// Which set the body with the incremented counter m writes, for G_Gap g:
// "Historyk" when m mod g = 1 or g = 1; "History1" when m mod g = 2, or g = 2
// and m mod g = 0; none (empty) otherwise. g = 0 throws ArithmeticFault
// (a division by zero).
std::string_view HistorySetDue(std::int32_t m, std::int32_t g);
// True when the body with counter m learns: m mod g = 1 or g = 1. g = 0
// throws ArithmeticFault.
bool IsLearningGeneration(std::int32_t m, std::int32_t g);

}  // namespace kestrin::market
