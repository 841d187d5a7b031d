#include "gp/generate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/errors.h"
#include "gp/gp_test_util.h"
#include "gp/metrics.h"

namespace kestrin::gp {
namespace {

using testing::DrawList;
using testing::Postfix;
using testing::RecordedWarnings;

// Small table: 1 + 2 - 3 ABS 4 X00 5 X01 6 R; F = 3, T = 3.

TEST(GenerateFull, DrawOrderOfASeededTree) {
  const SymbolTable t = testing::SmallTable();
  DrawList d(1025);
  // Root: Random(3) = 0 -> symbol 1 "+" (binary).
  // First (depth 2): Random(3) = 1 -> symbol 2 "-".
  //   First (depth 3): Random(3) = 2 -> terminal 4 + 2 = 6 R; the constant's
  //     Random(10) = 3, Random(100) = 97, Random(2) = 1 -> -3.97.
  //   Second: Random(3) = 1 -> X01.
  // Second (depth 2): Random(3) = 2 -> ABS (unary); operand Random(3) = 0 -> X00.
  EXPECT_EQ(d.Take({3, 3, 3, 10, 100, 2, 3, 3, 3}),
            (std::vector<std::uint32_t>{0, 1, 2, 3, 97, 1, 1, 2, 0}));
  Random random(1025);
  Tree tree = GenerateFull(random, t, 1, 3);
  EXPECT_EQ(Postfix(tree.get(), t), "R(-3.97 )X01-X00ABS+");
  // Nothing more was drawn: the next draw is the tenth of the list.
  EXPECT_EQ(random(1000), d.Next(1000));
}

TEST(GenerateGrow, DrawOrderOfASeededTree) {
  const SymbolTable t = testing::SmallTable();
  RecordedWarnings w;
  DrawList d(2013);
  // Root (depth 1 < 3): Random(2) = 0 -> a function, Random(3) = 0 -> "+".
  // First (depth 2): Random(2) = 0, Random(3) = 2 -> ABS.
  //   Operand (depth 3 = maxDepth, no Random(2)): Random(3) = 2 -> R with
  //   Random(10) = 1, Random(100) = 48, Random(2) = 1 -> -1.48.
  // Second (depth 2): Random(2) = 1 -> a terminal, Random(3) = 1 -> X01.
  EXPECT_EQ(d.Take({2, 3, 2, 3, 3, 10, 100, 2, 2, 3}),
            (std::vector<std::uint32_t>{0, 0, 0, 2, 2, 1, 48, 1, 1, 1}));
  Random random(2013);
  Tree tree = GenerateGrow(random, t, w.warnings, 1, 3);
  EXPECT_EQ(Postfix(tree.get(), t), "R(-1.48 )ABSX01+");
  EXPECT_EQ(random(1000), d.Next(1000));
  EXPECT_EQ(w.warnings.count(), 0);
}

TEST(RandomConstant, DrawsAndNoNegativeZero) {
  DrawList d(734);
  EXPECT_EQ(d.Take({10, 100, 2}), (std::vector<std::uint32_t>{0, 0, 1}));
  Random zero(734);
  const long double c = RandomConstant(zero);
  EXPECT_EQ(c, 0);
  EXPECT_FALSE(std::signbit(c));
  const SymbolTable t = testing::SmallTable();
  Tree node = testing::Constant(6, c);
  EXPECT_EQ(Postfix(node.get(), t), "R(0.00 )");

  // Every constant has two decimals and lies in -9.99..9.99.
  Random random(99);
  for (int i = 0; i < 2000; ++i) {
    const long double v = RandomConstant(random);
    ASSERT_LE(std::fabs(v), 9.99L + 1e-15L);
    ASSERT_NEAR(static_cast<double>(v * 100), std::round(static_cast<double>(v * 100)), 1e-9);
  }
}

TEST(Generate, DepthOneIsASingleTerminal) {
  const SymbolTable t = testing::SmallTable();
  RecordedWarnings w;
  for (std::uint32_t seed : {1u, 77u, 123456u}) {
    DrawList d(seed);
    const int symbol = 4 + static_cast<int>(d.Next(3));  // no function-or-terminal draw
    Random full(seed);
    Random grow(seed);
    EXPECT_EQ(GenerateFull(full, t, 1, 1)->Symbol, symbol);
    Tree g = GenerateGrow(grow, t, w.warnings, 1, 1);
    EXPECT_EQ(g->Symbol, symbol);
    EXPECT_EQ(g->First, nullptr);
  }
}

TEST(Generate, ShapesOfFullAndGrowTrees) {
  RecordedWarnings w;
  const SymbolTable t = testing::ReferenceTable();
  const SymbolTable binaryOnly = SymbolTable::Parse({"+\\-\\", "", "X00\\X01\\", "", "", "R"});
  Random random(5);
  for (int i = 0; i < 200; ++i) {
    const int m = 1 + i % 6;
    Tree full = GenerateFull(random, t, 1, m);
    EXPECT_EQ(MeasureDepth(full.get()), m);
    if (m == 2) {
      const int nodes = CountNodes(full.get());
      EXPECT_TRUE(nodes == 2 || nodes == 3);
    }
    Tree complete = GenerateFull(random, binaryOnly, 1, m);
    EXPECT_EQ(CountNodes(complete.get()), (1 << m) - 1);
    Tree grow = GenerateGrow(random, t, w.warnings, 1, m);
    EXPECT_LE(MeasureDepth(grow.get()), m);
  }
  EXPECT_EQ(w.warnings.count(), 0);
}

TEST(Generate, VocabularyWithoutTerminals) {
  const SymbolTable t = SymbolTable::Parse({"+\\", "ABS\\", "", "", "", ""});  // F = 2
  RecordedWarnings w;
  Random random(3);
  EXPECT_EQ(GenerateGrow(random, t, w.warnings, 1, 1), nullptr);
  EXPECT_EQ(w.lines, (std::vector<std::string>{"Data Generate Error !!  It order is 3"}));
  // A full tree gets leaves numbered beyond the table, which vanish from the text.
  Tree full = GenerateFull(random, t, 1, 2);
  EXPECT_EQ(full->First->Symbol, 3);
  const std::string text = Postfix(full.get(), t);
  // (ABS holds the number SymbolCount, so it is written with a bracketed value.)
  EXPECT_TRUE(text == "+" || text == "ABS(0.00 )") << text;
}

TEST(InitialPopulation, SlotsDepthsAndOrder) {
  const SymbolTable t = testing::ReferenceTable();
  struct Case {
    int block, full, grow;
    int first, count;
  };
  const std::vector<Case> cases = {
      {0, 2, 1, 1, 15}, {0, 0, -3, 1, 10}, {0, 30, 20, 1, 250}, {1, 50, 50, 501, 500}};
  for (const Case& c : cases) {
    RecordedWarnings w;
    Random random(4242);
    std::vector<int> slots;
    std::vector<std::string> texts;
    InitialPopulation(random, t, w.warnings, c.block, c.full, c.grow, [&](int slot, Tree tree) {
      slots.push_back(slot);
      texts.push_back(Postfix(tree.get(), t));
    });
    ASSERT_EQ(static_cast<int>(slots.size()), c.count);
    for (int i = 0; i < c.count; ++i) EXPECT_EQ(slots[i], c.first + i);

    // The same draws made by hand in the documented order: per depth 2..6,
    // max(Full,1) full trees, then max(Grow,1) grow trees.
    Random again(4242);
    std::vector<std::string> expected;
    for (int m = 2; m <= 6; ++m) {
      for (int i = 0; i < std::max(c.full, 1); ++i) {
        expected.push_back(Postfix(GenerateFull(again, t, 1, m).get(), t));
      }
      for (int i = 0; i < std::max(c.grow, 1); ++i) {
        expected.push_back(Postfix(GenerateGrow(again, t, w.warnings, 1, m).get(), t));
      }
    }
    EXPECT_EQ(texts, expected);
  }
}

TEST(CheckPopulationSize, RefusesAnyOtherThan500Trees) {
  EXPECT_NO_THROW(CheckPopulationSize(50, 50));
  EXPECT_NO_THROW(CheckPopulationSize(99, 0));  // 5 x (99 + 1)
  EXPECT_NO_THROW(CheckPopulationSize(0, 99));
  // Places left without a tree.
  EXPECT_THROW(CheckPopulationSize(-7, -7), ConfigError);  // 5 x (1 + 1)
  EXPECT_THROW(CheckPopulationSize(0, 50), ConfigError);
  EXPECT_THROW(CheckPopulationSize(49, 50), ConfigError);
  EXPECT_THROW(CheckPopulationSize(51, 50), ConfigError);
  EXPECT_THROW(CheckPopulationSize(100, -5), ConfigError);  // 5 x (100 + 1)
  EXPECT_THROW(CheckPopulationSize(2147483647, 2147483647), ConfigError);
}

}  // namespace
}  // namespace kestrin::gp
