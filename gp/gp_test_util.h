// Helpers shared by the GP engine's tests. Test code only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/warnings.h"
#include "gp/symbols.h"
#include "gp/tree.h"

namespace kestrin::gp::testing {

// The generator written out from its definition, to list the draws a test
// expects: seed := seed * 134775813 + 1 (mod 2^32), and Random(n) is the high
// 32 bits of the 64-bit product seed * n.
class DrawList {
 public:
  explicit DrawList(std::uint32_t seed) : seed_(seed) {}
  std::uint32_t Next(std::uint32_t n) {
    seed_ = static_cast<std::uint32_t>((static_cast<std::uint64_t>(seed_) * 134775813u + 1u) &
                                       0xFFFFFFFFu);
    return static_cast<std::uint32_t>((static_cast<std::uint64_t>(seed_) * n) >> 32);
  }
  // The draws for the given n, in order.
  std::vector<std::uint32_t> Take(const std::vector<std::uint32_t>& ns) {
    std::vector<std::uint32_t> out;
    for (std::uint32_t n : ns) out.push_back(Next(n));
    return out;
  }

 private:
  std::uint32_t seed_;
};

// 1 +, 2 -, 3 ABS, 4 X00, 5 X01, 6 R (the constant).
inline SymbolTable SmallTable() {
  return SymbolTable::Parse({"+\\-\\", "ABS\\", "X00\\X01\\", "", "", "R"});
}

// The reference vocabulary: 1..4 + - * %, 5..10 ABS COS EXP LOG SIN SQRT,
// 11..20 X00..X09, 21..30 Y00..Y09, 31 R.
inline SymbolTable ReferenceTable() {
  return SymbolTable::Parse({"+\\-\\*\\%\\", "ABS\\COS\\EXP\\LOG\\SIN\\SQRT\\",
                             "X00\\X01\\X02\\X03\\X04\\X05\\X06\\X07\\X08\\X09\\",
                             "Y00\\Y01\\Y02\\Y03\\Y04\\Y05\\Y06\\Y07\\Y08\\Y09\\", "", "R"});
}

// Warnings written to a list (repeats are summarised by Warnings itself).
struct RecordedWarnings {
  std::vector<std::string> lines;
  Warnings warnings{[this](std::string_view line) { lines.emplace_back(line); }};
};

// Hand-built trees.
inline Tree Node(int symbol, Tree first = nullptr, Tree second = nullptr) {
  auto node = std::make_unique<ExprNode>();
  node->Symbol = static_cast<std::uint8_t>(symbol);
  node->First = std::move(first);
  node->Second = std::move(second);
  return node;
}
inline Tree Constant(int symbol, long double value) {
  Tree node = Node(symbol);
  node->Value = value;
  return node;
}

inline std::string Postfix(const ExprNode* tree, const SymbolTable& table) {
  std::string out;
  AppendPostfix(out, tree, table);
  return out;
}

inline TokenList Cells(std::initializer_list<TokenCell> cells) { return TokenList(cells); }

}  // namespace kestrin::gp::testing
