/*
 * Checks the tool from its arguments to its two output streams, without starting a process. The
 * parser and the reader are tested directly, mostly through tables of input and exact message, so
 * a reworded message must be changed here too. The later tests call RunBdsTool through RunTool
 * with string streams and look at status, output and errors together. Files are made in a
 * temporary directory of each test.
 */
#include "tools/bds/bds_tool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/test_files.h"
#include "tools/bds/series_reader.h"

namespace kestrin::bds {
namespace {

using kestrin::testing::TempDir;
using kestrin::testing::WriteText;

// Lets a test write the arguments as a braced list. The views need to last only for the call, as
// the Invocation keeps its own copy of the input name.
Invocation Parse(std::vector<std::string_view> args) { return ParseArguments(args); }

TEST(BdsToolTest, ParsesTheGridAndTheInput) {
  const Invocation usual = Parse({"returns.txt"});
  EXPECT_EQ(usual.grid.dimensions, UsualGrid().dimensions);
  EXPECT_EQ(usual.grid.epsilonSd, UsualGrid().epsilonSd);
  EXPECT_EQ(usual.input, "returns.txt");

  // The input stands between two options, and "-" must be taken as a name and not as an option.
  const Invocation own = Parse({"--epsilon", "0.25,3", "-", "--dimensions", "2,7"});
  EXPECT_EQ(own.grid.dimensions, (std::vector<int>{2, 7}));
  EXPECT_EQ(own.grid.epsilonSd, (std::vector<double>{0.25, 3}));
  EXPECT_EQ(own.input, "-");

  // No FILE is given: help has to return before that is checked.
  EXPECT_EQ(Parse({"--help"}).request, Request::Help);
}

TEST(BdsToolTest, RefusesAWrongCommandLine) {
  const std::vector<std::pair<std::vector<std::string_view>, std::string>> cases = {
      {{}, "expected a FILE (or - for standard input)"},
      {{"a", "b"}, "expected one FILE, found also 'b'"},
      {{"--dims", "a"}, "unknown option '--dims'"},
      {{"a", "--epsilon"}, "--epsilon: expected a list"},
      {{"--dimensions", "2,,3", "a"},
       "--dimensions: expected a list such as 2,3,4,5, found '2,,3'"},
      {{"--dimensions", "2.5", "a"}, "--dimensions: expected a list such as 2,3,4,5, found '2.5'"},
      {{"--epsilon", "1,x", "a"}, "--epsilon: expected a list such as 0.5,1,1.5,2, found '1,x'"},
      // The grid's own errors (bds_test.cpp has all of them) are the command line's.
      {{"--dimensions", "3,2", "a"}, "expected ascending dimensions, found 2 after 3"},
      {{"--epsilon", "-1", "a"}, "expected each ε above 0 (a multiple of the sd), found -1"},
  };
  for (const auto& [args, message] : cases) {
    // ADD_FAILURE does not leave the test, so the remaining cases still run. An exception of
    // another type is not caught here and fails the test.
    try {
      (void)Parse(args);
      ADD_FAILURE() << "no error; expected: " << message;
    } catch (const UsageError& e) {
      EXPECT_EQ(e.what(), message);
    }
  }
}

TEST(BdsToolTest, ReadsOneNumberALine) {
  // One line each for "\n", "\r\n", blanks and a tab around the number, and a last line without an
  // end.
  EXPECT_EQ(ReadSeries("r", "1\n-2.5e-3\r\n 7 \t\n0.1"), (std::vector<double>{1, -2.5e-3, 7, 0.1}));
  // Empty text has no lines at all, so it gives no numbers, whereas an empty line is an error.
  EXPECT_EQ(ReadSeries("r", ""), std::vector<double>{});
  // The shortest text of a double reads back as that double.
  EXPECT_EQ(ReadSeries("r", "0.30000000000000004\n")[0], 0.1 + 0.2);

  // "0x10" fails because from_chars reads only the "0" and stops at the x. "nan" and "-inf" do
  // convert and are refused by the finiteness check, while "1e999" is reported as out of range by
  // from_chars itself; the message is the same.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1\n\n2\n", "r:2: expected a number, found an empty line"},
      {"1\n2 3\n", "r:2: expected a number, found '2 3'"},
      {"0x10\n", "r:1: expected a number, found '0x10'"},
      {"1\nnan\n", "r:2: expected a finite number, found 'nan'"},
      {"-inf\n", "r:1: expected a finite number, found '-inf'"},
      {"1e999\n", "r:1: expected a finite number, found '1e999'"},
  };
  for (const auto& [text, message] : cases) {
    try {
      (void)ReadSeries("r", text);
      ADD_FAILURE() << "no error; expected: " << message;
    } catch (const IoError& e) {
      EXPECT_EQ(e.what(), message);
    }
  }
}

TEST(BdsToolTest, ReadsOnlyARegularFileOfBoundedSize) {
  TempDir dir;
  // A directory can be opened for reading, so it is the file type check that must refuse it.
  EXPECT_THROW((void)ReadSeriesText(dir.path()), IoError);
  // This FIFO has no writer: an open that blocks would hang the test here instead of failing it.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  try {
    (void)ReadSeriesText(dir / "fifo");
    ADD_FAILURE() << "a FIFO was read";
  } catch (const IoError& e) {
    EXPECT_EQ(e.what(), dir / "fifo" + ": expected a regular file, found something else");
  }
  // One byte over the limit. The digits are never converted, since only ReadSeriesText is called.
  WriteText(dir / "big", std::string(kMaxSeriesBytes + 1, '1'));
  EXPECT_THROW((void)ReadSeriesText(dir / "big"), IoError);
  EXPECT_THROW((void)ReadSeriesText(dir / "missing"), IoError);
}

