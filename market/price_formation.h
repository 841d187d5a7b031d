// Demand, clearing, income and ranking: how the market moves from one
// generation to the next.
//
// Arithmetic faults of the market's own formulas (overflow, division by zero,
// an invalid operation) throw ArithmeticFault naming the step and the trader;
// they take the failure path of the generation. Faults inside a tree's
// evaluation belong to the evaluator, which ends without a result.
#pragma once

#include <cstdint>
#include <optional>

#include "gp/tree.h"
#include "market/market.h"

namespace kestrin::market {

// The zero threshold: demands, held shares and money of at most this size
// are stored as 0; a forecast within it of YValues[1] counts as martingale.
inline constexpr long double kZeroThreshold = 1e-5L;
// Multiplies the excess demand inside the tanh of the price rule.
inline constexpr long double kPriceSpeed = 2e-5L;

// The demand rule, which serves both trading (EvaluateTrader) and the learning
// replay (ReplayIncome), and differs between them in two places on purpose:
//
// - NoDemand: what a demand that cannot be formed does. A trader in the
//   market stays out of this generation's trade and keeps its shares
//   (StayOut): every amount that is not finite, a zero Lambda * Sigma and a
//   zero price in the budget rule give no demand. A candidate tree in the
//   replay is rejected with an ArithmeticFault (Reject) for a zero
//   Lambda * Sigma, a demand that is not finite and a zero price in the
//   budget rule; a variance or a budget-bound demand that is not finite goes
//   on and fails the replay's income check.
// - MoneyRule: the money kept after the trade. The clearing stores any amount
//   of at most 1e-5, negative ones included, as 0 (AtMostThreshold): money is
//   never negative after the clearing. The replay, which assumes the whole
//   demand is bought at the historical price, stores only amounts within
//   1e-5 of 0 as 0 (WithinThreshold).
enum class NoDemand { StayOut, Reject };
enum class MoneyRule { AtMostThreshold, WithinThreshold };

struct DemandInputs {
  long double forecast = 0;          // F: the forecast of the step
  long double previousForecast = 0;  // the forecast of the step before
  long double actual = 0;            // what that forecast forecast: YValues[1], DimC[k]
  long double price = 0;             // the price of the step: XValues[1], DimB[k]
  long double wealth = 0;            // the wealth the step starts from
  int newestPoint = 111;             // Sigma of DimA[newestPoint - 9 .. newestPoint]
};

// Why no demand was formed, where Reject needs to say it.
enum class DemandFault { None, ZeroLambdaSigma, DemandNotFinite, ZeroPrice };

struct Demand {
  long double sigmaPrevious = 0;  // the historical variance of the ten points
  long double sigmaCurrent = 0;   // (1 - Theta3) * sigmaPrevious + Theta3 * (error^2)
  std::optional<long double> h;   // the desired holdings; none: no demand
  DemandFault fault = DemandFault::None;
};

// The demand rule: Sigma, the demand (F - (1 + Irate) * price) / (Lambda *
// Sigma), and the constraints (no short sales, at most 1e-5 is 0, no more than
// the wealth pays for at the price). Never throws.
[[nodiscard]] Demand FormDemand(const DemandInputs& in, const gp::History& dims,
                                const MarketSettings& settings, NoDemand noDemand);

// The money kept: 0 where the rule says so, else money.
[[nodiscard]] long double KeptMoney(long double money, MoneyRule rule);

// Trader i's desired holdings from the tree in list (already loaded): writes
// RawOutput[i], Forecast[Second + i], Sigma[First + i], Sigma[Second + i] and
// flags.IsMartingale, and returns the demand (0 or more) that the caller
// stores into Holdings[Second + i].
// When the evaluation ends without a result (the tree's evaluator says so, or
// the demand divides by a zero Lambda * Sigma, overflows ...) the trader stays
// out of the market: the result is its previous holdings Holdings[First + i].
// What was written before the fault stays. Never throws for arithmetic.
long double EvaluateTrader(Market& market, int i, const gp::TokenList& list);

// Rations the demands in Holdings[Second + i] against the shares in
// Holdings[First + i], books the shares held and the money in slot Second + i,
// and sets BuyNo, SellNo, BeSNo, TotalBid, TotalOffer and NewPrice (tanh
// rule). It forms the price only: the generation body reseeds the generator
// and reads the dividend after it. Throws ArithmeticFault (a non-finite amount
// or price).
void ClearMarket(Market& market);

// The income step (after Stop_No was counted, before SwapBuffers): Income[i]
// (first-generation form when Stop_No = 1), Wealth[Second + i] and IncomeSum.
// Throws ArithmeticFault when a value is not finite.
void UpdateIncome(Market& market);

// Ranking[Second + p] := p, then the system's quicksort of the positions by
// decreasing IncomeSum. Afterwards Ranking[Second + 1] is the trader with the
// largest IncomeSum; equal sums keep the order that quicksort gives.
void RankTraders(MarketState& state);

}  // namespace kestrin::market
