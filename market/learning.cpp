/*
 * Carries the traders' trees from the slots at First to those at Second, either unchanged or after
 * a search for a better tree. PlainPass only keeps trees; LearningPass asks LearningDecision for
 * each trader and sends learners to LearnTrader, whose tries go through OperatorTry or SchoolTry.
 * A try puts its candidate in slot Second + i and judges it by a tournament winner's income, by
 * ReplayIncome or by SchoolScore. Both outcomes end with the demand in Holdings and the shape in
 * TreeDepth and TreeNodes. The tries share MarketState and one token list, which a later load
 * overwrites.
 */
#include "market/learning.h"

#include <cmath>
#include <string>
#include <utility>

#include "common/errors.h"
#include "common/format.h"
#include "gp/metrics.h"
#include "gp/operators.h"
#include "market/price_formation.h"

namespace kestrin::market {
namespace {

// The order matters: ReplayHistory::Get fills Line by position, so index 2, .w, has to match its
// third member, Wealth.
constexpr const char* kHistoryExtensions[5] = {".h", ".m", ".w", ".s", ".v"};

void ClearCounters(MarketState& st) {
  st.SucceedNo = st.MartingaleNo = st.VisitGenNo = st.VisitLibNo = 0;
}

// Depth and node count of a well-formed postfix list without building its
// node tree. False when the list is not one complete tree (a pop from an
// empty stack, or surplus operands): the tree reader's own rules decide then.
bool PostfixShape(const gp::TokenList& list, const gp::SymbolTable& table, int& depth, int& nodes) {
  // Each entry is the depth of one finished subtree. For two terminals, a unary and a binary
  // operator, in that order, the stack goes [1], [1 1], [1 2], [3], so depth is 3 and nodes is 4.
  // The vector outlives the call to reuse its memory and so must be cleared on entry.
  thread_local std::vector<int> stack;
  stack.clear();
  for (const gp::TokenCell& cell : list) {
    const int s = cell.Symbol;
    if (table.IsTerminal(s)) {
      stack.push_back(1);
    } else if (table.IsBinary(s)) {
      if (stack.size() < 2) return false;
      const int right = stack.back();
      stack.pop_back();
      stack.back() = std::max(stack.back(), right) + 1;
    } else {
      // A symbol that is neither terminal nor binary is taken as unary: it needs one operand and
      // deepens it by one.
      if (stack.empty()) return false;
      stack.back() += 1;
    }
  }
  if (stack.size() != 1) return false;
  depth = stack.back();
  nodes = static_cast<int>(list.size());
  return true;
}

// TreeDepth[i] and TreeNodes[i] of the tree in slot Second + i, whose token
// list is list.
void MeasureTree(Market& market, int i, const gp::TokenList& list) {
  MarketState& st = market.state;
  int depth = 0;
  int nodes = 0;
  // The fallback reads slot Second + i instead of list, so the tree must already be in that slot,
  // as KeepTree and LearnTrader ensure.
  if (!PostfixShape(list, market.symbols, depth, nodes)) {
    int terminals = 0;
    gp::Tree tree = market.store->LoadTree(st.Second + i, nodes, terminals);
    depth = gp::MeasureDepth(tree.get());
    nodes = gp::CountNodes(tree.get());
  }
  st.TreeDepth[i] = depth;
  st.TreeNodes[i] = nodes;
}

void AddFlags(MarketState& st) {
  st.SucceedNo += st.flags.Succeeded;
  st.MartingaleNo += st.flags.IsMartingale;
  st.VisitGenNo += st.flags.VisitedGen;
  st.VisitLibNo += st.flags.VisitedLib;
}

// The tournament runs inside the lambda, so its random draws happen when a parent is requested,
// not here. The result is a slot, not a trader number. The lambda refers to market and must not
// outlive it.
gp::ParentSource OwnParents(Market& market) {
  return {gp::Store::Own, [&market] {
            return market.state.First +
                   gp::TournamentHigherWins(market.random, market.state.IncomeSum.data());
          }};
}

gp::ParentSource SchoolParents(Market& market) {
  return {gp::Store::School, [&market] {
            return market.state.First +
                   gp::TournamentLowerWins(market.random, market.state.MapeTable.data());
          }};
}

// The mutation or crossover that operator draw u selects (u > Reproduct).
void Breed(Market& market, int u, const gp::ParentSource& parents, int childSlot) {
  const MarketSettings& set = market.settings;
  // With Reproduct 50 and Mutation 150, u = 200 still mutates and u = 201 crosses over; the
  // callers handle u up to 50 themselves.
  if (u <= static_cast<std::int64_t>(set.Reproduct) + set.Mutation) {  // no wrap
    if (set.MutMode == 0) {
      market.breeder->PointMutation(parents, childSlot);
    } else {
      market.breeder->SubtreeMutation(parents, childSlot);
    }
  } else {
    market.breeder->Crossover(parents, childSlot);
  }
}

std::string TraderText(int i) { return "trader " + std::to_string(i); }

// Why the replay rejects a candidate that forms no demand.
const char* RejectionText(DemandFault fault) {
  switch (fault) {
    case DemandFault::ZeroLambdaSigma:
      return "Lambda * Sigma is 0";
    case DemandFault::DemandNotFinite:
      return "the demand overflows";
    case DemandFault::ZeroPrice:
      return "the budget rule divides by the price DimB, which is 0";
    case DemandFault::None:
      break;
  }
  return "no demand";
}

// A try with the genetic operators; true when its candidate is better.
bool OperatorTry(Market& market, int i, ReplayHistory& history, gp::TokenList& list) {
  MarketState& st = market.state;
  st.flags.VisitedGen = 1;
  const int u = static_cast<int>(market.random(500)) + 1;
  LearningCounters& c = market.learning;
  if (u <= market.settings.Reproduct) {
    // A copied tree is judged by its owner's recorded IncomeSum, without a replay; subtracting
    // First turns the slot into that owner's index. Equal income is enough, so a trader that draws
    // itself accepts its own tree and stops trying.
    const int w = Reproduction(market, gp::Store::Own, i, list) - st.First;
    const bool better = st.IncomeSum[w] >= st.IncomeSum[i];
    ++c.ReproTries;
    c.ReproAccepted += better;
    return better;
  }
  Breed(market, u, OwnParents(market), st.Second + i);
  market.store->LoadTokenList(st.Second + i, list);
  const std::optional<long double> replayed = ReplayIncome(market, i, list, history);
  // An empty replay counts as not better, and so does a tie, unlike in reproduction.
  const bool better = replayed && *replayed > st.IncomeSum[i];
  ++c.BreedTries;
  c.BreedAccepted += better;
  // The ratio is a statistic and plays no part in acceptance: a replay of -50 against an income of
  // -100 is better, yet gives 0.5. Non-finite ratios are dropped; a NaN would also break the sort
  // in LearningRow.
  if (replayed && st.IncomeSum[i] != 0) {
    const long double ratio = *replayed / st.IncomeSum[i];
    if (std::isfinite(ratio)) c.ReplayRatios.push_back(ratio);
  }
  return better;
}

// A try at the school; true when the candidate's school score beats the old
// tree's.
bool SchoolTry(Market& market, int i, gp::TokenList& list) {
  MarketState& st = market.state;
  st.flags.VisitedLib = 1;
  const int u = static_cast<int>(market.random(500)) + 1;
  if (u <= market.settings.Reproduct) {
    Reproduction(market, gp::Store::School, i, list);
  } else {
    Breed(market, u, SchoolParents(market), st.Second + i);
  }
  try {
    // One buffer serves both scores, so the candidate is scored before the old tree is loaded over
    // it, and list holds the old tree on return. A candidate at 0.04 beats an old tree at 0.05;
    // equal scores are rejected, for school copies too.
    market.store->LoadTokenList(st.Second + i, list);
    const long double candidate = SchoolScore(market, list);
    market.store->LoadTokenList(st.First + i, list);
    const long double old = SchoolScore(market, list);
    ++market.learning.SchoolTries;
    market.learning.SchoolAccepted += old > candidate;
    return old > candidate;
  } catch (const ArithmeticFault& e) {
    // SchoolScore is not given the trader number, so it is added to the message here.
    throw ArithmeticFault("school score of " + TraderText(i) + ": " + e.what());
  }
}

}  // namespace

ReplayHistory::ReplayHistory(const std::string& dir, int G_Gap) {
  const std::string base = dir + (G_Gap == 1 ? "/Historyk" : "/History1");
  for (int f = 0; f < 5; ++f) paths_[f] = base + kHistoryExtensions[f];
}

ReplayHistory::Line ReplayHistory::Get(int i) {
  long double values[5];
  for (int f = 0; f < 5; ++f) {
    // Opening on first use means that a pass without replays opens no file, and a missing one
    // shows up only at the first Get.
    if (!files_[f]) files_[f].emplace(NumberReader::Open(paths_[f], kHistoryFileLimit));
    values[f] = files_[f]->Get(static_cast<std::size_t>(i));
  }
  return Line{values[0], values[1], values[2], values[3], values[4]};
}

void KeepTree(Market& market, int i) {
  MarketState& st = market.state;
  const gp::TokenList& list = market.store->TokenListOf(st.First + i);
  st.Holdings[st.Second + i] = EvaluateTrader(market, i, list);
  market.store->CopyTokenList(st.First + i, st.Second + i);
  MeasureTree(market, i, list);
}

void PlainPass(Market& market) {
  MarketState& st = market.state;
  ClearCounters(st);
  for (int i = 1; i <= kTraders; ++i) {
    KeepTree(market, i);
    // Nobody learns in this pass, so the other three counters stay at 0.
    st.MartingaleNo += st.flags.IsMartingale;
  }
}

void LearningPass(Market& market) {
  MarketState& st = market.state;
  ClearCounters(st);
  market.learning.Clear();
  ReplayHistory history(market.settings.Tree_Path1, market.settings.G_Gap);
  // The candidates a learner tries and turns down are saved in the new
  // buffer and never written: each of its files is written once, with its
  // final tree, at the end of the pass. Every load of the pass sees the
  // saved trees; nothing reads the new buffer's files before the pass ends.
  gp::DeferredWrites writes(*market.store);
  gp::TokenList list;
  for (int i = 1; i <= kTraders; ++i) {
    // AddFlags also runs for traders that keep their tree, so without this reset a learner's flags
    // would be counted again for the next keeper.
    st.flags = TraderFlags{};
    if (LearningDecision(market, i)) {
      ++market.learning.Learners;
      LearnTrader(market, i, history, list);
    } else {
      KeepTree(market, i);
    }
    AddFlags(st);
  }
  writes.Finish();
  // This has to follow the loop: decisions and tournaments read the income sums, and rolling them
  // earlier would change the basis for later traders.
  RollIncomeSums(st);
}

bool LearningDecision(Market& market, int i) {
  MarketState& st = market.state;
  const long double k1 = market.random(1000);
  // This amounts to 2 * Ranking > k1: a value of 100 forces learning at k1 = 150 but not at 250. A
  // forced learner returns before k2 is drawn.
  if (0.002L * st.Ranking[st.First + i] > 0.001L * k1) return true;

  const long double prev = st.PrevIncomeSum[i];
  if (prev == 0) {
    throw ArithmeticFault("learning decision of " + TraderText(i) + ": PrevIncomeSum is 0");
  }
  // Dividing by the magnitude keeps the sign of the change: going from -200 to -100 gives g = 0.5,
  // an improvement.
  const long double g = (st.IncomeSum[i] - prev) / std::fabs(prev);
  const long double eg = std::exp(g);
  // Both values are tested because a g of minus infinity gives e^g = 0, which is finite.
  if (!std::isfinite(g) || !std::isfinite(eg)) {
    throw ArithmeticFault("learning decision of " + TraderText(i) + ": e^g overflows (IncomeSum " +
                          FormatGeneral(st.IncomeSum[i]) + ", PrevIncomeSum " +
                          FormatGeneral(prev) + ")");
  }
  // The better the growth, the less likely the trader learns: g = 0 gives p = 0.5, so k2 = 400
  // learns, while g = 2 gives about 0.12 and the same k2 does not.
  const long double p = 1 / (1 + eg);
  const long double k2 = market.random(1000);
  return 0.001L * k2 <= p;
}

void LearnTrader(Market& market, int i, ReplayHistory& history, gp::TokenList& list) {
  MarketState& st = market.state;
  const MarketSettings& set = market.settings;
  int tries = 0;
  bool found = false;
  do {
    // Drawn even when Stop_No rules out the school, so that test does not shift the random
    // sequence.
    const long double k = market.random(100);
    if (k < set.LibraryProb && st.Stop_No > 2) {
      found = SchoolTry(market, i, list);
    } else {
      found = OperatorTry(market, i, history, list);
    }
    ++tries;
  } while (!found && tries < set.TryNo);

  if (found) {
    st.flags.Succeeded = 1;
    // The reload is needed because SchoolTry leaves the old tree in list, not the accepted
    // candidate.
    market.store->LoadTokenList(st.Second + i, list);
    st.Holdings[st.Second + i] = EvaluateTrader(market, i, list);
  } else {
    st.flags.Succeeded = 0;
    market.store->LoadTokenList(st.First + i, list);
    st.Holdings[st.Second + i] = EvaluateTrader(market, i, list);
    // Slot Second + i still holds the last rejected candidate, which the old tree must replace
    // before MeasureTree may read the slot.
    market.store->SaveTokenList(list, st.Second + i);
  }
  MeasureTree(market, i, list);
}

int Reproduction(Market& market, gp::Store from, int i, gp::TokenList& list) {
  MarketState& st = market.state;
  int slot = 0;
  if (from == gp::Store::Own) {
    slot = st.First + gp::TournamentHigherWins(market.random, st.IncomeSum.data());
    market.store->LoadTokenList(slot, list);
  } else {
    slot = st.First + gp::TournamentLowerWins(market.random, st.MapeTable.data());
    market.store->LoadSchoolTokenList(slot, list);
  }
  market.store->SaveTokenList(list, st.Second + i);
  return slot;
}

std::optional<long double> ReplayIncome(Market& market, int i, const gp::TokenList& list,
                                        ReplayHistory& history) {
  const MarketSettings& set = market.settings;
  const gp::History& dims = market.state.dims;
  const ReplayHistory::Line line = history.Get(i);

  // The trader's two slots, private to the replay: "prev" holds the values
  // the step starts from, "cur" receives the step's values; they change
  // places after every step.
  struct Slot {
    long double Wealth = 0, Forecast = 0, Sigma = 0, Money = 0;
  };
  Slot prev{line.Wealth, line.Forecast, line.Sigma, line.Money};
  Slot cur;

  auto fault = [i](int k, const std::string& what) {
    return ArithmeticFault("replay of " + TraderText(i) + " at history point " + std::to_string(k) +
                           ": " + what);
  };

  long double result = 0;
  // G_Gap = 1 replays point 110 only, G_Gap = 10 points 101 to 110. Each step also reads DimC[k +
  // 1], so the last one needs point 111.
  for (int k = 111 - set.G_Gap; k <= 110; ++k) {
    const std::optional<long double> forecast =
        market.evaluator->EvaluateAt(list, k, dims, market.state.ExtraValues.data());
    // A missing forecast merely rejects the candidate, whereas the faults thrown below end the
    // whole learning pass.
    if (!forecast) return std::nullopt;
    cur.Forecast = *forecast;

    const long double price = dims.DimB[k];
    const Demand demand = FormDemand({.forecast = cur.Forecast,
                                      .previousForecast = prev.Forecast,
                                      .actual = dims.DimC[k],
                                      .price = price,
                                      .wealth = prev.Wealth,
                                      .newestPoint = k},
                                     dims, set, NoDemand::Reject);
    prev.Sigma = demand.sigmaPrevious;
    cur.Sigma = demand.sigmaCurrent;
    if (!demand.h) throw fault(k, RejectionText(demand.fault));
    const long double h = *demand.h;

    cur.Money = KeptMoney(prev.Wealth - h * price, MoneyRule::WithinThreshold);
    // Interest on the kept money plus the price gain on the holding: with Irate 0.01, money 80, h
    // = 2 and a price going from 10 to 11, income is 0.8 + 2 = 2.8.
    const long double income = set.Irate * cur.Money + h * (dims.DimC[k + 1] - price);
    result += income;
    cur.Wealth = prev.Wealth + income;
    if (!std::isfinite(income) || !std::isfinite(result) || !std::isfinite(cur.Wealth)) {
      throw fault(k, "the income overflows");
    }
    // The new wealth and forecast become the next step's start; the old slot can be reused because
    // each step writes the fields of cur before reading them.
    std::swap(prev, cur);
  }
  return result;
}

long double SchoolScore(Market& market, const gp::TokenList& list) {
  return market.evaluator->SchoolScore(list, market.state.dims, market.state.ExtraValues.data());
}

}  // namespace kestrin::market
