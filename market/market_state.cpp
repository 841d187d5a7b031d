/*
 * Fills the trader tables for a fresh start and carries them from one generation to the next, by
 * exchanging buffer offsets and rolling the income sums.
 */
#include "market/market_state.h"

#include <cmath>
#include <cstdlib>

#include "common/errors.h"
#include "market/settings.h"

namespace kestrin::market {

void InitMarket(MarketState& state, const MarketSettings& settings) {
  if (settings.Irate == 0) {
    throw ArithmeticFault("InitMarket: Irate is 0 (the starting income divides by it)");
  }
  // With G_Gap 2, Irate 0.1, M0 100 and H0 1 this is 2 * (10 + 10) = 40.
  const long double baseline =
      settings.G_Gap * (settings.Irate * settings.M0 + settings.H0 / settings.Irate);
  for (int i = 1; i <= kTraders; ++i) {
    const int s = state.First + i;
    state.Sigma[s] = 4.0L;
    state.Forecast[s] = state.YValues[1];
    state.Holdings[s] = settings.H0;
    state.Money[s] = settings.M0;
    state.Wealth[s] = settings.M0 + settings.H0 * state.XValues[1];
    state.TreeDepth[i] = 0;
    state.TreeNodes[i] = 0;
    state.IncomeSum[i] = 0;
    state.PrevIncomeSum[i] = baseline;
  }
}

// Moves no table data: offsets 500 and 0 become 0 and 500, so the new current slots hold old
// values until overwritten.
void SwapBuffers(MarketState& state) {
  state.First = std::abs(500 - state.First);
  state.Second = std::abs(500 - state.Second);
}

void RollIncomeSums(MarketState& state) {
  for (int i = 1; i <= kTraders; ++i) {
    state.PrevIncomeSum[i] = state.IncomeSum[i];
    state.IncomeSum[i] = 0;
  }
}

}  // namespace kestrin::market
