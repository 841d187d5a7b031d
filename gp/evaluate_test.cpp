#include "gp/evaluate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/format.h"
#include "common/number_reader.h"
#include "common/random.h"
#include "gp/generate.h"
#include "gp/gp_test_util.h"

// Counts the heap allocations of the whole test program.
namespace {
long long allocations = 0;
}  // namespace
[[gnu::noinline]] void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace kestrin::gp {
namespace {

using testing::RecordedWarnings;

constexpr long double kE = 2.718281828459045235360287471352662498L;
constexpr long double k2Pow63 = 9223372036854775808.0L;

// 1 + 2 - 3 * 4 %, 5 ABS 6 COS 7 EXP 8 LOG 9 SIN 10 SQRT, 11..20 X00..X09,
// 21..30 Y00..Y09, 31 R.
const SymbolTable& Reference() {
  static const SymbolTable table = testing::ReferenceTable();
  return table;
}

TEST(ApplyOperator, EveryFunctionAndItsEdges) {
  const long double maxExp = 50;
  struct Case {
    int symbol;
    long double a, b;  // a: the right operand (or the only one), b: the left
    long double expected;
  };
  const std::vector<Case> cases = {
      {1, 2, 5, 7},
      {2, 2, 5, 3},  // left minus right
      {3, 2, 5, 10},
      {4, 2, 5, 2.5L},
      {4, 0, 7, 1},  // protected quotient
      {4, -0.0L, -7, 1},
      {5, -3, -1, 3},
      {6, 0, -1, 1},
      {6, k2Pow63, -1, 0},
      {6, -k2Pow63 * 4, -1, 0},
      {7, 0, -1, 1},
      {7, 1, -1, kE},
      {7, -(maxExp + 1), -1, std::exp(maxExp)},  // e^MaxExp whatever the sign
      {7, maxExp + 1, -1, std::exp(maxExp)},
      {7, -maxExp, -1, std::exp(-maxExp)},
      {8, 0, -1, 0},
      {8, -kE, -1, 1},
      {8, 1, -1, 0},
      {9, 0, -1, 0},
      {9, k2Pow63, -1, 0},
      {9, -k2Pow63, -1, 0},
      {10, -4, -1, 2},
      {10, 0, -1, 0},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(static_cast<double>(ApplyOperator(Reference(), c.symbol, c.a, c.b, maxExp)),
                static_cast<double>(c.expected), 1e-15 * std::fabs(static_cast<double>(c.expected)))
        << "symbol " << c.symbol << " a " << static_cast<double>(c.a);
  }
  // Sine and cosine (the x87 instructions) below 2^63.
  for (long double a : {1.0L, 2.5L, -100.0L, 12345.678L}) {
    EXPECT_NEAR(static_cast<double>(ApplyOperator(Reference(), 9, a, -1, maxExp)),
                static_cast<double>(std::sin(a)), 1e-15);
    EXPECT_NEAR(static_cast<double>(ApplyOperator(Reference(), 6, a, -1, maxExp)),
                static_cast<double>(std::cos(a)), 1e-15);
  }
  const long double below = k2Pow63 - 1024;
  for (int s : {6, 9}) {
    const long double r = ApplyOperator(Reference(), s, below, -1, maxExp);
    EXPECT_TRUE(r != 0 && std::fabs(r) <= 1) << static_cast<double>(r);
  }

  // The operation follows the name, the operands the range: a unary "-" is
  // -1 - a. A name that selects nothing gives 0, as does symbol 0.
  const SymbolTable odd = SymbolTable::Parse({"^\\SQ\\", "-\\SX\\", "X00\\", "", "", ""});
  EXPECT_EQ(ApplyOperator(odd, 3, 3, -1, maxExp), -4);
  EXPECT_EQ(ApplyOperator(odd, 1, 3, 4, maxExp), 0);
  EXPECT_EQ(ApplyOperator(odd, 2, -9, 4, maxExp), 3);  // "SQ" as a binary: sqrt |a|
  EXPECT_EQ(ApplyOperator(odd, 4, 3, -1, maxExp), 0);
  EXPECT_EQ(ApplyOperator(odd, 0, 3, 4, maxExp), 0);
}

class EvaluatorTest : public ::testing::Test {
 protected:
  EvaluatorTest() {
    for (int i = 1; i <= 111; ++i) {
      history_.DimA[i] = 200 + i;
      history_.DimB[i] = i;
      history_.DimC[i] = 1000 + i;
    }
    for (int k = 1; k <= 10; ++k) {
      x_[k] = 10 * k;
      y_[k] = 100 * k;
    }
  }

  Evaluator Make(EvalParams params) { return Evaluator(Reference(), params, warnings_.warnings); }
  static TokenCell Var(int symbol) { return TokenCell{static_cast<std::uint8_t>(symbol), 0}; }
  static TokenCell Const(long double value) { return TokenCell{31, value}; }
  static TokenCell Op(int symbol) { return TokenCell{static_cast<std::uint8_t>(symbol), 0}; }

  long double Value(const TokenList& list) {
    auto v = Make(params_).TreeValue(list, Terminals{x_, y_, nullptr});
    EXPECT_TRUE(v.has_value());
    return v.value_or(-12345);
  }

  EvalParams params_{100, 0.5L, 0.01L};
  History history_;
  long double x_[11]{};
  long double y_[11]{};
  RecordedWarnings warnings_;
};

TEST_F(EvaluatorTest, LiveBindingAndStackOrder) {
  EXPECT_EQ(Value({Var(11)}), 10);   // X00 is X[1]
  EXPECT_EQ(Value({Var(23)}), 300);  // Y02 is Y[3]
  EXPECT_EQ(Value({Const(-3.25L)}), -3.25L);
  x_[1] = 5;
  y_[1] = 2;
  EXPECT_EQ(Value({Var(11), Var(21), Op(2)}), 3);  // X00 Y00 - : left minus right
  EXPECT_EQ(Value({Var(21), Var(11), Op(4)}), 0.4L);
  // 80-bit arithmetic: 1 + 2^-60 is not 1.
  x_[1] = 1;
  y_[1] = std::ldexp(1.0L, -60);
  EXPECT_GT(Value({Var(11), Var(21), Op(1)}), 1.0L);
  EXPECT_EQ(warnings_.warnings.count(), 0);
}

TEST_F(EvaluatorTest, EvaluateAtBindingAndForecast) {
  long double extra[3] = {0, 7, 8};
  params_.MaxExp = 1e6L;
  params_.Theta2 = 0.0005L;  // keeps tanh far from saturation: each binding shows
  Evaluator ev = Make(params_);
  const int T = 110;
  auto forecastOf = [&](long double v) {
    return (params_.Theta1 * std::tanh(params_.Theta2 * v) + 1) * history_.DimC[T - 1];
  };
  struct Case {
    TokenCell cell;
    long double bound;
  };
  const SymbolTable withExtra = SymbolTable::Parse(
      {"+\\", "", "X00\\X01\\", "Y00\\Y01\\", "Z00\\Z01\\", "R"});  // 2..3 X, 4..5 Y, 6..7 Z
  Evaluator ev2(withExtra, params_, warnings_.warnings);
  const std::vector<Case> cases = {
      {TokenCell{2, 0}, history_.DimB[T - 2]},  // X variable 1: DimB[T - 1 - 1]
      {TokenCell{3, 0}, history_.DimB[T - 3]},
      {TokenCell{4, 0}, history_.DimC[T - 2]},
      {TokenCell{5, 0}, history_.DimC[T - 3]},
      {TokenCell{6, 0}, extra[1]},
      {TokenCell{7, 0}, extra[2]},
  };
  for (const Case& c : cases) {
    auto f = ev2.EvaluateAt({c.cell}, T, history_, extra);
    ASSERT_TRUE(f.has_value());
    EXPECT_NEAR(static_cast<double>(*f), static_cast<double>(forecastOf(c.bound)), 1e-9)
        << "symbol " << int(c.cell.Symbol);
  }
  // v = 0 and Theta1 = 0 both forecast DimC[T - 1].
  EXPECT_EQ(ev.EvaluateAt({Const(0)}, T, history_, nullptr), history_.DimC[T - 1]);
  EvalParams flat = params_;
  flat.Theta1 = 0;
  EXPECT_EQ(Make(flat).EvaluateAt({Var(11)}, 111, history_, nullptr), history_.DimC[110]);
  // The valid range of T.
  EXPECT_THROW(ev.EvaluateAt({Var(11)}, 11, history_, nullptr), std::out_of_range);
  EXPECT_THROW(ev.EvaluateAt({Var(11)}, 113, history_, nullptr), std::out_of_range);
  EXPECT_TRUE(ev.EvaluateAt({Var(20)}, 12, history_, nullptr).has_value());
}

TEST_F(EvaluatorTest, Squash) {
  EvalParams p = params_;
  p.MaxExp = 3;
  p.Theta2 = 0.5L;
  Evaluator ev = Make(p);
  EXPECT_NEAR(static_cast<double>(ev.Squash(3)), std::tanh(1.5), 1e-15);  // exactly MaxExp: tanh
  EXPECT_EQ(ev.Squash(std::nextafter(3.0L, 4.0L)), 1);
  EXPECT_EQ(ev.Squash(-3.5L), -1);
  EXPECT_NEAR(static_cast<double>(ev.Squash(-3)), -std::tanh(1.5), 1e-15);
  EXPECT_EQ(ev.Squash(0), 0);
  p.MaxExp = 0;
  EXPECT_EQ(Make(p).Squash(0), 0);  // |0| <= 0: tanh(0)
}

// The squash is (e^x - e^-x) / (e^x + e^-x) to the last bit: the reciprocal
// 1 / e^x in place of e^-x differs in about a third of the values, and an
// overflow of either exponential ends the evaluation without a result.
TEST_F(EvaluatorTest, SquashFollowsTheFormulaBitForBit) {
  EvalParams p = params_;
  p.MaxExp = 1e5L;
  p.Theta2 = 1;
  Evaluator ev = Make(p);
  const auto formula = [](long double x) {
    return (std::exp(x) - std::exp(-x)) / (std::exp(x) + std::exp(-x));
  };
  const auto reciprocal = [](long double x) {
    const long double ex = std::exp(x);
    return (ex - 1 / ex) / (ex + 1 / ex);
  };
  int differ = 0;
  for (long double x :
       {1e-9L, 0.001L, 0.1L,   0.2L,   0.3L,   0.37L, 0.5L,  0.7L, 0.9L,   1.0L,   1.1L,  1.7L,
        2.5L,  3.3L,   -0.05L, -0.41L, -0.77L, -1.3L, -2.9L, 7.5L, -11.0L, 22.25L, -40.0L}) {
    EXPECT_EQ(ev.Squash(x), formula(x)) << static_cast<double>(x);
    differ += reciprocal(x) != formula(x);
  }
  EXPECT_GT(differ, 0);  // the table tells the two apart
  // e^x overflows, e^-x overflows (e^x underflowing to 0 or to a subnormal):
  // no forecast either way.
  for (long double v : {12000.0L, -12000.0L, -11400.0L, -11370.0L}) {
    EXPECT_FALSE(ev.EvaluateAt({Const(v)}, 110, history_, nullptr).has_value())
        << static_cast<double>(v);
  }
  // Just inside the range of both exponentials: a result of magnitude 1.
  EXPECT_EQ(ev.EvaluateAt({Const(-11000)}, 110, history_, nullptr),
            (params_.Theta1 * -1 + 1) * history_.DimC[109]);
}

// F(T) := (Theta1 * s + 1) * DimC[T - 1], and the score adds
// |(F(T) - A[T]) / A[T]| for T = 111 down to 102, in that order: the other
// forms below give another last bit for some of these operands.
TEST_F(EvaluatorTest, ForecastAndScoreFollowTheWrittenOrder) {
  int forecastDiffers = 0;  // DimC[T - 1] + Theta1 * s * DimC[T - 1]
  int errorDiffers = 0;     // |F / A - 1|
  int sumDiffers = 0;       // the ten errors added from T = 102 up
  for (int i = 1; i <= 111; ++i) {
    history_.DimA[i] = 80 + 0.37L * ((i * 7) % 11) + 0.013L * i;
    history_.DimB[i] = 79 + 0.29L * ((i * 5) % 13);
    history_.DimC[i] = 89 + 0.41L * ((i * 3) % 7);
  }
  for (const long double theta1 : {0.5L, 0.37L, 0.123L}) {
    EvalParams p = params_;
    p.Theta1 = theta1;
    Evaluator ev = Make(p);
    for (const TokenList& list : {TokenList{Var(11)}, TokenList{Var(11), Var(22), Op(2)},
                                  TokenList{Var(21), Var(12), Op(4)}}) {
      long double sum = 0;
      long double upwards = 0;
      long double errors[112] = {};
      for (int T = 111; T >= 102; --T) {
        const std::optional<long double> f = ev.EvaluateAt(list, T, history_, nullptr);
        ASSERT_TRUE(f.has_value());
        const long double a = history_.DimA[T];
        errors[T] = std::fabs((*f - a) / a);
        errorDiffers += std::fabs(*f / a - 1) != errors[T];
        sum += errors[T];
      }
      for (int T = 102; T <= 111; ++T) upwards += errors[T];
      sumDiffers += upwards != sum;
      EXPECT_EQ(ev.SchoolScore(list, history_, nullptr), sum);
    }
    // The forecast of a constant tree value v.
    for (const long double v : {3.7L, -12.9L, 41.3L, 0.77L, -0.31L}) {
      const long double x = p.Theta2 * v;
      const long double s = (std::exp(x) - std::exp(-x)) / (std::exp(x) + std::exp(-x));
      for (int T = 102; T <= 111; ++T) {
        const long double base = history_.DimC[T - 1];
        const long double written = (theta1 * s + 1) * base;
        EXPECT_EQ(ev.EvaluateAt({Const(v)}, T, history_, nullptr), written) << v << " " << T;
        forecastDiffers += base + theta1 * s * base != written;
      }
    }
  }
  EXPECT_GT(forecastDiffers, 0);
  EXPECT_GT(errorDiffers, 0);
  EXPECT_GT(sumDiffers, 0);
}

TEST_F(EvaluatorTest, WarningsEndWithoutResult) {
  Evaluator ev = Make(params_);
  const Terminals live{x_, y_, nullptr};
  // Two complete trees side by side.
  EXPECT_FALSE(ev.TreeValue({Var(11), Var(12)}, live).has_value());
  // A terminal number beyond the table.
  EXPECT_FALSE(ev.TreeValue({Var(11), Op(40), Op(1)}, live).has_value());
  EXPECT_FALSE(ev.EvaluateAt({Op(40)}, 110, history_, nullptr).has_value());
  EvalParams market = params_;
  market.evaluateAtIncorrectOperatorText = "Incorrect operator";
  Evaluator marketEv = Make(market);
  EXPECT_FALSE(marketEv.EvaluateAt({Op(40)}, 110, history_, nullptr).has_value());
  EXPECT_FALSE(marketEv.TreeValue({Op(40)}, live).has_value());
  warnings_.warnings.Flush();
  EXPECT_EQ(warnings_.lines,
            (std::vector<std::string>{"Error: Data compute not match in T", "Incorrect operator !",
                                      "(the last warning repeated 1 times)", "Incorrect operator",
                                      "Incorrect operator !"}));
}

TEST_F(EvaluatorTest, EmptyStackPopWarnsAndGivesZero) {
  x_[1] = 5;
  EXPECT_EQ(Value({Var(11), Op(2)}), -5);  // 0 - X00: the missing left operand is 0
  EXPECT_EQ(warnings_.lines, (std::vector<std::string>{"Error: Stack underfollow. "}));
  EXPECT_EQ(Value({Op(1)}), 0);
  EXPECT_EQ(Value({Op(7)}), 1);  // EXP of 0
  EXPECT_EQ(warnings_.warnings.count(), 4);
}

TEST_F(EvaluatorTest, ArithmeticFaultsEndWithoutResultOrMessage) {
  const long double inf = std::numeric_limits<long double>::infinity();
  struct Case {
    const char* what;
    TokenList list;
    long double x1, y1;
    EvalParams params;
  };
  EvalParams bigExp = params_;
  bigExp.MaxExp = 20000;
  EvalParams steep = params_;
  steep.MaxExp = 1e6L;
  steep.Theta2 = 20000;  // e^(Theta2 * v) overflows in the squash
  const std::vector<Case> cases = {
      {"product overflows", {Var(11), Var(11), Op(3)}, 1e3000L, 1, params_},
      {"quotient overflows", {Var(11), Var(21), Op(4)}, 1e4000L, 1e-4000L, params_},
      {"exponential overflows", {Var(11), Op(7)}, 12000, 1, bigExp},
      {"invalid operation", {Var(11), Var(11), Op(2)}, inf, 1, params_},
      {"fault, then an incorrect operator", {Var(11), Var(11), Op(3), Op(40)}, 1e3000L, 1, params_},
      {"fault, then surplus values", {Var(21), Var(11), Var(11), Op(3)}, 1e3000L, 1, params_},
      {"fault, then an empty-stack pop",
       {Var(11), Var(11), Op(3), Op(5), Op(1)},
       1e3000L,
       1,
       params_},
  };
  for (const Case& c : cases) {
    x_[1] = c.x1;
    y_[1] = c.y1;
    Evaluator ev = Make(c.params);
    EXPECT_FALSE(ev.TreeValue(c.list, Terminals{x_, y_, nullptr}).has_value()) << c.what;
  }
  // The squash and the forecast are part of the evaluation.
  EXPECT_FALSE(Make(steep).EvaluateAt({Var(11)}, 110, history_, nullptr).has_value());
  history_.DimC[109] = 1e4932L;
  EXPECT_FALSE(Make(params_).EvaluateAt({Const(100)}, 110, history_, nullptr).has_value());
  EXPECT_EQ(warnings_.warnings.count(), 0);
  // The next evaluation starts clean.
  x_[1] = 2;
  EXPECT_EQ(Value({Var(11), Var(11), Op(3)}), 4);
}

TEST_F(EvaluatorTest, SchoolScore) {
  Evaluator ev = Make(params_);
  // A constant 0 forecasts DimC[k - 1] = 1000 + k - 1 at every k.
  long double expected = 0;
  for (int k = 111; k >= 102; --k) {
    expected += std::fabs((history_.DimC[k - 1] - history_.DimA[k]) / history_.DimA[k]);
  }
  EXPECT_EQ(ev.SchoolScore({Const(0)}, history_, nullptr), expected);
  // Points outside 102..111 do not count.
  history_.DimA[101] = 1;
  history_.DimC[111] = 1;
  EXPECT_EQ(ev.SchoolScore({Const(0)}, history_, nullptr), expected);

  // A broken model scores kBrokenScore, worse than any working model, and
  // the score file carries it exactly.
  EXPECT_EQ(ev.SchoolScore({Var(11), Var(12)}, history_, nullptr), kBrokenScore);
  EXPECT_GT(kBrokenScore, expected);
  NumberReader reader("Mape.txt", FormatScientific(kBrokenScore));
  EXPECT_EQ(reader.ReadNumber(), kBrokenScore);
}

// The score adds the ten forecasts of single evaluations, in order, to the
// last bit; a model that fails at one point only is broken.
TEST_F(EvaluatorTest, SchoolScoreAddsTheTenSingleEvaluations) {
  Evaluator ev = Make(params_);
  Random random(31);
  RecordedWarnings quiet;
  for (int i = 1; i <= 111; ++i) history_.DimA[i] = 990 + 3 * i;
  for (int i = 0; i < 300; ++i) {
    Tree tree = GenerateGrow(random, Reference(), quiet.warnings, 1, 2 + i % 5);
    TokenList list;
    Flatten(tree.get(), list);
    long double expected = 0;
    bool broken = false;
    for (int k = 111; k >= 102; --k) {
      const auto f = ev.EvaluateAt(list, k, history_, nullptr);
      if (!f) {
        broken = true;
        continue;
      }
      expected += std::fabs((*f - history_.DimA[k]) / history_.DimA[k]);
    }
    EXPECT_EQ(ev.SchoolScore(list, history_, nullptr), broken ? kBrokenScore : expected);
  }
  // X00 is DimB[k - 2]: huge at k = 104 only, where X00 * X00 overflows.
  history_.DimB[102] = 1e3000L;
  EXPECT_EQ(ev.SchoolScore({Var(11), Var(11), Op(3)}, history_, nullptr), kBrokenScore);
  EXPECT_EQ(warnings_.warnings.count(), 0);
}

// One point newer: nine errors come from the older history, one is
// evaluated, and the score is that of a full evaluation to the last bit.
TEST_F(EvaluatorTest, SchoolScoreShiftedIsTheFullScoreOnTheNewerHistory) {
  Evaluator ev = Make(params_);
  Random random(57);
  RecordedWarnings quiet;
  History older;
  for (int i = 1; i <= 111; ++i) {
    older.DimA[i] = 80 + std::sin(0.7L * i) * 3;
    older.DimB[i] = 79 + std::cos(1.3L * i);
    older.DimC[i] = 81 + std::sin(0.37L * i) / 3;
  }
  History newer = older;
  for (int i = 1; i <= 110; ++i) {
    newer.DimA[i] = older.DimA[i + 1];
    newer.DimB[i] = older.DimB[i + 1];
    newer.DimC[i] = older.DimC[i + 1];
  }
  newer.DimA[111] = 82.125L;
  newer.DimB[111] = 80.5L;
  newer.DimC[111] = 83.0625L;
  int shifted = 0;
  for (int i = 0; i < 300; ++i) {
    Tree tree = GenerateGrow(random, Reference(), quiet.warnings, 1, 2 + i % 5);
    TokenList list;
    Flatten(tree.get(), list);
    Evaluator::SchoolErrors before{};
    bool known = false;
    ev.SchoolScore(list, older, nullptr, before, known);
    Evaluator::SchoolErrors expectedErrors{};
    bool expectedKnown = false;
    const long double expected =
        ev.SchoolScore(list, newer, nullptr, expectedErrors, expectedKnown);
    if (!known) continue;
    Evaluator::SchoolErrors errors{};
    const std::optional<long double> score =
        ev.SchoolScoreShifted(list, newer, nullptr, before, errors);
    ASSERT_EQ(score.has_value(), expectedKnown) << i;
    if (!score) continue;
    ++shifted;
    ASSERT_EQ(*score, expected) << i;
    ASSERT_EQ(errors, expectedErrors) << i;
  }
  EXPECT_GT(shifted, 200);
  // The newest point alone faults (X00 there is DimB[109], which no point
  // of the older history reads): no shortcut, and the full score is the
  // broken one.
  older.DimB[110] = 1e3000L;
  newer.DimB[109] = 1e3000L;
  Evaluator::SchoolErrors before{};
  bool known = false;
  const TokenList square = {Var(11), Var(11), Op(3)};
  ev.SchoolScore(square, older, nullptr, before, known);
  ASSERT_TRUE(known);
  Evaluator::SchoolErrors errors{};
  EXPECT_FALSE(ev.SchoolScoreShifted(square, newer, nullptr, before, errors).has_value());
  EXPECT_EQ(ev.SchoolScore(square, newer, nullptr), kBrokenScore);
  // A list that is not regular takes the full path too.
  EXPECT_FALSE(ev.SchoolScoreShifted({Var(11), Op(3)}, newer, nullptr, before, errors).has_value());
  EXPECT_EQ(warnings_.warnings.count(), 0);
}

TEST_F(EvaluatorTest, EvaluationsAllocateNothing) {
  Evaluator ev = Make(params_);
  Random random(8);
  Tree tree = GenerateFull(random, Reference(), 1, 6);
  TokenList list;
  Flatten(tree.get(), list);
  const Terminals live{x_, y_, nullptr};
  ev.SchoolScore(list, history_, nullptr);  // the stacks grow once
  ev.TreeValue(list, live);
  const long long before = allocations;
  long double sink = 0;
  for (int i = 0; i < 50; ++i) {
    sink += ev.SchoolScore(list, history_, nullptr);
    sink += ev.EvaluateAt(list, 105, history_, nullptr).value_or(0);
    sink += ev.TreeValue(list, live).value_or(0);
  }
  EXPECT_EQ(allocations, before) << static_cast<double>(sink);
}

TEST_F(EvaluatorTest, SchoolScoreFaultsThrow) {
  Evaluator ev = Make(params_);
  history_.DimA[105] = 0;
  EXPECT_THROW(ev.SchoolScore({Const(0)}, history_, nullptr), ArithmeticFault);
  EXPECT_THROW(ev.SchoolScore({Var(11), Var(12)}, history_, nullptr), ArithmeticFault);
  history_.DimA[105] = 1e-4940L;  // the relative error overflows
  EXPECT_THROW(ev.SchoolScore({Const(0)}, history_, nullptr), ArithmeticFault);
}

}  // namespace
}  // namespace kestrin::gp
