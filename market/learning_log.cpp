#include "market/learning_log.h"

#include <algorithm>

#include "common/format.h"

namespace kestrin::market {
namespace {

constexpr const char* kColumns[] = {"GEN",      "Learners", "BreedTry",    "BreedAcc",
                                    "ReproTry", "ReproAcc", "SchoolTry",   "SchoolAcc",
                                    "ReplayNo", "RatioMin", "RatioMedian", "RatioMax"};
// Wide enough for every count; the ratios may run wider, as the values are
// separated by blanks.
constexpr int kWidth = 10;

void AppendField(std::string& out, const std::string& text) {
  if (!out.empty() && out.back() != '\n') out += ' ';
  if (static_cast<int>(text.size()) < kWidth) out.append(kWidth - text.size(), ' ');
  out += text;
}

}  // namespace

std::string LearningHeader() {
  std::string out;
  for (const char* name : kColumns) AppendField(out, name);
  out += "\r\n";
  return out;
}

std::string LearningRow(std::int32_t gen, const LearningCounters& c) {
  std::string out;
  for (long long value :
       {static_cast<long long>(gen), static_cast<long long>(c.Learners),
        static_cast<long long>(c.BreedTries), static_cast<long long>(c.BreedAccepted),
        static_cast<long long>(c.ReproTries), static_cast<long long>(c.ReproAccepted),
        static_cast<long long>(c.SchoolTries), static_cast<long long>(c.SchoolAccepted),
        static_cast<long long>(c.ReplayRatios.size())}) {
    AppendField(out, FormatInteger(value));
  }
  if (c.ReplayRatios.empty()) {
    for (int k = 0; k < 3; ++k) AppendField(out, "NaN");
  } else {
    std::vector<long double> sorted = c.ReplayRatios;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t n = sorted.size();
    const long double median = n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    for (long double value : {sorted.front(), median, sorted.back()}) {
      AppendField(out, FormatGeneral(value));
    }
  }
  out += "\r\n";
  return out;
}

}  // namespace kestrin::market
