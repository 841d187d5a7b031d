/*
 * Decides from the two generation counters, and from at most one look for a signal file, whether
 * the pair can go on together.
 */
#include "protocol/pair_start.h"

namespace kestrin::protocol {

bool PairAgrees(std::int32_t market, std::int32_t school,
                const std::function<bool(std::int32_t)>& signalExists) {
  // Widened to 64 bits so that m - 1 and m + 1 cannot overflow at the ends of the 32-bit range.
  const std::int64_t m = market;
  const std::int64_t s = school;
  if (s == m) return true;
  if (s == m - 1) return signalExists(school);
  // A market at 1 has no earlier signal file to wait for, so a school at 2 agrees without a look;
  // with 5 and 6 the file of generation 4 must be gone.
  if (s == m + 1) return m <= 1 || !signalExists(market - 1);
  return false;
}

}  // namespace kestrin::protocol
