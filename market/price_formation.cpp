/*
 * Turns each trader's tree into a wish for shares, matches the wishes into trades and a new price,
 * then books income and ranks the traders. The steps share MarketState, whose per-trader arrays
 * hold two slots: First + i for the generation before, Second + i for the current one.
 * EvaluateTrader returns a wish that its caller stores in the current Holdings; ClearMarket
 * replaces it with the shares really held, and UpdateIncome builds on those shares and the money
 * left. RankTraders then orders by the accumulated IncomeSum.
 */
#include "market/price_formation.h"

#include <cmath>
#include <string>
#include <utility>

#include "common/errors.h"
#include "common/format.h"
#include "market/data_series.h"

namespace kestrin::market {
namespace {

// A market formula produced a value that is not a number or not finite.
void CheckFinite(long double value, const char* what, int trader = 0) {
  if (std::isfinite(value)) return;
  // Trader 0 stands for a market-wide amount, so the message then names no trader.
  std::string text = what;
  if (trader > 0) text += " of trader " + std::to_string(trader);
  text += std::isnan(value) ? " is not a number (invalid operation)" : " overflows";
  throw ArithmeticFault(text);
}

// The variance of DimA over the ten points ending at newest (factors 0.1 and 1/9).
long double HistoricalVariance(const gp::History& dims, int newest) {
  // Reads DimA[newest - 9] to DimA[newest], so newest must be at least 9. Five points of 82 and
  // five of 78 have mean 80 and squares summing to 40, which gives 40/9.
  long double sum = 0;
  for (int k = newest - 9; k <= newest; ++k) sum += dims.DimA[k];
  const long double mean = 0.1L * sum;
  long double squares = 0;
  for (int k = newest - 9; k <= newest; ++k) {
    const long double d = dims.DimA[k] - mean;
    squares += d * d;
  }
  return (1.0L / 9.0L) * squares;
}

}  // namespace

Demand FormDemand(const DemandInputs& in, const gp::History& dims, const MarketSettings& set,
                  NoDemand noDemand) {
  const bool stayOut = noDemand == NoDemand::StayOut;
  Demand d;
  d.sigmaPrevious = HistoricalVariance(dims, in.newestPoint);
  const long double error = in.actual - in.previousForecast;
  // Theta3 x (error)^2: the square first. Theta3 * error * error would be
  // (Theta3 * error) * error, which differs in the last bit for about a
  // third of the operands.
  const long double squaredError = error * error;
  d.sigmaCurrent = (1 - set.Theta3) * d.sigmaPrevious + set.Theta3 * squaredError;
  // This exit leaves fault at None and h empty, but both variances are filled in. Under Reject an
  // infinite variance passes on and makes a finite numerator divide to a demand of 0.
  if (stayOut && (!std::isfinite(d.sigmaPrevious) || !std::isfinite(d.sigmaCurrent))) return d;

  const long double divisor = set.Lambda * d.sigmaCurrent;
  if (divisor == 0) {
    d.fault = DemandFault::ZeroLambdaSigma;
    return d;
  }
  // With forecast 100, Irate 0.1, price 80, Lambda 0.5 and sigmaCurrent 20/9 this is 12 / (10/9) =
  // 10.8 shares.
  long double h = (in.forecast - (1 + set.Irate) * in.price) / divisor;
  if (!std::isfinite(h)) {
    d.fault = DemandFault::DemandNotFinite;
    return d;
  }
  if (h <= 0) {
    h = 0;
  } else if (h <= kZeroThreshold) {
    h = 0;
  } else if (in.wealth - h * in.price <= 0) {
    // A zero price makes the cost of h zero, so this is reached only when the wealth itself is 0
    // or less.
    if (in.price == 0) {
      d.fault = DemandFault::ZeroPrice;
      return d;
    }
    h = in.wealth / in.price;
    if (stayOut && !std::isfinite(h)) return d;
  }
  d.h = h;
  return d;
}

long double KeptMoney(long double money, MoneyRule rule) {
  // The rules differ below zero and at the threshold itself: -5 becomes 0 here but stays -5 in the
  // other rule, and exactly 1e-5 becomes 0 here but is kept there.
  if (rule == MoneyRule::AtMostThreshold) return money <= kZeroThreshold ? 0 : money;
  return std::fabs(money) < kZeroThreshold ? 0 : money;
}

long double EvaluateTrader(Market& market, int i, const gp::TokenList& list) {
  MarketState& st = market.state;
  const MarketSettings& set = market.settings;
  const int prev = st.First + i;
  const int cur = st.Second + i;
  // A trader whose evaluation ends without a demand keeps its shares.
  const long double stayOut = st.Holdings[prev];

  const gp::Terminals terminals{st.XValues.data(), st.YValues.data(), st.ExtraValues.data()};
  const std::optional<long double> v = market.evaluator->TreeValue(list, terminals);
  if (!v) return stayOut;
  st.RawOutput[i] = *v;

  const long double s = market.evaluator->Squash(*v);
  if (!std::isfinite(s)) return stayOut;
  const long double y1 = st.YValues[1];
  const long double forecast = (set.Theta1 * s + 1) * y1;
  if (!std::isfinite(forecast)) return stayOut;
  st.Forecast[cur] = forecast;
  // One flag serves all traders, so it describes only the trader whose forecast was computed last.
  st.flags.IsMartingale = std::fabs(forecast - y1) <= kZeroThreshold ? 1 : 0;

  const Demand demand = FormDemand({.forecast = forecast,
                                    .previousForecast = st.Forecast[prev],
                                    .actual = y1,
                                    .price = st.XValues[1],
                                    .wealth = st.Wealth[prev]},
                                   st.dims, set, NoDemand::StayOut);
  // Written before the demand is looked at, so the variances are stored even when the trader stays
  // out.
  st.Sigma[prev] = demand.sigmaPrevious;
  st.Sigma[cur] = demand.sigmaCurrent;
  return demand.h.value_or(stayOut);
}

void ClearMarket(Market& market) {
  MarketState& st = market.state;
  st.BuyNo = st.SellNo = st.BeSNo = 0;
  long double bid = 0;
  long double offer = 0;
  for (int i = 1; i <= kTraders; ++i) {
    // The current slot still holds the wish here, so d is the wanted change; the second loop
    // overwrites it.
    const long double d = st.Holdings[st.Second + i] - st.Holdings[st.First + i];
    if (d > 0) {
      bid += d;
      ++st.BuyNo;
    } else if (d < 0) {
      offer -= d;
      ++st.SellNo;
    } else {
      ++st.BeSNo;
    }
  }
  CheckFinite(bid, "clearing: the total bid");
  CheckFinite(offer, "clearing: the total offer");
  st.TotalBid = bid;
  st.TotalOffer = offer;

  // The volume traded is the smaller side. With bids of 10 and offers of 4, a buyer wanting 6 more
  // gets 6 * 4 / 10 = 2.4, while sellers sell in full.
  const long double q = offer < bid ? offer : bid;
  const long double price = st.XValues[1];
  const bool trades = bid != 0 && offer != 0;
  for (int i = 1; i <= kTraders; ++i) {
    const int prev = st.First + i;
    const int cur = st.Second + i;
    if (trades) {
      const long double d = st.Holdings[cur] - st.Holdings[prev];
      if (d > 0) {
        st.Holdings[cur] = st.Holdings[prev] + d * q / bid;
      } else if (d < 0) {
        st.Holdings[cur] = st.Holdings[prev] + d * q / offer;
      } else {
        st.Holdings[cur] = st.Holdings[prev];
      }
      CheckFinite(st.Holdings[cur], "clearing: the shares held", i);
      if (std::fabs(st.Holdings[cur]) <= kZeroThreshold) st.Holdings[cur] = 0;
    } else {
      // With one side empty the wish is dropped, yet the counts and totals keep it and the excess
      // still moves the price below.
      st.Holdings[cur] = st.Holdings[prev];
    }
    // Money is derived afresh from the previous wealth and the final holdings, so it must follow
    // the rationing and the snap to 0.
    long double money = st.Wealth[prev] - st.Holdings[cur] * price;
    CheckFinite(money, "clearing: the money", i);
    st.Money[cur] = KeptMoney(money, MoneyRule::AtMostThreshold);
  }

  // NewPrice := P(n) * (1 + tanh(x)), tanh from the two exponentials.
  const long double x = (bid - offer) * kPriceSpeed;
  const long double ePlus = std::exp(x);
  const long double eMinus = std::exp(-x);
  // An infinite exponential would turn the quotient below into inf / inf, so the fault is raised
  // here with its operands.
  if (!std::isfinite(ePlus) || !std::isfinite(eMinus)) {
    throw ArithmeticFault("clearing: the price rule overflows (e^x with x = " + FormatGeneral(x) +
                          ", bid " + FormatGeneral(bid) + ", offer " + FormatGeneral(offer) + ")");
  }
  st.NewPrice = price * (1 + (ePlus - eMinus) / (ePlus + eMinus));
  CheckFinite(st.NewPrice, "clearing: the new price");
  if (st.NewPrice <= 0) st.NewPrice = 0;
}

void UpdateIncome(Market& market) {
  MarketState& st = market.state;
  const MarketSettings& set = market.settings;
  const long double change = st.YValues[1] - st.XValues[2];
  for (int i = 1; i <= kTraders; ++i) {
    const int prev = st.First + i;
    const int cur = st.Second + i;
    // The first form uses only settings and the price change, so every trader earns the same in
    // generation 1. Later, 50 money and 3 shares at Irate 0.1 and a change of 10 earn 5 + 30 = 35.
    const long double income = st.Stop_No == 1
                                   ? set.Irate * set.M0 + set.H0 * change
                                   : set.Irate * st.Money[cur] + st.Holdings[cur] * change;
    CheckFinite(income, "income step: the income", i);
    st.Income[i] = income;
    st.Wealth[cur] = st.Wealth[prev] + income;
    CheckFinite(st.Wealth[cur], "income step: the wealth", i);
    // Adds to a running total, so a second call in the same generation would count the income
    // twice.
    st.IncomeSum[i] += income;
    CheckFinite(st.IncomeSum[i], "income step: IncomeSum", i);
  }
}

namespace {

// The system's quicksort of positions lo..hi by decreasing key.
void SortPositions(MarketState& st, int lo, int hi) {
  while (hi > lo) {
    // Keys are looked up through Ranking, so exchanging two positions moves their keys along and
    // IncomeSum itself stays untouched.
    auto key = [&st](int p) { return st.IncomeSum[st.Ranking[st.Second + p]]; };
    auto exchange = [&st](int p, int r) {
      std::swap(st.Ranking[st.Second + p], st.Ranking[st.Second + r]);
    };
    const long double pivot = key(lo);
    int a = lo;
    int b = hi + 1;
    do {
      // Both scans stop on keys equal to the pivot, so ties are exchanged too. Changing either
      // comparison would change the order of equal sums. The pivot at lo stops the downward scan.
      do {
        ++a;
      } while (!(key(a) <= pivot || a == hi));
      do {
        --b;
      } while (!(key(b) >= pivot));
      if (b > a) exchange(a, b);
    } while (!(b <= a));
    // b is now the last position whose key is at least the pivot's, so this puts the pivot in its
    // final place.
    exchange(lo, b);
    // Recurse into the smaller part, loop on the larger: the same order of
    // exchanges, with a bounded stack.
    if (b - lo < hi - b) {
      SortPositions(st, lo, b - 1);
      lo = b + 1;
    } else {
      SortPositions(st, b + 1, hi);
      hi = b - 1;
    }
  }
}

}  // namespace

void RankTraders(MarketState& st) {
  // Starting from the identity makes the order of ties independent of the ranking left by an
  // earlier call.
  for (int p = 1; p <= kTraders; ++p) st.Ranking[st.Second + p] = p;
  SortPositions(st, 1, kTraders);
}

}  // namespace kestrin::market
