// Speed of the GP engine's inner loops on the reference vocabulary (binary
// + - * %, unary ABS COS EXP LOG SIN SQRT, X00..X09, Y00..Y09, constant R):
// one EvaluateAt, one ten-point SchoolScore, each genetic operator on trees
// the store already holds, and the store's own reads and writes.
//
// The tree files live in a fresh directory under $KESTRIN_BENCH_DIR (default
// the system's temporary directory), removed at the end. An operator's time
// includes the write of its child (WriteFileInPlace); BM_StoreWrite measures
// that write alone, so an operator's own work is the difference.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/random.h"
#include "common/warnings.h"
#include "gp/evaluate.h"
#include "gp/generate.h"
#include "gp/metrics.h"
#include "gp/operators.h"
#include "gp/symbols.h"
#include "gp/tree.h"
#include "gp/tree_store.h"

namespace kestrin::gp {
namespace {

constexpr int kPool = 100;  // trees per depth

const SymbolTable& Table() {
  static const SymbolTable table =
      SymbolTable::Parse({"+\\-\\*\\%\\", "ABS\\COS\\EXP\\LOG\\SIN\\SQRT\\",
                          "X00\\X01\\X02\\X03\\X04\\X05\\X06\\X07\\X08\\X09\\",
                          "Y00\\Y01\\Y02\\Y03\\Y04\\Y05\\Y06\\Y07\\Y08\\Y09\\", "", "R"});
  return table;
}

Warnings& Quiet() {
  static Warnings warnings([](std::string_view) {});
  return warnings;
}

EvalParams Params() { return EvalParams{50, 0.2L, 0.5L}; }

History MakeHistory() {
  History h;
  Random random(11);
  long double price = 80;
  for (int i = 1; i <= 111; ++i) {
    price *= 1 + (static_cast<long double>(random(2001)) - 1000) * 1e-5L;
    h.DimB[i] = price;
    h.DimC[i] = price + 4;
    h.DimA[i] = price + 4;
  }
  return h;
}

// Random trees of the given depth (full: every leaf at that depth; grow: at
// most that depth), as token lists read from their file text.
const std::vector<TokenList>& Lists(int depth, bool grow) {
  static std::vector<TokenList> byKind[7][2];
  std::vector<TokenList>& lists = byKind[depth][grow ? 1 : 0];
  if (lists.empty()) {
    Random random(1000 + static_cast<std::uint32_t>(depth));
    for (int i = 0; i < kPool; ++i) {
      Tree tree = grow ? GenerateGrow(random, Table(), Quiet(), 1, depth)
                       : GenerateFull(random, Table(), 1, depth);
      std::string text;
      AppendPostfix(text, tree.get(), Table());
      TokenList list;
      ParseTokenList(text, Table(), "T", list);
      lists.push_back(std::move(list));
    }
  }
  return lists;
}

void Describe(benchmark::State& state, const std::vector<TokenList>& lists) {
  std::size_t tokens = 0;
  for (const TokenList& list : lists) tokens += list.size();
  state.counters["tokens"] = static_cast<double>(tokens) / static_cast<double>(lists.size());
  state.SetLabel(state.range(1) != 0 ? "grow" : "full");
}

void BM_EvaluateAt(benchmark::State& state) {
  const auto& lists = Lists(static_cast<int>(state.range(0)), state.range(1) != 0);
  const History history = MakeHistory();
  Evaluator evaluator(Table(), Params(), Quiet());
  std::size_t i = 0;
  for (auto _ : state) {
    auto f = evaluator.EvaluateAt(lists[i++ % lists.size()], 110, history, nullptr);
    benchmark::DoNotOptimize(f);
  }
  Describe(state, lists);
}
BENCHMARK(BM_EvaluateAt)->ArgsProduct({{2, 3, 4, 5, 6}, {0, 1}});

void BM_SchoolScore(benchmark::State& state) {
  const auto& lists = Lists(static_cast<int>(state.range(0)), state.range(1) != 0);
  const History history = MakeHistory();
  Evaluator evaluator(Table(), Params(), Quiet());
  std::size_t i = 0;
  for (auto _ : state) {
    long double score = evaluator.SchoolScore(lists[i++ % lists.size()], history, nullptr);
    benchmark::DoNotOptimize(score);
  }
  Describe(state, lists);
}
BENCHMARK(BM_SchoolScore)->ArgsProduct({{2, 3, 4, 5, 6}, {0, 1}});

// A store whose files were written once and read once: slots
// (depth - 2) * 100 + 1.. hold full trees of that depth; children go to
// slots 501..1000.
class StoreFixture {
 public:
  StoreFixture() {
    const char* base = std::getenv("KESTRIN_BENCH_DIR");
    std::string pattern =
        (std::filesystem::path(base != nullptr ? base : std::filesystem::temp_directory_path()) /
         "kestrin-gp-bench-XXXXXX")
            .string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    for (int d = 0; d <= 9; ++d)
      std::filesystem::create_directories(dir_ + "/Tree" + std::to_string(d));
    store_ = std::make_unique<TreeStore>(TreeStoreOptions{dir_ + "/Tree", ""}, Table(), Quiet());
    Random random(7);
    for (int depth = 2; depth <= 6; ++depth) {
      for (int i = 1; i <= kPool; ++i) {
        Tree tree = GenerateFull(random, Table(), 1, depth);
        store_->SaveTree(tree, Base(depth) + i);
      }
    }
    for (int slot = 1; slot <= 500; ++slot) {
      TokenList list;
      store_->LoadTokenList(slot, list);
      int nodes = 0;
      int terminals = 0;
      store_->LoadTree(slot, nodes, terminals);
    }
    for (int i = 1; i <= 500; ++i) score_[i] = random(1000);
  }
  ~StoreFixture() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  static int Base(int depth) { return (depth - 2) * kPool; }
  TreeStore& store() { return *store_; }

