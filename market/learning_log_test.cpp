/*
 * Pins the text of the learning log: the header's column names and order, and the row built from
 * known counts and ratios. Both are compared as fields, so column widths may change freely.
 */
#include "market/learning_log.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace kestrin::market {
namespace {

// Extraction skips runs of white space, CR LF included, so the line end needs its own check in the
// test.
std::vector<std::string> Fields(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

TEST(LearningLog, RowsCarryTheCountsAndTheRatioSummary) {
  const std::string header = LearningHeader();
  ASSERT_EQ(header.substr(header.size() - 2), "\r\n");
  EXPECT_EQ(Fields(header),
            (std::vector<std::string>{"GEN", "Learners", "BreedTry", "BreedAcc", "ReproTry",
                                      "ReproAcc", "SchoolTry", "SchoolAcc", "ReplayNo", "RatioMin",
                                      "RatioMedian", "RatioMax"}));

  struct Case {
    std::vector<long double> ratios;
    std::vector<std::string> summary;  // ReplayNo, min, median, max
  };
  // The ratios are given unsorted: 3, -2, 0.5 must be ordered to -2, 0.5, 3 before the middle one
  // is taken, and 4, 1, 2, 8 gives (2 + 4) / 2 = 3.
  const Case cases[] = {
      {{}, {"0", "NaN", "NaN", "NaN"}},
      {{1.1L}, {"1", "1.1", "1.1", "1.1"}},
      {{3, -2, 0.5}, {"3", "-2", "0.5", "3"}},
      {{4, 1, 2, 8}, {"4", "1", "3", "8"}},  // an even count: the mean of the middle two
  };
  for (const Case& c : cases) {
    LearningCounters counters;
    // The counts all differ, so two swapped columns fail the comparison.
    counters.Learners = 37;
    counters.BreedTries = 20;
    counters.BreedAccepted = 19;
    counters.ReproTries = 9;
    counters.ReproAccepted = 6;
    counters.SchoolTries = 12;
    counters.SchoolAccepted = 5;
    counters.ReplayRatios = c.ratios;
    const std::string row = LearningRow(41, counters);
    ASSERT_EQ(row.substr(row.size() - 2), "\r\n");
    std::vector<std::string> want = {"41", "37", "20", "19", "9", "6", "12", "5"};
    want.insert(want.end(), c.summary.begin(), c.summary.end());
    EXPECT_EQ(Fields(row), want);
  }
}

}  // namespace
}  // namespace kestrin::market
