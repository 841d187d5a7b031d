// kestrin-bds: the BDS test of a series on a grid, as a command for the
// analysis tools.
//
//   kestrin-bds [--dimensions 2,3,4,5] [--epsilon 0.5,1,1.5,2] FILE
//
// FILE holds the series, one number a line (series_reader.h); "-" reads
// standard input. The grid defaults to UsualGrid(). On success it writes one
// JSON object to out and returns 0:
//   {"n": N, "sd": SD, "dimensions": [...], "epsilon_sd": [...],
//    "epsilon": [...], "statistic": [[...], ...], "p_value": [[...], ...]}
// statistic and p_value hold one list per ε (in the order of epsilon_sd),
// each with one figure per dimension; a figure that is not finite is null.
// Numbers are written as the shortest text that reads back as the same
// double.
//
// A wrong command line, the grid's errors included (CheckGrid), writes
// "kestrin-bds: <message>" and the usage to err and returns 2; a series the
// test cannot take (a bad file, a line that is not a number, too few points)
// writes "kestrin-bds: <message>" to err and returns 1. Nothing is written to
// out then.
#pragma once

#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include "tools/bds/bds.h"

namespace kestrin::bds {

// A command line that cannot be followed. The text says what was wrong.
class UsageError : public KestrinError {
 public:
  using KestrinError::KestrinError;
};

enum class Request { Test, Help };

struct Invocation {
  Request request = Request::Test;
  Grid grid = UsualGrid();
  std::string input;  // a file name, or "-" for standard input
};

// The invocation of the arguments after the program's name. Throws
// UsageError, also for a grid that is not valid.
[[nodiscard]] Invocation ParseArguments(std::span<const std::string_view> args);

// The JSON object of a result (see above), with a final line end.
[[nodiscard]] std::string ToJson(const Result& result);

// Runs the tool on the arguments after the program's name.
int RunBdsTool(std::span<const std::string_view> args, std::ostream& out, std::ostream& err);

}  // namespace kestrin::bds
