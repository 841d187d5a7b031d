/*
 * Checks the readers behind the market's input series and the two updates that carry a
 * generation's price and dividend into its lags and history window. The reader tests write a small
 * text file into a temporary directory, read it through one reader object and compare the numbers,
 * including reads past the end and after errors. The update tests set a few fields of the market
 * state, run the update and look at what moved. Positions count from 1 throughout, so index 0 of
 * the arrays is never checked.
 */
#include "market/data_series.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/errors.h"
#include "common/test_files.h"
#include "market/model_test_fixture.h"

namespace kestrin::market {
namespace {

using kestrin::testing::TempDir;
using kestrin::testing::WriteText;

std::vector<long double> FirstDividends(DividendFile& file, int count) {
  std::vector<long double> out;
  for (int n = 1; n <= count; ++n) out.push_back(file.Read(n));
  return out;
}

TEST(DividendFileTest, TheNthNumberIsTheDividendOfGenerationN) {
  // Each text holds three dividends, so reads 4 and 5 run past the end and must give 0, not an
  // error.
  const std::vector<long double> expected = {1, 2, 3, 0, 0};
  const char* texts[] = {
      "1\r\n2\r\n3\r\n",
      "1\r\n\r\n2\r\n3",                     // an empty line takes no generation
      "  1 note\r\n\t2\r\n3 4\r\n\r\n\r\n",  // the rest of a line is ignored
  };
  for (const char* text : texts) {
    TempDir dir;
    WriteText(dir / "Dstar.txt", text);
    DividendFile file(dir / "Dstar.txt");
    EXPECT_EQ(FirstDividends(file, 5), expected) << text;
  }
}

TEST(DividendFileTest, ADamagedTokenFailsOnlyTheClearingsThatReachIt) {
  TempDir dir;
  WriteText(dir / "Dstar.txt", "1.5\r\n2.5E-1\r\nabc\r\n4\r\n");
  DividendFile file(dir / "Dstar.txt");
  EXPECT_EQ(file.Read(1), 1.5L);
  EXPECT_EQ(file.Read(2), 0.25L);
  // The second attempt shows that a failed read leaves the reader failing the same way, with the
  // file name and the bad token still in the message.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      file.Read(3);
      FAIL() << "no error";
    } catch (const IoError& e) {
      const std::string text = e.what();
      EXPECT_NE(text.find("Dstar.txt"), std::string::npos) << text;
      EXPECT_NE(text.find("abc"), std::string::npos) << text;
    }
  }
  // The fourth token is valid, but the reader has to pass the damaged third one to count up to it.
  EXPECT_THROW(file.Read(4), IoError);
  EXPECT_EQ(file.Read(2), 0.25L);
}

TEST(DividendFileTest, AChangedFileTakesEffectAtTheNextRead) {
  TempDir dir;
  const std::string path = dir / "Dstar.txt";
  WriteText(path, "1\r\n2\r\n");
  DividendFile file(path);
  EXPECT_EQ(file.Read(2), 2);
  EXPECT_EQ(file.Read(3), 0);
  WriteText(path, "1\r\n7\r\n8\r\n");  // appended to and changed
  // The same object already returned 2 here, so an answer kept from the earlier read would fail.
  EXPECT_EQ(file.Read(2), 7);
  EXPECT_EQ(file.Read(3), 8);
  std::filesystem::remove(path);
  EXPECT_THROW(file.Read(3), IoError);
}

TEST(ExtraValuesFileTest, LinesAreReadCyclically) {
  struct Case {
    const char* text;
    int count;
    std::vector<long double> firstValues;  // of the lines read in order
  };
  const Case cases[] = {
      {"1 10\r\n2 20\r\n3 30\r\n", 2, {1, 2, 3, 1, 2, 3, 1}},
      {"5 50\r\n", 2, {5, 5, 5}},
      {"1 10\r\n2\r\n20\r\n3 30\r\n", 2, {1, 2, 3, 1}},  // a short line takes from the next
  };
  for (const Case& c : cases) {
    TempDir dir;
    WriteText(dir / "extra.txt", c.text);
    ExtraValuesFile file(dir / "extra.txt", c.count);
    std::vector<long double> seen;
    long double values[16] = {};
    for (std::size_t n = 0; n < c.firstValues.size(); ++n) {
      file.ReadLine(values);
      seen.push_back(values[1]);
      // Each second number is ten times the first, so a value paired with the wrong line shows up.
      EXPECT_EQ(values[2], values[1] * 10) << c.text;
    }
    EXPECT_EQ(seen, c.firstValues) << c.text;
  }
}

