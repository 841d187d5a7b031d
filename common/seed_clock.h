// The one place every clock reading used for seeding goes through.
//
// By default it reads the wall clock. When the settings file has a key `Seed`
// in section `Common`, the clock is replaced by a counter: the first reading
// returns `Seed` (as a 32-bit value) and every later reading the previous one
// plus 1, so two runs from the same files give byte-identical output.
//
// One `Seed` seeds the pair of programs with two streams that never meet:
// the market's readings are Seed, Seed + 1, ... (modulo 2^32); the school's
// start half a day of the millisecond clock away, at (Seed + 43,200,000)
// modulo 86,400,000, and go on by one modulo 86,400,000.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kestrin {

class SeedClock {
 public:
  // Whose stream a counter gives (see above).
  enum class Stream { Market, School };
  // Half a day and a whole day of the millisecond clock.
  static constexpr std::uint32_t kSchoolOffset = 43'200'000;
  static constexpr std::uint32_t kDayMs = 86'400'000;

  // A wall clock when seed is empty, otherwise the counter starting at seed
  // (the market's stream: readings wrap modulo 2^32).
  explicit SeedClock(std::optional<std::uint32_t> seed = std::nullopt) : next_(seed) {}

  // Reads the optional `Seed` key of section `Common` of the settings file at
  // path: absent or empty gives the wall clock; a decimal integer the counter
  // of the stream (the seed taken modulo 2^32 first). Throws ConversionError
  // on any other text.
  static SeedClock FromSettings(const std::string& path, Stream stream = Stream::Market);
  // The counter of a stream from seed.
  static SeedClock Counter(std::uint32_t seed, Stream stream);

  // Milliseconds of the day (start-up seeding, reseed after each clearing).
  std::uint32_t MillisecondsOfDay();
  // Time of day as the integer hhnnss (the reseed at the top of a generation).
  std::uint32_t TimeOfDayHhnnss();

  [[nodiscard]] bool IsCounter() const { return next_.has_value(); }

  // The counter's position (the next reading) and its modulus (0: 2^32), so
  // that a checkpoint can carry the clock and a resume go on from it.
  [[nodiscard]] std::optional<std::uint32_t> next() const { return next_; }
  [[nodiscard]] std::uint32_t modulus() const { return modulus_; }
  void Restore(std::optional<std::uint32_t> next, std::uint32_t modulus) {
    next_ = next;
    modulus_ = modulus;
  }

 private:
  std::uint32_t Advance();

  std::optional<std::uint32_t> next_;
  std::uint32_t modulus_ = 0;
};

// The reseed at the top of every generation of both programs:
// r := Random(10000); if Random(2) = 1 the seed becomes T - r, else T + r,
// modulo 2^32, with T = clock.TimeOfDayHhnnss().
class Random;
void ReseedForGeneration(Random& random, SeedClock& clock);

}  // namespace kestrin
