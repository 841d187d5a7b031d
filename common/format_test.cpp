#include "common/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace kestrin {
namespace {

// The C library's forms, which the fast paths must reproduce.
std::string CLibraryFixed(long double v, int width, int decimals) {
  std::string text(6000, '\0');  // room for the largest long double
  const int n = std::snprintf(text.data(), text.size(), "%*.*Lf", width, decimals, v);
  text.resize(static_cast<std::size_t>(n));
  return text;
}

std::string CLibraryScientific(long double v) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.14Le", v);
  const std::string text = buffer;
  const std::size_t e = text.find('e');
  const int exponent = std::atoi(text.c_str() + e + 1);
  char tail[16];
  std::snprintf(tail, sizeof tail, "E%c%04d", exponent < 0 ? '-' : '+', std::abs(exponent));
  return (text[0] == '-' ? "" : " ") + text.substr(0, e) + tail;
}

TEST(FormatFixed, Examples) {
  struct Case {
    long double value;
    int width, decimals;
    const char* expected;
  } cases[] = {
      {123.4567L, 7, 3, "123.457"},
      {5, 7, 3, "  5.000"},
      {2000.25L, 7, 3, "2000.250"},  // wider than the field
      {-0.5L, 12, 5, "    -0.50000"},
      {0.125L, 0, 2, "0.12"},  // an exact tie rounds to even
      {0.375L, 0, 2, "0.38"},
      {-0.0001L, 7, 3, " -0.000"},
      {2.5L, 3, 0, "  2"},
      {3.5L, 0, 0, "4"},
      {1e20L, 0, 2, "100000000000000000000.00"},
      {std::numeric_limits<long double>::infinity(), 5, 2, "  inf"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatFixed(c.value, c.width, c.decimals), c.expected) << c.expected;
  }
}

// Whole numbers from 2^63 up (money compounding over a long run, 10^580 at
// generation 14,000) take their own exact path in both forms; it must agree
// with the C library digit for digit. The table runs over more binary
// exponents than the path keeps powers of two for, revisits exponents after
// they were dropped, and holds mantissas with extreme bit patterns and the
// decimal ties of the scientific form.
TEST(Format, HugeWholeNumbersMatchTheCLibrary) {
  std::mt19937_64 rng(7);
  std::vector<long double> values = {0x1p63L,
                                     0x1p64L - 1,
                                     1e19L,
                                     1e41L,
                                     1e580L,
                                     -3.5e300L,
                                     std::numeric_limits<long double>::max()};
  for (const long double mantissa : {1.0L, 2 - 0x1p-63L, 1 + 0x1p-63L, 1.5L}) {
    for (int e : {63, 64, 95, 96, 97, 1000, 1927, 1993, 16383})
      values.push_back(std::ldexp(mantissa, e));
  }
  // Ties and near ties at the 16th digit: 15 digits and a 5, times 10^k.
  for (long double tie : {1234567890123455.0L, 1234567890123465.0L, 9999999999999995.0L}) {
    for (int k = 4; k <= 6; ++k) {
      const long double v = tie * std::pow(10.0L, k);
      values.insert(values.end(), {v, std::nextafter(v, 0.0L), std::nextafter(v, 1e30L)});
    }
  }
  std::uniform_int_distribution<int> anyExponent(63, 16383);
  std::uniform_int_distribution<int> runExponent(63, 2000);  // up to 10^600
  for (int i = 0; i < 3000; ++i) {
    const long double mantissa = std::ldexp(static_cast<long double>(rng() | (1ULL << 63)), -63);
    const int e = i % 4 == 0 ? anyExponent(rng) : runExponent(rng);
    values.push_back((i % 2 ? -1 : 1) * std::ldexp(mantissa, e));
  }
  for (long double v : values) {
    for (int decimals : {0, 5}) {
      ASSERT_EQ(FormatFixed(v, 12, decimals), CLibraryFixed(v, 12, decimals))
          << static_cast<double>(v);
    }
    ASSERT_EQ(FormatScientific(v), CLibraryScientific(v)) << static_cast<double>(v);
  }
}

