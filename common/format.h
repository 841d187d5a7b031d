// Number formats of every text file the system writes. Values are computed
// and formatted as 80-bit long double.
//
// Each format has an Append form (the hot path: no allocation beyond the
// growth of out) and a returning form for convenience.
#pragma once

#include <string>

namespace kestrin {

// Fixed w.d: d decimals, right-aligned in w characters, wider when needed.
//   123.4567 as 7.3 -> "123.457";  5 as 7.3 -> "  5.000";  -0.5 as 12.5 -> "    -0.50000"
void AppendFixed(std::string& out, long double value, int width, int decimals);
std::string FormatFixed(long double value, int width, int decimals);

// The 23-character scientific form: a blank or a minus sign, one digit, a
// point, 14 digits, "E", the exponent's sign and four exponent digits.
//   0.125 -> " 1.25000000000000E-0001";  -0.125 -> "-1.25000000000000E-0001"
void AppendScientific(std::string& out, long double value);
std::string FormatScientific(long double value);

// Plain decimal integer, right-aligned in width characters (wider when
// needed); width 0 means no filling.
void AppendInteger(std::string& out, long long value, int width = 0);
std::string FormatInteger(long long value, int width = 0);

// The shortest general decimal form with at most 15 significant digits:
// 123456789 * 0.000001 -> "123.456789"; 80 -> "80"; 0.5 -> "0.5".
// Very large or very small magnitudes use an exponent: 1E20, 1.5E-7.
std::string FormatGeneral(long double value);

namespace detail {

// Huge whole magnitudes (2^320 and more) take vector instructions in AppendFixed
// where the CPU has them; these let a test compare that path with the
// scalar one it replaces.
bool HugeFixedHasVectors();
void AppendHugeFixedScalar(std::string& out, long double value, int width, int decimals);

}  // namespace detail

}  // namespace kestrin
