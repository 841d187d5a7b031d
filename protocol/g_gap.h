// The range of G_Gap, the learning interval both programs read (the market
// from Kestrin.ini [Traders], the school from KestrinA.ini
// [Business_School]).
//
// The market's learning replay goes over the history points
// k = 111 - G_Gap .. 110; at each it evaluates a tree at k, which binds
// variable j to the point k - 1 - j, and takes the variance over
// DimA[k - 9 .. k]. Every index stays within 1..111 exactly when
//   G_Gap <= 101                               (k - 9 >= 1)
//   G_Gap <= 109 - max(XVarCount, YVarCount)   (k - 1 - j >= 1)
// so the highest G_Gap is the smaller of the two. The school uses the same
// bound, so that the two programs accept the same settings.
//
// G_Gap = 0 is not refused here: the generation rules divide by it, which
// fails the first generation through its guard, as always.
#pragma once

#include <cstdint>
#include <string>

namespace kestrin {

// The highest G_Gap whose replay reads only history points 1..111.
int HighestGGap(int xVarCount, int yVarCount);

// Throws ConfigError when G_Gap is negative or above HighestGGap, naming the
// file, the key, the value and the allowed range, for example
//   "Kestrin.ini: key G_Gap: 105 is outside the allowed range 1..99
//    (with 10 X and 10 Y variables)"
// (one line).
void CheckGGap(std::int64_t G_Gap, int xVarCount, int yVarCount, const std::string& iniPath);

}  // namespace kestrin