  // A tournament among the 100 trees of one depth.
  ParentSource Source(Random& random, int depth) {
    return ParentSource{Store::Own, [this, &random, depth] {
                          const int winner = TournamentLowerWins(random, score_);
                          return Base(depth) + (winner - 1) % kPool + 1;
                        }};
  }

 private:
  std::string dir_;
  std::unique_ptr<TreeStore> store_;
  long double score_[501]{};
};

StoreFixture& Store() {
  static StoreFixture fixture;
  return fixture;
}

enum class Operator { Point, Subtree, Crossover, Reproduction };

void RunOperator(benchmark::State& state, Operator op) {
  const int depth = static_cast<int>(state.range(0));
  StoreFixture& fixture = Store();
  Random random(99);
  Breeder breeder(fixture.store(), random, Table(), Quiet(), OperatorParams{100, 17, 1});
  Breeder alwaysMutate(fixture.store(), random, Table(), Quiet(), OperatorParams{1000, 17, 1});
  const ParentSource source = fixture.Source(random, depth);
  TokenList list;
  int child = 0;
  for (auto _ : state) {
    const int slot = 501 + child++ % 500;
    switch (op) {
      case Operator::Point:
        breeder.PointMutation(source, slot);
        break;
      case Operator::Subtree:
        alwaysMutate.SubtreeMutation(source, slot);
        break;
      case Operator::Crossover:
        breeder.Crossover(source, slot);
        break;
      case Operator::Reproduction:
        breeder.Reproduction(source, slot, list);
        break;
    }
  }
}

void BM_PointMutation(benchmark::State& state) { RunOperator(state, Operator::Point); }
void BM_SubtreeMutation(benchmark::State& state) { RunOperator(state, Operator::Subtree); }
void BM_Crossover(benchmark::State& state) { RunOperator(state, Operator::Crossover); }
void BM_Reproduction(benchmark::State& state) { RunOperator(state, Operator::Reproduction); }
BENCHMARK(BM_PointMutation)->DenseRange(2, 6);
BENCHMARK(BM_SubtreeMutation)->DenseRange(2, 6);
BENCHMARK(BM_Crossover)->DenseRange(2, 6);
BENCHMARK(BM_Reproduction)->DenseRange(2, 6);

// The store alone, on depth-6 trees: a cached read in both forms, the parse
// of a file's text, a write of changed text and a save of unchanged text.
void BM_LoadTokenListCached(benchmark::State& state) {
  StoreFixture& fixture = Store();
  TokenList list;
  int i = 0;
  for (auto _ : state) fixture.store().LoadTokenList(StoreFixture::Base(6) + 1 + i++ % kPool, list);
}
BENCHMARK(BM_LoadTokenListCached);

void BM_LoadTreeCached(benchmark::State& state) {
  StoreFixture& fixture = Store();
  int i = 0;
  for (auto _ : state) {
    int nodes = 0;
    int terminals = 0;
    Tree tree = fixture.store().LoadTree(StoreFixture::Base(6) + 1 + i++ % kPool, nodes, terminals);
    benchmark::DoNotOptimize(tree);
  }
}
BENCHMARK(BM_LoadTreeCached);

void BM_ParseTokenList(benchmark::State& state) {
  StoreFixture& fixture = Store();
  std::vector<std::string> texts;
  for (int i = 1; i <= kPool; ++i)
    texts.push_back(fixture.store().ReadText(StoreFixture::Base(6) + i));
  TokenList list;
  std::size_t i = 0;
  for (auto _ : state) ParseTokenList(texts[i++ % texts.size()], Table(), "T", list);
}
BENCHMARK(BM_ParseTokenList);

// The write an operator ends with: a changed text into one of the child
// slots 501..1000 in turn (as the operators write their children).
void BM_StoreWrite(benchmark::State& state) {
  StoreFixture& fixture = Store();
  TokenList lists[2];
  fixture.store().LoadTokenList(StoreFixture::Base(6) + 1, lists[0]);
  fixture.store().LoadTokenList(StoreFixture::Base(6) + 2, lists[1]);
  int i = 0;
  for (auto _ : state) {
    fixture.store().SaveTokenList(lists[(i / 500) % 2], 501 + i % 500);
    ++i;
  }
}
BENCHMARK(BM_StoreWrite);

void BM_StoreSaveUnchanged(benchmark::State& state) {
  StoreFixture& fixture = Store();
  TokenList a;
  fixture.store().LoadTokenList(StoreFixture::Base(6) + 1, a);
  for (auto _ : state) fixture.store().SaveTokenList(a, 999);
}
BENCHMARK(BM_StoreSaveUnchanged);

}  // namespace
}  // namespace kestrin::gp
