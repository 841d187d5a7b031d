/*
 * Checks the report texts character by character and the statistics against sums that can be
 * worked out by hand. Tests of the header, the row and the statistics need only a MarketState,
 * while the dump and the best-trader report read tree files and so set them up through
 * ModelFixture. Several tests give the halves First and Second different contents, so that reading
 * the wrong one changes the result.
 */
#include "market/reports.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/errors.h"
#include "common/test_files.h"
#include "market/model_test_fixture.h"

namespace kestrin::market {
namespace {

using testing::ModelFixture;

TEST(ReportsTest, TheHeaderLineHas298Characters) {
  EXPECT_EQ(Data1Header().size(), 298u);
  std::string out;
  AppendData1Header(out);
  EXPECT_EQ(out, std::string(Data1Header()) + "\r\n");
  EXPECT_EQ(out.substr(0, 30), "GEN          P(t+1)    D(t+1) ");
}

// The header is built from the schema's columns; it stays the system's own
// text, the seven pieces one after the other.
TEST(ReportsTest, TheHeaderLineIsTheSystemsText) {
  EXPECT_EQ(Data1Header(),
            "GEN          P(t+1)    D(t+1) "
            "BuyNo SellNo BeSNo     TotalBid  TotalOffer "
            "Twealth1  Twealth2  Twealth3  Twealth4  Twealth5"
            "  AveDepth    AveNode   AveHi      AveVijs       AveSigma"
            "    VarDepth     VarNode    VarHi"
            "        VarVijs        VarSigma    SucceedNo     MartingaleNo"
            "  VisitGenNo   VisitLibNo");
}

// Fills stats by hand, so this checks layout and column order without depending on
// ComputeStatistics.
TEST(ReportsTest, ARowHasTheColumnsOfTheHeader) {
  MarketState s;
  s.Stop_No = 7;
  s.NewPrice = 80.5L;
  s.NewDividend = 1.25L;
  s.BuyNo = 12;
  s.SellNo = 3;
  s.BeSNo = 485;
  s.TotalBid = 1.5L;
  s.TotalOffer = 2.25L;
  Statistics& t = s.stats;
  for (int q = 1; q <= 5; ++q) t.Twealth[q] = 0.2L;
  t.AveDepth = 4.5L;
  t.AveNode = 12.25L;
  t.AveHi = 1;
  t.AveVijs = 90.5L;
  t.AveSigma = 4;
  t.VarDepth = 2;
  t.VarNode = 30;
  t.VarHi = 0.5L;
  t.VarVijs = 1.5L;
  t.VarSigma = 0.25L;
  s.SucceedNo = 10;
  s.MartingaleNo = 20;
  s.VisitGenNo = 30;
  s.VisitLibNo = 0;
  std::string row;
  AppendStatisticsRow(row, s);
  // Fields and gaps are separate pieces, which keeps the widths visible: the price takes 14
  // characters with five decimals, the dividend 5 with two, each followed by a gap of two spaces.
  const std::string expected =
      std::string("    7") + "  " + "      80.50000" + "  " + " 1.25" + "  " + " 12" + "    " +
      "  3" + "  " + "  485" + "  " + "     1.50000" + "  " + "  2.25000" + "  " + "0.20000" +
      "   " + "0.20000" + "   " + "0.20000" + "   " + "0.20000" + "   " + "0.20000" + "  " +
      " 4.50000" + "   " + " 12.25000" + "  " + " 1.00000" + "  " + "  90.50000" + "  " +
      "     4.00000" + "  " + "  2.00000" + "   " + "  30.00000" + "  " + "  0.50000" + "  " +
      "     1.50000" + "   " + "     0.25000" + "    " + " 10" + std::string(11, ' ') + " 20" +
      std::string(11, ' ') + " 30" + std::string(10, ' ') + "  0" + "\r\n";
  EXPECT_EQ(row, expected);
  EXPECT_EQ(row.substr(0, 34), "    7        80.50000   1.25   12 ");
}

// Traders whose current wealth is in half First (a body) or Second (Stop_No 1).
TEST(ReportsTest, StatisticsAverageTheTradersAndShareTheWealthByRank) {
  for (const int stopNo : {1, 2}) {
    MarketState s;
    s.Stop_No = stopNo;
    const int S = s.Second;
    for (int i = 1; i <= kTraders; ++i) {
      s.TreeDepth[i] = 3;
      // Half the traders have 4 nodes and half 6, so the mean is 5, each deviation is 1 and the
      // variance is 1. Holdings of 0 and 1 give 0.5 and 0.25 in the same way.
      s.TreeNodes[i] = i % 2 == 0 ? 4 : 6;
      s.Holdings[S + i] = i % 2;
      s.Forecast[S + i] = 90;
      s.Sigma[S + i] = 4;
      s.Ranking[S + i] = 501 - i;  // position p holds trader 501 - p
      // The half that CurrentWealth should not read is all zeros, so choosing the wrong one would
      // make the total 0 and throw.
      s.Wealth[s.First + i] = stopNo == 1 ? 0 : i;
      s.Wealth[s.Second + i] = stopNo == 1 ? i : 0;
    }
    ComputeStatistics(s);
    const Statistics& t = s.stats;
    EXPECT_NEAR(t.AveDepth, 3, 1e-15L);  // factor 0.002, not a division by 500
    EXPECT_NEAR(t.VarDepth, 0, 1e-15L);
    EXPECT_NEAR(t.AveNode, 5, 1e-15L);
    EXPECT_NEAR(t.VarNode, 1, 1e-15L);
    EXPECT_NEAR(t.AveHi, 0.5L, 1e-15L);
    EXPECT_NEAR(t.VarHi, 0.25L, 1e-15L);
    EXPECT_NEAR(t.AveVijs, 90, 1e-13L);
    EXPECT_NEAR(t.AveSigma, 4, 1e-15L);
    // The wealths 1 to 500 sum to 500 * 501 / 2 = 125250. The top block holds 401 to 500, which is
    // 45050 or about 0.36 of it, and the bottom block 1 to 100, which is 5050 or about 0.04.
    EXPECT_NEAR(t.TotalWealth, 125250, 1e-12L);
    // positions 1..100 hold traders 500..401
    EXPECT_NEAR(t.Twealth[1], (401 + 500) * 50 / 125250.0L, 1e-15L) << stopNo;
    EXPECT_NEAR(t.Twealth[5], (1 + 100) * 50 / 125250.0L, 1e-15L) << stopNo;
  }
  // No wealth is entered here, so there is no total to divide by and the shares cannot be formed.
  MarketState empty;
  empty.Stop_No = 2;
  EXPECT_THROW(ComputeStatistics(empty), ArithmeticFault);
}

TEST(ReportsTest, TheTraderDumpListsEveryTraderWithItsTree) {
  for (int n : {1, 500, 1000, 1500}) EXPECT_TRUE(TraderDumpDue(n)) << n;
  for (int n : {2, 499, 501, 1001}) EXPECT_FALSE(TraderDumpDue(n)) << n;

  ModelFixture f;
  MarketState& s = f.state();
  s.Stop_No = 500;
  // The dump reads a tree for each of the 500 traders, so every slot of half Second needs one,
  // even though only trader 1's line is compared.
  for (int i = 1; i <= kTraders; ++i) f.SetTree(s.Second + i, "X00X01+");
  s.YValues[1] = 90;
  // The error must come out as 90 - 89.5 = 0.5. Taken from half Second, where the forecast is 91,
  // it would be -1.
  s.Forecast[s.First + 1] = 89.5L;
  s.Holdings[s.Second + 1] = 2;
  s.Sigma[s.Second + 1] = 4;
  s.Forecast[s.Second + 1] = 91;
  s.RawOutput[1] = -3.25L;
  std::string dump;
  AppendTraderDump(dump, *f.market);
  const std::string first = "Generation:500\r\n";
  ASSERT_EQ(dump.substr(0, first.size()), first);
  const std::string line1 =
      "        0.50000     2.00000     4.00000         91.00000"
      "         -3.25000   X00X01+\r\n";
  EXPECT_EQ(dump.substr(first.size(), line1.size()), line1);
  // One generation line plus 500 trader lines. A line feed carried over from a tree file would
  // raise the count.
  EXPECT_EQ(std::count(dump.begin(), dump.end(), '\n'), 501);
}

TEST(ReportsTest, TheBestTraderReportNamesTheFirstTraderWithTheLargestIncome) {
  ModelFixture f;
  MarketState& s = f.state();
  s.Stop_No = 57;
  // Traders 3 and 5 tie at 10 with a lower income between them, so the result shows that a later
  // equal value does not replace the first.
  s.Income[3] = 10;
  s.Income[5] = 10;
  s.Income[4] = 9;
  ASSERT_EQ(BestTrader(s), 3);
  // Stop_No is 57, not 1, so the wealth is expected from half First, while money and holdings
  // below belong to half Second.
  s.Wealth[s.First + 3] = 123.5L;
  s.Money[s.Second + 3] = 20;
  s.Holdings[s.Second + 3] = 1.5L;
  // Read as postorder, X00 and 1.50 are added and Y01 is then subtracted, which gives the infix
  // ((X00+1.50)-Y01) expected below.
  f.SetTree(s.Second + 3, "X00R(1.50 )+Y01-");
  WriteBestReport(*f.market);

  const std::string path = f.Own("0/Best0058.dat");
  ASSERT_EQ(BestReportPath(*f.market), f.market->settings.Tree_Path1 + "0/Best0058.dat");
  EXPECT_EQ(kestrin::testing::ReadText(path),
            "The Wealth =       123.50000\r\n"
            "The Profit =  1.00000000000000E+0001\r\n"
            "The Amount of Money =        20.00000\r\n"
            "The Share of Stock =         1.50000\r\n"
            "The Inorder form of GEN 58  ==> ((X00+1.50)-Y01)\r\n"
            "The PostOrder form of GEN 58  ==> X00R(1.50 )+Y01-\r\n");
  // Written atomically: nothing but the tree files and the report is left.
  for (const auto& entry : std::filesystem::directory_iterator(f.Own("0"))) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "Best0058.dat" || name[0] == 'T') << name;
  }
}

}  // namespace
}  // namespace kestrin::market
