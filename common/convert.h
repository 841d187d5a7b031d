// Strict conversions of settings values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin {

// Strict decimal integer conversion of a 32-bit signed value: optional sign,
// digits, nothing else (blanks around the text were already removed by the
// settings reader). Empty or non-numeric text, or a value outside 32 bits,
// throws ConversionError whose message names the key, the file and the text:
//   <file>: key <key>: '<text>' is not a valid integer value
std::int32_t ToInteger(std::string_view text, std::string_view key, std::string_view file);

// Keys held in a byte keep the low 8 bits of the converted value (256 -> 0).
inline std::uint8_t LowByte(std::int32_t value) { return static_cast<std::uint8_t>(value & 0xFF); }

// The values a settings key may take: lo to hi, both included.
struct AllowedRange {
  long double lo;
  long double hi;
};
inline constexpr AllowedRange kAnyInteger{-2147483648.0L, 2147483647.0L};
inline constexpr AllowedRange kByteRange{0, 255};
inline constexpr AllowedRange kAtLeastOne{1, 2147483647.0L};
inline constexpr AllowedRange kNotNegative{0, 2147483647.0L};

// Throws ConfigError when value lies outside range; the message names the
// file, the key, the text found and the range:
//   <file>: key <key>: '<text>' is out of range: allowed 0 to 100
//   <file>: key <key>: '0' is out of range: allowed 1 or more
void CheckRange(long double value, AllowedRange range, std::string_view text, std::string_view key,
                std::string_view file);

// ToInteger, then CheckRange.
std::int32_t ToIntegerIn(std::string_view text, AllowedRange range, std::string_view key,
                         std::string_view file);
// A key held in a byte: ToInteger, then refuses what one byte cannot hold
// (0 to 255) rather than keep the low 8 bits, which would turn 256 into 0.
std::uint8_t ToByte(std::string_view text, std::string_view key, std::string_view file);

// Decimal-number conversion with a point as the decimal separator and an
// optional exponent. Throws ConversionError as ToInteger does, with
// "is not a valid floating point value".
long double ToReal(std::string_view text, std::string_view key, std::string_view file);
// ToReal, then CheckRange.
long double ToRealIn(std::string_view text, AllowedRange range, std::string_view key,
                     std::string_view file);

// A path key and whether the run uses it.
struct PathKey {
  const char* name;
  const std::string* value;
  bool used;
};
// Throws ConfigError naming the file and the first used key whose path is
// empty ("<ini>: key Tree_Path1: the path is empty ...").
void RequirePaths(const std::string& iniPath, const std::vector<PathKey>& keys);

// True when text holds only digits, signs, a point and an exponent letter,
// with at least one digit: the decimal numbers the system reads. strtold
// alone would also take hexadecimal, "inf", "nan" and leading blanks.
bool LooksDecimal(std::string_view text);

}  // namespace kestrin
