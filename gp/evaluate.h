// Evaluation of a postfix token list in 80-bit long double, the squash and
// the forecast.
//
// An evaluation ends without a result (std::nullopt) after the warnings
// "Incorrect operator !" / "Error: Data compute not match in T", and after an
// arithmetic fault (overflow, division by zero, invalid operation) in any of
// its steps, detected through the floating-point exception flags. A pop from
// the empty stack warns "Error: Stack underfollow. " and goes on with 0.
#pragma once

#include <array>
#include <optional>
#include <vector>

#include "gp/symbols.h"
#include "gp/tree.h"

namespace kestrin {
class Warnings;
}

namespace kestrin::gp {

// The three 111-point history series, indices 1..111 (111 the newest).
struct History {
  std::array<long double, 112> DimA{};  // price plus dividend (the score's actual values)
  std::array<long double, 112> DimB{};  // price
  std::array<long double, 112> DimC{};  // price plus dividend (forecast base)
};

struct EvalParams {
  long double MaxExp = 0;
  long double Theta1 = 0;
  long double Theta2 = 0;
  // The market's EvaluateAt says "Incorrect operator" (no blank, no "!").
  bool marketEvaluateAtText = false;
};

// What an evaluator hands back when it ends without a result, for the
// school score: worse than any working model's score, and carried exactly by
// the 23-character scientific form.
inline constexpr long double kBrokenScore = 1.0e+4000L;

// Values of the terminals, 1-based: X[k], Y[k], Extra[k].
struct Terminals {
  const long double* X = nullptr;
  const long double* Y = nullptr;
  const long double* Extra = nullptr;
};

class Evaluator {
 public:
  Evaluator(const SymbolTable& table, EvalParams params, Warnings& warnings);

  // The value of the list with the given terminal values.
  std::optional<long double> TreeValue(const TokenList& list, const Terminals& terminals);
  // s := tanh(Theta2 * v) when |v| <= MaxExp, else +1 (v > 0) or -1.
  [[nodiscard]] long double Squash(long double v) const;
  // F(T) = (Theta1 * s + 1) * DimC[T - 1], X variable k bound to DimB[T-1-k],
  // Y variable k to DimC[T-1-k], extra variable k to extra[k].
  std::optional<long double> EvaluateAt(const TokenList& list, int T, const History& history,
                                        const long double* extra);
  // Sum over k = 111 down to 102 of |(F(k) - DimA[k]) / DimA[k]|; kBrokenScore
  // when a forecast ends without a result. A zero DimA[k] (or any other
  // arithmetic fault in the sum) throws ArithmeticFault.
  long double SchoolScore(const TokenList& list, const History& history, const long double* extra);

  [[nodiscard]] const EvalParams& params() const { return params_; }

 private:
  const SymbolTable& table_;
  EvalParams params_;
  Warnings& warnings_;
  std::vector<long double> stack_;  // reused: no allocation per evaluation
};

// ApplyOperator(s, a, b): the function named by SymbolTable[s]; for a binary
// node a is the right operand and b the left, for a unary one b is -1.
long double ApplyOperator(const SymbolTable& table, int s, long double a, long double b,
                          long double maxExp);

}  // namespace kestrin::gp
