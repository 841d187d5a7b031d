// Evaluation of a postfix token list in 80-bit long double, the squash and
// the forecast.
//
// An evaluation walks the list once with a value stack. It ends without a
// result (std::nullopt) after the warnings "Incorrect operator !" (a terminal
// beyond the table; the market's EvaluateAt says "Incorrect operator") and
// "Error: Data compute not match in T" (more than one value left), and after
// an arithmetic fault (overflow, division by zero, invalid operation) in any
// of its steps, squash and forecast included. Faults are detected through
// the floating-point exception flags: an evaluation clears FE_OVERFLOW,
// FE_DIVBYZERO and FE_INVALID when it starts and reads them before every
// warning and at its end, so it behaves as if it had stopped at the faulting
// step (no warning follows a fault, and no message reports the fault).
// A pop from the empty stack warns "Error: Stack underfollow. " and goes on
// with 0. A function whose name selects no operation (symbol 0, or a name
// beginning with none of + - * % A C E L SI SQ) gives 0.
//
// What a failed evaluation hands back is chosen so that a broken tree can
// never look better than a working one: EvaluateAt and TreeValue give no
// value at all (the caller decides), and SchoolScore gives kBrokenScore,
// larger than the score of any working model (a sum of ten relative errors
// of positive prices) and carried exactly by the 23-character scientific
// form of "Mape.txt". A broken child therefore never replaces a model, and a
// broken model loses every tournament against a working one.
//
// An Evaluator may be shared by every evaluation of one thread; it allocates
// nothing per evaluation (its stack grows to the longest list once).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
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
  // The warning of an operator that is not in the table. EvaluateAt has its
  // own text, as its callers differ in it (the market's says
  // "Incorrect operator", without the blank and the "!").
  const char* incorrectOperatorText = "Incorrect operator !";
  const char* evaluateAtIncorrectOperatorText = "Incorrect operator !";
};

// What SchoolScore hands back when a forecast ended without a result: worse
// than any working model's score, and carried exactly by the 23-character
// scientific form.
inline constexpr long double kBrokenScore = 1.0e+4000L;

// Values of the terminals, 1-based: X[k], Y[k], Extra[k].
struct Terminals {
  const long double* X = nullptr;
  const long double* Y = nullptr;
  const long double* Extra = nullptr;
};

// The operation a function name selects by its first character (and the
// second after S).
enum class Operation : std::uint8_t {
  Undefined,
  Sum,
  Difference,
  Product,
  Quotient,
  Abs,
  Cos,
  Exp,
  Log,
  Sin,
  Sqrt
};
Operation OperationOfName(std::string_view name);

// ApplyOperator(s, a, b): the function named by SymbolTable[s]; for a binary
// node a is the right operand and b the left, for a unary one b is -1.
//   +  b + a        -  b - a        *  b * a       %  1 when a = 0, else b / a
//   A  |a|          C  cos a        S(I)  sin a    (0 when |a| >= 2^63)
//   E  e^a when |a| <= maxExp, else e^maxExp       L  0 when a = 0, else ln |a|
//   S(Q)  sqrt |a|  anything else  0
// Faults raise the floating-point flags; the caller reads them.
long double ApplyOperator(const SymbolTable& table, int s, long double a, long double b,
                          long double maxExp);
long double Apply(Operation op, long double a, long double b, long double maxExp);

class Evaluator {
 public:
  // The table must outlive the evaluator and not change while it lives.
  Evaluator(const SymbolTable& table, EvalParams params, Warnings& warnings);

  // The value of the list with the given terminal values (the market's live
  // binding: X variable k is X[k], and so on).
  std::optional<long double> TreeValue(const TokenList& list, const Terminals& terminals);
  // s := tanh(Theta2 * v) when |v| <= MaxExp, else +1 (v > 0) or -1,
  // computed as (e^x - e^-x) / (e^x + e^-x) with x = Theta2 * v, exactly so;
  // raises the fault flags when e^x or e^-x overflows.
  [[nodiscard]] long double Squash(long double v) const;
  // F(T) = (Theta1 * s + 1) * DimC[T - 1], X variable k bound to DimB[T-1-k],
  // Y variable k to DimC[T-1-k], extra variable k to extra[k].
  // REQUIRES: 2 + max(XVarCount, YVarCount) <= T <= 112 (std::out_of_range).
  std::optional<long double> EvaluateAt(const TokenList& list, int T, const History& history,
                                        const long double* extra);
  // Sum over k = 111 down to 102 of |(F(k) - DimA[k]) / DimA[k]|, added in
  // that order; kBrokenScore when a forecast ends without a result. A zero
  // DimA[k] (or any other arithmetic fault in the sum) throws ArithmeticFault.
  long double SchoolScore(const TokenList& list, const History& history, const long double* extra);

  // The ten relative errors a school score adds, newest first: errors[j] is
  // the one at T = 111 - j.
  using SchoolErrors = std::array<long double, 10>;
  // SchoolScore, which also hands back the ten errors it added in `errors`
  // and true in errorsKnown when it could (a list that says nothing,
  // evaluated without a fault); errorsKnown false otherwise.
  long double SchoolScore(const TokenList& list, const History& history, const long double* extra,
                          SchoolErrors& errors, bool& errorsKnown);
  // The SchoolScore of a list whose ten errors are known on the history one
  // point older (`older`, handed back by either SchoolScore form there):
  // the errors at T = 110 .. 102 now are the errors at T = 111 .. 103 then,
  // so only the point T = 111 is evaluated, and the ten are added in the
  // same order. Hands back the new errors. nullopt, saying nothing, where
  // that point or the sum faults or the list is not regular: SchoolScore
  // then decides.
  // REQUIRES: DimA, DimB and DimC at 1..110 are those of the older history
  // at 2..111, with the same extra values and the same evaluator.
  std::optional<long double> SchoolScoreShifted(const TokenList& list, const History& history,
                                                const long double* extra, const SchoolErrors& older,
                                                SchoolErrors& errors);

  [[nodiscard]] const EvalParams& params() const { return params_; }

 private:
  enum class Kind : std::uint8_t { Constant, XVar, YVar, ExtraVar, Incorrect, Binary, Unary };
  // What one symbol number does, worked out once from the table.
  struct Step {
    Kind kind = Kind::Incorrect;
    Operation op = Operation::Undefined;
    int index = 0;  // variable k
  };
  // X variable k is x[step * k], Y variable k is y[step * k], extra k extra[k].
  struct Binding {
    const long double* x;
    const long double* y;
    const long double* extra;
    int step;
  };
  std::optional<long double> Run(const TokenList& list, const Binding& binding,
                                 const char* incorrectText);
  // True when the list evaluates without a warning: no terminal beyond the
  // table, no pop from the empty stack, one value at the end.
  [[nodiscard]] bool Regular(const TokenList& list) const;
  // SchoolScore of a regular list with its ten evaluations side by side;
  // nullopt (nothing said) when the point-by-point path must decide.
  std::optional<long double> SchoolScoreSideBySide(const TokenList& list, const History& history,
                                                   const long double* extra, SchoolErrors& errors);
  // The sum of the ten errors in their order; nullopt when it faults.
  std::optional<long double> SumErrors(const SchoolErrors& errors);

  using Lanes = std::array<long double, 10>;

  const SymbolTable& table_;
  EvalParams params_;
  Warnings& warnings_;
  std::array<Step, 256> steps_{};
  std::vector<long double> stack_;  // reused: no allocation per evaluation
  std::vector<Lanes> lanes_;        // the same for the ten points of a score
};

}  // namespace kestrin::gp
