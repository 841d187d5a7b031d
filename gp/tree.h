// The two in-memory forms of a tree, and the tree-file text.
//
// A node tree (ExprNode) is what the genetic operators cut and join; a
// postfix token list (TokenList, contiguous) is what evaluation walks.
// Tree-file text: the tree in postfix order, each node's name with nothing
// between names; a constant is followed by "(", its value fixed 4.2, " )".
//   (X00 + 1.5) - Y01  ->  "X00R(1.50 )+Y01-"
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gp/symbols.h"

namespace kestrin {
class Warnings;
}

namespace kestrin::gp {

// The deepest tree a tree file may hold. The operators never keep a tree
// deeper than DepthLimit (at most this), and the initial trees are at most 6
// deep, so only a damaged or hand-made file reaches it; the tree operations
// recurse once per level, and a deeper chain would overflow the stack.
inline constexpr int kMaxTreeDepth = 1000;

struct ExprNode {
  std::uint8_t Symbol = 0;           // 0 for a name the table does not know
  long double Value = 0;             // meaningful only for the constant symbol
  std::unique_ptr<ExprNode> First;   // binary: left operand; unary: operand
  std::unique_ptr<ExprNode> Second;  // binary: right operand
};
using Tree = std::unique_ptr<ExprNode>;

struct TokenCell {
  std::uint8_t Symbol = 0;
  long double Value = 0;
};
using TokenList = std::vector<TokenCell>;

// Appends the tree-file text of a node tree / of a token list to out.
void AppendPostfix(std::string& out, const ExprNode* node, const SymbolTable& table);
void AppendTokens(std::string& out, const TokenList& list, const SymbolTable& table);

// Reads tree-file text as LoadTokenList does (the first token is read before
// the end test: empty text gives one cell with symbol 0). Clears list first.
// A bad number after "(" throws IoError naming `name`.
void ParseTokenList(std::string_view text, const SymbolTable& table, const std::string& name,
                    TokenList& list);

// Reads tree-file text as LoadTree does, with its stack rules: a pop from the
// empty stack warns "Stack underfollow !! " and gives an empty subtree;
// surplus operands leave the last complete subtree. Empty text gives the
// empty tree with both counts 0. A tree deeper than kMaxTreeDepth throws
// IoError naming `name`.
Tree ParseTree(std::string_view text, const SymbolTable& table, const std::string& name,
               Warnings& warnings, int& nodeCount, int& terminalCount);

// LoadTree's stack rules applied to cells already read (ParseTree is
// Tokenize + BuildTree): functions take their operands from the stack, a pop
// from the empty stack warns "Stack underfollow !! " and gives an empty
// subtree, and the tree is the top of the stack at the end (the empty tree
// when nothing was read). nodeCount counts every cell, terminalCount those
// numbered above FunctionCount. A subtree deeper than kMaxTreeDepth throws
// IoError naming `name` before any deeper node is made.
Tree BuildTree(const TokenList& cells, const SymbolTable& table, const std::string& name,
               Warnings& warnings, int& nodeCount, int& terminalCount);

// Refuses the text of a tree file that is not one complete postfix
// expression, as ParseTokenList read it into cells: an operator that finds
// fewer operands than it takes, values left over, or no text at all. Trees
// the programs write always pass; a damaged file would otherwise be
// evaluated through the engine's stack rules above, from values that are
// not in it. Throws IoError naming the file and the line of the first cell
// at fault:
//   <name>:<line>: the tree does not parse: '+' (node 3) finds 1 of its 2
//   operands (a damaged tree file?)
void CheckPostfix(std::string_view text, const TokenList& cells, const SymbolTable& table,
                  const std::string& name);

// True when ParseTokenList and ParseTree read the same cells from text, so
// that BuildTree over the cached token list equals ParseTree: the text is not
// empty and the constant symbol is a terminal.
bool SameCellsInBothForms(std::string_view text, const SymbolTable& table);

// Token list of a node tree (postfix order; out is cleared first), and a
// deep copy of a node tree.
void Flatten(const ExprNode* node, TokenList& out);
Tree CopyTree(const ExprNode* node);

}  // namespace kestrin::gp
