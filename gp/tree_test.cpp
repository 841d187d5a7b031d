#include "gp/tree.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/random.h"
#include "gp/generate.h"
#include "gp/gp_test_util.h"
#include "gp/metrics.h"

namespace kestrin::gp {
namespace {

using testing::Constant;
using testing::Node;
using testing::Postfix;
using testing::RecordedWarnings;

// 1 + 2 - 3 * 4 %, 5 ABS 6 COS 7 EXP 8 LOG 9 SIN 10 SQRT, 11 X00, 12 Y00,
// 13 Z00, 14 R.
SymbolTable FileTable() {
  return SymbolTable::Parse(
      {"+\\-\\*\\%\\", "ABS\\COS\\EXP\\LOG\\SIN\\SQRT\\", "X00\\", "Y00\\", "Z00\\", "R"});
}

struct ReadCase {
  const char* text;
  std::vector<int> symbols;
  std::vector<long double> values;  // of the cells numbered 14 (R), in order
};

TEST(ParseTokenList, CharacterRulesOfReadToken) {
  const SymbolTable t = FileTable();
  const std::vector<ReadCase> cases = {
      {"X00Y00+", {11, 12, 1}, {}},
      {"Z00SQRTSIN", {13, 10, 9}, {}},
      {"R(1.50 )X00*", {14, 11, 3}, {1.5L}},
      {"R(-3.25 )R(12.50 )%", {14, 14, 4}, {-3.25L, 12.5L}},
      {"ABSCOSEXPLOG", {5, 6, 7, 8}, {}},
      {"STX00", {0, 11}, {}},       // S followed by neither I nor Q: "S", the T consumed
      {"x00", {0}, {}},             // length by the letter in either case, lookup case-sensitive
      {"sqrtX00", {0, 11}, {}},     // "sqrt" read as four characters
      {"siX00", {0, 0, 0}, {}},     // "siX" (not in the table), then "0" and "0"
      {"", {0}, {}},                // empty text: one cell, symbol 0
      {"X00\r\n", {11, 0, 0}, {}},  // a line break is two unknown names
      {"X0", {0}, {}},              // cut short by the end of the text
      {"R(", {14}, {0.0L}},         // the number read at the end of the text is 0
  };
  for (const ReadCase& c : cases) {
    TokenList list;
    ParseTokenList(c.text, t, "T0001.dat", list);
    std::vector<int> symbols;
    std::vector<long double> values;
    for (const TokenCell& cell : list) {
      symbols.push_back(cell.Symbol);
      if (cell.Symbol == 14) values.push_back(cell.Value);
    }
    EXPECT_EQ(symbols, c.symbols) << c.text;
    EXPECT_EQ(values, c.values) << c.text;
  }
}

TEST(ParseTokenList, BadNumberIsAnInputErrorNamingTheFile) {
  TokenList list;
  try {
    ParseTokenList("X00R(1.5x )+", FileTable(), "Run/Tree0/T0007.dat", list);
    FAIL() << "no error";
  } catch (const IoError& e) {
    EXPECT_NE(std::string(e.what()).find("Run/Tree0/T0007.dat"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("1.5x"), std::string::npos) << e.what();
  }
}

struct TreeCase {
  const char* text;
  const char* rewritten;  // the tree as written back ("" for the empty tree)
  int nodes, terminals, underflows;
};

TEST(ParseTree, StackRules) {
  const SymbolTable t = FileTable();
  const std::vector<TreeCase> cases = {
      {"X00Y00+Z00-", "X00Y00+Z00-", 5, 3, 0},
      {"", "", 0, 0, 0},                // empty file: the empty tree
      {"+", "+", 1, 0, 2},              // both operands missing
      {"X00ABS+", "X00ABS+", 3, 1, 1},  // the left operand is the missing one
      {"SQRT", "SQRT", 1, 0, 1},
      {"X00Y00", "Y00", 2, 2, 0},  // surplus: the last complete subtree
      {"X00Y00Z00+", "Y00Z00+", 4, 3, 0},
      {"X00Y00Q", "X00Y00", 3, 2, 0},  // unknown name: binary, written as nothing
      {"R(2.00 )", "R(2.00 )", 1, 1, 0},
  };
  for (const TreeCase& c : cases) {
    RecordedWarnings w;
    int nodes = -1;
    int terminals = -1;
    Tree tree = ParseTree(c.text, t, "T0001.dat", w.warnings, nodes, terminals);
    EXPECT_EQ(Postfix(tree.get(), t), c.rewritten) << c.text;
    EXPECT_EQ(nodes, c.nodes) << c.text;
    EXPECT_EQ(terminals, c.terminals) << c.text;
    EXPECT_EQ(w.warnings.count(), c.underflows) << c.text;
    if (c.underflows > 0) {
      EXPECT_EQ(w.lines.front(), "Stack underfollow !! ");
    }
  }
  // The missing operand of "X00ABS+" is the left one.
  RecordedWarnings w;
  int nodes = 0;
  int terminals = 0;
  Tree tree = ParseTree("X00ABS+", t, "T", w.warnings, nodes, terminals);
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(tree->First, nullptr);
  ASSERT_NE(tree->Second, nullptr);
  EXPECT_EQ(tree->Second->Symbol, 5);
}

// A tree file may hold a tree up to kMaxTreeDepth deep; a deeper one (a
// damaged or hand-made file) is an input error naming the file, found while
// it is read, so no operation ever recurses through it.
TEST(ParseTree, DepthIsBoundedWhileReading) {
  const SymbolTable t = FileTable();
  const auto repeat = [](const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
  };
  struct Case {
    std::string text;
    bool refused;
  };
  const Case cases[] = {
      {"X00" + repeat("SIN", kMaxTreeDepth - 1), false},
      {"X00" + repeat("SIN", kMaxTreeDepth), true},
      {"X00" + repeat("SIN", 300000), true},
      {"X00" + repeat("Y00+", kMaxTreeDepth - 1), false},
      {"X00" + repeat("Y00+", kMaxTreeDepth), true},
      {repeat("X00", kMaxTreeDepth) + repeat("+", kMaxTreeDepth), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 12) + "... " + std::to_string(c.text.size()) + " characters");
    RecordedWarnings w;
    int nodes = 0;
    int terminals = 0;
    if (c.refused) {
      try {
        ParseTree(c.text, t, "T0001.dat", w.warnings, nodes, terminals);
        ADD_FAILURE() << "no error";
      } catch (const IoError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("T0001.dat: the tree is deeper than 1000 levels", 0),
                  0u)
            << e.what();
      }
    } else {
      Tree tree = ParseTree(c.text, t, "T0001.dat", w.warnings, nodes, terminals);
      EXPECT_EQ(MeasureDepth(tree.get()), kMaxTreeDepth);
    }
  }
}

TEST(TreeText, ConstantsAndTheExample) {
  const SymbolTable t = SymbolTable::Parse({"+\\-\\", "", "X00\\", "Y00\\Y01\\", "", "R"});
  // (X00 + 1.5) - Y01
  Tree tree = Node(2, Node(1, Node(3), Constant(6, 1.5L)), Node(5));
  EXPECT_EQ(Postfix(tree.get(), t), "X00R(1.50 )+Y01-");
  const std::vector<std::pair<long double, std::string>> constants = {
      {0.5L, "R(0.50 )"}, {-3.25L, "R(-3.25 )"}, {12.5L, "R(12.50 )"},
      {0.0L, "R(0.00 )"}, {1.234L, "R(1.23 )"},  {-9.99L, "R(-9.99 )"}};
  for (const auto& [value, text] : constants) {
    Tree single = Constant(6, value);
    EXPECT_EQ(Postfix(single.get(), t), text);
    TokenList list;
    ParseTokenList(text, t, "T", list);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].Value, std::stold(text.substr(2))) << text;
  }
  // Symbols without a name (beyond the table) vanish from the text.
  Tree nameless = Node(1, Node(3), Node(40));
  EXPECT_EQ(Postfix(nameless.get(), t), "X00+");
}

