// Cost of the number formats on the checkpoint's hot path.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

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

// A wealth after a long run of compounding (the checkpoint writes ~2,500).
void BM_AppendFixedHuge(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    kestrin::AppendFixed(out, 1.2345e580L, 12, 5);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_AppendFixedHuge);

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
