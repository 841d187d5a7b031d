/*
 * Runs a postfix token list through a value stack and turns the result into a price forecast or a
 * ten-point error score. The constructor reduces each symbol number to a step, Run walks a list by
 * those steps, and EvaluateAt passes the value through Squash and scales it. A school score first
 * evaluates its ten points side by side; where that gives up, it starts again point by point, so
 * that warnings and exceptions come out in order. All paths share the processor's fault flags,
 * which stay set until ClearFaults, so the flags must be read before the next evaluation starts.
 * stack_ and lanes_ are reused between calls.
 */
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

// One mask serves both registers, because on x86 the FE_ values of these three faults are the bit
// positions of the flags in the x87 status word and in MXCSR alike.
constexpr int kFaults = FE_OVERFLOW | FE_DIVBYZERO | FE_INVALID;
// Sine and cosine of an argument this large (or larger) give 0.
constexpr long double kTrigLimit = 9223372036854775808.0L;  // 2^63

constexpr const char* kUnderflowText = "Error: Stack underfollow. ";
constexpr const char* kNotMatchText = "Error: Data compute not match in T";

// The fault flags are read and cleared directly in the x87 status word (the
// long double arithmetic) and in MXCSR (anything a library function does in
// SSE): fetestexcept and feclearexcept cost more than a whole small tree.
// Flags other than the three faults (inexact, underflow, denormal) are left
// alone. The asm statements clobber memory, so results stored before them
// are complete before the flags are read.
#if defined(__x86_64__) || defined(__i386__)
void ClearFaults() {
  std::uint16_t status;
  __asm__ __volatile__("fnstsw %0" : "=am"(status) : : "memory");
  // Clearing happens only when one of the three bits is set, so the usual start of an evaluation
  // costs just the two reads.
  if ((status & kFaults) != 0) __asm__ __volatile__("fnclex" : : : "memory");
  std::uint32_t mxcsr;
  __asm__ __volatile__("stmxcsr %0" : "=m"(mxcsr) : : "memory");
  if ((mxcsr & kFaults) != 0) {
    // MXCSR also holds the rounding mode and the exception masks, so the word read is written back
    // with only the three fault bits changed.
    mxcsr &= ~static_cast<std::uint32_t>(kFaults);
    __asm__ __volatile__("ldmxcsr %0" : : "m"(mxcsr) : "memory");
  }
}

// Reads the flags without clearing them: a fault raised anywhere since the last ClearFaults still
// shows here.
bool Faulted() {
  std::uint16_t status;
  std::uint32_t mxcsr;
  __asm__ __volatile__("fnstsw %0" : "=am"(status) : : "memory");
  __asm__ __volatile__("stmxcsr %0" : "=m"(mxcsr) : : "memory");
  return ((status | mxcsr) & kFaults) != 0;
}

// Sine and cosine by the x87 instructions, valid below 2^63 (the caller
// gives 0 from there on).
long double Sine(long double a) {
  long double r;
  // From 2^63 on, fsin leaves its operand in place instead of computing, so the argument itself
  // would come back as the sine. fcos behaves the same way.
  __asm__("fsin" : "=t"(r) : "0"(a));
  return r;
}
long double Cosine(long double a) {
  long double r;
  __asm__("fcos" : "=t"(r) : "0"(a));
  return r;
}
// ln a = ln 2 * log2 a, for a > 0.
long double NaturalLog(long double a) {
  long double r;
  // fldln2 pushes ln 2 above a, fxch swaps the two, and fyl2x replaces them with st(1) * log2
  // st(0), that is ln 2 * log2 a. The push takes one more x87 register, which the st(1) clobber
  // declares.
  __asm__("fldln2\n\tfxch %%st(1)\n\tfyl2x" : "=t"(r) : "0"(a) : "st(1)");
  return r;
}
#else
void ClearFaults() { std::feclearexcept(kFaults); }
bool Faulted() { return std::fetestexcept(kFaults) != 0; }
long double Sine(long double a) { return std::sin(a); }
long double Cosine(long double a) { return std::cos(a); }
long double NaturalLog(long double a) { return std::log(a); }
#endif

}  // namespace

