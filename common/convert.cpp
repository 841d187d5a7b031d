/*
 * Turns settings text into integers, bytes and reals, and refuses what does not convert or lies
 * out of range. ToInteger and ToReal check the form and throw ConversionError through Fail;
 * ToIntegerIn and ToRealIn pass the result on to CheckRange, which throws ConfigError quoting the
 * original text. ToByte adds a narrowing cast, which loses nothing after its range check. No state
 * is kept between calls, and the key and file arguments serve only the messages.
 */
#include "common/convert.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "common/errors.h"

namespace kestrin {
namespace {

[[noreturn]] void Fail(std::string_view text, std::string_view key, std::string_view file,
                       const char* kind) {
  throw ConversionError(std::string(file) + ": key " + std::string(key) + ": '" +
                        std::string(text) + "' is not a valid " + kind + " value");
}

}  // namespace

bool LooksDecimal(std::string_view text) {
  bool digit = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c != '+' && c != '-' && c != '.' && c != 'e' && c != 'E') {
      return false;
    }
  }
  return digit;
}

std::int32_t ToInteger(std::string_view text, std::string_view key, std::string_view file) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) Fail(text, key, file, "integer");
  std::int64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') Fail(text, key, file, "integer");
    magnitude = magnitude * 10 + (c - '0');
    // Checked at each digit, so magnitude is at most 2^31 before the next multiplication and
    // cannot overflow 64 bits however long the text is. 2^31 itself passes here because
    // -2147483648 is valid; the check after the loop refuses it without the minus sign.
    if (magnitude > std::int64_t{1} << 31) Fail(text, key, file, "integer");
  }
  std::int64_t value = negative ? -magnitude : magnitude;
  if (value > std::numeric_limits<std::int32_t>::max()) Fail(text, key, file, "integer");
  return static_cast<std::int32_t>(value);
}

long double ToReal(std::string_view text, std::string_view key, std::string_view file) {
  if (!LooksDecimal(text)) Fail(text, key, file, "floating point");
  std::string copy(text);
  char* end = nullptr;
  errno = 0;
  long double value = std::strtold(copy.c_str(), &end);
  // LooksDecimal checks the characters, not their order: 1.5-2 passes it, but strtold stops at the
  // minus sign and end falls short of the text. 1e5000 converts to infinity and is refused by
  // isfinite.
  if (end != copy.c_str() + copy.size() || !std::isfinite(value))
    Fail(text, key, file, "floating point");
  return value;
}

namespace {

std::string RangeNumber(long double v) {
  // The ranges are whole numbers that fit a 32-bit integer.
  return std::to_string(static_cast<long long>(v));
}

}  // namespace

void CheckRange(long double value, AllowedRange range, std::string_view text, std::string_view key,
                std::string_view file) {
  if (value >= range.lo && value <= range.hi) return;
  std::string allowed = RangeNumber(range.lo);
  // An upper limit at the 32-bit maximum is shown as no limit: kNotNegative reads "0 or more",
  // kByteRange "0 to 255".
  allowed += range.hi >= kAtLeastOne.hi ? " or more" : " to " + RangeNumber(range.hi);
  throw ConfigError(std::string(file) + ": key " + std::string(key) + ": '" + std::string(text) +
                    "' is out of range: allowed " + allowed);
}

std::int32_t ToIntegerIn(std::string_view text, AllowedRange range, std::string_view key,
                         std::string_view file) {
  const std::int32_t value = ToInteger(text, key, file);
  CheckRange(value, range, text, key, file);
  return value;
}

long double ToRealIn(std::string_view text, AllowedRange range, std::string_view key,
                     std::string_view file) {
  const long double value = ToReal(text, key, file);
  CheckRange(value, range, text, key, file);
  return value;
}

std::uint8_t ToByte(std::string_view text, std::string_view key, std::string_view file) {
  return static_cast<std::uint8_t>(ToIntegerIn(text, kByteRange, key, file));
}

void RequirePaths(const std::string& iniPath, const std::vector<PathKey>& keys) {
  for (const PathKey& key : keys) {
    // The value pointer is followed only for a used key.
    if (key.used && key.value->empty()) {
      throw ConfigError(iniPath + ": key " + key.name +
                        ": the path is empty: the run needs a file or directory here");
    }
  }
}

}  // namespace kestrin
