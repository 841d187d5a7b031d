/*
 * Checks ComputeBds against a slow computation that keeps the whole indicator matrix, then checks
 * its refusals and its numeric helpers. Reference builds the matrix, narrows it with Joint for
 * each higher dimension and with Tail for the matching one-point correlation, and returns an
 * EpsilonRow to compare by exact equality. Equality holds only while both sides evaluate the
 * floating-point terms in the same order. Reference borrows SampleSd and TwoSidedNormalP from the
 * tested code; TwoSidedNormalP and PairwiseSum are also tested against fixed values.
 */
#include "tools/bds/bds.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace kestrin::bds {
namespace {

// statsmodels' bds transcribed over the whole n x n indicator matrix: the
// reference the bit rows must reproduce to the last bit.
using Matrix = std::vector<std::vector<char>>;

// The matrix is symmetric, so counting above the diagonal takes each pair once and leaves out a
// point's match with itself. Needs at least 2 rows, or the divisor is 0. Count and divisor are
// exact integers, so only the final division rounds.
double MeanAboveDiagonal(const Matrix& m) {
  const std::size_t n = m.size();
  std::uint64_t count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) count += m[i][j];
  }
  return static_cast<double>(count) / static_cast<double>(n * (n - 1) / 2);
}

// Turns the matrix of m-histories into that of (m+1)-histories: entry (a, b) stays 1 only if the
// histories starting one place later match too. The coordinates the two share do no harm, as
// entries are 0 or 1. Each call loses one row and column, so dimension m has n - m + 1 of them.
// The input must not be empty, since size() - 1 would wrap.
Matrix Joint(const Matrix& m) {
  Matrix joint(m.size() - 1, std::vector<char>(m.size() - 1));
  for (std::size_t a = 0; a + 1 < m.size(); ++a) {
    for (std::size_t b = 0; b + 1 < m.size(); ++b) joint[a][b] = m[a + 1][b + 1] * m[a][b];
  }
  return joint;
}

Matrix Tail(const Matrix& m, std::size_t from) {
  Matrix tail;
  for (std::size_t i = from; i < m.size(); ++i) tail.emplace_back(m[i].begin() + from, m[i].end());
  return tail;
}

// Fills dimensions 2 to maxDim without gaps, so statistic[i] belongs to dimension i + 2.
EpsilonRow Reference(const std::vector<double>& x, double multiple, int maxDim) {
  const std::size_t n = x.size();
  const double epsilon = multiple * SampleSd(x);
  Matrix indicators(n, std::vector<char>(n));
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) indicators[i][j] = std::fabs(x[i] - x[j]) < epsilon;
  }
  std::vector<double> corrsums(maxDim + 1);
  Matrix joint = indicators;
  corrsums[1] = MeanAboveDiagonal(joint);
  for (int m = 2; m <= maxDim; ++m) {
    joint = Joint(joint);
    corrsums[m] = MeanAboveDiagonal(joint);
  }
  // Row sums include the diagonal; subtracting 3 * total and adding 2n leaves only triples of
  // distinct points. A row with 4 ones gives 16 - 12 + 2 = 6, the ordered pairs among its 3 other
  // points.
  std::int64_t squares = 0;
  std::int64_t total = 0;
  for (const auto& row : indicators) {
    std::int64_t sum = 0;
    for (char v : row) sum += v;
    squares += sum * sum;
    total += sum;
  }
  const double c = corrsums[1];
  const auto nn = static_cast<std::int64_t>(n);
  const double k = static_cast<double>(squares - 3 * total + 2 * nn) /
                   static_cast<double>(nn * (nn - 1) * (nn - 2));
  EpsilonRow row{multiple, epsilon, {}, {}};
  for (int m = 2; m <= maxDim; ++m) {
    double tmp = 0;
    // For m = 3 this adds k^2 c^2, then k c^4; another order could change the last bit.
    for (int j = 1; j < m; ++j) tmp += std::pow(k, m - j) * std::pow(c, 2 * j);
    const double variance =
        4 * (std::pow(k, m) + 2 * tmp + ((m - 1) * (m - 1)) * std::pow(c, 2 * m) -
             (m * m) * k * std::pow(c, 2 * m - 2));
    // The variance uses c of the whole series, but the effect uses c1 of the last n - m + 1
    // points, as many as there are m-histories.
    const double c1 = MeanAboveDiagonal(Tail(indicators, m - 1));
    const double effect = corrsums[m] - std::pow(c1, m);
    const double statistic =
        std::sqrt(static_cast<double>(n - m + 1)) * effect / std::sqrt(variance);
    row.statistic.push_back(statistic);
    row.pValue.push_back(TwoSidedNormalP(statistic));
  }
  return row;
}

