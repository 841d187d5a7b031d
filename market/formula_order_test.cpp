// The market's formulas are computed as the model writes them, term by term
// and in that order: a sum or product regrouped, a factor 0.1 taken as a
// division by 10, gives another last bit for some operands, and a run is
// chaotic enough for one bit to move its prices. Each table holds operands
// for which the other order does give another value (the test says so), and
// the program must give the value of the written order.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "common/format.h"
#include "common/test_files.h"
#include "market/learning.h"
#include "market/model_test_fixture.h"
#include "market/price_formation.h"
#include "market/reports.h"

namespace kestrin::market {
namespace {

using testing::ModelFixture;

// Counts, per other order, the cases in which it gives another value than
// the written one.
class OtherOrders {
 public:
  explicit OtherOrders(std::vector<std::string> names)
      : names_(std::move(names)), differ_(names_.size()) {}
  void Count(std::size_t which, long double written, long double other) {
    if (other != written) ++differ_[which];
  }
  // Every other order must be told apart by at least one case.
  void ExpectEachToldApart() const {
    for (std::size_t k = 0; k < names_.size(); ++k) {
      EXPECT_GT(differ_[k], 0) << "no case tells apart " << names_[k];
    }
  }

 private:
  std::vector<std::string> names_;
  std::vector<int> differ_;
};

// A history window of DimA[102..111] with unround values.
gp::History Window(long double base, long double step) {
  gp::History dims;
  for (int k = 1; k <= 111; ++k) dims.DimA[k] = base + step * ((k * 7) % 11) + 0.013L * k;
  return dims;
}

// m := 0.1 * (DimA[102] + ... + DimA[111]); Sigma := (1/9) * the sum of
// (DimA[k] - m)^2, k = 102..111, each sum taken from k = 102 upwards.
TEST(FormulaOrder, HistoricalVariance) {
  OtherOrders others({"sum / 10", "squares / 9", "the sums from k = 111 down"});
  MarketSettings set;
  set.Theta3 = 0.25L;
  set.Lambda = 0.5L;
  set.Irate = 0.1L;
  const DemandInputs in{
      .forecast = 90, .previousForecast = 89, .actual = 90, .price = 80, .wealth = 1e6L};
  for (long double base : {78.1L, 80.37L, 93.3L, 101.7L, 9.77L, 55.55L, 87.9L}) {
    for (long double step : {0.31L, 1.9L, 2.71L, 0.077L, 3.3L, 0.9L}) {
      const gp::History dims = Window(base, step);
      auto variance = [&](bool divide, bool divideSquares, bool downwards) {
        long double sum = 0;
        for (int j = 0; j < 10; ++j) sum += dims.DimA[downwards ? 111 - j : 102 + j];
        const long double m = divide ? sum / 10 : 0.1L * sum;
        long double squares = 0;
        for (int j = 0; j < 10; ++j) {
          const long double d = dims.DimA[downwards ? 111 - j : 102 + j] - m;
          squares += d * d;
        }
        return divideSquares ? squares / 9 : (1.0L / 9.0L) * squares;
      };
      const long double written = variance(false, false, false);
      EXPECT_EQ(FormDemand(in, dims, set, NoDemand::StayOut).sigmaPrevious, written)
          << base << " " << step;
      others.Count(0, written, variance(true, false, false));
      others.Count(1, written, variance(false, true, false));
      others.Count(2, written, variance(false, false, true));
    }
  }
  others.ExpectEachToldApart();
}

// h := (F - (1 + Irate) * P) / (Lambda * Sigma[Second + i]).
TEST(FormulaOrder, Demand) {
  OtherOrders others({"F - P - Irate * P", "(F - (1 + Irate) * P) / Lambda / Sigma"});
  const gp::History dims = Window(80.37L, 1.9L);
  for (long double irate : {0.1L, 0.037L, 0.05L}) {
    for (long double lambda : {0.5L, 0.3L, 1.7L}) {
      for (long double forecast : {97.3L, 101.11L, 123.456L}) {
        MarketSettings set;
        set.Theta3 = 0.0133L;
        set.Lambda = lambda;
        set.Irate = irate;
        const DemandInputs in{.forecast = forecast,
                              .previousForecast = 88.8L,
                              .actual = 90.1L,
                              .price = 79.3L,
                              .wealth = 1e9L};
        const Demand d = FormDemand(in, dims, set, NoDemand::StayOut);
        const long double sigma = d.sigmaCurrent;
        const long double written = (forecast - (1 + irate) * in.price) / (lambda * sigma);
        ASSERT_GT(written, kZeroThreshold);
        EXPECT_EQ(d.h, written) << irate << " " << lambda << " " << forecast;
        others.Count(0, written, (forecast - in.price - irate * in.price) / (lambda * sigma));
        others.Count(1, written, (forecast - (1 + irate) * in.price) / lambda / sigma);
      }
    }
  }
  others.ExpectEachToldApart();
}

// F := (Theta1 * s + 1) * YValues[1], s := tanh(Theta2 * v) from the two
// exponentials.
TEST(FormulaOrder, Forecast) {
  OtherOrders others({"YValues[1] + Theta1 * s * YValues[1]"});
  ModelFixture f;
  MarketState& s = f.state();
  for (long double y1 : {90.1L, 87.31L, 101.3L, 93.77L}) {
    for (const char* tree : {"X00", "Y00", "X00Y00+", "Y01X00%"}) {
      s.XValues[1] = 80.37L;
      s.XValues[2] = 79.9L;
      s.YValues[1] = y1;
      s.YValues[2] = 88.1L;
      s.dims = Window(80.37L, 1.9L);
      (void)EvaluateTrader(*f.market, 1, f.Tokens(tree));
      const long double v = s.RawOutput[1];
      const long double x = f.market->settings.Theta2 * v;
      const long double sq = (std::exp(x) - std::exp(-x)) / (std::exp(x) + std::exp(-x));
      const long double theta1 = f.market->settings.Theta1;
      const long double written = (theta1 * sq + 1) * y1;
      EXPECT_EQ(s.Forecast[s.Second + 1], written) << y1 << " " << tree;
      others.Count(0, written, y1 + theta1 * sq * y1);
    }
  }
  others.ExpectEachToldApart();
}

// The clearing: Holdings[Second + i] := Holdings[First + i] + d * q / bid
// (or / offer), that is (d * q) / bid; NewPrice := P * (1 + tanh(x)) with
// x := (bid - offer) * 2e-5.
TEST(FormulaOrder, Clearing) {
  OtherOrders others({"d * (q / bid)", "P + P * tanh(x)"});
  ModelFixture f;
  MarketState& s = f.state();
  s.Stop_No = 2;
  s.XValues[1] = 80.37L;
  for (long double offered : {0.37L, 1.1L, 2.9L, 0.731L, 1.61L, 0.05L, 2.2L, 1.87L}) {
    // Every trader holds 2 shares; traders 1..40 want 0.3 + 0.013 i more,
    // trader 500 offers `offered`.
    long double bid = 0;
    for (int i = 1; i <= kTraders; ++i) {
      s.Holdings[s.First + i] = 2;
      s.Holdings[s.Second + i] = i <= 40 ? 2 + (0.3L + 0.013L * i) : 2;
      s.Wealth[s.First + i] = 1000;
      bid += s.Holdings[s.Second + i] - 2;
    }
    s.Holdings[s.Second + 500] = 2 - offered;
    const long double offer = -((2 - offered) - 2);
    ClearMarket(*f.market);
    const long double q = offer < bid ? offer : bid;
    for (int i = 1; i <= 40; ++i) {
      const long double d = (2 + (0.3L + 0.013L * i)) - 2;
      const long double written = 2 + d * q / bid;
      ASSERT_EQ(s.Holdings[s.Second + i], written) << offered << " " << i;
      others.Count(0, written, 2 + d * (q / bid));
    }
    const long double x = (bid - offer) * 2e-5L;
    const long double tanh = (std::exp(x) - std::exp(-x)) / (std::exp(x) + std::exp(-x));
    const long double written = 80.37L * (1 + tanh);
    EXPECT_EQ(s.NewPrice, written) << offered;
    others.Count(1, written, 80.37L + 80.37L * tanh);
  }
  others.ExpectEachToldApart();
}

// Income[i] := Irate * Money[Second + i] + Holdings[Second + i] *
// (YValues[1] - XValues[2]); generation 1: Irate * M0 + H0 * (YValues[1] -
// XValues[2]). InitMarket: PrevIncomeSum := G_Gap * (Irate * M0 + H0 / Irate).
TEST(FormulaOrder, IncomeAndTheFirstReference) {
  OtherOrders others(
      {"h * YValues[1] - h * XValues[2]", "G_Gap * Irate * M0 + G_Gap * H0 / Irate"});
  ModelFixture f([](MarketSettings& set) {
    set.M0 = 97.3L;
    set.H0 = 1.37L;
    set.G_Gap = 7;
  });
  MarketState& s = f.state();
  for (long double irate : {0.1L, 0.037L, 0.0425L}) {
    for (long double held : {1.3L, 0.77L, 2.9L}) {
      f.market->settings.Irate = irate;
      s.Stop_No = 2;
      s.YValues[1] = 90.31L;
      s.XValues[2] = 81.7L;
      s.Holdings[s.Second + 1] = held;
      s.Money[s.Second + 1] = 113.9L;
      UpdateIncome(*f.market);
      const long double written = irate * 113.9L + held * (90.31L - 81.7L);
      EXPECT_EQ(s.Income[1], written) << irate << " " << held;
      others.Count(0, written, irate * 113.9L + held * 90.31L - held * 81.7L);

      InitMarket(s, f.market->settings);
      const long double reference = 7 * (irate * 97.3L + 1.37L / irate);
      EXPECT_EQ(s.PrevIncomeSum[1], reference) << irate;
      others.Count(1, reference, 7 * irate * 97.3L + 7 * 1.37L / irate);
    }
  }
  others.ExpectEachToldApart();
}

// The replay's income at history point k: Irate * Money[Second + i] +
// h * (DimC[k + 1] - DimB[k]), the demand h as in trading at the price
// DimB[k] (FormDemand), Money := Wealth - h * DimB[k].
TEST(FormulaOrder, ReplayedIncome) {
  OtherOrders others({"h * DimC[k + 1] - h * DimB[k]"});
  ModelFixture f([](MarketSettings& set) {
    set.G_Gap = 1;  // one step, k = 110, from the set Historyk
    set.Theta3 = 0.0133L;
    set.Lambda = 0.5L;
  });
  MarketState& s = f.state();
  s.dims = Window(80.37L, 1.9L);
  for (const char* ext : {".h", ".m", ".s"}) {
    kestrin::testing::WriteText(f.Own(std::string("Historyk") + ext), " 0\r\n");
  }
  kestrin::testing::WriteText(f.Own("Historyk.v"), " 88.8\r\n");
  for (long double wealth : {1000.0L, 997.31L, 1234.5L}) {
    for (long double next : {93.7L, 97.1L, 101.9L, 90.7L}) {
      for (long double irate : {0.1L, 0.037L}) {
        f.market->settings.Irate = irate;
        s.dims.DimB[110] = 79.3L;
        s.dims.DimC[109] = 96.3L;  // the forecast of a constant 0: DimC[k - 1]
        s.dims.DimC[110] = 90.1L;
        s.dims.DimC[111] = next;
        kestrin::testing::WriteText(f.Own("Historyk.w"), " " + FormatGeneral(wealth) + "\r\n");
        ReplayHistory history(f.market->settings.Tree_Path1, 1);
        const std::optional<long double> replayed =
            ReplayIncome(*f.market, 1, f.Tokens("R(0.00 )"), history);
        ASSERT_TRUE(replayed.has_value());
        const Demand d = FormDemand({.forecast = 96.3L,
                                     .previousForecast = 88.8L,
                                     .actual = 90.1L,
                                     .price = 79.3L,
                                     .wealth = wealth,
                                     .newestPoint = 110},
                                    s.dims, f.market->settings, NoDemand::Reject);
        ASSERT_TRUE(d.h.has_value());
        const long double h = *d.h;
        const long double money = KeptMoney(wealth - h * 79.3L, MoneyRule::WithinThreshold);
        const long double written = irate * money + h * (next - 79.3L);
        EXPECT_EQ(*replayed, written) << wealth << " " << next << " " << irate;
        others.Count(0, written, irate * money + h * next - h * 79.3L);
      }
    }
  }
  others.ExpectEachToldApart();
}

// The statistics: mean 0.002 * the sum over traders 1..500, population
// variance 0.002 * the sum of (x - mean)^2.
TEST(FormulaOrder, Statistics) {
  OtherOrders others({"sum / 500", "squares / 500"});
  for (long double scale : {1.0L, 0.37L, 13.1L}) {
    MarketState s;
    s.Stop_No = 2;
    for (int i = 1; i <= kTraders; ++i) {
      s.Forecast[s.Second + i] = 90 + scale * ((i * 37) % 101) * 0.011L;
      s.Ranking[s.Second + i] = i;
      s.Wealth[s.First + i] = 100 + i;
    }
    ComputeStatistics(s);
    long double sum = 0;
    for (int i = 1; i <= kTraders; ++i) sum += s.Forecast[s.Second + i];
    const long double mean = 0.002L * sum;
    long double squares = 0;
    for (int i = 1; i <= kTraders; ++i) {
      const long double d = s.Forecast[s.Second + i] - mean;
      squares += d * d;
    }
    EXPECT_EQ(s.stats.AveVijs, mean) << scale;
    EXPECT_EQ(s.stats.VarVijs, 0.002L * squares) << scale;
    others.Count(0, mean, sum / 500);
    others.Count(1, 0.002L * squares, squares / 500);
  }
  others.ExpectEachToldApart();
}

}  // namespace
}  // namespace kestrin::market