// The scientific form of a huge value adds only the top columns of its
// product; the columns left out can still carry into the 16th digit, and the
// whole product is computed when they might. These values lie a hair either
// side of a rounding boundary (16 digits ending in 5, then a run of zeros or
// of nines): for each, the top columns alone round the wrong way, either at
// their least possible value (a true ...5000...01 read as ...4999...) or at
// their greatest (a true ...4999... read as ...5000...). They were found
// offline by lattice reduction: m * 2^k close to 5 * 10^s modulo 10^(s+1),
// for mantissas m of 64 bits.
TEST(FormatScientific, HugeValuesBesideARoundingBoundaryMatchTheCLibrary) {
  const struct {
    std::uint64_t mantissa;
    int shift;
  } cases[] = {
      {0xBF42AA1625F002ECULL, 300},   {0xBE13DDFEA90A41E3ULL, 397},   {0xBE572AD17DE6B658ULL, 397},
      {0x96BE78C068A5A6DCULL, 494},   {0xBF8467DFDB9BB0F7ULL, 688},   {0xBF7CE53B583FA2D0ULL, 688},
      {0xBD3EFC3DBBEF0BFBULL, 785},   {0xBC8434611E8B1F8AULL, 785},   {0x9F63FD52DA12A617ULL, 882},
      {0x9ECF1F108E165496ULL, 882},   {0xE7ECE44CB50A5790ULL, 979},   {0xC48BAC23B2F0EA22ULL, 979},
      {0xBFA88015EB72E1B2ULL, 1076},  {0xBFAA5AE8F9882CCCULL, 1076},  {0xBBDFFE52A80989BEULL, 1173},
      {0xBBA037D63AE063C3ULL, 1173},  {0x8B63ED8ECF2C2E24ULL, 1270},  {0x95E8E4F7534BC3FDULL, 1270},
      {0xAC507BB4A79D021EULL, 1367},  {0xBFC76522F4A2BD03ULL, 1464},  {0xBC9F4BCBD1F102A8ULL, 1561},
      {0xA529AC562C30084CULL, 1658},  {0xED4E0E461CC6E8A6ULL, 1755},  {0xBFE096B9EA442D93ULL, 1852},
      {0xBFE0663AAB826C2CULL, 1852},  {0xBE5CB43ED0627959ULL, 1949},  {0xBE35A5D09F384D29ULL, 1949},
      {0xBD891E69A32E9312ULL, 16300}, {0xBDBC00F6C6FA2510ULL, 16300},
  };
  for (const auto& c : cases) {
    const long double v = std::ldexp(static_cast<long double>(c.mantissa), c.shift);
    for (const long double signedValue : {v, -v}) {
      EXPECT_EQ(FormatScientific(signedValue), CLibraryScientific(signedValue))
          << std::hex << c.mantissa << " * 2^" << std::dec << c.shift;
      EXPECT_EQ(FormatFixed(signedValue, 12, 5), CLibraryFixed(signedValue, 12, 5))
          << std::hex << c.mantissa;
    }
  }
}

// Where the CPU has AVX-512, whole magnitudes of 2^63 and more take a vector
// path in the fixed form; it must give the scalar loop's bytes for every
// long double up to the largest. The table is denser where a long run's
// money lies (10^500 to 10^600) and holds mantissas with extreme bit
// patterns at many exponents (limb counts on both sides of each multiple of
// the vector's 8 lanes), and values whose limbs overflow after the vector
// step and take its carry pass (found by searching random mantissas).
TEST(FormatFixed, HugeVectorPathMatchesTheScalarLoop) {
  if (!detail::HugeFixedHasVectors()) GTEST_SKIP() << "this CPU runs the scalar loop only";
  std::vector<long double> values = {std::numeric_limits<long double>::max(), 0x1p63L};
  const struct {
    std::uint64_t mantissa;
    int shift;
  } carries[] = {{0xA0A22F0F7DB6E4B1ULL, 16271},
                 {0xABDC3422EEF04449ULL, 16305},
                 {0x9E649981CF2E9543ULL, 1786}};
  for (const auto& c : carries)
    values.push_back(std::ldexp(static_cast<long double>(c.mantissa), c.shift));
  const std::uint64_t patterns[] = {~0ULL,
                                    1ULL << 63,
                                    (1ULL << 63) | 1,
                                    0xFFFFFFFF00000000ULL,
                                    0x80000000FFFFFFFFULL,
                                    0xAAAAAAAAAAAAAAAAULL};
  for (int e = 63; e <= 16383; e += e < 2100 ? 7 : 97) {
    for (const std::uint64_t m : patterns)
      values.push_back(std::ldexp(static_cast<long double>(m), e - 63));
  }
  std::mt19937_64 rng(13);
  std::uniform_int_distribution<int> anyExponent(63, 16383);
  std::uniform_int_distribution<int> lateRun(1661, 1994);  // 10^500 .. 10^600
  for (int i = 0; i < 20000; ++i) {
    const int e = i % 4 == 0   ? anyExponent(rng)
                  : i % 4 == 1 ? 63 + static_cast<int>(rng() % 2000)
                               : lateRun(rng);
    values.push_back(std::ldexp(static_cast<long double>(rng() | (1ULL << 63)), e - 63));
  }
  const struct { int width, decimals; } formats[] = {{12, 5}, {15, 5}, {0, 0}, {5000, 2}};
  std::string vector, scalar;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const long double v = i % 2 ? -values[i] : values[i];
    const auto& f = formats[i % std::size(formats)];
    vector.clear();
    scalar.clear();
    AppendFixed(vector, v, f.width, f.decimals);
    detail::AppendHugeFixedScalar(scalar, v, f.width, f.decimals);
    ASSERT_EQ(vector, scalar) << "value " << i << " (2^" << std::ilogb(v) << ") as " << f.width
                              << "." << f.decimals;
  }
}