// The match is case-sensitive and ignores the rest of the name: "SIN" and "SI" both give Sin,
// while "sin", "S" and "SX" give Undefined.
Operation OperationOfName(std::string_view name) {
  if (name.empty()) return Operation::Undefined;
  switch (name[0]) {
    case '+':
      return Operation::Sum;
    case '-':
      return Operation::Difference;
    case '*':
      return Operation::Product;
    case '%':
      return Operation::Quotient;
    case 'A':
      return Operation::Abs;
    case 'C':
      return Operation::Cos;
    case 'E':
      return Operation::Exp;
    case 'L':
      return Operation::Log;
    case 'S':
      if (name.size() > 1 && name[1] == 'I') return Operation::Sin;
      if (name.size() > 1 && name[1] == 'Q') return Operation::Sqrt;
      return Operation::Undefined;
    default:
      return Operation::Undefined;
  }
}

namespace {

// Forced inline so that the lane templates, which pass op as a constant, keep a single operation
// in their loops. a is the operand popped first, the right one: for the list 7 3 - it is 3, b is 7
// and the result is 4.
[[gnu::always_inline]] inline long double ApplyInline(Operation op, long double a, long double b,
                                                      long double maxExp) {
  switch (op) {
    case Operation::Sum:
      return b + a;
    case Operation::Difference:
      return b - a;
    case Operation::Product:
      return b * a;
    case Operation::Quotient:
      // A zero divisor is answered before the division, so it raises no fault, and 0 / 0 gives 1
      // as well. A tiny divisor can still overflow and raise one.
      return a == 0 ? 1.0L : b / a;
    case Operation::Abs:
      return std::fabs(a);
    case Operation::Cos:
      return std::fabs(a) >= kTrigLimit ? 0.0L : Cosine(a);
    case Operation::Exp:
      // The limit applies to the magnitude and the sign is lost: with maxExp 1700, a = -2000 gives
      // e^1700, not a value near 0.
      return std::fabs(a) <= maxExp ? std::exp(a) : std::exp(maxExp);
    case Operation::Log:
      return a == 0 ? 0.0L : NaturalLog(std::fabs(a));
    case Operation::Sin:
      return std::fabs(a) >= kTrigLimit ? 0.0L : Sine(a);
    case Operation::Sqrt:
      return std::sqrt(std::fabs(a));
    case Operation::Undefined:
      break;
  }
  return 0;
}

// The ten points of a school score evaluated side by side: lane j is the
// time index T = 111 - j. Every lane does exactly the operations of its own
// evaluation, so the values are those of ten single evaluations.
constexpr int kScorePoints = 10;

template <Operation op>
void BinaryLanes(const long double* a, long double* b, long double maxExp) {
  for (int j = 0; j < kScorePoints; ++j) b[j] = ApplyInline(op, a[j], b[j], maxExp);
}

template <Operation op>
void UnaryLanes(long double* a, long double maxExp) {
  // -1 is the left operand Run also passes for a unary symbol, so both paths agree even when a
  // unary symbol's name selects a two-operand operation.
  for (int j = 0; j < kScorePoints; ++j) a[j] = ApplyInline(op, a[j], -1.0L, maxExp);
}

// Lists the enumerators of Operation for the two switches below. A new operation has to be added
// here as well as in ApplyInline; without its case the lanes would be left as they were.
#define KESTRIN_EACH_OPERATION(X) \
  X(Undefined)                    \
  X(Sum) X(Difference) X(Product) X(Quotient) X(Abs) X(Cos) X(Exp) X(Log) X(Sin) X(Sqrt)

void ApplyBinaryLanes(Operation op, const long double* a, long double* b, long double maxExp) {
  switch (op) {
#define KESTRIN_CASE(name)                      \
  case Operation::name:                         \
    BinaryLanes<Operation::name>(a, b, maxExp); \
    break;
    KESTRIN_EACH_OPERATION(KESTRIN_CASE)
#undef KESTRIN_CASE
  }
}

void ApplyUnaryLanes(Operation op, long double* a, long double maxExp) {
  switch (op) {
#define KESTRIN_CASE(name)                  \
  case Operation::name:                     \
    UnaryLanes<Operation::name>(a, maxExp); \
    break;
    KESTRIN_EACH_OPERATION(KESTRIN_CASE)
#undef KESTRIN_CASE
  }
}
#undef KESTRIN_EACH_OPERATION

}  // namespace

