#include "tools/bds/bds.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace kestrin::bds {
namespace {

constexpr std::size_t kWordBits = 64;
// numpy's pairwise summation: blocks of at most this many values are summed
// by eight running sums.
constexpr std::size_t kPairwiseBlock = 128;

void CheckPoints(const Grid& grid, std::size_t n) {
  if (n > kMaxPoints) {
    throw BdsError(fmt::format("expected at most {} points, found {}", kMaxPoints, n));
  }
  const auto maxDim = static_cast<std::size_t>(grid.dimensions.back());
  if (n < 3 || maxDim >= n) {
    throw BdsError(
        fmt::format("expected more points than the largest dimension ({}) and at "
                    "least 3, found {}",
                    maxDim, n));
  }
}

// The integer counts of one ε, from which every figure of the test follows.
struct PairCounts {
  // joint[m], m = 1 .. maxDim: the pairs a < b of m-histories (a .. a+m-1)
  // within ε coordinate by coordinate; joint[0] is unused.
  std::vector<std::uint64_t> joint;
  // startingAt[s], s = 0 .. maxDim - 2: the pairs (s, b), b > s, within ε.
  // The pairs among the last n - m + 1 points are joint[1] less those
  // starting before m - 1.
  std::vector<std::uint64_t> startingAt;
  std::uint64_t rowSquares = 0;  // sum over i of (sum over j of I(i, j))^2
  std::uint64_t total = 0;       // sum over i and j of I(i, j)
};

// The row sums of the indicator matrix, by sorting: for a fixed point the
// rounded difference to another is monotone in the other, so the points
// within ε of it are one run of the sorted series, and the runs' ends only
// move forward. The predicate is the matrix's own, so the counts are exact.
void CountRows(std::span<const double> x, double epsilon, PairCounts& counts) {
  std::vector<double> y(x.begin(), x.end());
  std::sort(y.begin(), y.end());
  const std::size_t n = y.size();
  std::size_t lo = 0;
  std::size_t hi = 0;
  for (std::size_t p = 0; p < n; ++p) {
    while (!(std::fabs(y[p] - y[lo]) < epsilon)) ++lo;
    hi = std::max(hi, p + 1);
    while (hi < n && std::fabs(y[p] - y[hi]) < epsilon) ++hi;
    const std::uint64_t row = hi - lo;
    counts.rowSquares += row * row;
    counts.total += row;
  }
}

// One lag's bit row per ε: bit a of rows[e] is I(a, a + d) for ε number e,
// a = 0 .. n - d - 1; the words after the row's last hold 0.
void PackLag(std::span<const double> x, std::size_t d, std::span<const double> epsilons,
             std::vector<std::vector<std::uint64_t>>& rows) {
  const std::size_t length = x.size() - d;
  const std::size_t words = (length + kWordBits - 1) / kWordBits;
  double diff[kWordBits];
  for (std::size_t w = 0; w < words; ++w) {
    const std::size_t a0 = w * kWordBits;
    const std::size_t used = std::min(kWordBits, length - a0);
    const double* p = x.data() + a0;
    const double* q = p + d;
    for (std::size_t t = 0; t < used; ++t) diff[t] = std::fabs(p[t] - q[t]);
    // An infinite distance is never within ε: the bits past the row stay 0.
    for (std::size_t t = used; t < kWordBits; ++t)
      diff[t] = std::numeric_limits<double>::infinity();
    for (std::size_t e = 0; e < epsilons.size(); ++e) {
      const double epsilon = epsilons[e];
      std::uint64_t word = 0;
      for (std::size_t t = 0; t < kWordBits; ++t) {
        word |= static_cast<std::uint64_t>(diff[t] < epsilon) << t;
      }
      rows[e][w] = word;
    }
  }
  for (auto& row : rows) row[words] = 0;
}

// Adds one lag's pairs to the counts. Row r holds bit a = I(a, a + d); the
// AND of a row with itself moved by one place turns the pairs of
// m-histories into those of (m+1)-histories: bit a then says that the
// histories starting at a and a + d are within ε in each of their m + 1
// coordinates. The row is used up.
void CountLag(std::vector<std::uint64_t>& row, std::size_t words, int maxDim, PairCounts& counts) {
  std::uint64_t count = 0;
  for (std::size_t w = 0; w < words; ++w) count += std::popcount(row[w]);
  counts.joint[1] += count;
  for (std::size_t s = 0; s < counts.startingAt.size() && s / kWordBits < words; ++s) {
    counts.startingAt[s] += (row[s / kWordBits] >> (s % kWordBits)) & 1U;
  }
  for (int m = 2; m <= maxDim && count > 0; ++m) {
    count = 0;
    for (std::size_t w = 0; w < words; ++w) {
      const std::uint64_t next = (row[w] >> 1) | (row[w + 1] << (kWordBits - 1));
      row[w] &= next;
      count += std::popcount(row[w]);
    }
    counts.joint[m] += count;
  }
}

std::vector<PairCounts> CountPairs(std::span<const double> x, std::span<const double> epsilons,
                                   int maxDim) {
  const std::size_t n = x.size();
  std::vector<PairCounts> counts(epsilons.size());
  for (std::size_t e = 0; e < epsilons.size(); ++e) {
    counts[e].joint.assign(maxDim + 1, 0);
    counts[e].startingAt.assign(maxDim - 1, 0);
    CountRows(x, epsilons[e], counts[e]);
  }
  std::vector<std::vector<std::uint64_t>> rows(
      epsilons.size(), std::vector<std::uint64_t>((n + kWordBits - 1) / kWordBits + 1));
  for (std::size_t d = 1; d < n; ++d) {
    PackLag(x, d, epsilons, rows);
    const std::size_t words = (n - d + kWordBits - 1) / kWordBits;
    for (std::size_t e = 0; e < epsilons.size(); ++e) CountLag(rows[e], words, maxDim, counts[e]);
  }
  return counts;
}

// The number of pairs a < b among m points.
double PairsAmong(std::uint64_t m) { return static_cast<double>(m * (m - 1) / 2); }

// The figures of one ε, from its counts, term by term as statsmodels
// computes them (its correlation_sum, _var and bds).
EpsilonRow Figures(const PairCounts& counts, std::size_t n, const Grid& grid, double epsilonSd,
                   double epsilon) {
  const auto nn = static_cast<std::uint64_t>(n);
  const double c = static_cast<double>(counts.joint[1]) / PairsAmong(nn);
  const auto numerator = static_cast<std::int64_t>(counts.rowSquares) -
                         3 * static_cast<std::int64_t>(counts.total) +
                         2 * static_cast<std::int64_t>(nn);
  const double k = static_cast<double>(numerator) / static_cast<double>(nn * (nn - 1) * (nn - 2));

  EpsilonRow row;
  row.epsilonSd = epsilonSd;
  row.epsilon = epsilon;
  for (int m : grid.dimensions) {
    // (m-1)^2 and m^2 are exact integers, as Python's are.
    const std::int64_t m64 = m;
    double tmp = 0;
    for (int j = 1; j < m; ++j) tmp += std::pow(k, m - j) * std::pow(c, 2 * j);
    const double variance = 4 * (std::pow(k, m) + 2 * tmp +
                                 static_cast<double>((m64 - 1) * (m64 - 1)) * std::pow(c, 2 * m) -
                                 static_cast<double>(m64 * m64) * k * std::pow(c, 2 * m - 2));
    const double sd = std::sqrt(variance);

    const std::uint64_t initial = static_cast<std::uint64_t>(m) - 1;
    const std::uint64_t points = nn - initial;
    std::uint64_t before = 0;
    for (std::uint64_t s = 0; s < initial; ++s) before += counts.startingAt[s];
    const double c1 = static_cast<double>(counts.joint[1] - before) / PairsAmong(points);
    const double cm = static_cast<double>(counts.joint[m]) / PairsAmong(points);
    const double effect = cm - std::pow(c1, m);
    const double statistic = std::sqrt(static_cast<double>(points)) * effect / sd;
    row.statistic.push_back(statistic);
    row.pValue.push_back(TwoSidedNormalP(statistic));
  }
  return row;
}

}  // namespace