// The checkpoint of generation S was written with line S + 1 read (line 1
// at the fresh start, one more in each body 1..S): a restart stands there.
TEST(ExtraValuesFileTest, ARestartAtStopNoSHoldsLineSPlusOneAndReadsLineSPlusTwoNext) {
  TempDir dir;
  WriteText(dir / "extra.txt", "1\r\n2\r\n3\r\n");
  ExtraValuesFile file(dir / "extra.txt", 1);
  long double values[16] = {};
  for (int stopNo : {1, 3, 4, 8}) {
    file.PositionForRestart(stopNo, values);
    EXPECT_EQ(values[1], stopNo % 3 + 1) << stopNo;
    file.ReadLine(values);
    EXPECT_EQ(values[1], (stopNo + 1) % 3 + 1) << stopNo;
  }
}

TEST(UpdateLagSeriesTest, ShiftsTheLagsAndReadsTheNextExtraLine) {
  testing::ModelFixture f([](MarketSettings& s) { s.symbols.Extra_Var = "E1\\"; });
  WriteText(f.market->settings.ExData_File, "4\r\n5\r\n");
  MarketState& s = f.state();
  f.market->extra = std::make_unique<ExtraValuesFile>(f.market->settings.ExData_File, 1);
  s.XValues = {0, 80, 79, 78};
  s.YValues = {0, 90, 89, 88};
  s.NewPrice = 81;
  s.NewDividend = 2;
  UpdateLagSeries(*f.market);
  // Two calls push the old first lag out of both checked places: one call would leave 80 in
  // XValues[2], 90 in YValues[2] and 4 as the extra value.
  UpdateLagSeries(*f.market);
  EXPECT_EQ(s.XValues[1], 81);
  EXPECT_EQ(s.XValues[2], 81);
  EXPECT_EQ(s.XValues[3], 78);  // beyond the two X_Var symbols: untouched
  // The Y lag takes price plus dividend, 81 + 2, while the X lag takes the price alone.
  EXPECT_EQ(s.YValues[1], 83);
  EXPECT_EQ(s.YValues[2], 83);
  EXPECT_EQ(s.ExtraValues[1], 5);
}

TEST(UpdateHistoryTest, FillsByGenerationWhileDoDimIsSetThenShifts) {
  struct Case {
    int stopNo;
    int Do_Dim;
    int position;  // where the new values go; 111 with a shift
  };
  for (const Case& c : {Case{1, 1, 1}, Case{111, 1, 111}, Case{112, 1, 111}, Case{5, 0, 111}}) {
    MarketState s;
    // Numbering the entries makes a shift visible: afterwards entry 1 holds 2.
    for (int k = 1; k <= 111; ++k) s.dims.DimB[k] = k;
    s.Stop_No = c.stopNo;
    s.NewPrice = 1000;
    s.NewDividend = 1;
    s.XValues[1] = 2000;
    s.YValues[1] = 3000;
    UpdateHistory(s, static_cast<std::uint8_t>(c.Do_Dim));
    EXPECT_EQ(s.dims.DimA[c.position], 1001) << c.stopNo;
    EXPECT_EQ(s.dims.DimB[c.position], 2000) << c.stopNo;
    EXPECT_EQ(s.dims.DimC[c.position], 3000) << c.stopNo;
    // Generation 111 still fills the last free place; 112 is the first to shift, and Do_Dim = 0
    // shifts even at generation 5.
    const bool shifted = c.stopNo > 111 || c.Do_Dim == 0;
    EXPECT_EQ(s.dims.DimB[1], shifted ? 2 : (c.position == 1 ? 2000 : 1)) << c.stopNo;
  }
}

}  // namespace
}  // namespace kestrin::market
