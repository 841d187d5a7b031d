#include "gp/operators.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/test_files.h"
#include "gp/gp_test_util.h"

namespace kestrin::gp {
namespace {

using kestrin::testing::ReadText;
using kestrin::testing::TempDir;
using kestrin::testing::WriteText;
using testing::Constant;
using testing::DrawList;
using testing::Node;
using testing::Postfix;
using testing::RecordedWarnings;

// Small table: 1 + 2 - 3 ABS 4 X00 5 X01 6 R.
constexpr int kPlus = 1, kMinus = 2, kAbs = 3, kX00 = 4, kX01 = 5, kR = 6;

// The node at a path of sides from the root ("" the root, "FS" the Second
// operand of the root's First).
ExprNode* At(ExprNode* node, const std::string& path) {
  for (char c : path) node = c == 'F' ? node->First.get() : node->Second.get();
  return node;
}

TEST(Tournament, FirstDrawWinsTies) {
  DrawList d(777);
  const int a = static_cast<int>(d.Next(500)) + 1;
  const int b = static_cast<int>(d.Next(500)) + 1;
  ASSERT_NE(a, b);
  struct Case {
    long double scoreA, scoreB;
    int lowerWins, higherWins;
  };
  const std::vector<Case> cases = {{5, 3, b, a}, {3, 5, a, b}, {4, 4, a, a}};
  for (const Case& c : cases) {
    std::vector<long double> score(501, 0);
    score[a] = c.scoreA;
    score[b] = c.scoreB;
    Random lower(777);
    Random higher(777);
    EXPECT_EQ(TournamentLowerWins(lower, score.data()), c.lowerWins);
    EXPECT_EQ(TournamentHigherWins(higher, score.data()), c.higherWins);
    EXPECT_EQ(lower(1000), DrawList(777).Take({500, 500, 1000})[2]);  // two draws each
  }
}

struct PickCase {
  const char* what;
  int count;
  const char* parentPath;
  Side side;
};

TEST(PickInternal, HandBuiltTrees) {
  const SymbolTable t = testing::SmallTable();
  struct TreeCases {
    Tree tree;
    std::vector<PickCase> picks;
  };
  std::vector<TreeCases> trees;
  // +(ABS(X00), X01): the second function is ABS, but the walk lands on its
  // terminal operand.
  trees.push_back({Node(kPlus, Node(kAbs, Node(kX00)), Node(kX01)),
                   {{"lands on a terminal operand", 2, "F", Side::First}}});
  // +(X00, ABS(X01))
  trees.push_back({Node(kPlus, Node(kX00), Node(kAbs, Node(kX01))),
                   {{"second function on the right", 2, "", Side::Second}}});
  // +(-(X00, X01), ABS(R)): both 2 and 3 give the root's Second.
  trees.push_back({Node(kPlus, Node(kMinus, Node(kX00), Node(kX01)), Node(kAbs, Constant(kR, 1))),
                   {{"skips the left function", 2, "", Side::Second},
                    {"third function", 3, "", Side::Second}}});
  // ABS(+(X00, X01))
  trees.push_back(
      {Node(kAbs, Node(kPlus, Node(kX00), Node(kX01))), {{"unary root", 2, "F", Side::First}}});
  // +(X00, -(ABS(X01), X00))
  trees.push_back({Node(kPlus, Node(kX00), Node(kMinus, Node(kAbs, Node(kX01)), Node(kX00))),
                   {{"right subtree", 2, "", Side::Second},
                    {"descends right, lands on ABS's operand", 3, "SF", Side::First}}});
  // +(-(ABS(X00), X01), ABS(X01)): step 3 stops the walk at the first ABS.
  trees.push_back(
      {Node(kPlus, Node(kMinus, Node(kAbs, Node(kX00)), Node(kX01)), Node(kAbs, Node(kX01))),
       {{"function under the left function", 2, "F", Side::First},
        {"fourth function", 3, "", Side::Second}}});
  for (TreeCases& tc : trees) {
    for (const PickCase& pc : tc.picks) {
      int count = pc.count;
      ExprNode* parent = nullptr;
      Side side = Side::None;
      PickInternal(count, tc.tree.get(), parent, side, t);
      EXPECT_EQ(parent, At(tc.tree.get(), pc.parentPath)) << pc.what;
      EXPECT_EQ(side, pc.side) << pc.what;
    }
  }
}

// -(+(X00, R), ABS(X01)), written "X00R(1.50 )+X01ABS-": 6 nodes, 3 terminals.
Tree ParentTree() {
  return Node(kMinus, Node(kPlus, Node(kX00), Constant(kR, 1.5L)), Node(kAbs, Node(kX01)));
}

TEST(NodeChoice, SelectNodeLeafAndInternalFollowTheirDraw) {
  const SymbolTable t = testing::SmallTable();
  struct Place {
    const char* parentPath;  // nullptr: the root
    Side side;
  };
  // Pre-order: 1 "-", 2 "+", 3 X00, 4 R, 5 ABS, 6 X01.
  const Place byNode[7] = {{},
                           {nullptr, Side::None},
                           {"", Side::First},
                           {"F", Side::First},
                           {"F", Side::Second},
                           {"", Side::Second},
                           {"S", Side::First}};
  // Terminals from the left: X00, R, X01.
  const Place byLeaf[4] = {{}, {"F", Side::First}, {"F", Side::Second}, {"S", Side::First}};
  // Functions: r = 2 and r = 3 both give ABS, the root's Second: the walk
  // from "+" (count 1) and from X00 (count 1 after "+") goes on to the root's
  // function operand on the right.
  const Place byInternal[4] = {{}, {nullptr, Side::None}, {"", Side::Second}, {"", Side::Second}};
  auto check = [](ExprNode* tree, const Place& want, NodePlace got, const std::string& what) {
    if (want.parentPath == nullptr) {
      EXPECT_EQ(got.parent, nullptr) << what;
    } else {
      EXPECT_EQ(got.parent, At(tree, want.parentPath)) << what;
      EXPECT_EQ(got.side, want.side) << what;
    }
  };
  Tree tree = ParentTree();
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    DrawList d(seed);
    const int r = static_cast<int>(d.Next(6)) + 1;
    Random random(seed);
    check(tree.get(), byNode[r], SelectNode(random, tree.get(), 6), "node " + std::to_string(r));

    DrawList dl(seed);
    const int leaf = static_cast<int>(dl.Next(3)) + 1;
    Random leafRandom(seed);
    check(tree.get(), byLeaf[leaf], SelectLeaf(leafRandom, tree.get(), 3, t),
          "leaf " + std::to_string(leaf));

    Random internal(seed);
    check(tree.get(), byInternal[leaf], SelectInternal(internal, tree.get(), 3, t),
          "internal " + std::to_string(leaf));
  }
  // A terminal root: SelectLeaf still draws; SelectInternal has a count of 0.
  Tree single = Node(kX00);
  Random random(9);
  EXPECT_EQ(SelectLeaf(random, single.get(), 1, t).parent, nullptr);
  EXPECT_EQ(SelectInternal(random, single.get(), 0, t).parent, nullptr);
  DrawList d(9);
  d.Take({1, 0});
  EXPECT_EQ(random(1000), d.Next(1000));
}

class BreederTest : public ::testing::Test {
 protected:
  BreederTest() : store_({own_, school_}, table_, warnings_.warnings) {}