struct Outcome {
  int code;
  std::string out;
  std::string err;
};

// Runs the tool with both streams captured, so a test can also check that the other stream stayed
// empty.
Outcome RunTool(std::vector<std::string_view> args) {
  std::ostringstream out;
  std::ostringstream err;
  const int code = RunBdsTool(args, out, err);
  return {code, out.str(), err.str()};
}

TEST(BdsToolTest, WritesJsonThatReadsBackExactly) {
  Result r;
  r.n = 6;
  r.sd = 0.1 + 0.2;
  r.grid = Grid{{2, 3}, {0.5, 2}};
  // The first row has ε = 1e-5 and the second ε = 3. NaN and infinity must both come out as null.
  // The epsilon_sd list in the output comes from the grid, not from the rows.
  r.rows = {{0.5, 1e-5, {std::nan(""), -1.25}, {std::nan(""), 0.2}}, {2, 3, {HUGE_VAL, 0}, {0, 1}}};
  EXPECT_EQ(ToJson(r),
            "{\"n\": 6, \"sd\": 0.30000000000000004, \"dimensions\": [2, 3], "
            "\"epsilon_sd\": [0.5, 2], \"epsilon\": [1e-05, 3],\n"
            " \"statistic\": [[null, -1.25], [null, 0]],\n"
            " \"p_value\": [[null, 0.2], [0, 1]]}\n");
}

TEST(BdsToolTest, TestsTheSeriesOfAFile) {
  TempDir dir;
  WriteText(dir / "r", "0.5\n-1\n2\n0.25\n3\n-0.5\n1\n");
  const std::vector<double> x = {0.5, -1, 2, 0.25, 3, -0.5, 1};
  const Outcome o = RunTool({"--dimensions", "2,3", "--epsilon", "1,1.5", dir / "r"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.err, "");
  // The expected text goes through the same ComputeBds and ToJson, so this checks that file and
  // options reach them unchanged, not the statistics themselves.
  EXPECT_EQ(o.out, ToJson(ComputeBds(x, Grid{{2, 3}, {1, 1.5}})));
}

TEST(BdsToolTest, ReportsErrorsWithTheFileAndWritesNothing) {
  TempDir dir;
  // Named strings, because the table below holds views of them that outlive a single statement.
  const std::string bad = dir / "r";
  const std::string few = dir / "short";
  WriteText(bad, "1\n2\nx\n");
  // All three lines are valid numbers, so the error comes from the computation: the default grid
  // goes up to dimension 5. The message therefore has the file name but no line.
  WriteText(few, "1\n2\n3\n");
  const std::vector<std::pair<std::vector<std::string_view>, std::string>> cases = {
      {{bad}, "kestrin-bds: " + bad + ":3: expected a number, found 'x'\n"},
      {{few},
       "kestrin-bds: " + few +
           ": expected more points than the largest dimension (5) and at least 3, found 3\n"},
  };
  for (const auto& [args, message] : cases) {
    const Outcome o = RunTool(args);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, message);
  }
  const Outcome usage = RunTool({"--nope"});
  EXPECT_EQ(usage.code, 2);
  EXPECT_EQ(usage.out, "");
  // Only the start is compared, as the rest of the usage depends on the default grid.
  EXPECT_TRUE(usage.err.starts_with("kestrin-bds: unknown option '--nope'\nusage: kestrin-bds"))
      << usage.err;
}

}  // namespace
}  // namespace kestrin::bds
