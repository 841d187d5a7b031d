/*
 * Walks a node tree by recursion, either to measure it or to append its formula to the caller's
 * string. A null node ends each recursion, so the measuring functions need no separate case for
 * leaves.
 */
#include "gp/metrics.h"

#include <algorithm>

#include "common/format.h"

namespace kestrin::gp {
namespace {

// d counts the levels above node. Reaching stop cuts the branch, so a chain of 40 nodes with stop
// 6 returns 6.
long long Limited(const ExprNode* node, long long d, long long stop) {
  if (node == nullptr || d >= stop) return d;
  return std::max(Limited(node->First.get(), d + 1, stop),
                  Limited(node->Second.get(), d + 1, stop));
}

void AppendLabel(std::string& out, const ExprNode* node, const SymbolTable& table) {
  if (table.IsConstant(node->Symbol)) {
    AppendFixed(out, node->Value, 4, 2);
  } else {
    out.append(table.NameOrEmpty(node->Symbol));
  }
}

}  // namespace

int MeasureDepth(const ExprNode* node) {
  if (node == nullptr) return 0;
  return 1 + std::max(MeasureDepth(node->First.get()), MeasureDepth(node->Second.get()));
}

int CountNodes(const ExprNode* node) {
  if (node == nullptr) return 0;
  return 1 + CountNodes(node->First.get()) + CountNodes(node->Second.get());
}

int LimitedDepth(const ExprNode* node, int depthLimit) {
  // Widened before the addition, so a depthLimit near the int maximum cannot overflow.
  return static_cast<int>(Limited(node, 0, static_cast<long long>(depthLimit) + 2));
}

void PrintInfix(std::string& out, const ExprNode* node, const SymbolTable& table) {
  if (node == nullptr) return;
  // A unary name is written before its operand; the flag keeps it from being written again
  // afterwards.
  bool labelWritten = false;
  if (node->First) {
    if (node->Second) {
      out.push_back('(');
    } else {
      AppendLabel(out, node, table);
      labelWritten = true;
    }
    PrintInfix(out, node->First.get(), table);
  }
  if (!labelWritten) AppendLabel(out, node, table);
  if (node->Second) {
    PrintInfix(out, node->Second.get(), table);
    out.push_back(')');
  }
}

}  // namespace kestrin::gp
