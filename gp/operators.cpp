/*
 * Breeds child trees: a parent slot is selected, the parent is loaded as a token list or a node
 * tree, symbols or subtrees are exchanged, and the result is saved in the child's slot. All draws
 * come from one shared generator, so moving a draw, or skipping one whose value goes unused,
 * changes every later choice. Operators that move subtrees check the depth limit before saving and
 * fall back to a parent's copy, read again from its store.
 */
#include "gp/operators.h"

#include <utility>

#include "gp/generate.h"
#include "gp/metrics.h"

namespace kestrin::gp {
namespace {

// Symbol of the temporary parent that Crossover puts above a root point. The
// table holds at most 75 symbols, so no real node carries it.
constexpr std::uint8_t kTemporaryParent = 255;

constexpr NodePlace kRoot{};

// The place must have a parent, so callers deal with the root first. The reference is the owning
// link itself: assigning to it frees the old subtree, and swapping exchanges ownership.
Tree& SubtreeAt(const NodePlace& place) {
  return place.side == Side::Second ? place.parent->Second : place.parent->First;
}

// Walks the nodes in pre-order (a node, its First subtree, its Second
// subtree), counting those that pass; stops at the target-th.
template <typename Counts>
bool FindInPreorder(ExprNode* node, ExprNode* parent, Side side, int target, int& seen,
                    Counts counts, NodePlace& place) {
  if (node == nullptr) return false;
  // The whole recursion shares seen, which rises only for nodes that pass. With every node
  // counted, + over two leaves and target 3 counts the root as 1, First as 2 and Second as 3,
  // giving the root with side Second.
  if (counts(node) && ++seen == target) {
    place = NodePlace{parent, side};
    return true;
  }
  return FindInPreorder(node->First.get(), node, Side::First, target, seen, counts, place) ||
         FindInPreorder(node->Second.get(), node, Side::Second, target, seen, counts, place);
}

// A place with no parent is the root (PickInternal leaves no parent only in a
// tree with an empty operand).
NodePlace RootIfNoParent(NodePlace place) { return place.parent == nullptr ? kRoot : place; }

}  // namespace

// Slots run 1..500, so score needs 501 entries and score[0] is not read. Both draws may name the
// same slot, and a tie keeps a.
int TournamentLowerWins(Random& random, const long double* score) {
  const int a = static_cast<int>(random(500)) + 1;
  const int b = static_cast<int>(random(500)) + 1;
  return score[b] < score[a] ? b : a;
}

int TournamentHigherWins(Random& random, const long double* score) {
  const int a = static_cast<int>(random(500)) + 1;
  const int b = static_cast<int>(random(500)) + 1;
  return score[b] > score[a] ? b : a;
}

NodePlace SelectNode(Random& random, ExprNode* tree, int nodeCount) {
  const int r = static_cast<int>(random(static_cast<std::uint32_t>(nodeCount))) + 1;
  if (r == 1) return kRoot;
  NodePlace place;
  int seen = 0;
  auto every = [](const ExprNode*) { return true; };
  if (!FindInPreorder(tree, nullptr, Side::None, r, seen, every, place)) return kRoot;
  return RootIfNoParent(place);
}

NodePlace SelectLeaf(Random& random, ExprNode* tree, int terminalCount, const SymbolTable& table) {
  const int r = static_cast<int>(random(static_cast<std::uint32_t>(terminalCount))) + 1;
  if (tree != nullptr && table.IsTerminal(tree->Symbol)) return kRoot;
  NodePlace place;
  int seen = 0;
  auto terminal = [&table](const ExprNode* node) { return table.IsTerminal(node->Symbol); };
  if (!FindInPreorder(tree, nullptr, Side::None, r, seen, terminal, place)) return kRoot;
  return RootIfNoParent(place);
}

NodePlace SelectInternal(Random& random, ExprNode* tree, int functionCount,
                         const SymbolTable& table) {
  const int r = static_cast<int>(random(static_cast<std::uint32_t>(functionCount))) + 1;
  if (r == 1) return kRoot;
  int count = r;
  ExprNode* parent = nullptr;
  Side side = Side::None;
  PickInternal(count, tree, parent, side, table);
  return RootIfNoParent(NodePlace{parent, side});
}

// For +(ABS(X00), X01) and count 2, count drops to 1 and the call on ABS sets parent to ABS and
// returns. X00 and X01 are terminals, so neither later step applies, and the place left is ABS
// with side First: X00, not ABS.
void PickInternal(int& count, ExprNode* node, ExprNode*& parent, Side& side,
                  const SymbolTable& table) {
  parent = node;
  if (node == nullptr || count <= 1 || table.IsTerminal(node->Symbol)) return;
  parent = node;
  side = Side::First;
  --count;
  PickInternal(count, node->First.get(), parent, side, table);
  // Here parent is where the recursion stopped, which may lie far below node. A count of 0 marks
  // the place as settled, so the callers further up do not try their Second side.
  if (count == 1 && side == Side::First && parent != nullptr && parent->First != nullptr &&
      table.IsFunction(parent->First->Symbol)) {
    count = 0;
  }
  if (node->Second == nullptr || count < 1 || table.IsTerminal(node->Second->Symbol)) return;
  side = Side::Second;
  if (count > 1) {
    PickInternal(count, node->Second.get(), parent, side, table);
  } else {
    // The walk through First has moved parent, so it is set back. For +(X00, ABS(X01)) and count 2
    // it stands at X00 here, while the place wanted is + with side Second.
    parent = node;
    count = 0;
  }
}

Breeder::Breeder(TreeStore& store, Random& random, const SymbolTable& table, Warnings& warnings,
                 OperatorParams params)
    : store_(store), random_(random), table_(table), warnings_(warnings), params_(params) {}

int Breeder::Reproduction(const ParentSource& source, int childSlot, TokenList& list) {
  const int p = source.select();
  LoadParentList(source, p, list);
  store_.SaveTokenList(list, childSlot);
  return p;
}

// Symbols change only within their arity class, so the list keeps its shape and needs no depth
// check.
void Breeder::PointMutation(const ParentSource& source, int childSlot) {
  const int p = source.select();
  LoadParentList(source, p, scratch_);
  for (TokenCell& cell : scratch_) {
    // Drawn for each cell, changed or not. With MutProb 100 the values 1..100 mutate, about one
    // cell in ten.
    const long double r = static_cast<long double>(random_(1000)) + 1;
    if (r > params_.MutProb) continue;
    int symbol = cell.Symbol;
    if (table_.IsBinary(symbol)) {
      symbol = static_cast<int>(random_(table_.BinaryCount)) + 1;
    } else if (table_.IsFunction(symbol)) {
      // Unary symbols are numbered after the binary ones: with 4 binary and 6 unary, a draw of
      // 0..5 gives 5..10.
      symbol = table_.BinaryCount + 1 + static_cast<int>(random_(table_.UnaryCount));
    } else {
      symbol = table_.FunctionCount + 1 + static_cast<int>(random_(table_.TerminalCount));
      if (table_.IsConstant(symbol)) cell.Value = RandomConstant(random_);
    }
    cell.Symbol = static_cast<std::uint8_t>(symbol);
  }
  store_.SaveTokenList(scratch_, childSlot);
}

void Breeder::SubtreeMutation(const ParentSource& source, int childSlot) {
  const int p = source.select();
  const long double r = static_cast<long double>(random_(1000)) + 1;
  if (r > params_.MutProb) {
    CopyParent(source, p, childSlot);
    return;
  }
  Tree subtree = GenerateGrow(random_, table_, warnings_, 1, 6);
  int nodeCount = 0;
  int terminalCount = 0;
  Tree tree = LoadParentTree(source, p, nodeCount, terminalCount);
  const NodePlace place = SelectNode(random_, tree.get(), nodeCount);
  // The root hangs on no parent's link, so the whole tree is replaced.
  if (place.parent == nullptr) {
    tree = std::move(subtree);
  } else {
    SubtreeAt(place) = std::move(subtree);
  }
  // A subtree of depth 6 placed at level 13 reaches level 18, one too many for a limit of 17.
  if (TooDeep(tree.get())) {
    tree.reset();
    CopyParent(source, p, childSlot);
    return;
  }
  store_.SaveTree(tree, childSlot);
}

// Both tournaments run before either point is drawn. They may pick the same slot; each load still
// gives a tree of its own, so the swap is between separate trees.
void Breeder::Crossover(const ParentSource& source, int childSlot) {
  int nodes1 = 0;
  int terminals1 = 0;
  int nodes2 = 0;
  int terminals2 = 0;
  const int p1 = source.select();
  Tree tree1 = LoadParentTree(source, p1, nodes1, terminals1);
  const int p2 = source.select();
  Tree tree2 = LoadParentTree(source, p2, nodes2, terminals2);
  NodePlace place1 = CrossoverPoint(tree1.get(), nodes1, terminals1);
  NodePlace place2 = CrossoverPoint(tree2.get(), nodes2, terminals2);
  GiveTemporaryParent(tree1, place1);
  GiveTemporaryParent(tree2, place2);
  std::swap(SubtreeAt(place1), SubtreeAt(place2));
  // Must come before the depth check and the save, since the extra node would count as a level and
  // is no part of the child.
  RemoveTemporaryParent(tree1);
  RemoveTemporaryParent(tree2);
  if (!TooDeep(tree1.get())) {
    store_.SaveTree(tree1, childSlot);
  } else if (!TooDeep(tree2.get())) {
    store_.SaveTree(tree2, childSlot);
  } else {
    CopyParent(source, p1, childSlot);
  }
}

void Breeder::LoadParentList(const ParentSource& source, int p, TokenList& out) {
  if (source.store == Store::School) {
    store_.LoadSchoolTokenList(p, out);
  } else {
    store_.LoadTokenList(p, out);
  }
}

Tree Breeder::LoadParentTree(const ParentSource& source, int p, int& nodeCount,
                             int& terminalCount) {
  if (source.store == Store::School) return store_.LoadSchoolTree(p, nodeCount, terminalCount);
  return store_.LoadTree(p, nodeCount, terminalCount);
}

// Overwrites scratch_, which PointMutation also uses, so its contents do not survive this call.
void Breeder::CopyParent(const ParentSource& source, int p, int childSlot) {
  LoadParentList(source, p, scratch_);
  store_.SaveTokenList(scratch_, childSlot);
}

bool Breeder::TooDeep(const ExprNode* tree) const {
  return LimitedDepth(tree, params_.DepthLimit) > params_.DepthLimit;
}

NodePlace Breeder::CrossoverPoint(ExprNode* tree, int nodeCount, int terminalCount) {
  // LeaveProb 1 takes a leaf only on a draw of 0; 0 never does and 10 always does.
  if (static_cast<int>(random_(10)) < params_.LeaveProb) {
    return SelectLeaf(random_, tree, terminalCount, table_);
  }
  return SelectInternal(random_, tree, nodeCount - terminalCount, table_);
}

void Breeder::GiveTemporaryParent(Tree& tree, NodePlace& place) {
  if (place.parent != nullptr) return;
  auto parent = std::make_unique<ExprNode>();
  parent->Symbol = kTemporaryParent;
  parent->First = std::move(tree);
  tree = std::move(parent);
  place = NodePlace{tree.get(), Side::First};
}

// The swap changes only what hangs below the temporary parent, so it is still the root and testing
// the root's symbol is enough.
void Breeder::RemoveTemporaryParent(Tree& tree) {
  if (tree != nullptr && tree->Symbol == kTemporaryParent) {
    // Taken out first, because overwriting tree destroys the temporary node with whatever it still
    // owns.
    Tree inner = std::move(tree->First);
    tree = std::move(inner);
  }
}

}  // namespace kestrin::gp
