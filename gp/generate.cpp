/*
 * Builds random expression trees by recursive descent and hands the starting population to a
 * callback slot by slot. Both generators number a node from the symbol table, where functions come
 * before terminals, and fill constants through the same helper. Draws come from one shared random
 * stream, so their order decides which trees a seed gives. The size check is separate and is not
 * called by the population loop.
 */
#include "gp/generate.h"

#include <algorithm>
#include <string>

#include "common/errors.h"
#include "common/warnings.h"

namespace kestrin::gp {
namespace {

int RandomFunction(Random& random, const SymbolTable& table) {
  return static_cast<int>(random(table.FunctionCount)) + 1;
}

// Terminals follow the functions: with 3 functions and 3 terminals, a draw of 2 gives 3 + 1 + 2 =
// 6. With no terminals the result is one past the table.
int RandomTerminal(Random& random, const SymbolTable& table) {
  return table.FunctionCount + 1 + static_cast<int>(random(table.TerminalCount));
}

}  // namespace

long double RandomConstant(Random& random) {
  const long double units = random(10);
  const long double hundredths = random(100);
  // Draws of 3 and 97 give 3.97. The sign is drawn next even when c is 0, so a constant uses three
  // draws whatever its value.
  long double c = units + hundredths * 0.01L;
  // A stored zero has no sign.
  if (random(2) == 1 && c != 0) c = -c;
  return c;
}

Tree GenerateFull(Random& random, const SymbolTable& table, int depth, int maxDepth) {
  auto node = std::make_unique<ExprNode>();
  if (depth < maxDepth) {
    const int symbol = RandomFunction(random, table);
    node->Symbol = static_cast<std::uint8_t>(symbol);
    // The left subtree is drawn completely before the right one; swapping them would change the
    // tree a seed gives.
    node->First = GenerateFull(random, table, depth + 1, maxDepth);
    if (table.IsBinary(symbol)) node->Second = GenerateFull(random, table, depth + 1, maxDepth);
  } else {
    const int symbol = RandomTerminal(random, table);
    node->Symbol = static_cast<std::uint8_t>(symbol);
    if (table.IsConstant(symbol)) node->Value = RandomConstant(random);
  }
  return node;
}

Tree GenerateGrow(Random& random, const SymbolTable& table, Warnings& warnings, int depth,
                  int maxDepth) {
  int symbol;
  if (depth < maxDepth) {
    symbol = random(2) == 0 ? RandomFunction(random, table) : RandomTerminal(random, table);
  } else {
    // At maxDepth the choice between function and terminal is not drawn, which ends the recursion.
    symbol = RandomTerminal(random, table);
  }
  // Tested before the narrowing to uint8_t below. The caller stores the null result as its child
  // and carries on.
  if (symbol == 0 || symbol > table.SymbolCount) {
    warnings.Warn("Data Generate Error !!  It order is " + std::to_string(symbol));
    return nullptr;
  }
  auto node = std::make_unique<ExprNode>();
  node->Symbol = static_cast<std::uint8_t>(symbol);
  if (table.IsFunction(symbol)) {
    node->First = GenerateGrow(random, table, warnings, depth + 1, maxDepth);
    if (table.IsBinary(symbol)) {
      node->Second = GenerateGrow(random, table, warnings, depth + 1, maxDepth);
    }
  } else if (table.IsConstant(symbol)) {
    node->Value = RandomConstant(random);
  }
  return node;
}

void InitialPopulation(Random& random, const SymbolTable& table, Warnings& warnings, int block,
                       int Full, int Grow, const std::function<void(int slot, Tree tree)>& handle) {
  // Block 0 starts at slot 1, block 1 at slot 501.
  int slot = block * 500 + 1;
  for (int maxDepth = 2; maxDepth <= 6; ++maxDepth) {
    for (int i = 0; i < std::max(Full, 1); ++i)
      handle(slot++, GenerateFull(random, table, 1, maxDepth));
    for (int i = 0; i < std::max(Grow, 1); ++i) {
      handle(slot++, GenerateGrow(random, table, warnings, 1, maxDepth));
    }
  }
}

void CheckPopulationSize(int Full, int Grow) {
  // The sum is taken in long long because two large int counts would overflow int.
  const long long trees = 5LL * (std::max(Full, 1) + static_cast<long long>(std::max(Grow, 1)));
  if (trees != 500) {
    const auto value = [](int v) { return std::to_string(v) + (v < 1 ? " (counted as 1)" : ""); };
    throw ConfigError("Full = " + value(Full) + " and Grow = " + value(Grow) +
                      " make an initial population of " + std::to_string(trees) +
                      " trees (5 x (Full + Grow)); the population has 500 places, each of "
                      "which needs a tree: Full + Grow must be 100");
  }
}

void CheckPopulationSize(int Full, int Grow, const std::string& file) {
  try {
    CheckPopulationSize(Full, Grow);
  } catch (const ConfigError& error) {
    // The key counted as 1 is the one to mend, when there is one.
    const char* keys = Full < 1 ? "key Full" : Grow < 1 ? "key Grow" : "keys Full and Grow";
    throw ConfigError(file + ": " + keys + ": " + error.what());
  }
}

}  // namespace kestrin::gp
