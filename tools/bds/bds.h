// The BDS test of independence (Broock, Scheinkman, Dechert and LeBaron,
// 1996) on a grid of embedding dimensions and distances, with the very
// definitions of statsmodels' tsa.stattools.bds, so that the analysis can
// give it the whole sample of a run, which the n x n indicator matrix of
// statsmodels cannot hold in time or memory:
//
// - ε = multiple * sd, sd the sample standard deviation (ddof 1) computed as
//   numpy computes it (pairwise sums), so that ε is the same double;
// - I(i, j) = |x_i - x_j| < ε, the diagonal included;
// - C_m, the correlation sum of dimension m, is the share of pairs a < b of
//   the n - m + 1 m-histories that lie within ε coordinate by coordinate;
// - c, the C_1 of the whole series, and
//   k = (sum_i (sum_j I(i, j))^2 - 3 sum_ij I(i, j) + 2n) / (n (n-1) (n-2))
//   give the variance 4 (k^m + 2 sum_{j=1}^{m-1} k^(m-j) c^(2j)
//   + (m-1)^2 c^(2m) - m^2 k c^(2m-2));
// - the statistic of dimension m is sqrt(N) (C_m - C_1^m) / sd_m with N =
//   n - m + 1 and C_1 the correlation sum of the last N points only;
// - its p-value is two-sided under the standard normal.
//
// Every term is computed in that order, in double, as statsmodels computes
// it. The pairs are counted with bit rows: for each lag d the bits
// I(a, a + d) of every a, ANDed with themselves shifted by one place per
// dimension, then counted (popcount). The work is about n^2 / 2 comparisons
// per ε and no memory beyond a few rows of n bits.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "common/errors.h"

namespace kestrin::bds {

// The dimensions and distances of one test.
struct Grid {
  std::vector<int> dimensions;    // each at least 2, ascending, none twice
  std::vector<double> epsilonSd;  // ε as multiples of the sample's sd, each finite and above 0
};

// The usual grid of the literature: dimensions 2 to 5 and ε = 0.5, 1.0, 1.5
// and 2.0 sd.
[[nodiscard]] Grid UsualGrid();

// A grid or a series the test cannot be computed on. The text says why.
class BdsError : public KestrinError {
 public:
  using KestrinError::KestrinError;
};

// Throws BdsError when the grid is not valid (no dimension or no ε, a
// dimension below 2 or not above the one before it, an ε that is not a
// finite number above 0).
void CheckGrid(const Grid& grid);

// The most points a series may have: n (n-1) (n-2), the divisor of k, must be
// an exact 64-bit integer (and the work grows with n^2).
inline constexpr std::size_t kMaxPoints = 2'000'000;

// The figures of one ε: one statistic and one p-value per dimension of the
// grid, in its order. They are computed as written, so a variance of 0 (no
// pair within ε, or every pair) gives a statistic of NaN, whose p-value is
// NaN too.
struct EpsilonRow {
  double epsilonSd = 0;  // the multiple of the grid
  double epsilon = 0;    // epsilonSd * sd
  std::vector<double> statistic;
  std::vector<double> pValue;
};

struct Result {
  std::size_t n = 0;
  double sd = 0;  // the sample's standard deviation, ddof 1
  Grid grid;
  std::vector<EpsilonRow> rows;  // one per ε of the grid, in its order
};

// The BDS statistics of x on the grid. Throws BdsError when the grid is not
// valid (CheckGrid), when x has a value that is not finite, more than kMaxPoints points,
// fewer points than its largest dimension + 1 (statsmodels' bound; at least
// 3), no spread (sd 0, where ε would be 0) or values so far apart that their
// sd is not finite.
[[nodiscard]] Result ComputeBds(std::span<const double> x, const Grid& grid);

// The sample standard deviation (ddof 1) as numpy's std computes it: the
// mean and the sum of squared deviations by numpy's pairwise summation.
// REQUIRES: x.size() >= 2.
[[nodiscard]] double SampleSd(std::span<const double> x);

// The sum of x in numpy's pairwise order (blocks of up to 128 values summed
// by eight running sums, larger spans halved at a multiple of 8).
[[nodiscard]] double PairwiseSum(std::span<const double> x);

// Two-sided p-value of a standard normal statistic z: 2 P(Z > |z|), computed
// as scipy's norm.sf (ndtr of -|z|). NaN for NaN.
[[nodiscard]] double TwoSidedNormalP(double z);

}  // namespace kestrin::bds
