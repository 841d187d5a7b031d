#include "gp/metrics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gp/gp_test_util.h"

namespace kestrin::gp {
namespace {

using testing::Constant;
using testing::Node;

std::string Infix(const ExprNode* tree, const SymbolTable& table) {
  std::string out;
  PrintInfix(out, tree, table);
  return out;
}

TEST(PrintInfix, Examples) {
  // 1 + 2 - 3 ABS 4 SIN 5 X00 6 Y01 7 R
  const SymbolTable t = SymbolTable::Parse({"+\\-\\", "ABS\\SIN\\", "X00\\", "Y01\\", "", "R"});
  struct Case {
    Tree tree;
    const char* infix;
  };
  std::vector<Case> cases;
  cases.push_back({Node(2, Node(1, Node(5), Constant(7, 1.5L)), Node(6)), "((X00+1.50)-Y01)"});
  cases.push_back({Node(3, Node(1, Node(5), Node(6))), "ABS(X00+Y01)"});
  cases.push_back({Node(4, Node(5)), "SINX00"});
  cases.push_back({Node(3, Node(4, Node(5))), "ABSSINX00"});
  cases.push_back({Constant(7, -3.25L), "-3.25"});
  cases.push_back({Constant(7, 12.5L), "12.50"});
  cases.push_back({Node(6), "Y01"});
  cases.push_back({nullptr, ""});
  for (const Case& c : cases) EXPECT_EQ(Infix(c.tree.get(), t), c.infix);
  // Appends to what the report already holds.
  std::string line = "Tree: ";
  PrintInfix(line, cases[0].tree.get(), t);
  EXPECT_EQ(line, "Tree: ((X00+1.50)-Y01)");
}

// A complete binary tree of depth m.
Tree Complete(int m) { return m == 1 ? Node(5) : Node(1, Complete(m - 1), Complete(m - 1)); }

// A chain of unary nodes: depth m, m nodes.
Tree Chain(int m) { return m == 1 ? Node(5) : Node(3, Chain(m - 1)); }

TEST(Metrics, DepthNodesAndLimitedDepth) {
  EXPECT_EQ(MeasureDepth(nullptr), 0);
  EXPECT_EQ(CountNodes(nullptr), 0);
  for (int m = 1; m <= 7; ++m) {
    Tree tree = Complete(m);
    EXPECT_EQ(MeasureDepth(tree.get()), m);
    EXPECT_EQ(CountNodes(tree.get()), (1 << m) - 1);
  }
  // With DepthLimit = 4 the walk stops at 6 levels.
  struct Case {
    int depth, limited;
  };
  for (const Case& c : std::vector<Case>{{1, 1}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 6}, {40, 6}}) {
    Tree tree = Chain(c.depth);
    EXPECT_EQ(LimitedDepth(tree.get(), 4), c.limited) << c.depth;
  }
  EXPECT_EQ(LimitedDepth(nullptr, 4), 0);
  Tree lopsided = Node(1, Node(5), Chain(5));  // the deeper side is the right one
  EXPECT_EQ(LimitedDepth(lopsided.get(), 17), 6);
  EXPECT_EQ(LimitedDepth(lopsided.get(), 0), 2);
}

}  // namespace
}  // namespace kestrin::gp
