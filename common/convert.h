// Strict conversions of settings values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrin {

// Strict decimal integer conversion of a 32-bit signed value: optional sign,
// digits, nothing else (blanks around the text were already removed by the
// settings reader). Empty or non-numeric text, or a value outside 32 bits,
// throws ConversionError whose message names the key, the file and the text:
//   <file>: key <key>: '<text>' is not a valid integer value
std::int32_t ToInteger(std::string_view text, std::string_view key, std::string_view file);

// Keys held in a byte keep the low 8 bits of the converted value (256 -> 0).
inline std::uint8_t LowByte(std::int32_t value) { return static_cast<std::uint8_t>(value & 0xFF); }

// Decimal-number conversion with a point as the decimal separator and an
// optional exponent. Throws ConversionError as ToInteger does, with
// "is not a valid floating point value".
long double ToReal(std::string_view text, std::string_view key, std::string_view file);

// True when text holds only digits, signs, a point and an exponent letter,
// with at least one digit: the decimal numbers the system reads. strtold
// alone would also take hexadecimal, "inf", "nan" and leading blanks.
bool LooksDecimal(std::string_view text);

}  // namespace kestrin