// Series with the features that matter: lengths about the 64-bit words of a
// bit row, ties, strong dependence.
std::vector<double> Normal(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> draw;
  std::vector<double> x(n);
  for (double& v : x) v = draw(rng);
  return x;
}

// Ties put many distances at the same value. Multiples of 0.5 are exact doubles while those of
// 0.05 mostly are not, so nominally equal gaps may differ in their last bits.
std::vector<double> Rounded(std::size_t n, unsigned seed, double step) {
  std::vector<double> x = Normal(n, seed);
  for (double& v : x) v = std::round(v / step) * step;
  return x;
}

std::vector<double> Logistic(std::size_t n) {
  std::vector<double> x(n);
  double v = 0.3;
  for (double& out : x) out = v = 4 * v * (1 - v);
  return x;
}

std::vector<double> Ar1(std::size_t n, unsigned seed, double phi) {
  std::vector<double> x = Normal(n, seed);
  // Runs forward in place, so x[i - 1] already carries the earlier terms.
  for (std::size_t i = 1; i < n; ++i) x[i] += phi * x[i - 1];
  return x;
}

struct SeriesCase {
  std::string name;
  std::vector<double> x;
  int maxDim;
};

// Lag 1 of 65 points fills exactly one 64-bit word and that of 129 points exactly two, so the
// shift must then read the zero word after the row.
TEST(BdsTest, BitRowsGiveStatsmodelsFiguresToTheLastBit) {
  const std::vector<SeriesCase> cases = {
      {"3 points", Normal(3, 1), 2},
      {"10 points", Normal(10, 2), 5},
      {"63 points", Normal(63, 3), 6},
      {"64 points", Normal(64, 4), 6},
      {"65 points", Normal(65, 5), 6},
      {"129 points", Normal(129, 6), 6},
      {"200 points", Normal(200, 7), 6},
      {"ties at 0.5", Rounded(150, 8, 0.5), 5},
      {"ties at 0.05", Rounded(190, 9, 0.05), 5},
      {"logistic map", Logistic(180), 5},
      {"AR(1) 0.95", Ar1(170, 10, 0.95), 5},
  };
  // The extremes reach the NaN case: 3 points lie at most 2 sd apart, so at 4.0 every pair is
  // within ε, k = c = 1, and the variance for m = 2 is 4 (1 + 2 + 1 - 4) = 0.
  const std::vector<double> multiples = {0.1, 0.5, 1.0, 1.5, 2.0, 4.0};
  for (const SeriesCase& c : cases) {
    SCOPED_TRACE(c.name);
    Grid grid;
    for (int m = 2; m <= c.maxDim; ++m) grid.dimensions.push_back(m);
    grid.epsilonSd = multiples;
    const Result result = ComputeBds(c.x, grid);
    ASSERT_EQ(result.rows.size(), multiples.size());
    for (std::size_t e = 0; e < multiples.size(); ++e) {
      SCOPED_TRACE("epsilon " + std::to_string(multiples[e]));
      const EpsilonRow want = Reference(c.x, multiples[e], c.maxDim);
      EXPECT_EQ(result.rows[e].epsilon, want.epsilon);
      for (std::size_t i = 0; i < want.statistic.size(); ++i) {
        // EXPECT_EQ would call NaN unequal to NaN.
        EXPECT_EQ(std::isnan(result.rows[e].statistic[i]), std::isnan(want.statistic[i]));
        if (!std::isnan(want.statistic[i])) {
          EXPECT_EQ(result.rows[e].statistic[i], want.statistic[i]) << "dimension " << i + 2;
          EXPECT_EQ(result.rows[e].pValue[i], want.pValue[i]) << "dimension " << i + 2;
        }
      }
    }
  }
}

TEST(BdsTest, GivesOnlyTheDimensionsAsked) {
  const std::vector<double> x = Ar1(120, 11, 0.5);
  const Result whole = ComputeBds(x, Grid{{2, 3, 4, 5}, {1.5}});
  const Result some = ComputeBds(x, Grid{{3, 5}, {1.5}});
  ASSERT_EQ(some.rows[0].statistic.size(), 2u);
  // Position follows the grid asked for: dimension 3 is first here but second in the whole grid,
  // and dimension 5 is second here but fourth there.
  EXPECT_EQ(some.rows[0].statistic[0], whole.rows[0].statistic[1]);
  EXPECT_EQ(some.rows[0].statistic[1], whole.rows[0].statistic[3]);
}