Grid UsualGrid() { return Grid{{2, 3, 4, 5}, {0.5, 1.0, 1.5, 2.0}}; }

void CheckGrid(const Grid& grid) {
  if (grid.dimensions.empty()) throw BdsError("expected at least one dimension, found none");
  if (grid.epsilonSd.empty()) throw BdsError("expected at least one ε, found none");
  int previous = 1;
  for (int m : grid.dimensions) {
    if (m < 2) throw BdsError(fmt::format("expected dimensions of at least 2, found {}", m));
    if (m <= previous) {
      throw BdsError(fmt::format("expected ascending dimensions, found {} after {}", m, previous));
    }
    previous = m;
  }
  for (double e : grid.epsilonSd) {
    if (!(std::isfinite(e) && e > 0)) {
      throw BdsError(fmt::format("expected each ε above 0 (a multiple of the sd), found {}", e));
    }
  }
}

double PairwiseSum(std::span<const double> x) {
  const std::size_t n = x.size();
  if (n < 8) {
    double sum = 0.;
    for (double v : x) sum += v;
    return sum;
  }
  if (n <= kPairwiseBlock) {
    double r[8];
    for (std::size_t j = 0; j < 8; ++j) r[j] = x[j];
    std::size_t i = 8;
    for (; i < n - (n % 8); i += 8) {
      for (std::size_t j = 0; j < 8; ++j) r[j] += x[i + j];
    }
    double sum = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) sum += x[i];
    return sum;
  }
  std::size_t half = n / 2;
  half -= half % 8;
  return PairwiseSum(x.first(half)) + PairwiseSum(x.subspan(half));
}