  // A file written behind the store (as a parent from an earlier run).
  void Put(const std::string& dir, int slot, const std::string& text) {
    const std::string path = TreeFileName(dir, "T", slot);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    WriteText(path, text);
  }
  std::string Child(int slot) const { return ReadText(TreeFileName(own_, "T", slot)); }

  // Stands in for a tournament: two draws, then the next of the given slots.
  ParentSource Parents(Store store, std::vector<int> slots) {
    auto next = std::make_shared<std::size_t>(0);
    return ParentSource{store, [this, slots, next] {
                          random_(500);
                          random_(500);
                          return slots[(*next)++];
                        }};
  }

  Breeder Make(long double mutProb, int depthLimit, int leaveProb) {
    return Breeder(store_, random_, table_, warnings_.warnings,
                   OperatorParams{mutProb, depthLimit, leaveProb});
  }

  TempDir dir_;
  std::string own_ = dir_ / "Tree";
  std::string school_ = dir_ / "School/Tree";
  SymbolTable table_ = testing::SmallTable();
  RecordedWarnings warnings_;
  TreeStore store_;
  Random random_;
};

const char* const kParentText = "X00R(1.50 )+X01ABS-";

TEST_F(BreederTest, PointMutationDrawOrder) {
  Put(own_, 7, kParentText);
  DrawList d(3001);
  // Tournament: two draws. Then per cell r = Random(1000) + 1, mutated when r <= 500:
  //   X00: 801 kept. R: 294 -> terminal Random(3) = 2 -> R again, new constant
  //   Random(10) = 4, Random(100) = 47, Random(2) = 1 -> -4.47. "+": 732 kept.
  //   X01: 98 -> Random(3) = 2 -> R, constant 3, 69, 1 -> -3.69.
  //   ABS: 11 -> Random(1) = 0 -> ABS. "-": 234 -> Random(2) = 0 -> "+".
  EXPECT_EQ(
      d.Take({500, 500, 1000, 1000, 3, 10, 100, 2, 1000, 1000, 3, 10, 100, 2, 1000, 1, 1000, 2}),
      (std::vector<std::uint32_t>{85, 433, 800, 293, 2, 4, 47, 1, 731, 97, 2, 3, 69, 1, 10, 0, 233,
                                  0}));
  random_.Seed(3001);
  Make(500, 17, 0).PointMutation(Parents(Store::Own, {7}), 20);
  EXPECT_EQ(Child(20), "X00R(-4.47 )+R(-3.69 )ABS+");
  EXPECT_EQ(random_(1000), d.Next(1000));
  EXPECT_EQ(ReadText(TreeFileName(own_, "T", 7)), kParentText);  // parents are never changed
}

TEST_F(BreederTest, PointMutationProbabilityBounds) {
  Put(own_, 7, kParentText);
  random_.Seed(1);
  Make(0.999L, 17, 0).PointMutation(Parents(Store::Own, {7}), 20);
  EXPECT_EQ(Child(20), kParentText);
  EXPECT_EQ(random_(1000), DrawList(1).Take({500, 500, 1, 1, 1, 1, 1, 1, 1000})[8]);
  // MutProb = 1000 or more redraws every cell: each of the six cells draws r
  // and a symbol, and each new constant three more.
  for (const long double mutProb : {1000.0L, 1500.5L}) {
    random_.Seed(1);
    Make(mutProb, 17, 0).PointMutation(Parents(Store::Own, {7}), 21);
    const std::string child = Child(21);
    int constants = 0;
    for (std::size_t at = child.find("R("); at != std::string::npos;
         at = child.find("R(", at + 1)) {
      ++constants;
    }
    DrawList d(1);
    for (int i = 0; i < 2 + 6 * 2 + 3 * constants; ++i) d.Next(1);
    EXPECT_EQ(random_(1000), d.Next(1000)) << child;
  }
}

struct SubtreeCase {
  const char* what;
  std::uint32_t seed;
  int depthLimit;
  const char* child;
};

TEST_F(BreederTest, SubtreeMutationDrawOrderAndFallBacks) {
  Put(own_, 7, kParentText);
  // Draw lists (tournament 2, r, GenerateGrow(1, 6), SelectNode's Random(6)):
  //  4009: r = 65; grow: Random(2) = 0, Random(3) = 2 ABS; Random(2) = 1,
  //        Random(3) = 0 X00 -> ABS(X00); node 5 (ABS(X01)) is replaced.
  //  4019: r = 481; grow: Random(2) = 1, Random(3) = 2 R, constant 1, 75, 1;
  //        Random(6) = 0 -> the root: the child is the new subtree alone.
  //  4000: r = 992 > 500: a copy of the parent.
  //  4007: r = 382; a grow tree of depth 5 in place of node 2 (depth 2): depth
  //        6, accepted with DepthLimit 6, a copy of the parent with 5.
  EXPECT_EQ(DrawList(4009).Take({500, 500, 1000, 2, 3, 2, 3, 6}),
            (std::vector<std::uint32_t>{401, 86, 64, 0, 2, 1, 0, 4}));
  EXPECT_EQ(DrawList(4019).Take({500, 500, 1000, 2, 3, 10, 100, 2, 6}),
            (std::vector<std::uint32_t>{57, 234, 480, 1, 2, 1, 75, 1, 0}));
  EXPECT_EQ(DrawList(4000).Take({500, 500, 1000}), (std::vector<std::uint32_t>{259, 352, 991}));
  const std::vector<SubtreeCase> cases = {
      {"replaces node 5", 4009, 17, "X00R(1.50 )+X00ABS-"},
      {"replaces the root", 4019, 17, "R(-1.75 )"},
      {"no mutation drawn", 4000, 17, kParentText},
      {"within DepthLimit", 4007, 6, "X01ABSR(6.55 )-R(7.20 )-ABSX01ABS-"},
      {"too deep", 4007, 5, kParentText},
  };
  for (const SubtreeCase& c : cases) {
    random_.Seed(c.seed);
    Make(500, c.depthLimit, 0).SubtreeMutation(Parents(Store::Own, {7}), 20);
    EXPECT_EQ(Child(20), c.child) << c.what;
  }
  EXPECT_EQ(warnings_.warnings.count(), 0);
}

TEST_F(BreederTest, SchoolVisitCopiesTheSchoolModel) {
  Put(school_, 7, kParentText);
  Put(own_, 7, "X01");                         // the trader tree with the same slot number
  for (std::uint32_t seed : {4000u, 4007u}) {  // no mutation; too deep
    random_.Seed(seed);
    Make(500, 5, 0).SubtreeMutation(Parents(Store::School, {7}), 20);
    EXPECT_EQ(Child(20), kParentText) << seed;
  }
  random_.Seed(3001);
  Make(500, 17, 0).PointMutation(Parents(Store::School, {7}), 21);
  EXPECT_EQ(Child(21), "X00R(-4.47 )+R(-3.69 )ABS+");
  EXPECT_EQ(ReadText(TreeFileName(own_, "T", 7)), "X01");
}

TEST_F(BreederTest, ReproductionCopiesTheWinnerAndKeepsItsList) {
  Put(school_, 7, kParentText);
  Put(own_, 7, "X01");
  random_.Seed(5);
  TokenList list;
  EXPECT_EQ(Make(0, 17, 0).Reproduction(Parents(Store::School, {7}), 20, list), 7);
  EXPECT_EQ(Child(20), kParentText);
  EXPECT_EQ(list.size(), 6u);
  EXPECT_EQ(random_(1000), DrawList(5).Take({500, 500, 1000})[2]);
}

struct CrossCase {
  const char* what;
  Store store;
  int depthLimit;
  const char* child;
};

TEST_F(BreederTest, CrossoverDrawOrderAndFallBacks) {
  // Seed 5001: tournaments 465, 101 and 432, 487; T1: Random(10) = 3 < 5, a
  // leaf, Random(3) = 1 -> the second terminal R(1.50); T2: Random(10) = 6,
  // internal, Random(3) = 1 -> r = 2, which PickInternal takes to the root's
  // Second, -(X01, X00).
  EXPECT_EQ(DrawList(5001).Take({500, 500, 500, 500, 10, 3, 10, 3}),
            (std::vector<std::uint32_t>{465, 101, 432, 487, 3, 1, 6, 1}));
  const char* const secondParent = "R(2.00 )ABSX01X00-+";  // +(ABS(R), -(X01, X00))
  for (const std::string& dir : {own_, school_}) {
    Put(dir, 7, kParentText);
    Put(dir, 8, secondParent);
  }
  const std::vector<CrossCase> cases = {
      {"first parent with the second's subtree", Store::Own, 4, "X00X01X00-+X01ABS-"},
      {"too deep: the second parent with the first's", Store::Own, 3, "R(2.00 )ABSR(1.50 )+"},
      {"both too deep: a copy of the first parent", Store::Own, 2, kParentText},
      {"from the school store", Store::School, 4, "X00X01X00-+X01ABS-"},
  };
  for (const CrossCase& c : cases) {
    random_.Seed(5001);
    Make(0, c.depthLimit, 5).Crossover(Parents(c.store, {7, 8}), 20);
    EXPECT_EQ(Child(20), c.child) << c.what;
    DrawList d(5001);
    d.Take({1, 1, 1, 1, 1, 1, 1, 1});
    EXPECT_EQ(random_(1000), d.Next(1000)) << c.what;
  }
  // A single-terminal first parent: the child is the subtree chosen in the
  // second (the root point gets a temporary parent).
  Put(own_, 9, "X00");
  random_.Seed(5001);
  Make(0, 17, 5).Crossover(Parents(Store::Own, {9, 8}), 20);
  EXPECT_EQ(Child(20), "X01X00-");
}

TEST_F(BreederTest, TemporaryParentDoesNotClashWithAUnaryRoot) {
  // No binary functions: symbol 1 is the unary ABS.
  const SymbolTable unaryOnly = SymbolTable::Parse({"", "ABS\\", "X00\\X01\\", "", "", "R"});
  TreeStore store({own_, school_}, unaryOnly, warnings_.warnings);
  Put(own_, 7, "X00ABSABS");
  Put(own_, 8, "X01");
  Random random(12);
  Breeder breeder(store, random, unaryOnly, warnings_.warnings, OperatorParams{0, 17, 10});
  // Leaves only: X00 in the first parent, the root X01 of the second.
  breeder.Crossover(ParentSource{Store::Own, [n = 7]() mutable { return n++; }}, 20);
  EXPECT_EQ(Child(20), "X01ABSABS");
}

}  // namespace
}  // namespace kestrin::gp
