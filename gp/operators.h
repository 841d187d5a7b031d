// Tournaments, node choice and the genetic operators.
//
// An operator called for a position writes its child into childSlot of the
// own store; its parents come from a ParentSource: the own store (the
// market's traders, the school's models) or the school store (a trader's
// school visit). The order of draws is part of the behaviour.
#pragma once

#include <functional>

#include "common/convert.h"
#include "common/random.h"
#include "gp/symbols.h"
#include "gp/tree.h"
#include "gp/tree_store.h"

namespace kestrin {
class Warnings;
}

namespace kestrin::gp {

// Two-way tournament: a := Random(500) + 1, then b := Random(500) + 1; b wins
// when score[b] is strictly better, otherwise a. score is 1-based.
int TournamentLowerWins(Random& random, const long double* score);
int TournamentHigherWins(Random& random, const long double* score);

enum class Store { Own, School };

struct ParentSource {
  Store store = Store::Own;
  // Returns the slot of the parent's file (runs a tournament).
  std::function<int()> select;
};

struct OperatorParams {
  long double MutProb = 0;  // thousandths
  int DepthLimit = 0;
  int LeaveProb = 0;  // tenths
};

// MutProb (a chance in thousandths, compared with a draw 1..1000), LeaveProb
// (in tenths, with a draw 0..9), Reproduct and Mutation (shares of the
// draws 1..500, or 0..499 in the school) take any value their settings
// convert to: beyond the draws' range they mean always or never, and the
// breeding loops add Reproduct and Mutation in 64 bits. DepthLimit bounds
// every tree the operators keep, so it may not exceed what a tree file may
// hold (kMaxTreeDepth); both programs refuse other values at start-up
// (protocol/schema.h).

// A place in a tree: its parent node and the side it hangs on, or the root.
enum class Side { None, First, Second };
struct NodePlace {
  ExprNode* parent = nullptr;  // nullptr: the root
  Side side = Side::None;
};

// Node choice. Each draws r := Random(count) + 1 first, then looks at the
// tree; a count is one that LoadTree returned. In a tree whose counts
// overstate it (a file with surplus or missing operands), a place that
// cannot be found is the root.
// SelectNode: r = 1 the root, else the r-th node in pre-order (root 1, a
// node's First subtree before its Second).
NodePlace SelectNode(Random& random, ExprNode* tree, int nodeCount);
// SelectLeaf: the root when it is a terminal (r drawn all the same), else the
// r-th terminal from the left.
NodePlace SelectLeaf(Random& random, ExprNode* tree, int terminalCount, const SymbolTable& table);
// SelectInternal: r = 1 the root, else where PickInternal(r, root) leaves
// parent and side. A terminal root has functionCount 0, so r = 1.
NodePlace SelectInternal(Random& random, ExprNode* tree, int functionCount,
                         const SymbolTable& table);
// The walk of SelectInternal, as the system defines it: it descends through
// function nodes, but also sets parent when it reaches a terminal or an
// empty operand, so the place it leaves is not always the count-th function
// node in pre-order; it can be a terminal operand of a function node.
//   1. parent := node. If node is empty, count <= 1 or node is a terminal: return.
//   2. parent := node; side := First; count -= 1; PickInternal(node.First).
//   3. If count = 1, side = First and parent.First is a function: count := 0.
//   4. If node.Second is empty, count < 1 or node.Second is a terminal: return.
//   5. side := Second; if count > 1: PickInternal(node.Second),
//      else parent := node, count := 0.
void PickInternal(int& count, ExprNode* node, ExprNode*& parent, Side& side,
                  const SymbolTable& table);

// The operators. Each takes its parents from source (every tournament and
// every parent read of one call use source.store) and writes one child into
// childSlot of the own store; no token list is left loaded. The parents'
// files are never changed. File errors (IoError) reach the caller.
class Breeder {
 public:
  Breeder(TreeStore& store, Random& random, const SymbolTable& table, Warnings& warnings,
          OperatorParams params);

  // An unchanged copy of the tournament winner: its token list is loaded into
  // list (which stays loaded, for the caller to score) and saved as
  // childSlot. Returns the winner's slot.
  int Reproduction(const ParentSource& source, int childSlot, TokenList& list);
  // Draws r := Random(1000) + 1 per cell; r <= MutProb redraws the symbol
  // within its arity class (a new constant gets a new RandomConstant).
  void PointMutation(const ParentSource& source, int childSlot);
  // r := Random(1000) + 1; r > MutProb copies the parent. Otherwise a
  // GenerateGrow(1, 6) subtree replaces SelectNode's place; a child deeper
  // than DepthLimit falls back to a copy of the parent.
  void SubtreeMutation(const ParentSource& source, int childSlot);
  // The first parent with a subtree of the second (points by LeaveProb:
  // Random(10) < LeaveProb a leaf, else an internal place); when that is
  // deeper than DepthLimit, the second parent with the subtree it received;
  // when both are, a copy of the first parent.
  void Crossover(const ParentSource& source, int childSlot);

  [[nodiscard]] const OperatorParams& params() const { return params_; }

 private:
  void LoadParentList(const ParentSource& source, int p, TokenList& out);
  Tree LoadParentTree(const ParentSource& source, int p, int& nodeCount, int& terminalCount);
  void CopyParent(const ParentSource& source, int p, int childSlot);
  [[nodiscard]] bool TooDeep(const ExprNode* tree) const;
  NodePlace CrossoverPoint(ExprNode* tree, int nodeCount, int terminalCount);
  // A root point gets a temporary parent (marked by a symbol no table
  // reaches) so that every exchange is between two parents' sides.
  static void GiveTemporaryParent(Tree& tree, NodePlace& place);
  static void RemoveTemporaryParent(Tree& tree);

  TreeStore& store_;
  Random& random_;
  const SymbolTable& table_;
  Warnings& warnings_;
  OperatorParams params_;
  TokenList scratch_;
};

}  // namespace kestrin::gp
