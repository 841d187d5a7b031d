// Measurements and the infix printer of a node tree. Depth counts levels
// with the root at 1; the empty tree has depth 0 and no nodes.
#pragma once

#include <string>

#include "gp/tree.h"

namespace kestrin::gp {

int MeasureDepth(const ExprNode* node);
int CountNodes(const ExprNode* node);
// The depth, measured no deeper than depthLimit + 2 levels: the smaller of
// the depth and depthLimit + 2, so it exceeds depthLimit exactly when the
// depth does.
int LimitedDepth(const ExprNode* node, int depthLimit);
// Appends the formula: "(" left name right ")" for binary nodes, name then
// operand for unary ones, a constant as its value in fixed 4.2 (no name).
// No blanks, no line break.
//   (X00 + 1.5) - Y01  ->  "((X00+1.50)-Y01)"
void PrintInfix(std::string& out, const ExprNode* node, const SymbolTable& table);

}  // namespace kestrin::gp
