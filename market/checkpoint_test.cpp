#include "market/checkpoint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/ini.h"
#include "common/test_files.h"
#include "market/data_series.h"
#include "market/model_test_fixture.h"

namespace kestrin::market {
namespace {

using kestrin::testing::ReadText;
using kestrin::testing::WriteText;
using testing::ModelFixture;

// A state with a different value in every item (the small vocabulary has two
// X and two Y symbols).
void FillState(MarketState& s) {
  s.Stop_No = 57;
  s.First = 0;
  s.Second = 500;
  auto value = [](int k, int salt) { return ((k * 7919 + salt * 104729) % 20011) / 64.0L - 150; };
  for (int k = 1; k <= 2; ++k) {
    s.XValues[k] = value(k, 1);
    s.YValues[k] = value(k, 2);
  }
  for (int k = 1; k <= kSlots; ++k) {
    s.Sigma[k] = value(k, 3);
    s.Holdings[k] = value(k, 4);
    s.Money[k] = value(k, 5);
    s.Wealth[k] = value(k, 6);
    s.Forecast[k] = value(k, 7);
    s.Ranking[k] = (k * 31) % 500 + 1;
  }
  for (int i = 1; i <= kTraders; ++i) {
    s.Income[i] = value(i, 8);
    s.TreeDepth[i] = i % 17;
    s.TreeNodes[i] = i % 101;
    s.IncomeSum[i] = value(i, 9) / 3;  // not a short decimal
    s.PrevIncomeSum[i] = value(i, 10) * 1e7L;
  }
  for (int k = 1; k <= 111; ++k) {
    s.dims.DimA[k] = value(k, 11) / 7;
    s.dims.DimB[k] = value(k, 12);
    s.dims.DimC[k] = value(k, 13) * 1e-9L;
  }
  s.NewPrice = 80.123456L;
  s.NewDividend = 1.5L;
  s.BuyNo = 120;
  s.SellNo = 80;
  s.BeSNo = 300;
  s.TotalBid = 12.5L;
  s.TotalOffer = 1.0L / 3;
  s.stats.TotalWealth = 123456.789L;
  for (int q = 1; q <= 5; ++q) s.stats.Twealth[q] = q / 15.0L;
  s.stats.AveDepth = 4.5L;
  s.stats.AveNode = 12.25L;
  s.stats.AveHi = 1.1L;
  s.stats.AveVijs = 90.5L;
  s.stats.AveSigma = 4.01L;
  s.stats.VarDepth = 2;
  s.stats.VarNode = 30;
  s.stats.VarHi = 0.5L;
  s.stats.VarVijs = 1.5L;
  s.stats.VarSigma = 0.25L;
  s.SucceedNo = 10;
  s.MartingaleNo = 20;
  s.VisitGenNo = 7;
  s.VisitLibNo = 0;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

TEST(CheckpointTest, TheLoaderReadsBackExactlyWhatTheSaverWrote) {
  for (const long double dividend : {1.5L, 123456.5L, -12345.25L}) {
    ModelFixture saver;
    FillState(saver.state());
    saver.state().NewDividend = dividend;
    SaveMarketCheckpoint(*saver.market, saver.dir / "Kestrin.ini", 42);
    const std::string text = ReadText(Backup1Path(saver.market->settings));
    const std::vector<std::string> lines = Lines(text);
    ASSERT_EQ(lines.size(), 8840u + 2 + 2);
    ASSERT_EQ(MarketCheckpointLines(2, 2), 8840 + 2 + 2);
    EXPECT_EQ(lines[0], "GEN=57  First=0  Second=500");
    EXPECT_EQ(lines[*MarketCheckpointLine("First", 2, 2) - 1], "0 500");
    EXPECT_EQ(lines.back(),
              " 5.00000000000000E-0001  1.50000000000000E+0000  2.50000000000000E-0001"
              " 10 20   7 0");

    ModelFixture loader;
    std::filesystem::copy_file(Backup1Path(saver.market->settings),
                               Backup1Path(loader.market->settings));
    loader.state().Stop_No = 57;
    EXPECT_EQ(LoadMarketCheckpoint(*loader.market), 42);
    EXPECT_EQ(loader.state().NewDividend, dividend);
    EXPECT_EQ(loader.state().First, 0);
    EXPECT_EQ(CheckpointText(loader.state(), 2, 2, 42), text) << dividend;
  }
}

TEST(CheckpointTest, ACachedTextEqualsAFreshOneAsTheStateMovesOn) {
  MarketState s;
  FillState(s);
  // Huge numbers, printed with every digit, that repeat across sections and
  // differ from one another only in sign or in the last bit.
  for (int i = 1; i <= kTraders; ++i) {
    s.Money[i] = 1e300L * i;
    s.Money[kTraders + i] = (i % 2 == 0 ? -1 : 1) * 1e300L * i;
    s.Wealth[i] = s.Money[kTraders + i];
    s.Income[i] = std::nextafter(s.Money[i], 0.0L);
  }
  CheckpointCache cache;
  for (int generation = 0; generation < 4; ++generation) {
    ASSERT_EQ(CachedCheckpointText(cache, s, 2, 2, 3), CheckpointText(s, 2, 2, 3)) << generation;
    // A generation: one buffer changes, the histories shift, a value turns -0.
    for (int i = 1; i <= kTraders; ++i) s.Money[s.Second + i] *= 1.1L;
    for (int i = 1; i <= kTraders; i += 3) s.Wealth[s.First + i] = s.Money[s.Second + i];
    s.Income[7] = -s.Income[7];
    s.Wealth[s.First + 3] = -0.0L;
    for (int k = 1; k <= 110; ++k) s.dims.DimA[k] = s.dims.DimA[k + 1];
    s.dims.DimA[111] = generation;
    s.dims.DimB[50] = s.dims.DimB[51];
    // Two lines of a history exchanged: the second one's text was taken over
    // by the first, and the lines after it are copied from elsewhere.
    std::swap(s.dims.DimC[20], s.dims.DimC[21]);
    s.XValues[2] = s.XValues[1];
  }
}

TEST(CheckpointTest, PriceAndDividendShareALineAndStayApartWhenTheDividendFillsItsField) {
  struct Case {
    long double dividend;
    const char* line;
  };
  const Case cases[] = {
      {1.5L, "    80.00000     1.50000"},
      {-0.5L, "    80.00000    -0.50000"},
      {123456.5L, "    80.00000 123456.50000"},
  };
  for (const Case& c : cases) {
    MarketState s;
    s.NewPrice = 80;
    s.NewDividend = c.dividend;
    const std::vector<std::string> lines = Lines(CheckpointText(s, 1, 1, 1));
    EXPECT_EQ(lines[*MarketCheckpointLine("NewDividend", 1, 1) - 1], c.line);
  }
}

struct SaveFixture : ModelFixture {
  std::string ini() { return dir / "Kestrin.ini"; }
  std::string b1() { return Backup1Path(market->settings); }
  std::string b11() { return Backup11Path(market->settings); }
  std::string FirstLine(const std::string& path) { return Lines(ReadText(path)).at(0); }
  void Save(int stopNo) {
    state().Stop_No = stopNo;
    SaveMarketCheckpoint(*market, ini(), 1);
  }
};

TEST(CheckpointTest, SavingRotatesTheOldFileUnlessItHoldsThisGeneration) {
  {  // first save of a fresh run
    SaveFixture f;
    f.Save(1);
    EXPECT_EQ(f.FirstLine(f.b1()), "GEN=1  First=500  Second=0");
    EXPECT_FALSE(std::filesystem::exists(f.b11()));
    EXPECT_EQ(ReadIniString("Common", "Stop_No", f.ini()), "1");
  }
  {  // a restart saves the generation it was restored from: both files stay
    SaveFixture f;
    WriteText(f.b1(), "GEN=1  First=500  Second=0 restored\r\n");
    WriteText(f.b11(), "GEN=0 older\r\n");
    f.market->backupGen = 1;  // as the resume leaves it
    f.Save(1);
    EXPECT_EQ(ReadText(f.b1()), "GEN=1  First=500  Second=0 restored\r\n");
    EXPECT_EQ(ReadText(f.b11()), "GEN=0 older\r\n");
    EXPECT_FALSE(std::filesystem::exists(ExactStatePath(f.market->settings)));
    // A fresh start never keeps a file it did not write, whatever its GEN:
    // it may be another run's.
    f.market->backupGen = -1;
    f.Save(1);
    EXPECT_EQ(ReadText(f.b11()), "GEN=1  First=500  Second=0 restored\r\n");
    EXPECT_EQ(f.FirstLine(f.b1()), "GEN=1  First=500  Second=0");
    EXPECT_TRUE(std::filesystem::exists(ExactStatePath(f.market->settings)));
  }
  {  // numbers are compared, not texts: GEN=12 is another generation than 1
    SaveFixture f;
    WriteText(f.b1(), "GEN=12  First=0  Second=500\r\n");
    f.Save(1);
    EXPECT_EQ(ReadText(f.b11()), "GEN=12  First=0  Second=500\r\n");
    EXPECT_EQ(f.FirstLine(f.b1()), "GEN=1  First=500  Second=0");
  }
  {  // one process saving generations 2, 2 and 3
    SaveFixture f;
    f.Save(2);
    const std::string gen2 = ReadText(f.b1());
    f.state().NewPrice = 99;
    f.Save(2);
    EXPECT_EQ(ReadText(f.b1()), gen2);
    EXPECT_FALSE(std::filesystem::exists(f.b11()));
    f.Save(3);
    EXPECT_EQ(ReadText(f.b11()), gen2);
    EXPECT_EQ(f.FirstLine(f.b1()), "GEN=3  First=500  Second=0");
  }
}

TEST(CheckpointTest, AResumeFindsTheCheckpointThatMatchesTheCounter) {
  struct Case {
    std::optional<int> backup1, backup11;  // GEN of each file, nullopt: missing
    int stopNo;
    int expected;  // -1: an error
  };
  const Case cases[] = {
      {7, 6, 7, 7},                        // consistent
      {6, 5, 7, 6},                        // killed before the rotation
      {6, std::nullopt, 7, 6},             // killed between delete and rename
      {std::nullopt, 6, 7, 6},             // killed after the rename
      {std::nullopt, std::nullopt, 1, 0},  // killed before the first checkpoint
      {12, std::nullopt, 1, 0},            // ... of a new run, an old checkpoint beside
      {1, std::nullopt, 1, 1},
      {5, std::nullopt, 7, -1},
      {std::nullopt, 5, 7, -1},
      {std::nullopt, std::nullopt, 7, -1},
  };
  for (const Case& c : cases) {
    SaveFixture f;
    auto write = [](const std::string& path, std::optional<int> gen) {
      if (gen) WriteText(path, "GEN=" + std::to_string(*gen) + "  First=0  Second=500\r\nrest\r\n");
    };
    write(f.b1(), c.backup1);
    write(f.b11(), c.backup11);
    if (c.expected < 0) {
      try {
        FindResumeCheckpoint(*f.market, c.stopNo);
        ADD_FAILURE() << "no error for Stop_No " << c.stopNo;
      } catch (const IoError& e) {
        const std::string text = e.what();
        EXPECT_NE(text.find("Backup1.txt"), std::string::npos) << text;
        EXPECT_NE(text.find("Backup11.txt"), std::string::npos) << text;
      }
      continue;
    }
    EXPECT_EQ(FindResumeCheckpoint(*f.market, c.stopNo), c.expected) << c.stopNo;
    if (c.expected > 0) {
      EXPECT_EQ(f.FirstLine(f.b1()), "GEN=" + std::to_string(c.expected) + "  First=0  Second=500");
      // the next save of that generation leaves the files as they are
      const std::string kept = ReadText(f.b1());
      f.Save(c.expected);
      EXPECT_EQ(ReadText(f.b1()), kept);
    }
  }
}

TEST(CheckpointTest, AMissingShortOrDamagedCheckpointFailsTheLoad) {
  SaveFixture f;
  f.state().Stop_No = 3;
  EXPECT_THROW(LoadMarketCheckpoint(*f.market), IoError);  // missing

  FillState(f.state());
  const std::string text = CheckpointText(f.state(), 2, 2, 1);
  WriteText(f.b1(), text.substr(0, text.size() / 2));
  try {
    LoadMarketCheckpoint(*f.market);
    ADD_FAILURE() << "a short file loaded";
  } catch (const IoError& e) {
    EXPECT_NE(std::string(e.what()).find("short"), std::string::npos) << e.what();
  }
}

// Every index and count of the text is checked before anything uses it,
// and a refusal names the file, the line and the value.
TEST(CheckpointTest, ValuesTheMarketCannotTakeAreRefusedNamingTheLine) {
  struct Case {
    const char* field;
    int k;  // the value's index in its field (1 for a single value)
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"First", 1, "7 500",
       "First: expected the offsets First and Second (0 and 500), found 7 and 500"},
      {"First", 1, "12345 -500",
       "First: expected the offsets First and Second (0 and 500), found 12345 and -500"},
      {"Ranking", 3, "99999", "Ranking[3]: expected a trader 1 to 500, found 99999"},
      {"Ranking", 2, "-5", "Ranking[2]: expected a trader 1 to 500, found -5"},
      {"Ranking", 503, "0", "Ranking[503]: expected a trader 1 to 500, found 0"},
      {"TreeDepth", 9, "-1", "TreeDepth[9]: expected 0 to 2147483647, found -1"},
      {"Ranking", 4, "99999999999", "the integer 99999999999 is out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    SaveFixture f;
    f.state().Stop_No = 3;
    FillState(f.state());
    // The rankings: each buffer the traders in some order.
    for (int k = 1; k <= kSlots; ++k) f.state().Ranking[k] = (k - 1) % kTraders + 1;
    std::vector<std::string> lines = Lines(CheckpointText(f.state(), 2, 2, 1));
    const int line = *MarketCheckpointLine(c.field, 2, 2) + c.k - 1;
    lines[static_cast<std::size_t>(line - 1)] = c.text;
    std::string text;
    for (const std::string& l : lines) text += l + "\r\n";
    WriteText(f.b1(), text);
    try {
      LoadMarketCheckpoint(*f.market);
      ADD_FAILURE() << "loaded";
    } catch (const IoError& e) {
      EXPECT_EQ(std::string(e.what()), f.b1() + ":" + std::to_string(line) + ": " + c.message);
    }
  }
}

// The exact state is checked as the text is, and also where the text does
// not show it: a value refused leaves the market as it was.
TEST(CheckpointTest, AnExactStateWithAValueRefusedRestoresNothing) {
  struct Case {
    const char* what;
    void (*damage)(MarketState&);
    const char* message;
  };
  const Case cases[] = {
      {"First", [](MarketState& s) { s.First = 12345; },
       "First: expected the offsets First and Second (0 and 500), found 12345 and 500"},
      {"Second", [](MarketState& s) { s.Second = -500; },
       "First: expected the offsets First and Second (0 and 500), found 0 and -500"},
      {"Ranking", [](MarketState& s) { s.Ranking[2] = -5; },
       "Ranking[2]: expected a trader 1 to 500, found -5"},
      {"Ranking twice", [](MarketState& s) { s.Ranking[600] = s.Ranking[601]; },
       "Ranking[601]: trader 101 is ranked twice in one buffer"},
      {"Money", [](MarketState& s) { s.Money[7] = std::numeric_limits<long double>::infinity(); },
       "Money[7]: expected a finite number, found INF"},
      {"NewPrice",
       [](MarketState& s) { s.NewPrice = std::numeric_limits<long double>::quiet_NaN(); },
       "NewPrice: expected a finite number, found NAN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SaveFixture f;
    FillState(f.state());
    for (int k = 1; k <= kSlots; ++k) f.state().Ranking[k] = (k - 1) % kTraders + 1;
    const MarketState sound = f.state();
    c.damage(f.state());
    const std::string bytes = MarketExactBytes(*f.market, 1);
    f.state() = sound;
    f.state().NewPrice = 1;
    try {
      RestoreMarketExact(*f.market, "Backup1.exact", bytes);
      ADD_FAILURE() << "restored";
    } catch (const IoError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Backup1.exact: ") + c.message);
    }
    EXPECT_EQ(f.state().NewPrice, 1);
  }
  // A sound one comes back to the bit.
  SaveFixture f;
  FillState(f.state());
  for (int k = 1; k <= kSlots; ++k) f.state().Ranking[k] = (k - 1) % kTraders + 1;
  const std::string bytes = MarketExactBytes(*f.market, 9);
  const std::string text = CheckpointText(f.state(), 2, 2, 9);
  SaveFixture g;
  EXPECT_EQ(RestoreMarketExact(*g.market, "Backup1.exact", bytes), 9);
  EXPECT_EQ(CheckpointText(g.state(), 2, 2, 9), text);
  EXPECT_EQ(MarketExactBytes(*g.market, 9), bytes);
}

TEST(CheckpointTest, TheLoadPositionsTheExtraValuesAtTheCheckpointsGeneration) {
  // The run read line 1 at its fresh start and one more in each body up to
  // the checkpoint's: 1, 2, 3, 1, 2, 3 for Stop_No = 5 at the top of body 5,
  // then 1 next; the checkpoint of a stop at the end of body 4 (its lags not
  // yet shifted: XValues[1] is not NewPrice) had read 1, 2, 3, 1, 2.
  struct Case {
    const char* what;
    long double X1, Y1;  // NewPrice 81, NewDividend 9
    CheckpointLags lags;
    int current, next;
  };
  for (const Case& c :
       {Case{"shifted", 81, 90, CheckpointLags::Shifted, 3, 1},
        Case{"a stop, the price moved", 80, 90, CheckpointLags::AwaitShift, 2, 3},
        Case{"a stop, the dividend moved", 81, 88.5L, CheckpointLags::AwaitShift, 2, 3}}) {
    SCOPED_TRACE(c.what);
    ModelFixture f([](MarketSettings& s) { s.symbols.Extra_Var = "E1\\"; });
    WriteText(f.market->settings.ExData_File, "1\r\n2\r\n3\r\n");
    MarketState saved;
    saved.NewPrice = 81;
    saved.NewDividend = 9;
    saved.XValues[1] = c.X1;
    saved.YValues[1] = c.Y1;
    WriteText(Backup1Path(f.market->settings), CheckpointText(saved, 2, 2, 1));
    f.state().Stop_No = 5;
    LoadMarketCheckpoint(*f.market);
    EXPECT_EQ(LagsAtCheckpoint(f.state(), 2, 2), c.lags);
    EXPECT_EQ(f.state().ExtraValues[1], c.current);
    f.market->extra->ReadLine(f.state().ExtraValues.data());
    EXPECT_EQ(f.state().ExtraValues[1], c.next);
  }
}

// The layout number names the field list: a change of the list (a field
// added, moved or resized) fails here until kMarketExactLayout is raised and
// the list's digest recorded beside it, so that the exact states of older
// builds are read as of another layout and the resume falls back to the
// text.
TEST(CheckpointTest, TheLayoutNumberNamesTheFieldList) {
  const std::string signature = MarketLayoutSignature();
  EXPECT_EQ(kMarketExactLayout, 2u);
  EXPECT_EQ(TextDigest(signature), 0x42a169160a2b8a6fu) << signature;
}

}  // namespace
}  // namespace kestrin::market
