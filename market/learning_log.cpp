/*
 * Formats the learning counters of one generation as a text row, and the header line that goes
 * above such rows. Both take their columns from kLearningColumns, so names and values stay
 * aligned, and both end in CRLF.
 */
#include "market/learning_log.h"

#include <algorithm>

#include "common/format.h"
#include "protocol/schema.h"

namespace kestrin::market {
namespace {

using protocol::kLearningColumns;

constexpr auto kHeaderLine = protocol::HeaderLine<kLearningColumns>();
// The counts come first, then the three ratios.
constexpr std::size_t kCounts = 9;
// LearningRow fills columns by index, so a changed schema must stop the build here: indices 0 to 8
// are counts, 9 to 11 ratios.
static_assert(kLearningColumns[kCounts - 1].name == "ReplayNo" &&
              kLearningColumns[kCounts].format == protocol::ColumnFormat::General &&
              kLearningColumns.size() == kCounts + 3);

}  // namespace

std::string LearningHeader() {
  std::string out(kHeaderLine.data(), kHeaderLine.size());
  out += "\r\n";
  return out;
}

std::string LearningRow(std::int32_t gen, const LearningCounters& c) {
  std::string out;
  const long long counts[kCounts] = {gen,
                                     c.Learners,
                                     c.BreedTries,
                                     c.BreedAccepted,
                                     c.ReproTries,
                                     c.ReproAccepted,
                                     c.SchoolTries,
                                     c.SchoolAccepted,
                                     static_cast<long long>(c.ReplayRatios.size())};
  for (std::size_t k = 0; k < kCounts; ++k) {
    protocol::AppendColumnText(out, kLearningColumns[k], FormatInteger(counts[k]));
  }
  // Without ratios there is no minimum, median or maximum; NaN fills the three columns so that the
  // row keeps its full width.
  if (c.ReplayRatios.empty()) {
    for (std::size_t k = kCounts; k < kLearningColumns.size(); ++k) {
      protocol::AppendColumnText(out, kLearningColumns[k], "NaN");
    }
  } else {
    // Sorting works on a copy because c is const.
    std::vector<long double> sorted = c.ReplayRatios;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t n = sorted.size();
    // An even count averages the middle pair: 0.5, 0.8, 1.0, 1.6 gives 0.9. A single ratio fills
    // all three columns.
    const long double median = n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    const long double ratios[3] = {sorted.front(), median, sorted.back()};
    for (std::size_t k = 0; k < 3; ++k) {
      protocol::AppendColumnText(out, kLearningColumns[kCounts + k], FormatGeneral(ratios[k]));
    }
  }
  out += "\r\n";
  return out;
}

}  // namespace kestrin::market