// Random trees written and read back in both forms: the same shape and
// symbols, constants to two decimals.
TEST(TreeText, RoundTripOfRandomTrees) {
  const SymbolTable t = testing::ReferenceTable();
  RecordedWarnings w;
  Random random(20240611);
  for (int i = 0; i < 400; ++i) {
    const int depth = 1 + i % 6;
    Tree tree = i % 2 == 0 ? GenerateFull(random, t, 1, depth)
                           : GenerateGrow(random, t, w.warnings, 1, depth);
    const std::string text = Postfix(tree.get(), t);

    int nodes = 0;
    int terminals = 0;
    Tree back = ParseTree(text, t, "T", w.warnings, nodes, terminals);
    TokenList original;
    TokenList read;
    Flatten(tree.get(), original);
    Flatten(back.get(), read);
    ASSERT_EQ(read.size(), original.size()) << text;
    int expectTerminals = 0;
    for (std::size_t k = 0; k < read.size(); ++k) {
      ASSERT_EQ(read[k].Symbol, original[k].Symbol) << text;
      if (t.IsTerminal(read[k].Symbol)) ++expectTerminals;
      if (t.IsConstant(read[k].Symbol)) {
        EXPECT_NEAR(static_cast<double>(read[k].Value), static_cast<double>(original[k].Value),
                    1e-12)
            << text;
      }
    }
    EXPECT_EQ(nodes, static_cast<int>(read.size()));
    EXPECT_EQ(terminals, expectTerminals);
    // The same shape: the tree rebuilt from the postfix cells is written alike.
    EXPECT_EQ(Postfix(back.get(), t), text);

    TokenList list;
    ParseTokenList(text, t, "T", list);
    ASSERT_EQ(list.size(), read.size());
    for (std::size_t k = 0; k < list.size(); ++k) {
      EXPECT_EQ(list[k].Symbol, read[k].Symbol);
      if (t.IsConstant(list[k].Symbol)) {
        EXPECT_EQ(list[k].Value, read[k].Value);
      }
    }
    std::string again;
    AppendTokens(again, list, t);
    EXPECT_EQ(again, text);
  }
  EXPECT_EQ(w.warnings.count(), 0);
}

TEST(TreeText, CopyTreeIsDeep) {
  const SymbolTable t = testing::SmallTable();
  Tree tree = Node(1, Node(4), Node(3, Constant(6, -2.5L)));
  Tree copy = CopyTree(tree.get());
  tree->Second->First->Value = 7;
  EXPECT_EQ(Postfix(copy.get(), t), "X00R(-2.50 )ABS+");
  EXPECT_EQ(CopyTree(nullptr), nullptr);
}

}  // namespace
}  // namespace kestrin::gp
