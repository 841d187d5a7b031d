// Random trees and the initial population.
#pragma once

#include <functional>
#include <string>

#include "common/random.h"
#include "gp/symbols.h"
#include "gp/tree.h"

namespace kestrin {
class Warnings;
}

namespace kestrin::gp {

// Random(10) + Random(100) * 0.01, negated when Random(2) = 1 (never -0).
long double RandomConstant(Random& random);

// Every leaf at maxDepth; functions and terminals drawn uniformly.
Tree GenerateFull(Random& random, const SymbolTable& table, int depth, int maxDepth);
// Below maxDepth a function or a terminal with equal chance. A symbol out of
// the table warns "Data Generate Error !!  It order is " + number and gives
// the empty subtree.
Tree GenerateGrow(Random& random, const SymbolTable& table, Warnings& warnings, int depth,
                  int maxDepth);

// Makes 5 * (max(Full,1) + max(Grow,1)) trees for maxDepth 2..6 (Full trees,
// then Grow trees, per depth) into consecutive slots from block * 500 + 1,
// handing each to handle(slot, tree) in order. The handler does the
// program's own work (save, load, evaluate or score).
// REQUIRES: 5 * (max(Full,1) + max(Grow,1)) = 500 (checked at start-up).
void InitialPopulation(Random& random, const SymbolTable& table, Warnings& warnings, int block,
                       int Full, int Grow, const std::function<void(int slot, Tree tree)>& handle);

// Throws ConfigError when 5 * (max(Full,1) + max(Grow,1)) is not 500: more
// trees than the population has places, or fewer, which leaves places
// without a tree (the first generation would fail on a missing tree file).
// Full or Grow of 0 or less counts as 1, so Full = 0 with Grow = 99 fills
// the population and Full = 0 with Grow = 50 does not.
void CheckPopulationSize(int Full, int Grow);
// The same, the message naming the settings file and the key counted as 1,
// or both keys when neither is:
//   <file>: key Full: Full = 0 (counted as 1) and Grow = 50 make ...
//   <file>: keys Full and Grow: Full = 51 and Grow = 50 make ...
void CheckPopulationSize(int Full, int Grow, const std::string& file);

}  // namespace kestrin::gp