TEST(BdsTest, NoPairWithinEpsilonGivesNoStatistic) {
  // Points 1 apart with ε = 0.1 sd: only the diagonal is within, so the
  // variance and the effect are both 0.
  const Result r = ComputeBds(std::vector<double>{0, 1, 2, 3, 4, 5}, Grid{{2}, {0.1}});
  // The sd is sqrt(3.5), about 1.87, so ε is about 0.187. The numerator of k is 6 - 18 + 12 = 0
  // and c is 0, which makes the statistic 0 / 0.
  EXPECT_TRUE(std::isnan(r.rows[0].statistic[0]));
  EXPECT_TRUE(std::isnan(r.rows[0].pValue[0]));
}

TEST(BdsTest, RefusesWhatItCannotCompute) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::vector<double> x;
    Grid grid;
    std::string message;
  };
  const std::vector<double> five = {1, 2, 3, 4, 6};
  // ComputeBds checks the grid, the number of points, finiteness and then the sd, so each case
  // must pass the checks before the one it names. In the last, the values are finite but their
  // squared deviations overflow.
  const std::vector<Case> cases = {
      {five, {{}, {1}}, "expected at least one dimension, found none"},
      {five, {{2}, {}}, "expected at least one ε, found none"},
      {five, {{1, 2}, {1}}, "expected dimensions of at least 2, found 1"},
      {five, {{3, 2}, {1}}, "expected ascending dimensions, found 2 after 3"},
      {five, {{2, 2}, {1}}, "expected ascending dimensions, found 2 after 2"},
      {five, {{2}, {0}}, "expected each ε above 0 (a multiple of the sd), found 0"},
      {five, {{2}, {nan}}, "expected each ε above 0 (a multiple of the sd), found nan"},
      {five,
       {{5}, {1}},
       "expected more points than the largest dimension (5) and at least 3, found 5"},
      {{1, 2},
       {{2}, {1}},
       "expected more points than the largest dimension (2) and at least 3, found 2"},
      {{1, 2, nan, 4}, {{2}, {1}}, "expected finite values, found nan at point 3"},
      {{2, 2, 2, 2},
       {{2}, {1}},
       "expected a series with some spread, found every point equal (sd 0)"},
      {{1e308, -1e308, 1e308, -1e308},
       {{2}, {1}},
       "expected values whose sd is finite, found an sd of inf"},
  };
  for (const Case& c : cases) {
    try {
      (void)ComputeBds(c.x, c.grid);
      ADD_FAILURE() << "no error; expected: " << c.message;
    } catch (const BdsError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

TEST(BdsTest, TwoSidedNormalP) {
  EXPECT_EQ(TwoSidedNormalP(0), 1.0);
  EXPECT_NEAR(TwoSidedNormalP(1.959963984540054), 0.05, 1e-15);
  EXPECT_NEAR(TwoSidedNormalP(-1.959963984540054), 0.05, 1e-15);
  EXPECT_NEAR(TwoSidedNormalP(0.5), 0.6170750774519738, 1e-15);
  // Compared as a ratio, because an absolute tolerance of 1e-15 would accept even 0 for a value
  // near 1.5e-23.
  EXPECT_NEAR(TwoSidedNormalP(10) / 1.523970604832094e-23, 1, 1e-13);
  EXPECT_EQ(TwoSidedNormalP(std::numeric_limits<double>::infinity()), 0.0);
  EXPECT_TRUE(std::isnan(TwoSidedNormalP(std::numeric_limits<double>::quiet_NaN())));
}

TEST(BdsTest, PairwiseSumFollowsNumpysOrder) {
  // 1e16 + 1 + 1 ... loses each 1 when summed in a row; numpy's eight
  // running sums keep those that meet each other first.
  std::vector<double> x(16, 1.0);
  // Doubles near 1e16 are 2 apart, so adding 1 is a tie that rounds back to 1e16.
  x[0] = 1e16;
  // r[0] = 1e16 + 1 = 1e16 (the 1 is lost), r[1..7] = 2; then
  // ((1e16 + 2) + 4) + (4 + 4) = 1e16 + 14.
  EXPECT_EQ(PairwiseSum(x), 1e16 + 14);
  // Fewer than 8: in a row.
  EXPECT_EQ(PairwiseSum(std::vector<double>{1e16, 1, 1, 1}), 1e16);
  // 300 values (numpy gives 1e16 + 290): halved at 144 (150 less 150 % 8),
  // the 144 at 72. The first 72: r[0] = 1e16, r[1..7] = 9, and
  // ((1e16 + 9) + 18) + 36 = 1e16 + 62 (1e16 + 9 rounds to 1e16 + 8); then
  // + 72, then + 156.
  std::vector<double> y(300, 1.0);
  y[0] = 1e16;
  EXPECT_EQ(PairwiseSum(y), 1e16 + 290);
}

}  // namespace
}  // namespace kestrin::bds
