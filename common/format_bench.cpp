// Cost of the number formats on the checkpoint's hot path.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "common/format.h"

namespace {

void BM_AppendFixed(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    kestrin::AppendFixed(out, 12.5L, 12, 5);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_AppendFixed);

void BM_AppendScientific(benchmark::State& state) {
  std::string out;
  long double value = 0.1234567890123456789L;
  for (auto _ : state) {
    out.clear();
    kestrin::AppendScientific(out, value);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_AppendScientific);

// Values of one decimal magnitude, 10^k: 64 mantissas spread over a factor
// of 2, as the money of 500 traders is at one generation of a long run (the
// checkpoint writes ~2,500 such values in 12.5, money reaches 10^580 at
// generation 14,000).
std::vector<long double> ValuesAround(int k) {
  std::mt19937_64 rng(static_cast<std::uint64_t>(k));
  std::vector<long double> values;
  for (int i = 0; i < 64; ++i) {
    const long double mantissa = 1 + static_cast<long double>(rng() >> 11) * 0x1p-53L;
    values.push_back(mantissa * std::pow(10.0L, k));
  }
  return values;
}

void MagnitudeArgs(benchmark::internal::Benchmark* b) {
  for (int k : {1, 10, 20, 50, 100, 200, 300, 400, 500, 580, 600}) b->Arg(k);
}

void BM_AppendFixedMagnitude(benchmark::State& state) {
  const std::vector<long double> values = ValuesAround(static_cast<int>(state.range(0)));
  std::string out;
  std::size_t i = 0;
  for (auto _ : state) {
    out.clear();
    kestrin::AppendFixed(out, values[i++ % values.size()], 12, 5);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_AppendFixedMagnitude)->Apply(MagnitudeArgs);

void BM_AppendScientificMagnitude(benchmark::State& state) {
  const std::vector<long double> values = ValuesAround(static_cast<int>(state.range(0)));
  std::string out;
  std::size_t i = 0;
  for (auto _ : state) {
    out.clear();
    kestrin::AppendScientific(out, values[i++ % values.size()]);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_AppendScientificMagnitude)->Apply(MagnitudeArgs);

// The C library's exact fixed form of the same values, for comparison.
void BM_SnprintfFixedMagnitude(benchmark::State& state) {
  const std::vector<long double> values = ValuesAround(static_cast<int>(state.range(0)));
  std::vector<char> buffer(1024);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        std::snprintf(buffer.data(), buffer.size(), "%12.5Lf", values[i++ % values.size()]));
  }
}
BENCHMARK(BM_SnprintfFixedMagnitude)->Apply(MagnitudeArgs);

// The printf forms the fast paths replace, for comparison.
void BM_SnprintfScientific(benchmark::State& state) {
  char buffer[64];
  long double value = 0.1234567890123456789L;
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::snprintf(buffer, sizeof buffer, "%.14Le", value));
  }
}
BENCHMARK(BM_SnprintfScientific);

void BM_FormatGeneral(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kestrin::FormatGeneral(123.456789L));
}
BENCHMARK(BM_FormatGeneral);

}  // namespace