double SampleSd(std::span<const double> x) {
  const double mean = PairwiseSum(x) / static_cast<double>(x.size());
  std::vector<double> squares(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double deviation = x[i] - mean;
    squares[i] = deviation * deviation;
  }
  return std::sqrt(PairwiseSum(squares) / static_cast<double>(x.size() - 1));
}

double TwoSidedNormalP(double z) {
  // scipy's ndtr (from Cephes) at a = -|z|.
  const double a = -std::fabs(z);
  const double x = a * M_SQRT1_2;
  const double absX = std::fabs(x);
  double y;
  if (absX < M_SQRT1_2) {
    y = 0.5 + 0.5 * std::erf(x);
  } else {
    y = 0.5 * std::erfc(absX);
    if (x > 0) y = 1.0 - y;
  }
  return 2 * y;
}

Result ComputeBds(std::span<const double> x, const Grid& grid) {
  CheckGrid(grid);
  CheckPoints(grid, x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (!std::isfinite(x[i])) {
      throw BdsError(fmt::format("expected finite values, found {} at point {}", x[i], i + 1));
    }
  }
  Result result;
  result.n = x.size();
  result.grid = grid;
  result.sd = SampleSd(x);
  if (result.sd == 0) {
    throw BdsError("expected a series with some spread, found every point equal (sd 0)");
  }
  if (!std::isfinite(result.sd)) {
    throw BdsError(fmt::format("expected values whose sd is finite, found an sd of {}", result.sd));
  }
  std::vector<double> epsilons;
  for (double multiple : grid.epsilonSd) epsilons.push_back(multiple * result.sd);
  const std::vector<PairCounts> counts = CountPairs(x, epsilons, grid.dimensions.back());
  for (std::size_t e = 0; e < epsilons.size(); ++e) {
    result.rows.push_back(Figures(counts[e], x.size(), grid, grid.epsilonSd[e], epsilons[e]));
  }
  return result;
}

}  // namespace kestrin::bds
