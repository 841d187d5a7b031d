#include "gp/tree.h"

#include <algorithm>
#include <utility>

#include "common/errors.h"
#include "common/format.h"
#include "common/number_reader.h"
#include "common/warnings.h"

namespace kestrin::gp {
namespace {

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Reads tree-file text one character at a time. At the end of the text a
// read gives '\0', which no table entry can match.
class TreeTextReader {
 public:
  TreeTextReader(std::string_view text, const std::string& name)
      : reader_(name, std::string(text)) {}

  [[nodiscard]] bool AtEnd() const { return reader_.AtEnd(); }
  [[nodiscard]] int line() const { return reader_.line(); }

  // ReadToken: the first one or two characters decide the length of the
  // name (letters in either case); LookupSymbol turns it into a number.
  int ReadSymbol(const SymbolTable& table) {
    char token[4];
    int length = 0;
    const char c1 = reader_.ReadChar();
    token[length++] = c1;
    switch (Upper(c1)) {
      case 'A':
      case 'C':
      case 'E':
      case 'L':
      case 'X':
      case 'Y':
      case 'Z':
        token[length++] = reader_.ReadChar();
        token[length++] = reader_.ReadChar();
        break;
      case 'S': {
        const char c2 = reader_.ReadChar();  // consumed whatever it is
        if (Upper(c2) == 'I') {
          token[length++] = c2;
          token[length++] = reader_.ReadChar();
        } else if (Upper(c2) == 'Q') {
          token[length++] = c2;
          token[length++] = reader_.ReadChar();
          token[length++] = reader_.ReadChar();
        }
        break;
      }
      default:
        break;
    }
    return table.LookupSymbol(std::string_view(token, static_cast<std::size_t>(length)));
  }

  // "(", a number ended by a blank, then the blank and ")".
  long double ReadConstant() {
    reader_.ReadChar();
    const long double value = reader_.ReadNumber();
    reader_.ReadChar();
    reader_.ReadChar();
    return value;
  }

