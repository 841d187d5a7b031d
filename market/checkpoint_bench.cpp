// Cost of the market checkpoint's text late in a long run: money, wealth and
// income near 10^580, half of the slots new at every generation, as the
// buffers swap.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>

#include "common/files.h"
#include "common/test_files.h"
#include "market/checkpoint.h"
#include "protocol/checkpoint_files.h"

namespace {

using kestrin::market::kSlots;
using kestrin::market::kTraders;
using kestrin::market::MarketState;

// A late state: every trader's money near 10^580 (each a different
// mantissa), the rest small.
void FillLateState(MarketState& s, long double scale) {
  s.Stop_No = 13000;
  s.First = 500;
  s.Second = 0;
  for (int k = 1; k <= kSlots; ++k) {
    s.Sigma[k] = 7.5L + k / 1024.0L;
    s.Holdings[k] = (k % 7) - 3;
    s.Money[k] = scale * (1 + k / 3001.0L);
    s.Wealth[k] = s.Money[k];
    s.Forecast[k] = 80 + k / 512.0L;
    s.Ranking[k] = k % 500 + 1;
  }
  for (int i = 1; i <= kTraders; ++i) {
    s.Income[i] = scale * (0.1L + i / 7001.0L);
    s.IncomeSum[i] = s.Income[i] * 20;
    s.PrevIncomeSum[i] = s.Income[i] * 19;
  }
  for (int k = 1; k <= 111; ++k) {
    s.dims.DimA[k] = k / 7.0L;
    s.dims.DimB[k] = k / 9.0L;
    s.dims.DimC[k] = k / 11.0L;
  }
}

// One generation's change: the new buffer's money and wealth and every
// income and income sum. Money grows and shrinks by turns, so that the text
// keeps its size however many generations a measurement takes.
void NextGeneration(MarketState& s) {
  std::swap(s.First, s.Second);
  const long double growth = s.Stop_No++ % 2 == 0 ? 1.1L : 1 / 1.1L;
  for (int i = 1; i <= kTraders; ++i) {
    s.Money[s.Second + i] = s.Money[s.First + i] * growth + i;
    s.Wealth[s.Second + i] = s.Money[s.Second + i];
    s.Income[i] = s.Money[s.Second + i] * 0.1L;
    s.IncomeSum[i] += s.Income[i];
  }
}

void BM_CheckpointTextLate(benchmark::State& state) {
  static MarketState s;
  FillLateState(s, std::pow(10.0L, static_cast<long double>(state.range(0))));
  kestrin::CheckpointCache cache;
  std::size_t bytes = 0;
  for (auto _ : state) {
    NextGeneration(s);
    const std::string& text = kestrin::market::CachedCheckpointText(cache, s, 2, 2, 1);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_CheckpointTextLate)
    ->Arg(60)
    ->Arg(300)
    ->Arg(580)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The whole save of a late generation as the market does it: the text
// built, written over the older file of the kept rotation and digested,
// with money at 10^range(0) and the small numbers of the holdings and
// forecasts changed too, as a generation changes them.
void BM_CheckpointSaveLate(benchmark::State& state) {
  static MarketState s;
  FillLateState(s, std::pow(10.0L, static_cast<long double>(state.range(0))));
  kestrin::CheckpointCache cache;
  const kestrin::testing::TempDir dir;
  kestrin::FileRotation file(dir / "Backup1.txt", dir / "Backup11.txt");
  for (auto _ : state) {
    NextGeneration(s);
    for (int k = 1; k <= kSlots; k += 2) {
      s.Holdings[k] = (s.Holdings[k] + k) / 3;
      s.Forecast[k] += 0.125L;
    }
    const std::string& text = kestrin::market::CachedCheckpointText(cache, s, 2, 2, 1);
    kestrin::WriteCheckpointText(file, text);
    benchmark::DoNotOptimize(kestrin::TextDigest(text));
  }
}
BENCHMARK(BM_CheckpointSaveLate)->Arg(580)->Unit(benchmark::kMicrosecond);

}  // namespace
