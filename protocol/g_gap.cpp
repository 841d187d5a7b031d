/*
 * Computes the upper limit of G_Gap from the schema's bound and the variable counts, and throws
 * when a setting lies outside it.
 */
#include "protocol/g_gap.h"

#include <algorithm>

#include "common/errors.h"
#include "protocol/schema.h"

namespace kestrin {

namespace {
using protocol::KeyRange;
// Both programs' G_Gap carry the one range.
constexpr const KeyRange& kRange =
    protocol::SettingsKeyOf(protocol::IniFile::Market, "Traders", "G_Gap").range;
// Compilation stops if the two schema entries get different upper bounds, since only the market's
// is used below.
static_assert(
    kRange.bounds.hi ==
    protocol::SettingsKeyOf(protocol::IniFile::School, "Business_School", "G_Gap").range.bounds.hi);
}  // namespace

int HighestGGap(int xVarCount, int yVarCount) {
  // With 10 X and 10 Y variables the second term is 109 - 10 = 99. Counts above 109 make it
  // negative, and CheckGGap then refuses every value.
  return std::min(static_cast<int>(kRange.bounds.hi), 109 - std::max(xVarCount, yVarCount));
}

void CheckGGap(std::int64_t G_Gap, int xVarCount, int yVarCount, const std::string& iniPath) {
  const int highest = HighestGGap(xVarCount, yVarCount);
  if (G_Gap >= 0 && G_Gap <= highest) return;
  throw ConfigError(iniPath + ": key G_Gap: " + std::to_string(G_Gap) +
                    " is outside the allowed range " +
                    std::to_string(static_cast<int>(kRange.bounds.lo)) + ".." +
                    std::to_string(highest) + " (with " + std::to_string(xVarCount) + " X and " +
                    std::to_string(yVarCount) + " Y variables)");
}

}  // namespace kestrin