long double Apply(Operation op, long double a, long double b, long double maxExp) {
  return ApplyInline(op, a, b, maxExp);
}

// Looks the name up on every call, whereas an Evaluator does so once per symbol in its
// constructor.
long double ApplyOperator(const SymbolTable& table, int s, long double a, long double b,
                          long double maxExp) {
  return Apply(OperationOfName(table.NameOrEmpty(s)), a, b, maxExp);
}

Evaluator::Evaluator(const SymbolTable& table, EvalParams params, Warnings& warnings)
    : table_(table), params_(params), warnings_(warnings) {
  for (int s = 0; s < 256; ++s) {
    Step& step = steps_[static_cast<std::size_t>(s)];
    if (table.IsTerminal(s)) {
      // k is the number within the current group of variables, and each failed test takes the size
      // of that group off. With 10 functions, 2 X, 2 Y and 1 extra variable, s = 14 gives k = 4,
      // then 2, so Y variable 2; s = 16 gives 6, 4, then 2, which is beyond the one extra variable
      // and so Incorrect.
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
      // A name that selects no operation still gets its kind, so it pops its operands and pushes
      // 0, and the stack depth stays as the list expects.
      step.op = OperationOfName(table.NameOrEmpty(s));
    }
  }
  // The stack must have at least one slot from the start: SumErrors writes stack_[0] after a
  // side-by-side score, which may come before the first Run.
  stack_.resize(64);
}

