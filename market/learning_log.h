// What the traders' learning tried and accepted, one row per learning
// generation, in "Learning.txt" beside Data1.txt (Tree_Path1).
//
// The file is a diagnostic: nothing the market computes reads it, and
// counting changes no draw and no value of the run. Its rows follow the
// statistics rows: a resume cuts it back with the same rule as Data1.txt, so
// after a stop (or a kill) and a resume every learning generation has exactly
// one row.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrin::market {

// The tries of one learning pass by kind. A learner's tries end at its first
// accepted one, so a kind's accepted count is at most its learners' count.
struct LearningCounters {
  int Learners = 0;  // traders that learned (LearningDecision true)
  // Mutations and crossovers of the traders' own trees, judged by the
  // replayed income against IncomeSum.
  int BreedTries = 0, BreedAccepted = 0;
  // Copies of another trader's tree, judged by its owner's IncomeSum.
  int ReproTries = 0, ReproAccepted = 0;
  // Visits to the school (copies, mutations and crossovers of its models),
  // judged by the school's error score.
  int SchoolTries = 0, SchoolAccepted = 0;
  // Replayed income / IncomeSum of every breed whose replay gave an income,
  // where IncomeSum is not 0.
  std::vector<long double> ReplayRatios;

  void Clear() { *this = LearningCounters{}; }
};

// The header line, CR LF at its end.
std::string LearningHeader();

// The row of generation gen: the counts, then the number of ratios and their
// minimum, median and maximum (shortest form; "NaN" when there are none),
// CR LF at its end.
std::string LearningRow(std::int32_t gen, const LearningCounters& counters);

}  // namespace kestrin::market
