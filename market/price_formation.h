// Demand, clearing, income and ranking: how the market moves from one
// generation to the next.
//
// Arithmetic faults of the market's own formulas (overflow, division by zero,
// an invalid operation) throw ArithmeticFault naming the step and the trader;
// they take the failure path of the generation. Faults inside a tree's
// evaluation belong to the evaluator, which ends without a result.
#pragma once

#include <cstdint>

#include "gp/tree.h"
#include "market/market.h"

namespace kestrin::market {

// The zero threshold: demands, held shares and money of at most this size
// are stored as 0; a forecast within it of YValues[1] counts as martingale.
inline constexpr long double kZeroThreshold = 1e-5L;
// Multiplies the excess demand inside the tanh of the price rule.
inline constexpr long double kPriceSpeed = 2e-5L;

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
// sets BuyNo, SellNo, BeSNo, TotalBid, TotalOffer and NewPrice (tanh rule),
// reseeds the random generator from the clock, and reads NewDividend, the
// Stop_No-th number of the dividend file (market.dividends).
// Throws ArithmeticFault (a non-finite amount or price), IoError (dividend
// file missing or a token that is not a number).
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
