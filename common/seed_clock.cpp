/*
 * Supplies the numbers that seed the random generator, either from the local time of day or from a
 * counter that makes runs repeatable. FromSettings picks the source from the Seed key; once next_
 * is set, both time methods return counter values through Advance instead of reading the time.
 * They share that one counter, so the order of calls decides which value each gets.
 */
#include "common/seed_clock.h"

#include <ctime>
#include <string>

#include "common/errors.h"
#include "common/ini.h"
#include "common/random.h"

namespace kestrin {
namespace {

struct LocalTime {
  int hour = 0, minute = 0, second = 0, millisecond = 0;
};

// One clock reading fills all four fields, so the milliseconds belong to the second beside them.
LocalTime NowLocal() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  tm parts{};
  ::localtime_r(&ts.tv_sec, &parts);
  return {parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<int>(ts.tv_nsec / 1000000)};
}

}  // namespace

SeedClock SeedClock::FromSettings(const std::string& path, Stream stream) {
  const std::string text = ReadIniString("Common", "Seed", path);
  if (text.empty()) return SeedClock();
  // A decimal integer of any sign, taken modulo 2^32.
  std::size_t i = 0;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') negative = text[i++] == '-';
  // A sign alone is refused, and 19 digits at most keep the magnitude below 2^64.
  bool ok = i < text.size() && text.size() - i <= 19;
  std::uint64_t magnitude = 0;
  for (; ok && i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9')
      ok = false;
    else
      magnitude = magnitude * 10 + static_cast<std::uint64_t>(text[i] - '0');
  }
  if (!ok) throw ConversionError(path + ": key Seed: '" + text + "' is not a valid integer value");
  // Unsigned wrap-around gives the modulo: -1 becomes 4294967295, and 4294967297 becomes 1.
  return Counter(static_cast<std::uint32_t>(negative ? 0 - magnitude : magnitude), stream);
}

SeedClock SeedClock::Counter(std::uint32_t seed, Stream stream) {
  if (stream == Stream::Market) return SeedClock(seed);
  SeedClock clock;
  // The sum is taken in 64 bits so it can't wrap before the remainder.
  clock.Restore(static_cast<std::uint32_t>((std::uint64_t{seed} + kSchoolOffset) % kDayMs), kDayMs);
  return clock;
}

// Returns the value before stepping; with modulus_ 0 the counter wraps from 4294967295 to 0.
std::uint32_t SeedClock::Advance() {
  const std::uint32_t reading = *next_;
  next_ = modulus_ == 0 ? reading + 1u : (reading + 1u) % modulus_;
  return reading;
}

std::uint32_t SeedClock::MillisecondsOfDay() {
  if (next_) return Advance();
  LocalTime t = NowLocal();
  return static_cast<std::uint32_t>(((t.hour * 60 + t.minute) * 60 + t.second) * 1000 +
                                    t.millisecond);
}

std::uint32_t SeedClock::TimeOfDayHhnnss() {
  if (next_) return Advance();
  LocalTime t = NowLocal();
  // 13:05:09 gives 130509.
  return static_cast<std::uint32_t>(t.hour * 10000 + t.minute * 100 + t.second);
}

// Both draws come before Seed replaces the state they depend on. The arithmetic wraps: t = 5, r =
// 10 and down give 4294967291.
void ReseedForGeneration(Random& random, SeedClock& clock) {
  const std::uint32_t r = random(10000);
  const bool down = random(2) == 1;
  const std::uint32_t t = clock.TimeOfDayHhnnss();
  random.Seed(down ? t - r : t + r);
}

}  // namespace kestrin
