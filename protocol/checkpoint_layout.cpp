/*
 * Words the flaws found in a restored state; a check that passes records nothing, and a failed one
 * goes through Add, which keeps just the first.
 */
#include "protocol/checkpoint_layout.h"

#include "common/format.h"

namespace kestrin {

std::string DescribeFlaw(const Flaw& flaw) {
  std::string text = flaw.field;
  // Index 0 marks a single value, so "First" stays bare while index 2 gives "Ranking[2]".
  if (flaw.index > 0) text += "[" + std::to_string(flaw.index) + "]";
  return text + ": " + flaw.what;
}

void FlawFinder::Offsets(std::int32_t first, std::int32_t second) {
  // Tested as a pair: 0 and 0 would make First + k and Second + k the same slot.
  if ((first == 0 && second == 500) || (first == 500 && second == 0)) return;
  Add("First", 0,
      "expected the offsets First and Second (0 and 500), found " + std::to_string(first) +
          " and " + std::to_string(second));
}

void FlawFinder::InRange(std::string_view field, long long value, long long lo, long long hi) {
  if (value >= lo && value <= hi) return;
  Add(field, 0,
      "expected " + std::to_string(lo) + " to " + std::to_string(hi) + ", found " +
          std::to_string(value));
}

void FlawFinder::Finite(std::string_view field, int index, long double value) {
  // Refuses NaN as well as both infinities.
  if (std::isfinite(value)) return;
  Add(field, index, std::string("expected a finite number, found ") + FormatGeneral(value));
}

}  // namespace kestrin
