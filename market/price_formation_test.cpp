#include "market/price_formation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>
#include <vector>

#include "common/errors.h"
#include "market/model_test_fixture.h"

namespace kestrin::market {
namespace {

using testing::ModelFixture;

// Every trader holds 2 shares and 200 of wealth at a price of 80; the
// dividend file holds 1.5, 2.5.
struct ClearingFixture : ModelFixture {
  ClearingFixture() {
    kestrin::testing::WriteText(Own("Dstar.txt"), "1.5\r\n2.5\r\n");
    MarketState& s = state();
    s.Stop_No = 1;
    s.XValues[1] = 80;
    for (int i = 1; i <= kTraders; ++i) {
      s.Holdings[s.First + i] = 2;
      s.Holdings[s.Second + i] = 2;
      s.Wealth[s.First + i] = 200;
    }
  }
  void Want(int i, long double holdings) { state().Holdings[state().Second + i] = holdings; }
  long double Held(int i) { return state().Holdings[state().Second + i]; }
  long double MoneyOf(int i) { return state().Money[state().Second + i]; }
};

TEST(ClearMarketTest, RationsTheLargerSideAndMovesThePriceByTheExcessDemand) {
  ClearingFixture f;
  f.state().Wealth[f.state().First + 2] = 1000;
  f.Want(1, 2 + 6);  // buyers want 10 in all
  f.Want(2, 2 + 4);
  f.Want(3, 0);  // sellers offer 4 in all
  f.Want(4, 0);
  ClearMarket(*f.market);
  const MarketState& s = f.state();

  EXPECT_EQ(s.BuyNo, 2);
  EXPECT_EQ(s.SellNo, 2);
  EXPECT_EQ(s.BeSNo, 496);
  EXPECT_EQ(s.TotalBid, 10);
  EXPECT_EQ(s.TotalOffer, 4);
  // Sellers sell all they offer, each buyer gets 0.4 of its wanted increase.
  EXPECT_NEAR(f.Held(1), 2 + 2.4L, 1e-15L);
  EXPECT_NEAR(f.Held(2), 2 + 1.6L, 1e-15L);
  EXPECT_EQ(f.Held(3), 0);
  EXPECT_EQ(f.Held(4), 0);
  EXPECT_EQ(f.Held(5), 2);
  EXPECT_EQ(f.MoneyOf(1), 0);  // 200 - 4.4 * 80 is negative
  EXPECT_NEAR(f.MoneyOf(2), 1000 - 3.6L * 80, 1e-12L);
  EXPECT_EQ(f.MoneyOf(3), 200);
  EXPECT_EQ(f.MoneyOf(5), 200 - 2 * 80);
  EXPECT_NEAR(s.NewPrice, 80 * (1 + std::tanh(1.2e-4L)), 1e-14L);
}

TEST(ClearMarketTest, MoneyAndSharesAtTheZeroThresholdAreStoredAsZero) {
  ClearingFixture f;
  f.state().Wealth[f.state().First + 1] = 160 + 5e-6L;  // money left after the trade: 5e-6
  f.state().Holdings[f.state().First + 2] = 5e-6L + 2e-6L;
  f.Want(2, 5e-6L);  // sells 2e-6 in full and keeps 5e-6 shares
  f.Want(3, 2 + 2e-6L);
  ClearMarket(*f.market);
  EXPECT_EQ(f.MoneyOf(1), 0);
  EXPECT_EQ(f.Held(2), 0);
  EXPECT_NEAR(f.Held(3), 2 + 2e-6L, 1e-15L);
}

TEST(ClearMarketTest, WithoutOneSideNobodyTradesAndTheMoneyIsRecomputed) {
  struct Case {
    long double wanted;  // trader 1's wish; everybody else stays
    int buyNo, beSNo;
    bool priceRises;
  };
  for (const Case& c : {Case{2, 0, 500, false}, Case{7, 1, 499, true}}) {
    ClearingFixture f;
    f.state().Holdings[f.state().First + 9] = 3e-6L;  // not snapped on this path
    f.state().Holdings[f.state().Second + 9] = 3e-6L;
    f.Want(1, c.wanted);
    ClearMarket(*f.market);
    const MarketState& s = f.state();
    EXPECT_EQ(s.BuyNo, c.buyNo);
    EXPECT_EQ(s.BeSNo, c.beSNo);
    EXPECT_EQ(f.Held(1), 2);
    EXPECT_EQ(f.Held(9), 3e-6L);
    EXPECT_EQ(f.MoneyOf(1), 40);
    if (c.priceRises) {
      EXPECT_NEAR(s.NewPrice, 80 * (1 + std::tanh(5 * 2e-5L)), 1e-14L);
    } else {
      EXPECT_EQ(s.NewPrice, 80);
    }
  }
}

TEST(ClearMarketTest, AnOverflowingPriceRuleIsAnArithmeticFault) {
  ClearingFixture f;
  f.Want(1, 1e9L);  // x = 2e4: e^x overflows
  f.Want(2, 0);
  EXPECT_THROW(ClearMarket(*f.market), ArithmeticFault);
}

// The demand rule's two callers differ where a demand cannot be formed and in
// the money they keep; everything else is one rule.
TEST(FormDemandTest, TradingStaysOutWhereTheReplayRejectsOrGoesOn) {
  MarketSettings set;
  set.Theta3 = 0.5L;
  set.Lambda = 0.5L;
  set.Irate = 0.1L;
  gp::History dims;
  for (int k = 1; k <= 111; ++k) dims.DimA[k] = k % 2 == 0 ? 78 : 82;  // variance 40/9 * 10 / 10
  const DemandInputs base{
      .forecast = 100, .previousForecast = 90, .actual = 90, .price = 80, .wealth = 1000};
  struct Case {
    const char* what;
    DemandInputs in;
    long double DimA102;  // changes the variance
    long double Lambda;
    std::optional<long double> stayOut;  // the demand under StayOut
    std::optional<long double> reject;   // under Reject
    DemandFault fault;                   // under Reject
  };
  const long double sigma = (1.0L / 9.0L) * 40;  // five points 2 above the mean, five 2 below
  const long double h = (100 - 1.1L * 80) / (0.5L * (0.5L * sigma));
  const std::vector<Case> cases = {
      {"a plain demand", base, 78, 0.5L, h, h, DemandFault::None},
      {"a zero Lambda", base, 78, 0, std::nullopt, std::nullopt, DemandFault::ZeroLambdaSigma},
      {"no short sales",
       {.forecast = 50, .previousForecast = 90, .actual = 90, .price = 80, .wealth = 1000},
       78,
       0.5L,
       0,
       0,
       DemandFault::None},
      {"the budget bound",
       {.forecast = 100, .previousForecast = 90, .actual = 90, .price = 80, .wealth = 80},
       78,
       0.5L,
       1,
       1,
       DemandFault::None},
      {"a zero price",
       {.forecast = 100, .previousForecast = 90, .actual = 90, .price = 0, .wealth = -1},
       78,
       0.5L,
       std::nullopt,
       std::nullopt,
       DemandFault::ZeroPrice},
      // A variance that overflows: trading stays out, the replay goes on with a
      // demand of 0 (F / inf) and lets its income check judge the rest.
      {"an infinite variance", base, 1e4000L, 0.5L, std::nullopt, 0, DemandFault::None},
  };
  for (const Case& c : cases) {
    gp::History d = dims;
    d.DimA[102] = c.DimA102;
    set.Lambda = c.Lambda;
    EXPECT_EQ(FormDemand(c.in, d, set, NoDemand::StayOut).h, c.stayOut) << c.what;
    const Demand rejected = FormDemand(c.in, d, set, NoDemand::Reject);
    EXPECT_EQ(rejected.h, c.reject) << c.what;
    EXPECT_EQ(rejected.fault, c.fault) << c.what;
  }

  struct Money {
    long double money;
    long double kept;    // AtMostThreshold
    long double replay;  // WithinThreshold
  };
  for (const Money& m : {Money{-5, 0, -5}, Money{-1e-6L, 0, 0}, Money{1e-5L, 0, 1e-5L},
                         Money{2e-5L, 2e-5L, 2e-5L}}) {
    EXPECT_EQ(KeptMoney(m.money, MoneyRule::AtMostThreshold), m.kept) << m.money;
    EXPECT_EQ(KeptMoney(m.money, MoneyRule::WithinThreshold), m.replay) << m.money;
  }
}

// Sigma[Second + i] := (1 - Theta3) * Sigma[First + i] + Theta3 * (e)^2: the
// error is squared first. Every case's operands give another last bit when
// the product is taken as (Theta3 * e) * e.
TEST(FormDemandTest, TheVarianceSquaresTheErrorBeforeTheWeight) {
  struct Case {
    long double Theta3;
    long double error;  // actual - previous forecast
  };
  gp::History dims;
  for (int k = 1; k <= 111; ++k) dims.DimA[k] = k % 2 == 0 ? 78 : 82;
  for (const Case& c :
       {Case{0.0133L, 9.75L}, Case{0.0133L, 14.25L}, Case{0.3L, 7.3L}, Case{0.3L, -0.7L},
        Case{0.7L, 3.1L}, Case{0.7L, 13.37L}, Case{0.1L, 10.7L}, Case{0.1L, 2.9L}}) {
    MarketSettings set;
    set.Theta3 = c.Theta3;
    set.Lambda = 0.5L;
    set.Irate = 0.1L;
    const DemandInputs in{.forecast = 100,
                          .previousForecast = 90 - c.error,
                          .actual = 90,
                          .price = 80,
                          .wealth = 1000};
    const Demand d = FormDemand(in, dims, set, NoDemand::StayOut);
    const long double e = in.actual - in.previousForecast;
    const long double sigma = d.sigmaPrevious;
    const long double squareFirst = (1 - c.Theta3) * sigma + c.Theta3 * (e * e);
    const long double weightFirst = (1 - c.Theta3) * sigma + (c.Theta3 * e) * e;
    ASSERT_NE(squareFirst, weightFirst) << "the case does not tell the orders apart: " << c.error;
    EXPECT_EQ(d.sigmaCurrent, squareFirst) << c.Theta3 << " " << c.error;
  }
}

// The clearing forms the price only: it neither reseeds the generator nor
// reads the dividend file (here missing).
TEST(ClearMarketTest, NeitherReseedsNorReadsTheDividend) {
  ModelFixture f;
  f.state().Stop_No = 1;
  f.state().XValues[1] = 80;
  f.state().NewDividend = 7;
  const auto seed = f.market->random.seed();
  EXPECT_NO_THROW(ClearMarket(*f.market));
  EXPECT_EQ(f.market->random.seed(), seed);
  EXPECT_EQ(f.state().NewDividend, 7);
}

TEST(UpdateIncomeTest, BooksIncomeWealthAndIncomeSumInBothForms) {
  struct Case {
    int stopNo;
    long double expected;
  };
  // YValues[1] = 90, XValues[2] = 80; the clearing left 3 shares and 50 money.
  // Generation 1: Irate * M0 + H0 * 10 = 10 + 10; later: 0.1 * 50 + 3 * 10.
  for (const Case& c : {Case{1, 20}, Case{2, 35}}) {
    ModelFixture f;
    MarketState& s = f.state();
    s.Stop_No = c.stopNo;
    s.YValues[1] = 90;
    s.XValues[2] = 80;
    s.Holdings[s.Second + 4] = 3;
    s.Money[s.Second + 4] = 50;
    s.Wealth[s.First + 4] = 1000;
    s.IncomeSum[4] = 7;
    UpdateIncome(*f.market);
    EXPECT_NEAR(s.Income[4], c.expected, 1e-15L) << c.stopNo;
    EXPECT_NEAR(s.Wealth[s.Second + 4], 1000 + c.expected, 1e-13L);
    EXPECT_NEAR(s.IncomeSum[4], 7 + c.expected, 1e-15L);
  }
}

TEST(UpdateIncomeTest, AnOverflowingIncomeIsAnArithmeticFault) {
  ModelFixture f;
  MarketState& s = f.state();
  s.Stop_No = 2;
  s.YValues[1] = 1e4000L;
  s.Holdings[s.Second + 3] = 1e4000L;
  try {
    UpdateIncome(*f.market);
    FAIL() << "no fault";
  } catch (const ArithmeticFault& e) {
    EXPECT_NE(std::string(e.what()).find("trader 3"), std::string::npos) << e.what();
  }
}

TEST(RankTradersTest, EqualSumsKeepTheOrderOfTheSystemsQuicksort) {
  MarketState s;
  s.Second = 500;
  RankTraders(s);
  const std::vector<int> firstFive(s.Ranking.begin() + 501, s.Ranking.begin() + 506);
  EXPECT_EQ(firstFive, (std::vector<int>{335, 334, 336, 337, 331}));
  std::vector<int> all(s.Ranking.begin() + 501, s.Ranking.end());
  std::sort(all.begin(), all.end());
  std::vector<int> expected(500);
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(all, expected);
}

TEST(RankTradersTest, OrdersByDecreasingIncomeSum) {
  MarketState s;
  for (int i = 1; i <= kTraders; ++i) s.IncomeSum[i] = (i * 7919) % 263 - 100.5L;  // with ties
  RankTraders(s);
  for (int p = 2; p <= kTraders; ++p) {
    ASSERT_GE(s.IncomeSum[s.Ranking[p - 1]], s.IncomeSum[s.Ranking[p]]) << p;
  }
  std::vector<int> all(s.Ranking.begin() + 1, s.Ranking.begin() + 501);
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all.front(), 1);
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

// Trader 1 with a history window of variance 10/9 (alternating 9 and 11),
// an exact previous forecast, Theta3 = 0.0133, price 80, P + D 90.
struct DemandFixture : ModelFixture {
  explicit DemandFixture(const std::function<void(MarketSettings&)>& adjust = {})
      : ModelFixture(adjust) {
    MarketState& s = state();
    s.XValues[1] = 80;
    s.YValues[1] = 90;
    for (int k = 1; k <= 111; ++k) s.dims.DimA[k] = k % 2 == 0 ? 9 : 11;
    s.Forecast[s.First + 1] = 90;
    s.Wealth[s.First + 1] = 1e6L;
    s.Holdings[s.First + 1] = 3;
  }
  long double Demand(std::string_view tree) { return EvaluateTrader(*market, 1, Tokens(tree)); }
};

TEST(EvaluateTraderTest, ForecastSigmaAndDemandFollowTheTreeValue) {
  const long double sigma = (1 - 0.0133L) * (10.0L / 9.0L);
  struct Case {
    const char* tree;  // X00 is bound to the price 80, Y00 to 90
    long double squash;
  };
  const Case cases[] = {
      {"R(0.00 )", 0},
      {"X00", std::tanh(0.0001L * 80)},
      {"R(9.00 )X00*X00*", 1},    // 57600 > MaxExp
      {"R(-9.00 )X00*X00*", -1},  // below -MaxExp
  };
  for (const Case& c : cases) {
    DemandFixture f;
    const long double h = f.Demand(c.tree);
    const MarketState& s = f.state();
    const long double forecast = (0.5L * c.squash + 1) * 90;
    EXPECT_NEAR(s.Forecast[s.Second + 1], forecast, 1e-12L) << c.tree;
    EXPECT_EQ(s.flags.IsMartingale, c.squash == 0 ? 1 : 0) << c.tree;
    EXPECT_NEAR(s.Sigma[s.First + 1], 10.0L / 9.0L, 1e-15L);
    EXPECT_NEAR(s.Sigma[s.Second + 1], sigma, 1e-15L);
    const long double raw = (forecast - 1.1L * 80) / (0.5L * sigma);
    EXPECT_NEAR(h, raw > 1e-5L ? raw : 0, 1e-10L) << c.tree;
  }
}

TEST(EvaluateTraderTest, TheBudgetLimitsTheDemand) {
  DemandFixture f;
  f.state().Wealth[f.state().First + 1] = 400;
  EXPECT_NEAR(f.Demand("R(9.00 )X00*X00*"), 400.0L / 80, 1e-15L);
}

TEST(EvaluateTraderTest, ATraderWithoutADemandKeepsItsPreviousHoldings) {
  {  // the evaluator gives no value: nothing of the trader is written
    DemandFixture f;
    f.state().RawOutput[1] = 42;
    EXPECT_EQ(f.Demand("X00X01"), 3);
    EXPECT_EQ(f.state().RawOutput[1], 42);
  }
  {  // Lambda * Sigma is 0 (constant history, exact forecast): forecast stays written
    DemandFixture f;
    for (int k = 1; k <= 111; ++k) f.state().dims.DimA[k] = 90;
    EXPECT_EQ(f.Demand("R(0.00 )"), 3);
    EXPECT_EQ(f.state().Forecast[f.state().Second + 1], 90);
    EXPECT_EQ(f.state().flags.IsMartingale, 1);
  }
}

}  // namespace
}  // namespace kestrin::market
