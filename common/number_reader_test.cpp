/*
 * Checks how NumberReader turns text into floating-point numbers and integers, and how it reports
 * text it can't convert. Most tests give the reader a file name and literal text, so no file is
 * needed and the name shows up in the expected messages; the last one goes through Open and real
 * files. A reader keeps its position and line number between calls, so the expectations within a
 * test depend on the order of the reads. Bad input must surface as an IoError.
 */
#include "common/number_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "common/errors.h"
#include "common/format.h"
#include "common/test_files.h"

namespace kestrin {
namespace {

// Data_File as the market reads it: nX numbers, skip to the next line, nY
// numbers. Line 1 holding more numbers than asked leaves the rest unread; a
// line 1 holding fewer lets the reading go on into line 2.
TEST(NumberReader, ReadsTokensAndSkipsLines) {
  NumberReader reader("Data.txt", " 101.500    99.250  \t 3  4\r\n  7.5  -1.25E-2  \r\n\r\n  42");
  EXPECT_EQ(reader.ReadNumber(), 101.5L);
  EXPECT_EQ(reader.ReadNumber(), 99.25L);
  reader.SkipLine();
  EXPECT_EQ(reader.line(), 2);
  EXPECT_EQ(reader.ReadNumber(), 7.5L);
  EXPECT_EQ(reader.ReadNumber(), -0.0125L);
  EXPECT_EQ(reader.ReadInteger(), 42);  // blank lines are skipped like blanks
  EXPECT_EQ(reader.line(), 4);
  EXPECT_TRUE(reader.AtEnd());
  EXPECT_EQ(reader.ReadNumber(), 0);  // at the end of the file a read gives 0
  EXPECT_EQ(reader.ReadInteger(), 0);
  reader.SkipLine();

  reader.Rewind();
  EXPECT_EQ(reader.line(), 1);
  EXPECT_EQ(reader.ReadChar(), ' ');
  EXPECT_EQ(reader.ReadChar(), '1');
  EXPECT_EQ(reader.ReadNumber(), 1.5L);  // the token goes on from where ReadChar stopped

  NumberReader shortLine("Data.txt", "1.000  \r\n2.000  3.000");
  EXPECT_EQ(shortLine.ReadNumber(), 1);
  EXPECT_EQ(shortLine.ReadNumber(), 2);
  EXPECT_EQ(shortLine.ReadNumber(), 3);
}

// Hexadecimal, "inf" and "nan" are forms strtold itself accepts, so the reader has to refuse them
// on its own. 1e99999 is well formed but too large for a long double. The line reported is the one
// the bad token stands on: two newlines before "inf" give 3.
TEST(NumberReader, ATokenThatIsNotANumberNamesFileAndLine) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"1.0\r\n  2.0 abc 3", "Mape.txt:2: expected a number, found 'abc'"},
      {"0x10", "Mape.txt:1: expected a number, found '0x10'"},
      {"\n\ninf", "Mape.txt:3: expected a number, found 'inf'"},
      {"nan", "Mape.txt:1: expected a number, found 'nan'"},
      {"1.5.2", "Mape.txt:1: expected a number, found '1.5.2'"},
      {"1,5", "Mape.txt:1: expected a number, found '1,5'"},
      {"1e99999", "Mape.txt:1: expected a number, found '1e99999'"},
  };
  for (const Case& c : cases) {
    NumberReader reader("Mape.txt", c.text);
    try {
      // Five reads reach the bad token in each case; the first case needs three, after 1.0 and
      // 2.0. Reads past the end give 0 rather than throw, so a token wrongly accepted ends up at
      // ADD_FAILURE, which lets the remaining cases run.
      for (int i = 0; i < 5; ++i) reader.ReadNumber();
      ADD_FAILURE() << c.text << " read without error";
    } catch (const IoError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(NumberReader, IntegerReadsRejectFractionsAndExponents) {
  NumberReader reader("Backup1.txt", "12 -7 +3 1.5");
  EXPECT_EQ(reader.ReadInteger(), 12);
  EXPECT_EQ(reader.ReadInteger(), -7);
  EXPECT_EQ(reader.ReadInteger(), 3);
  try {
    reader.ReadInteger();
    FAIL() << "no error";
  } catch (const IoError& e) {
    EXPECT_STREQ(e.what(), "Backup1.txt:1: expected an integer, found '1.5'");
  }
  // 9223372036854775808 is one more than the largest long long, "-" has no digits, and "12a"
  // starts like a number but doesn't end like one.
  for (const char* bad : {"1e3", "9223372036854775808", "-", "12a"}) {
    NumberReader r("Backup1.txt", bad);
    EXPECT_THROW(r.ReadInteger(), IoError) << bad;
  }
  // The smallest value has a magnitude one above the largest, so reading the digits as a positive
  // long long and negating afterwards would overflow here.
  NumberReader extreme("Backup1.txt", "-9223372036854775808 9223372036854775807");
  EXPECT_EQ(extreme.ReadInteger(), std::numeric_limits<long long>::min());
  EXPECT_EQ(extreme.ReadInteger(), std::numeric_limits<long long>::max());
}

// Every number comes back as strtold reads it, to the bit: the forms the
// programs write (scientific, fixed with 0 to 15 decimals, whole numbers),
// random digit strings with exponents around the limits of the quick
// conversion, and the tokens at those limits.
TEST(NumberReader, NumbersReadToTheBitAsStrtoldReadsThem) {
  const auto expectSame = [](const std::string& token) {
    NumberReader reader("Mape.txt", token);
    const long double got = reader.ReadNumber();
    const long double want = std::strtold(token.c_str(), nullptr);
    // Compares the 10 bytes that carry the value of an x87 long double; the rest of the object is
    // padding with no defined content. Unlike ==, this also tells -0 from 0.
    EXPECT_EQ(std::memcmp(&got, &want, 10), 0) << token;
  };
  // 18446744073709551615 is 2^64 - 1, the last whole number a 64-bit mantissa holds before the
  // next token needs one more bit. 1e27 is the largest power of ten a long double represents
  // exactly; 1e28 is already rounded.
  for (const char* token : {"0",
                            "-0",
                            "-0.0",
                            "+0.000E+0005",
                            "1",
                            "9999999999999999999",
                            "10000000000000000000",
                            "18446744073709551615",
                            "18446744073709551616",
                            "1e27",
                            "1e28",
                            "1e-27",
                            "1e-28",
                            "123456789012345678.9e10",
                            "0.000000000000000000000000001",
                            ".5",
                            "5.",
                            "-.25E1",
                            "1.00000000000000000000",
                            "00000000000000000000000001",
                            "3.6e-1",
                            "0.1",
                            "0.3"}) {
    expectSame(token);
  }
  // The fixed seed repeats the same tokens on each run, so a failure can be reproduced.
  std::mt19937_64 random(20240615);
  std::uniform_real_distribution<double> magnitude(-30, 30);
  std::uniform_int_distribution<int> decimals(0, 15);
  for (int k = 0; k < 200000; ++k) {
    // Drawing the exponent rather than the value spreads the numbers evenly over the magnitudes
    // from 1e-30 to 1e30.
    const long double value =
        (random() & 1 ? -1 : 1) * std::pow(10.0L, static_cast<long double>(magnitude(random)));
    expectSame(FormatScientific(value));
    if (std::fabs(value) < 1e15) expectSame(FormatFixed(value, 0, decimals(random)));
    std::string digits = std::to_string(random() % 10000000000000000000ull);
    // The point may fall before the first digit or after the last. Digits 12345 with point 2 and a
    // final draw of 5 give "12.345E-25".
    const int point = static_cast<int>(random() % (digits.size() + 1));
    digits.insert(static_cast<std::size_t>(point), ".");
    expectSame(digits + "E" + std::to_string(static_cast<int>(random() % 61) - 30));
  }
}

TEST(NumberReader, OpenReadsTheFileOrNamesIt) {
  testing::TempDir dir;
  testing::WriteText(dir / "Dstar.txt", "0.1\r\n1.5E-2\r\n");
  NumberReader reader = NumberReader::Open(dir / "Dstar.txt", kDataFileLimit);
  EXPECT_EQ(reader.name(), dir / "Dstar.txt");
  EXPECT_EQ(reader.ReadNumber(), 0.1L);
  EXPECT_EQ(reader.ReadNumber(), 0.015L);
  try {
    NumberReader::Open(dir / "missing.txt", kDataFileLimit);
    FAIL() << "no error";
  } catch (const IoError& e) {
    // Only the path is looked for, so the rest of the message may change freely.
    EXPECT_NE(std::string(e.what()).find(dir / "missing.txt"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace kestrin
