// What a comparison of two run directories leaves out, and why.
//
// Two runs of the same settings and Seed give the same files, byte for
// byte, and so does a run that was stopped or killed and resumed, but for
// the files listed here: each differs for a reason that has nothing to do
// with what the run computed. The README shows this list
// (LeftOutOfComparisonTable), and every test that compares two runs'
// directories leaves out what it names (IsLeftOutOfComparison).
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace kestrin::protocol {

// Which comparison leaves a file out.
enum class Comparison {
  // Two runs, each straight through from its own fresh start.
  TwoRuns,
  // A run straight through and one stopped or killed and resumed (two
  // runs, too: everything TwoRuns leaves out is left out here as well).
  AfterAResume,
};

struct LeftOutFile {
  std::string_view shown;  // the names as the README shows them
  // Whether the path relative to the run directory ("Market/Backup1.txt")
  // is one of these files.
  bool (*matches)(std::string_view path);
  Comparison from;  // the first comparison that leaves it out
  std::string_view why;
};

// The files a comparison leaves out, in the README's order.
[[nodiscard]] std::span<const LeftOutFile> LeftOutFiles();

// Whether comparison leaves out the file at path (relative to the run
// directory, with "/" between its parts).
[[nodiscard]] bool IsLeftOutOfComparison(std::string_view path, Comparison comparison);

// The list as the README's Markdown table: a header row, a rule, then one
// row per entry (files, left out of, why), each line ending with "\n".
[[nodiscard]] std::string LeftOutOfComparisonTable();

}  // namespace kestrin::protocol
