// The school's work per generation on the reference vocabulary, apart from
// the wait for the market: reading the generation's data, the copy or the
// evolve step over 500 models, "Mape.txt" and the checkpoint.
#include <benchmark/benchmark.h>

#include <cmath>

#include "common/format.h"
#include "gp/generate.h"
#include "protocol/scores.h"
#include "school/checkpoint.h"
#include "school/driver.h"
#include "school/evolution.h"
#include "school/test_school.h"

namespace kestrin::school {
namespace {

using kestrin::testing::WriteText;

// A school after its fresh start, with its data files in its directory.
struct BenchSchool {
  BenchSchool() {
    School& s = f.school;
    s.settings.Theta2 = 0.0001L;  // the reference example's values
    MakeEngine(s);
    s.settings.Data_File = f.dir / "Data.txt";
    s.settings.DimA_File = f.dir / "DimA.txt";
    s.settings.DimB_File = f.dir / "DimB.txt";
    s.settings.DimC_File = f.dir / "DimC.txt";
    WriteData(0);
    ReadGenerationData(s);
    s.random.Seed(20240615);
    s.Stop_No = 1;
    gp::InitialPopulation(s.random, s.symbols, f.warnings, 0, 50, 50,
                          [&s](int slot, gp::Tree tree) {
                            s.store->SaveTree(tree, slot);
                            s.TreeNo[slot] = slot;
                            s.MapeTable[slot] = ScoreTreeFile(s, slot);
                          });
  }

  // The data of generation n: as the market's, the windows move on by one
  // point from one generation to the next.
  void WriteData(int n) {
    std::string data, a, b, c;
    for (int i = 1; i <= 10; ++i) data += FormatFixed(80 + std::sin(0.3L * (i + n)), 7, 3) + "  ";
    data += "\r\n";
    for (int i = 1; i <= 10; ++i) data += FormatFixed(90 + std::cos(0.2L * (i + n)), 7, 3) + "  ";
    for (int i = 1; i <= 111; ++i) {
      const long double price = 80 + 3 * std::sin(0.37L * (i + n));
      const long double withDividend = price + 10 + std::cos(0.11L * (i + n));
      a += FormatScientific(withDividend) + "\r\n";
      b += FormatScientific(price) + "\r\n";
      c += FormatScientific(withDividend) + "\r\n";
    }
    WriteText(f.dir / "Data.txt", data);
    WriteText(f.dir / "DimA.txt", a);
    WriteText(f.dir / "DimB.txt", b);
    WriteText(f.dir / "DimC.txt", c);
  }

  // One generation as the loop runs it, from the data read to the save.
  void Generation(bool evolve) {
    School& s = f.school;
    ReadGenerationData(s);
    ++s.Stop_No;
    s.First = std::abs(500 - s.First);
    s.Second = std::abs(500 - s.Second);
    if (evolve) {
      EvolveStep(s);
    } else {
      CopyStep(s);
    }
    WriteMape(s);
    SaveSchoolCheckpoint(s);
  }

  testing::SchoolFixture f;
};

void BM_CopyGeneration(benchmark::State& state) {
  BenchSchool school;
  school.Generation(true);
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    school.WriteData(++n);
    state.ResumeTiming();
    school.Generation(false);
  }
}
BENCHMARK(BM_CopyGeneration)->Unit(benchmark::kMicrosecond);

void BM_EvolveGeneration(benchmark::State& state) {
  BenchSchool school;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    school.WriteData(++n);
    state.ResumeTiming();
    school.Generation(true);
  }
}
BENCHMARK(BM_EvolveGeneration)->Unit(benchmark::kMicrosecond);

// The parts of a generation on their own.
void BM_CopyStepOnly(benchmark::State& state) {
  BenchSchool school;
  School& s = school.f.school;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The windows move on by one point, as between two generations.
    gp::History& h = s.dims;
    for (int i = 1; i <= 110; ++i) {
      h.DimA[i] = h.DimA[i + 1];
      h.DimB[i] = h.DimB[i + 1];
      h.DimC[i] = h.DimC[i + 1];
    }
    h.DimB[111] = 80 + 3 * std::sin(0.37L * (111 + ++n));
    h.DimA[111] = h.DimC[111] = h.DimB[111] + 10;
    state.ResumeTiming();
    s.First = std::abs(500 - s.First);
    s.Second = std::abs(500 - s.Second);
    CopyStep(s);
  }
}
BENCHMARK(BM_CopyStepOnly)->Unit(benchmark::kMicrosecond);

void BM_MapeAndCheckpoint(benchmark::State& state) {
  BenchSchool school;
  for (auto _ : state) {
    WriteMape(school.f.school);
    SaveSchoolCheckpoint(school.f.school);
  }
}
BENCHMARK(BM_MapeAndCheckpoint)->Unit(benchmark::kMicrosecond);

void BM_FormatCheckpointAndMape(benchmark::State& state) {
  BenchSchool school;
  for (auto _ : state) {
    benchmark::DoNotOptimize(FormatSchoolCheckpoint(school.f.school));
    benchmark::DoNotOptimize(protocol::FormatScores(school.f.school.MapeTable));
  }
}
BENCHMARK(BM_FormatCheckpointAndMape)->Unit(benchmark::kMicrosecond);

void BM_ReadGenerationData(benchmark::State& state) {
  BenchSchool school;
  for (auto _ : state) ReadGenerationData(school.f.school);
}
BENCHMARK(BM_ReadGenerationData)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kestrin::school
