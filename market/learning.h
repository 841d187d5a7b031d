// The trader pass of a generation: every trader carries its tree from slot
// First + i to slot Second + i (keeping it, or, in a learning generation,
// perhaps replacing it) and computes its demand into Holdings[Second + i].
//
// The order of the random draws is part of the behaviour: the learning
// decision draws k1 (and k2 when not forced), every try draws its school
// draw and its operator draw before the operator's own draws.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "common/files.h"
#include "gp/tree.h"
#include "market/data_series.h"
#include "market/market.h"

namespace kestrin::market {

// The values of a History file set that the replay needs, read on first use
// and kept for one learning pass (nothing writes the set during a pass).
// Lines are taken as far as a trader needs them: a damaged line j fails the
// replays of traders j and above only, as reading lines 1..i would.
// A history file holds one line per trader.
inline constexpr ReadLimit kHistoryFileLimit{kTraders * kNumberLineBytes, "a history file"};

class ReplayHistory {
 public:
  // The set "History1" (G_Gap above 1) or "Historyk" (G_Gap = 1) in dir
  // (Tree_Path1).
  ReplayHistory(const std::string& dir, int G_Gap);

  struct Line {
    long double Holdings = 0, Money = 0, Wealth = 0, Sigma = 0, Forecast = 0;
  };
  // Line i of the five files, read in the order .h .m .w .s .v. Throws
  // IoError naming the file when one is missing or a number in its lines
  // 1..i is damaged.
  Line Get(int i);

 private:
  std::array<std::string, 5> paths_;
  std::array<std::optional<NumberSequence>, 5> files_;
};

// Plain pass (a generation that does not learn): the four counters := 0;
// every trader keeps its tree. Throws what the tree store throws.
void PlainPass(Market& market);

// Learning pass: the four counters := 0; for every trader the flags := 0,
// LearningDecision, then LearnTrader or KeepTree, and the flags are summed;
// RollIncomeSums at the end. Throws ArithmeticFault from the decision, the
// replay and the school score, IoError from the History and tree files.
void LearningPass(Market& market);

// Keeping a tree: the tree of slot First + i, its demand, the tree saved as
// slot Second + i (CopyTokenList), then TreeDepth[i] and TreeNodes[i] of it.
void KeepTree(Market& market, int i);

// Whether trader i learns: k1 := Random(1000) forces learning when
// 0.002 * Ranking[First + i] > 0.001 * k1; otherwise the income test with
// k2 := Random(1000). Throws ArithmeticFault when PrevIncomeSum[i] is 0 or
// e^g overflows (only when the income test is reached).
bool LearningDecision(Market& market, int i);

// Up to TryNo tries (at least one) for trader i; leaves the accepted
// candidate, or a copy of the old tree, in slot Second + i with its demand in
// Holdings[Second + i], and sets flags.Succeeded, VisitedGen, VisitedLib.
void LearnTrader(Market& market, int i, ReplayHistory& history, gp::TokenList& list);

// Copies a tree into slot Second + i: from the traders (Store::Own), the tree
// of the winner w of SelectByIncome (slot First + w); from the school
// (Store::School), the model that wins SelectByMape (school slot First + m).
// Returns the slot copied.
int Reproduction(Market& market, gp::Store from, int i, gp::TokenList& list);

// The income the candidate in list would have earned for trader i over the
// last G_Gap generations, starting from line i of the History set. Works on a
// private copy of the trader's state (the tables are not changed).
// std::nullopt when the candidate gives no forecast at some point of the
// interval (it cannot be judged better). Throws ArithmeticFault when
// Lambda * Sigma is 0, when the budget rule divides by a zero price, or when
// an amount is not finite.
std::optional<long double> ReplayIncome(Market& market, int i, const gp::TokenList& list,
                                        ReplayHistory& history);

// The school's error score of the tree in list over history points 111 down
// to 102 (lower is better). Throws ArithmeticFault on a zero DimA value.
long double SchoolScore(Market& market, const gp::TokenList& list);

}  // namespace kestrin::market
