/*
 * Checks the text conversions against tables of accepted and refused texts, and two error messages
 * word for word. Each table row prints its text on failure, so a broken case names itself. The
 * message checks call FAIL right after the conversion, a line reached only when nothing was
 * thrown.
 */
#include "common/convert.h"

#include <gtest/gtest.h>

#include <string>

#include "common/errors.h"

namespace kestrin {
namespace {

TEST(ToInteger, AcceptsPlainDecimalIntegersOnly) {
  // The lowest value is written as -2147483647 - 1 because 2147483648 does not fit a 32-bit int.
  struct Case {
    const char* text;
    std::int32_t value;
  } good[] = {{"0", 0},
              {"57", 57},
              {"-12", -12},
              {"+7", 7},
              {"007", 7},
              {"2147483647", 2147483647},
              {"-2147483648", -2147483647 - 1}};
  for (const Case& c : good)
    EXPECT_EQ(ToInteger(c.text, "Gen_No", "Kestrin.ini"), c.value) << c.text;

  // The last three lie just above the range, just below it, and beyond even 64 bits.
  for (const char* bad : {"", "-", "+", "0.5", "1e3", " 1", "1 ", "abc", "12a", "0x10", "$10",
                          "2147483648", "-2147483649", "99999999999999999999"}) {
    EXPECT_THROW(ToInteger(bad, "Gen_No", "Kestrin.ini"), ConversionError) << bad;
  }
}

TEST(ToInteger, ErrorNamesFileKeyAndText) {
  try {
    ToInteger("0.5", "LibraryProb", "/run/Kestrin.ini");
    FAIL() << "no error";
  } catch (const ConversionError& e) {
    EXPECT_STREQ(e.what(), "/run/Kestrin.ini: key LibraryProb: '0.5' is not a valid integer value");
  }
}

TEST(LowByte, KeepsTheLowEightBits) {
  EXPECT_EQ(LowByte(255), 255);
  EXPECT_EQ(LowByte(256), 0);
  EXPECT_EQ(LowByte(257), 1);
  EXPECT_EQ(LowByte(-1), 255);
}

TEST(ToReal, AcceptsDecimalNumbersWithAPoint) {
  struct Case {
    const char* text;
    long double value;
  } good[] = {{"0", 0},       {"0.5", 0.5L}, {"-1.5E-2", -0.015L}, {"3", 3},
              {".25", 0.25L}, {"1e3", 1000}, {"+2.5", 2.5L},       {"1.", 1}};
  for (const Case& c : good) EXPECT_EQ(ToReal(c.text, "H0", "Kestrin.ini"), c.value) << c.text;

  // inf and 0x1p3 fail on their letters, a lone point for want of a digit, and 1e5000 only after
  // strtold, as an infinite result.
  for (const char* bad :
       {"", "1,5", "abc", "inf", "nan", "0x1p3", "1e5000", "1.5x", " 1", "-", "."}) {
    EXPECT_THROW(ToReal(bad, "H0", "Kestrin.ini"), ConversionError) << bad;
  }
  try {
    ToReal("1,5", "Irate", "Kestrin.ini");
    FAIL() << "no error";
  } catch (const ConversionError& e) {
    EXPECT_STREQ(e.what(), "Kestrin.ini: key Irate: '1,5' is not a valid floating point value");
  }
}

}  // namespace
}  // namespace kestrin
