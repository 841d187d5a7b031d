// The one place every clock reading used for seeding goes through.
//
// By default it reads the wall clock. When the settings file has a key `Seed`
// in section `Common`, the clock is replaced by a counter: the first reading
// returns `Seed` (as a 32-bit value) and every later reading the previous one
// plus 1, so two runs from the same files give byte-identical output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kestrin {

class SeedClock {
 public:
  // A wall clock when seed is empty, otherwise the counter starting at seed.
  explicit SeedClock(std::optional<std::uint32_t> seed = std::nullopt) : next_(seed) {}

  // Reads the optional `Seed` key of section `Common` of the settings file at
  // path: absent or empty gives the wall clock; a decimal integer the counter
  // (taken modulo 2^32). Throws ConversionError on any other text.
  static SeedClock FromSettings(const std::string& path);

  // Milliseconds of the day (start-up seeding, reseed after each clearing).
  std::uint32_t MillisecondsOfDay();
  // Time of day as the integer hhnnss (the reseed at the top of a generation).
  std::uint32_t TimeOfDayHhnnss();

  [[nodiscard]] bool IsCounter() const { return next_.has_value(); }

 private:
  std::optional<std::uint32_t> next_;
};

// The reseed at the top of every generation of both programs:
// r := Random(10000); if Random(2) = 1 the seed becomes T - r, else T + r,
// modulo 2^32, with T = clock.TimeOfDayHhnnss().
class Random;
void ReseedForGeneration(Random& random, SeedClock& clock);

}  // namespace kestrin