std::optional<long double> Evaluator::Run(const TokenList& list, const Binding& binding,
                                          const char* incorrectText) {
  ClearFaults();
  // A cell adds at most one value, so the list's length is enough for the walk. The extra slot is
  // for an empty list, whose result (0, after the underflow warning) is still stored in stack[0].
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
      case Kind::Constant:
        stack[depth++] = cell.Value;
        break;
      case Kind::XVar:
        // With step 1 this is x[k]. With step -1 and x at DimB[T - 1] it goes back in time: T =
        // 111 and k = 2 read DimB[108].
        stack[depth++] = binding.x[binding.step * step.index];
        break;
      case Kind::YVar:
        stack[depth++] = binding.y[binding.step * step.index];
        break;
      case Kind::ExtraVar:
        stack[depth++] = binding.extra[step.index];
        break;
      case Kind::Incorrect:
        if (!Faulted()) warnings_.Warn(incorrectText);
        return std::nullopt;
      case Kind::Binary: {
        long double a;
        long double b;
        // The right operand comes off first. For the list 5 - the first pop gives a = 5, the
        // second finds the stack empty, warns and gives b = 0, and the result is -5.
        if (!pop(a) || !pop(b)) return std::nullopt;
        stack[depth++] = ApplyInline(step.op, a, b, maxExp);
        break;
      }
      case Kind::Unary: {
        long double a;
        if (!pop(a)) return std::nullopt;
        stack[depth++] = ApplyInline(step.op, a, -1.0L, maxExp);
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
  // The flags decide, not the value: an overflow to infinity that a later quotient turns into a
  // finite 0 still ends without a result.
  if (Faulted()) return std::nullopt;
  return stack[0];
}

std::optional<long double> Evaluator::TreeValue(const TokenList& list, const Terminals& terminals) {
  const Binding binding{terminals.X, terminals.Y, terminals.Extra, 1};
  return Run(list, binding, params_.incorrectOperatorText);
}

long double Evaluator::Squash(long double v) const {
  if (std::fabs(v) <= params_.MaxExp) {
    const long double x = params_.Theta2 * v;
    // The formula as written, two exponentials: e^-x is not taken as 1 / e^x,
    // which differs from it in the last bit in about a third of the calls,
    // and a run is chaotic enough for one bit to move its prices. Where
    // either exponential overflows the fault flags are raised.
    const long double ex = std::exp(x);
    const long double emx = std::exp(-x);
    return (ex - emx) / (ex + emx);
  }
  // Beyond MaxExp the sign alone counts and no exponential is called: with MaxExp 1700, v = 1800
  // gives 1.
  return v > 0 ? 1.0L : -1.0L;
}

std::optional<long double> Evaluator::EvaluateAt(const TokenList& list, int T,
                                                 const History& history, const long double* extra) {
  // Keeps the oldest value read, index T - 1 - k, at 1 or above: with at most 5 variables of a
  // kind the lowest T is 7, and 7 - 1 - 5 = 1. The upper limit 112 reads DimC[111], the newest
  // point.
  const int lowest = 2 + std::max<int>(table_.XVarCount, table_.YVarCount);
  if (T < lowest || T > 112) {
    throw std::out_of_range("EvaluateAt: time index " + std::to_string(T) + " outside " +
                            std::to_string(lowest) + "..112");
  }
  const auto base = static_cast<std::size_t>(T - 1);
  const Binding binding{&history.DimB[base], &history.DimC[base], extra, -1};
  const std::optional<long double> v = Run(list, binding, params_.evaluateAtIncorrectOperatorText);
  if (!v) return std::nullopt;
  // Run has cleared the flags and nothing clears them after it, so the check below covers the
  // list, the squash and this scaling together. The slot is free again once Run has returned.
  stack_[0] = (params_.Theta1 * Squash(*v) + 1) * history.DimC[base];
  if (Faulted()) return std::nullopt;
  return stack_[0];
}

long double Evaluator::SchoolScore(const TokenList& list, const History& history,
                                   const long double* extra) {
  SchoolErrors errors;
  bool errorsKnown = false;
  return SchoolScore(list, history, extra, errors, errorsKnown);
}

long double Evaluator::SchoolScore(const TokenList& list, const History& history,
                                   const long double* extra, SchoolErrors& errors,
                                   bool& errorsKnown) {
  // Set first, so that it is also false when an exception leaves this method. errors may have been
  // written to even then, so a caller must go by errorsKnown.
  errorsKnown = false;
  if (const std::optional<long double> score =
          SchoolScoreSideBySide(list, history, extra, errors)) {
    errorsKnown = true;
    return *score;
  }
  long double sum = 0;
  bool broken = false;
  for (int k = 111; k >= 102; --k) {
    const std::optional<long double> forecast = EvaluateAt(list, k, history, extra);
    const long double actual = history.DimA[static_cast<std::size_t>(k)];
    // Tested before the forecast is looked at, so a zero actual value throws even where the
    // forecast had no result.
    if (actual == 0) {
      throw ArithmeticFault("school score: DimA[" + std::to_string(k) +
                            "] is 0, the relative error divides by zero");
    }
    if (!forecast) {
      // The loop goes on after a broken point, so the later points still give their warnings and
      // can still throw.
      broken = true;
      continue;
    }
    // The flags are clear: the forecast came back.
    stack_[0] = sum + std::fabs((*forecast - actual) / actual);
    // Has to be read in every round, because the next EvaluateAt clears the flags.
    if (Faulted()) {
      throw ArithmeticFault("school score: the relative error at point " + std::to_string(k) +
                            " overflows");
    }
    sum = stack_[0];
  }
  return broken ? kBrokenScore : sum;
}

// Walks the list counting only the depth, without computing: X X + goes 1, 2, 1 and is regular,
// while an empty list ends at 0 and is not.
bool Evaluator::Regular(const TokenList& list) const {
  std::size_t depth = 0;
  for (const TokenCell& cell : list) {
    switch (steps_[cell.Symbol].kind) {
      case Kind::Incorrect:
        return false;
      case Kind::Binary:
        if (depth < 2) return false;
        --depth;
        break;
      case Kind::Unary:
        if (depth < 1) return false;
        break;
      default:
        ++depth;
        break;
    }
  }
  return depth == 1;
}

std::optional<long double> Evaluator::SchoolScoreShifted(const TokenList& list,
                                                         const History& history,
                                                         const long double* extra,
                                                         const SchoolErrors& older,
                                                         SchoolErrors& errors) {
  if (!Regular(list) || history.DimA[111] == 0) return std::nullopt;
  // The newest point as the side-by-side evaluation computes its lane 0.
  const Binding binding{&history.DimB[110], &history.DimC[110], extra, -1};
  const std::optional<long double> v = Run(list, binding, params_.evaluateAtIncorrectOperatorText);
  if (!v) return std::nullopt;
  stack_[0] = (params_.Theta1 * Squash(*v) + 1) * history.DimC[110];
  if (Faulted()) return std::nullopt;
  const long double actual = history.DimA[111];
  // errors must not be the same array as older: this slot is written before older[0] is copied to
  // errors[1].
  errors[0] = std::fabs((stack_[0] - actual) / actual);
  // Each error moves one place on: older[0], then at T = 111, becomes errors[1] at T = 110, and
  // older[9] drops out of the score.
  std::copy(older.begin(), older.end() - 1, errors.begin() + 1);
  return SumErrors(errors);
}

// Clears no flags itself, so its check also covers the divisions the caller made for the errors.
// Adding from index 0 up keeps the order of the point-by-point loop, on which the rounding of the
// sum depends.
std::optional<long double> Evaluator::SumErrors(const SchoolErrors& errors) {
  long double sum = 0;
  for (int j = 0; j < kScorePoints; ++j) sum += errors[j];
  stack_[0] = sum;
  if (Faulted()) return std::nullopt;
  return stack_[0];
}

std::optional<long double> Evaluator::SchoolScoreSideBySide(const TokenList& list,
                                                            const History& history,
                                                            const long double* extra,
                                                            SchoolErrors& errors) {
  // Lists that warn, a zero DimA and faults take the point-by-point path,
  // which says and throws what each point does, in order.
  if (!Regular(list)) return std::nullopt;
  for (int k = 102; k <= 111; ++k) {
    if (history.DimA[static_cast<std::size_t>(k)] == 0) return std::nullopt;
  }
  // One clearing serves all ten lanes. A fault in any lane therefore drops the whole attempt, and
  // the caller evaluates each point on its own.
  ClearFaults();
  if (lanes_.size() < list.size() + 1) lanes_.resize(list.size() + 1);
  Lanes* const stack = lanes_.data();
  std::size_t depth = 0;
  const long double maxExp = params_.MaxExp;
  for (const TokenCell& cell : list) {
    const Step& step = steps_[cell.Symbol];
    switch (step.kind) {
      case Kind::Constant:
        stack[depth++].fill(cell.Value);
        break;
      case Kind::XVar:
      case Kind::YVar: {
        // Variable k at T = 111 - j is Dim[T - 1 - k].
        const auto& series = step.kind == Kind::XVar ? history.DimB : history.DimC;
        // Lane j reads j places further back: for k = 3 lane 0 is at 107 and lane 9 at 98, which
        // is 102 - 1 - 3. The last lane stays at index 1 or above only for k up to 100.
        const long double* newest = &series[static_cast<std::size_t>(110 - step.index)];
        Lanes& out = stack[depth++];
        for (int j = 0; j < kScorePoints; ++j) out[j] = newest[-j];
        break;
      }
      case Kind::ExtraVar:
        stack[depth++].fill(extra[step.index]);
        break;
      case Kind::Binary:
        // Regular has already shown that two values are there. After the decrement stack[depth] is
        // the right operand, and the slot below holds the left one and takes the result.
        --depth;
        ApplyBinaryLanes(step.op, stack[depth].data(), stack[depth - 1].data(), maxExp);
        break;
      case Kind::Unary:
        ApplyUnaryLanes(step.op, stack[depth - 1].data(), maxExp);
        break;
      case Kind::Incorrect:
        return std::nullopt;  // not in a regular list
    }
  }
  Lanes& forecast = stack[0];
  for (int j = 0; j < kScorePoints; ++j) {
    forecast[j] = (params_.Theta1 * Squash(forecast[j]) + 1) *
                  history.DimC[static_cast<std::size_t>(110 - j)];
  }
  // Leaving here keeps errors untouched when a forecast faulted; faults in the divisions below are
  // caught by SumErrors.
  if (Faulted()) return std::nullopt;
  for (int j = 0; j < kScorePoints; ++j) {
    const long double actual = history.DimA[static_cast<std::size_t>(111 - j)];
    errors[j] = std::fabs((forecast[j] - actual) / actual);
  }
  return SumErrors(errors);
}

}  // namespace kestrin::gp