 private:
  NumberReader reader_;
};

enum class TextForm { TokenList, Tree };

// The cells of the text. A token list reads its first token before the end
// test and reads a bracketed number after every symbol numbered
// SymbolCount; a tree only after a terminal numbered SymbolCount.
void Tokenize(std::string_view text, const SymbolTable& table, const std::string& name,
              TextForm form, TokenList& list) {
  list.clear();
  TreeTextReader reader(text, name);
  auto readCell = [&] {
    TokenCell cell;
    const int s = reader.ReadSymbol(table);
    cell.Symbol = static_cast<std::uint8_t>(s);
    const bool constant =
        table.IsConstant(s) && (form == TextForm::TokenList || table.IsTerminal(s));
    if (constant) cell.Value = reader.ReadConstant();
    list.push_back(cell);
  };
  if (form == TextForm::TokenList) readCell();
  while (!reader.AtEnd()) readCell();
}

// The line on which Tokenize (token-list form) ends cell number index
// (0-based).
int LineOfCell(std::string_view text, const SymbolTable& table, const std::string& name,
               std::size_t index) {
  TreeTextReader reader(text, name);
  for (std::size_t k = 0;; ++k) {
    const int s = reader.ReadSymbol(table);
    if (table.IsConstant(s)) reader.ReadConstant();
    if (k >= index || reader.AtEnd()) return reader.line();
  }
}

void AppendNode(std::string& out, int symbol, long double value, const SymbolTable& table) {
  out.append(table.NameOrEmpty(symbol));
  if (table.IsConstant(symbol)) {
    out.push_back('(');
    AppendFixed(out, value, 4, 2);
    out.append(" )");
  }
}

void FlattenInto(const ExprNode* node, TokenList& out) {
  if (node == nullptr) return;
  FlattenInto(node->First.get(), out);
  FlattenInto(node->Second.get(), out);
  out.push_back(TokenCell{node->Symbol, node->Value});
}

}  // namespace

void AppendPostfix(std::string& out, const ExprNode* node, const SymbolTable& table) {
  if (node == nullptr) return;
  AppendPostfix(out, node->First.get(), table);
  AppendPostfix(out, node->Second.get(), table);
  AppendNode(out, node->Symbol, node->Value, table);
}

void AppendTokens(std::string& out, const TokenList& list, const SymbolTable& table) {
  for (const TokenCell& cell : list) AppendNode(out, cell.Symbol, cell.Value, table);
}

void ParseTokenList(std::string_view text, const SymbolTable& table, const std::string& name,
                    TokenList& list) {
  Tokenize(text, table, name, TextForm::TokenList, list);
}

Tree ParseTree(std::string_view text, const SymbolTable& table, const std::string& name,
               Warnings& warnings, int& nodeCount, int& terminalCount) {
  TokenList cells;
  Tokenize(text, table, name, TextForm::Tree, cells);
  return BuildTree(cells, table, name, warnings, nodeCount, terminalCount);
}

void CheckPostfix(std::string_view text, const TokenList& cells, const SymbolTable& table,
                  const std::string& name) {
  const auto refuse = [&](std::size_t index, const std::string& what) {
    throw IoError(name + ":" + std::to_string(LineOfCell(text, table, name, index)) +
                  ": the tree does not parse: " + what + " (a damaged tree file?)");
  };
  if (text.empty()) refuse(0, "the file is empty");
  std::size_t depth = 0;
  for (std::size_t k = 0; k < cells.size(); ++k) {
    const int s = cells[k].Symbol;
    if (table.IsTerminal(s)) {
      ++depth;
      continue;
    }
    const std::size_t operands = table.IsBinary(s) ? 2 : 1;
    if (depth < operands) {
      const std::string symbol = s == 0 ? std::string("a token that is no symbol")
                                        : "'" + std::string(table.NameOrEmpty(s)) + "'";
      refuse(k, symbol + " (node " + std::to_string(k + 1) + ") finds " + std::to_string(depth) +
                    " of its " + std::to_string(operands) + " operands");
    }
    depth -= operands - 1;
  }
  if (depth != 1) {
    refuse(cells.size() - 1, std::to_string(depth) + " values are left where the tree gives one");
  }
}

bool SameCellsInBothForms(std::string_view text, const SymbolTable& table) {
  return !text.empty() && table.IsTerminal(table.SymbolCount);
}

Tree BuildTree(const TokenList& cells, const SymbolTable& table, const std::string& name,
               Warnings& warnings, int& nodeCount, int& terminalCount) {
  nodeCount = 0;
  terminalCount = 0;
  // Each subtree on the stack with its depth.
  struct Subtree {
    Tree tree;
    int depth = 0;
  };
  std::vector<Subtree> stack;
  stack.reserve(cells.size());
  auto pop = [&]() -> Subtree {
    if (stack.empty()) {
      warnings.Warn("Stack underfollow !! ");
      return {};
    }
    Subtree top = std::move(stack.back());
    stack.pop_back();
    return top;
  };
  for (const TokenCell& cell : cells) {
    const int s = cell.Symbol;
    ++nodeCount;
    auto node = std::make_unique<ExprNode>();
    node->Symbol = cell.Symbol;
    int depth = 1;
    if (table.IsTerminal(s)) {
      ++terminalCount;
      if (table.IsConstant(s)) node->Value = cell.Value;
    } else if (table.IsBinary(s)) {
      Subtree second = pop();
      Subtree first = pop();
      depth += std::max(first.depth, second.depth);
      node->Second = std::move(second.tree);
      node->First = std::move(first.tree);
    } else {
      Subtree first = pop();
      depth += first.depth;
      node->First = std::move(first.tree);
    }
    // Checked at every node, so no subtree ever grows more than one level
    // past the bound (its destruction recurses once per level).
    stack.push_back({std::move(node), depth});
    if (depth > kMaxTreeDepth) {
      throw IoError(name + ": the tree is deeper than " + std::to_string(kMaxTreeDepth) +
                    " levels (node " + std::to_string(nodeCount) + " of the file)");
    }
  }
  // Surplus operands: the last complete subtree is the tree.
  return stack.empty() ? nullptr : std::move(stack.back().tree);
}

void Flatten(const ExprNode* node, TokenList& out) {
  out.clear();
  FlattenInto(node, out);
}

Tree CopyTree(const ExprNode* node) {
  if (node == nullptr) return nullptr;
  auto copy = std::make_unique<ExprNode>();
  copy->Symbol = node->Symbol;
  copy->Value = node->Value;
  copy->First = CopyTree(node->First.get());
  copy->Second = CopyTree(node->Second.get());
  return copy;
}

}  // namespace kestrin::gp
