// The BDS test's usual grid (dimensions 2 to 5, ε = 0.5 to 2 sd) on the
// returns of a whole run after its burn-in: about 12,000 points for a run of
// 14,000 generations, and 14,000 for a run without burn-in. One core.
//
//   build/release/bin/bds_bench
//
// The series is heavy-tailed and clustered in volatility, like a run's
// returns; the work depends on n and on how many pairs stay within ε.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "tools/bds/bds.h"

namespace {

std::vector<double> Returns(std::size_t n) {
  std::mt19937_64 rng(20240626);
  std::normal_distribution<double> draw;
  std::vector<double> r(n);
  double variance = 1e-4;
  double last = 0;
  for (double& v : r) {
    variance = 1e-6 + 0.1 * last * last + 0.85 * variance;
    v = last = std::sqrt(variance) * draw(rng);
  }
  return r;
}

void BM_UsualGrid(benchmark::State& state) {
  const std::vector<double> x = Returns(static_cast<std::size_t>(state.range(0)));
  const kestrin::bds::Grid grid = kestrin::bds::UsualGrid();
  for (auto _ : state) benchmark::DoNotOptimize(kestrin::bds::ComputeBds(x, grid));
}
BENCHMARK(BM_UsualGrid)->Arg(12000)->Arg(14000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
