#include "gp/evaluate.h"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <stdexcept>
#include <string>

#include "common/errors.h"
#include "common/warnings.h"

namespace kestrin::gp {
namespace {

constexpr int kFaults = FE_OVERFLOW | FE_DIVBYZERO | FE_INVALID;
// Sine and cosine of an argument this large (or larger) give 0.
constexpr long double kTrigLimit = 9223372036854775808.0L;  // 2^63

constexpr const char* kUnderflowText = "Error: Stack underfollow. ";
constexpr const char* kIncorrectText = "Incorrect operator !";
constexpr const char* kMarketIncorrectText = "Incorrect operator";
constexpr const char* kNotMatchText = "Error: Data compute not match in T";

bool Faulted() { return std::fetestexcept(kFaults) != 0; }

}  // namespace

Operation OperationOfName(std::string_view name) {
  if (name.empty()) return Operation::Undefined;
  switch (name[0]) {
    case '+': return Operation::Sum;
    case '-': return Operation::Difference;
    case '*': return Operation::Product;
    case '%': return Operation::Quotient;
    case 'A': return Operation::Abs;
    case 'C': return Operation::Cos;
    case 'E': return Operation::Exp;
    case 'L': return Operation::Log;
    case 'S':
      if (name.size() > 1 && name[1] == 'I') return Operation::Sin;
      if (name.size() > 1 && name[1] == 'Q') return Operation::Sqrt;
      return Operation::Undefined;
    default: return Operation::Undefined;
  }
}

long double Apply(Operation op, long double a, long double b, long double maxExp) {
  switch (op) {
    case Operation::Sum: return b + a;
    case Operation::Difference: return b - a;
    case Operation::Product: return b * a;
    case Operation::Quotient: return a == 0 ? 1.0L : b / a;
    case Operation::Abs: return std::fabs(a);
    case Operation::Cos: return std::fabs(a) >= kTrigLimit ? 0.0L : std::cos(a);
    case Operation::Exp: return std::fabs(a) <= maxExp ? std::exp(a) : std::exp(maxExp);
    case Operation::Log: return a == 0 ? 0.0L : std::log(std::fabs(a));
    case Operation::Sin: return std::fabs(a) >= kTrigLimit ? 0.0L : std::sin(a);
    case Operation::Sqrt: return std::sqrt(std::fabs(a));
    case Operation::Undefined: break;
  }
  return 0;
}

long double ApplyOperator(const SymbolTable& table, int s, long double a, long double b,
                          long double maxExp) {
  return Apply(OperationOfName(table.NameOrEmpty(s)), a, b, maxExp);
}

Evaluator::Evaluator(const SymbolTable& table, EvalParams params, Warnings& warnings)
    : table_(table), params_(params), warnings_(warnings) {
  for (int s = 0; s < 256; ++s) {
    Step& step = steps_[static_cast<std::size_t>(s)];
    if (table.IsTerminal(s)) {
      int k = s - table.FunctionCount;
      if (table.IsConstant(s)) {
        step.kind = Kind::Constant;
      } else if (k <= table.XVarCount) {
        step = {Kind::XVar, Operation::Undefined, k};
      } else if ((k -= table.XVarCount) <= table.YVarCount) {
        step = {Kind::YVar, Operation::Undefined, k};
      } else if ((k -= table.YVarCount) <= table.ExtraVarCount) {
        step = {Kind::ExtraVar, Operation::Undefined, k};
      } else {
        step.kind = Kind::Incorrect;
      }
    } else {
      step.kind = table.IsBinary(s) ? Kind::Binary : Kind::Unary;
      step.op = OperationOfName(table.NameOrEmpty(s));
    }
  }
  stack_.resize(64);
}

std::optional<long double> Evaluator::Run(const TokenList& list, const Binding& binding,
                                          const char* incorrectText) {
  std::feclearexcept(kFaults);
  if (stack_.size() < list.size() + 1) stack_.resize(list.size() + 1);
  long double* const stack = stack_.data();
  std::size_t depth = 0;
  // PopValue: an empty stack warns and gives 0, unless an arithmetic fault
  // already ended the evaluation.
  auto pop = [&](long double& value) -> bool {
    if (depth > 0) {
      value = stack[--depth];
      return true;
    }
    if (Faulted()) return false;
    warnings_.Warn(kUnderflowText);
    value = 0;
    return true;
  };
  const long double maxExp = params_.MaxExp;
  for (const TokenCell& cell : list) {
    const Step& step = steps_[cell.Symbol];
    switch (step.kind) {
      case Kind::Constant: stack[depth++] = cell.Value; break;
      case Kind::XVar: stack[depth++] = binding.x[binding.step * step.index]; break;
      case Kind::YVar: stack[depth++] = binding.y[binding.step * step.index]; break;
      case Kind::ExtraVar: stack[depth++] = binding.extra[step.index]; break;
      case Kind::Incorrect:
        if (!Faulted()) warnings_.Warn(incorrectText);
        return std::nullopt;
      case Kind::Binary: {
        long double a;
        long double b;
        if (!pop(a) || !pop(b)) return std::nullopt;
        stack[depth++] = Apply(step.op, a, b, maxExp);
        break;
      }
      case Kind::Unary: {
        long double a;
        if (!pop(a)) return std::nullopt;
        stack[depth++] = Apply(step.op, a, -1.0L, maxExp);
        break;
      }
    }
  }
  if (depth > 1) {
    if (!Faulted()) warnings_.Warn(kNotMatchText);
    return std::nullopt;
  }
  long double value;
  if (!pop(value)) return std::nullopt;
  stack[0] = value;  // in memory before the flags are read
  if (Faulted()) return std::nullopt;
  return stack[0];
}

std::optional<long double> Evaluator::TreeValue(const TokenList& list, const Terminals& terminals) {
  const Binding binding{terminals.X, terminals.Y, terminals.Extra, 1};
  return Run(list, binding, kIncorrectText);
}

long double Evaluator::Squash(long double v) const {
  if (std::fabs(v) <= params_.MaxExp) {
    const long double x = params_.Theta2 * v;
    const long double ex = std::exp(x);
    const long double emx = std::exp(-x);
    return (ex - emx) / (ex + emx);
  }
  return v > 0 ? 1.0L : -1.0L;
}

std::optional<long double> Evaluator::EvaluateAt(const TokenList& list, int T,
                                                 const History& history,
                                                 const long double* extra) {
  const int lowest = 2 + std::max<int>(table_.XVarCount, table_.YVarCount);
  if (T < lowest || T > 112) {
    throw std::out_of_range("EvaluateAt: time index " + std::to_string(T) + " outside " +
                            std::to_string(lowest) + "..112");
  }
  const auto base = static_cast<std::size_t>(T - 1);
  const Binding binding{&history.DimB[base], &history.DimC[base], extra, -1};
  const std::optional<long double> v =
      Run(list, binding, params_.marketEvaluateAtText ? kMarketIncorrectText : kIncorrectText);
  if (!v) return std::nullopt;
  const volatile long double forecast =
      (params_.Theta1 * Squash(*v) + 1) * history.DimC[base];
  if (Faulted()) return std::nullopt;
  return forecast;
}

long double Evaluator::SchoolScore(const TokenList& list, const History& history,
                                   const long double* extra) {
  long double sum = 0;
  bool broken = false;
  for (int k = 111; k >= 102; --k) {
    const std::optional<long double> forecast = EvaluateAt(list, k, history, extra);
    const long double actual = history.DimA[static_cast<std::size_t>(k)];
    if (actual == 0) {
      throw ArithmeticFault("school score: DimA[" + std::to_string(k) +
                            "] is 0, the relative error divides by zero");
    }
    if (!forecast) {
      broken = true;
      continue;
    }
    std::feclearexcept(kFaults);
    const volatile long double total = sum + std::fabs((*forecast - actual) / actual);
    if (Faulted()) {
      throw ArithmeticFault("school score: the relative error at point " + std::to_string(k) +
                            " overflows");
    }
    sum = total;
  }
  return broken ? kBrokenScore : sum;
}

}  // namespace kestrin::gp
