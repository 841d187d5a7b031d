#include "protocol/g_gap.h"

#include <algorithm>

#include "common/errors.h"

namespace kestrin {

int HighestGGap(int xVarCount, int yVarCount) {
  return std::min(101, 109 - std::max(xVarCount, yVarCount));
}

void CheckGGap(std::int64_t G_Gap, int xVarCount, int yVarCount, const std::string& iniPath) {
  const int highest = HighestGGap(xVarCount, yVarCount);
  if (G_Gap >= 0 && G_Gap <= highest) return;
  throw ConfigError(iniPath + ": key G_Gap: " + std::to_string(G_Gap) +
                    " is outside the allowed range 1.." + std::to_string(highest) + " (with " +
                    std::to_string(xVarCount) + " X and " + std::to_string(yVarCount) +
                    " Y variables)");
}

}  // namespace kestrin
