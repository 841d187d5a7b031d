// The market's inputs from outside the simulation (the dividend file, the
// extra-values file) and the advance of its lag vectors and histories.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/number_reader.h"
#include "market/market.h"

namespace kestrin::market {

// The numbers of a text read as the system reads a column file: each number
// is read (blanks and line ends before it skipped) and the rest of its line
// discarded. Get(n) gives the n-th number, 0 beyond the end of the text.
// Numbers are taken from the text only as far as they are asked for, once:
// a token that is not a number fails every Get(n) that reaches it, and no
// Get that stops before it.
class NumberSequence {
 public:
  explicit NumberSequence(NumberReader reader) : reader_(std::move(reader)) {}

  // n >= 1. Throws IoError (file, line, token) for a damaged token.
  long double Get(std::size_t n);
  // The numbers read so far (Get(n) reads up to n, or to the last one).
  [[nodiscard]] std::size_t size() const { return numbers_.size(); }

 private:
  NumberReader reader_;
  std::vector<long double> numbers_;    // the numbers read so far, in order
  std::optional<std::string> failure_;  // the error of number failIndex_ + 1
  std::size_t failIndex_ = 0;
};

// "Dstar.txt": the dividends of the run, one number per line.
//
// Read(n) gives the n-th number the file holds at the moment of the call (0
// beyond its end), as reading it from its start would. The text is read once
// and read again only when the file changed (size, modification time or
// identity), and the numbers are taken from it as far as they are needed, so
// a run's dividend reads stay linear in its length.
class DividendFile {
 public:
  explicit DividendFile(std::string path);

  // The n-th number (n >= 1). Throws IoError naming the file when it is
  // missing or unreadable, or when one of the first n tokens is not a number
  // (naming the line and the token); tokens beyond the n-th are not looked at.
  long double Read(int n);
  // How many of the first n numbers the file holds (at most n). Throws as
  // Read(n) does.
  int CountUpTo(int n);

  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  struct Identity {
    std::int64_t size = -1, mtimeNs = 0, inode = 0, device = 0;
    bool operator==(const Identity&) const = default;
  };
  void Refresh();

  std::string path_;
  Identity identity_;
  std::optional<NumberSequence> numbers_;  // of the text as last read
};

// ExData_File: one line of extra values per generation, read cyclically
// (after its last line comes its first again). The file is read once when
// opened; the read position is its only state.
class ExtraValuesFile {
 public:
  // Reads the file; count is the number of Extra_Var symbols (1..15).
  // Throws IoError naming the file.
  ExtraValuesFile(const std::string& path, int count);

  // Reads count numbers into values[1..count] (a line with fewer numbers
  // takes the rest from the next line), skips to the next line, and rewinds
  // when the end is reached. Throws IoError on a token that is not a number.
  void ReadLine(long double* values);

  // The restart positioning for Stop_No = stopNo: where the run stood when it
  // wrote the checkpoint of generation stopNo, which had read line 1 at the
  // fresh start and one line in each of the bodies 1..stopNo: from the
  // start, ReadLine(values) stopNo + 1 times.
  void PositionForRestart(int stopNo, long double* values);

  [[nodiscard]] int count() const { return count_; }
  [[nodiscard]] const std::string& path() const { return reader_.name(); }
  // How many numbers the file holds, counted up to count() (a line's worth):
  // fewer means the missing values of every line read as 0. Tokens that are
  // not numbers end the count (ReadLine reports them).
  [[nodiscard]] int NumbersUpToALine() const;

 private:
  NumberReader reader_;
  int count_;
};

// Shifts XValues and YValues by one (over the X_Var and Y_Var counts), sets
// XValues[1] := NewPrice and YValues[1] := NewPrice + NewDividend, and reads
// the next line of extra values when there are Extra_Var symbols
// (market.extra). Throws IoError from the extra-values file.
void UpdateLagSeries(Market& market);

// Advances DimA, DimB, DimC with s = Stop_No (the generation just ended):
// while s <= 111 and Do_Dim is not 0 the new values go to position s,
// otherwise the series shift by one and they go to position 111.
void UpdateHistory(MarketState& state, std::uint8_t Do_Dim);

}  // namespace kestrin::market