TEST(FormatScientific, Examples) {
  struct Case {
    long double value;
    const char* expected;
  } cases[] = {
      {0.125L, " 1.25000000000000E-0001"},
      {-0.125L, "-1.25000000000000E-0001"},
      {123.456L, " 1.23456000000000E+0002"},
      {0, " 0.00000000000000E+0000"},
      {1, " 1.00000000000000E+0000"},
      {999.99999999999999L, " 1.00000000000000E+0003"},  // rounding carries into the exponent
      {1e-300L, " 1.00000000000000E-0300"},
      {-2e4000L, "-2.00000000000000E+4000"},
      {1.0L / 3, " 3.33333333333333E-0001"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatScientific(c.value), c.expected) << c.expected;
}

TEST(FormatInteger, Examples) {
  EXPECT_EQ(FormatInteger(42), "42");
  EXPECT_EQ(FormatInteger(-7, 5), "   -7");
  EXPECT_EQ(FormatInteger(123456, 3), "123456");
  EXPECT_EQ(FormatInteger(std::numeric_limits<long long>::min()), "-9223372036854775808");
}

TEST(FormatGeneral, Examples) {
  struct Case {
    long double value;
    const char* expected;
  } cases[] = {
      {123456789 * 0.000001L, "123.456789"},
      {80, "80"},
      {0.5L, "0.5"},
      {-2.5L, "-2.5"},
      {0, "0"},
      {1.0L / 3, "0.333333333333333"},
      {2.0L / 3, "0.666666666666667"},
      {0.00001L, "0.00001"},  // still plain at exponent -5
      {0.0000015L, "1.5E-6"},
      {1.5e-7L, "1.5E-7"},
      {123456789012345.0L, "123456789012345"},  // still plain at exponent 14
      {999999999999999.9L, "1E15"},             // rounds up past 15 digits
      {1e20L, "1E20"},
      {-1.25e21L, "-1.25E21"},
      {100.0L, "100"},
      {-0.000123L, "-0.000123"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatGeneral(c.value), c.expected) << c.expected;
}

// The fast paths give exactly what the C library prints, for random values
// of every magnitude the system meets, near ties included.
TEST(Format, FastPathsMatchTheCLibrary) {
  std::mt19937_64 gen(20240601);
  std::uniform_int_distribution<int> exponentDist(-40, 40);
  std::uniform_int_distribution<int> decimalsDist(0, 9);
  for (int i = 0; i < 200000; ++i) {
    // A random 64-bit mantissa at a random decimal scale, and every few
    // values a decimal tie or near tie.
    long double v = std::ldexp(static_cast<long double>(gen() | (1ULL << 63)), -63) *
                    std::pow(10.0L, exponentDist(gen));
    const int decimals = decimalsDist(gen);
    if (i % 4 == 1)
      v = (std::floor(v * std::pow(10.0L, decimals)) + 0.5L) / std::pow(10.0L, decimals);
    if (i % 4 == 2) v = std::nextafter(v, 0.0L);
    // Exact binary ties of the fixed form: n / 2^(d+1) times 10^d ends in .5.
    if (i % 4 == 3) v = std::ldexp(static_cast<long double>(gen() % 100000000), -(decimals + 1));
    if (gen() & 1) v = -v;
    ASSERT_EQ(FormatScientific(v), CLibraryScientific(v)) << static_cast<double>(v);
    if (std::fabs(v) < 1e30L) {
      ASSERT_EQ(FormatFixed(v, 12, decimals), CLibraryFixed(v, 12, decimals))
          << static_cast<double>(v);
    }
  }
}

// Values between the one-multiplication path and the whole numbers from
// 2^63 (money between 10^10 and 2^63 with its 5 decimals, for one), with up
// to 18 decimals, their exact binary ties and their neighbours.
TEST(Format, MiddleMagnitudesMatchTheCLibrary) {
  std::mt19937_64 gen(20241215);
  std::uniform_int_distribution<int> binaryExponent(-12, 62);
  std::uniform_int_distribution<int> decimalsDist(0, 18);
  for (int i = 0; i < 200000; ++i) {
    const int decimals = decimalsDist(gen);
    long double v =
        std::ldexp(static_cast<long double>(gen() | (1ULL << 63)), binaryExponent(gen) - 63);
    // An exact binary tie: an odd multiple of 2^-(d+1) ends in 5 at the
    // (d+1)-th decimal.
    if (i % 4 == 1) v = std::ldexp(static_cast<long double>((gen() >> 20) | 1), -(decimals + 1));
    if (i % 4 == 2) v = std::nextafter(v, 0.0L);
    if (gen() & 1) v = -v;
    ASSERT_EQ(FormatFixed(v, 15, decimals), CLibraryFixed(v, 15, decimals))
        << static_cast<double>(v) << " with " << decimals << " decimals";
  }
  for (const long double v : {0x1p63L - 1, 1e10L + 0.5L, 9007199254740993.0L, 0.0005L, -0.0005L}) {
    for (int decimals = 0; decimals <= 18; ++decimals) {
      EXPECT_EQ(FormatFixed(v, 0, decimals), CLibraryFixed(v, 0, decimals))
          << static_cast<double>(v);
    }
  }
}

}  // namespace
}  // namespace kestrin
