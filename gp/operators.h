// Tournaments, node choice and the genetic operators.
//
// An operator called for a position writes its child into childSlot of the
// own store; its parents come from a ParentSource: the own store (the
// market's traders, the school's models) or the school store (a trader's
// school visit). The order of draws is part of the behaviour.
#pragma once

#include <functional>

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
  int LeaveProb = 0;        // tenths
};

// A place in a tree: its parent node and the side it hangs on, or the root.
enum class Side { None, First, Second };
struct NodePlace {
  ExprNode* parent = nullptr;  // nullptr: the root
  Side side = Side::None;
};

NodePlace SelectNode(Random& random, ExprNode* tree, int nodeCount);
NodePlace SelectLeaf(Random& random, ExprNode* tree, int terminalCount, const SymbolTable& table);
NodePlace SelectInternal(Random& random, ExprNode* tree, int functionCount,
                         const SymbolTable& table);

class Breeder {
 public:
  Breeder(TreeStore& store, Random& random, const SymbolTable& table, Warnings& warnings,
          OperatorParams params);

  void PointMutation(const ParentSource& source, int childSlot);
  void SubtreeMutation(const ParentSource& source, int childSlot);
  void Crossover(const ParentSource& source, int childSlot);

 private:
  TreeStore& store_;
  Random& random_;
  const SymbolTable& table_;
  Warnings& warnings_;
  OperatorParams params_;
  TokenList scratch_;
};

}  // namespace kestrin::gp
