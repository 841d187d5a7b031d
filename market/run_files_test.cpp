/*
 * Checks the run files byte for byte and the rules that choose a History set, within the test
 * process and without starting the market or the school. The tests that touch the disk work in a
 * TempDir of their own: they fill a state by hand, write it, and compare the raw text or the
 * values read back. Expected texts are partly literals and partly made with the formatting
 * functions, so the literals are what pins the number forms themselves.
 */
#include "market/run_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>

#include "common/errors.h"
#include "common/files.h"
#include "common/format.h"
#include "common/test_files.h"

namespace kestrin::market {
namespace {

using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

TEST(DataFile, WritesFixedSevenThreeWithTwoBlanksAndNoLastLineEnd) {
  MarketState s;
  // Chosen for the three widths: 123.457 after rounding fills the 7 characters, 5.000 is padded
  // with two blanks, and 2000.250 overruns to 8.
  s.XValues[1] = 123.4567L;
  s.XValues[2] = 5;
  s.XValues[3] = 2000.25L;
  s.XValues[4] = 99;  // beyond nX: not written
  s.YValues[1] = -1.5L;
  s.YValues[2] = 0;
  EXPECT_EQ(DataFileText(s, 3, 2), "123.457    5.000  2000.250  \r\n -1.500    0.000  ");

  TempDir dir;
  WriteDataFile(dir / "Data.txt", s, 3, 2);
  MarketState back;
  ReadDataFile(dir / "Data.txt", 3, 2, back);
  // The file holds three decimals, so 123.4567 comes back as 123.457, while 2000.25 and -1.5 lose
  // nothing.
  EXPECT_EQ(back.XValues[1], 123.457L);
  EXPECT_EQ(back.XValues[3], 2000.25L);
  EXPECT_EQ(back.YValues[1], -1.5L);
}

TEST(DataFile, ReadingIgnoresSurplusOnLineOneAndContinuesAShortOneOnLineTwo) {
  TempDir dir;
  WriteText(dir / "Data.txt", "1 2 3 4\r\n5 6\r\n");
  MarketState s;
  ReadDataFile(dir / "Data.txt", 2, 2, s);
  EXPECT_EQ(s.XValues[2], 2);
  EXPECT_EQ(s.YValues[1], 5);
  EXPECT_EQ(s.YValues[2], 6);

  ReadDataFile(dir / "Data.txt", 5, 1, s);  // line 1 holds only 4
  EXPECT_EQ(s.XValues[5], 5);
  EXPECT_EQ(s.YValues[1], 0);  // read after skipping line 2: the end of the file

  // A token that is not a number is an error, unlike an absent number, which reads as 0.
  WriteText(dir / "Data.txt", "1 x\r\n");
  EXPECT_THROW(ReadDataFile(dir / "Data.txt", 2, 1, s), IoError);
  EXPECT_THROW(ReadDataFile(dir / "missing.txt", 2, 1, s), IoError);
}

TEST(WindowFiles, RoundTripOneScientificValuePerLine) {
  TempDir dir;
  const WindowFiles files{dir / "A.txt", dir / "B.txt", dir / "C.txt"};
  gp::History h;
  for (int i = 1; i <= 111; ++i) {
    // Multiples of 1/8 are exact in binary and short in decimal, so DimA can be compared with ==
    // after the round trip. The multiples of 0.001 in DimC are not exact in binary, so their
    // formatted texts are compared instead.
    h.DimA[i] = 80 + i * 0.125L;
    h.DimB[i] = -i;
    h.DimC[i] = i * 1e-3L;
  }
  WriteWindowFiles(files, h);
  const std::string a = ReadText(files.A);
  EXPECT_EQ(a.size(), 111u * 25);
  EXPECT_EQ(a.substr(0, 25), " 8.01250000000000E+0001\r\n");
  EXPECT_EQ(ReadText(files.B).substr(25 * 110), "-1.11000000000000E+0002\r\n");

  gp::History back;
  ReadWindowFiles(files, back);
  for (int i = 1; i <= 111; ++i) {
    ASSERT_EQ(back.DimA[i], h.DimA[i]) << i;
    ASSERT_EQ(back.DimB[i], h.DimB[i]) << i;
    ASSERT_EQ(FormatScientific(back.DimC[i]), FormatScientific(h.DimC[i])) << i;
  }
  // A missing file throws even though A and B can still be read; only missing lines count as
  // zeros.
  std::remove(files.C.c_str());
  EXPECT_THROW(ReadWindowFiles(files, back), IoError);
}

// The staged files reach their names only at Commit, each generation's
// text is written over the spare of the generation before last, and the end
// of a run takes the spares away. A new spare takes the file's permissions.
TEST(StagedRunFiles, CommitPutsTheTextsInPlaceAndKeepsThePreviousAsTheSpare) {
  TempDir dir;
  const std::string data = dir / "Data.txt";
  const WindowFiles windows{dir / "A.txt", dir / "B.txt", dir / "C.txt"};
  MarketState s;
  s.XValues[1] = 1;
  s.YValues[1] = 2;
  s.dims.DimA[1] = 3;
  // Only the data file exists beforehand, so the first Commit goes both ways: an exchange for
  // Data.txt, a plain rename for the window files.
  WriteText(data, "old");
  ASSERT_EQ(::chmod(data.c_str(), 0640), 0);
  StagedRunFiles files;
  files.Stage(data, windows, s, 1, 1);
  EXPECT_EQ(ReadText(data), "old");  // not in place before Commit
  EXPECT_FALSE(FileExists(windows.A));
  files.Commit();
  const std::string first = ReadText(data);
  EXPECT_EQ(first, DataFileText(s, 1, 1));
  // The exchange gave the spare's name to the replaced file, which is why the old text is found
  // here.
  EXPECT_EQ(ReadText(dir / ".Data.txt.spare"), "old");
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  // The mode was copied to the new spare by Stage and came along with the exchange, since
  // permissions belong to the file and not to its name.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(ReadText(windows.A).substr(0, 25), " 3.00000000000000E+0000\r\n");

  s.XValues[1] = 10;  // a longer text, then a shorter one, over the spares
  files.Stage(data, windows, s, 1, 1);
  files.Commit();
  s.XValues[1] = 5;
  files.Stage(data, windows, s, 1, 1);
  files.Commit();
  EXPECT_EQ(ReadText(data), DataFileText(s, 1, 1));
  // Three Commits have run with 1, 10 and 5, so the spare holds the second text; the state goes
  // back to 10 to build what is expected.
  s.XValues[1] = 10;
  EXPECT_EQ(ReadText(dir / ".Data.txt.spare"), DataFileText(s, 1, 1));

  StagedRunFiles::RemoveSpares(data, windows);
  // The window files have spares by now too: their first ones were renamed away, but the second
  // Stage made new ones and the exchange kept them.
  for (const std::string name : {"Data.txt", "A.txt", "B.txt", "C.txt"}) {
    EXPECT_TRUE(FileExists(dir / name)) << name;
    EXPECT_FALSE(FileExists(dir / ("." + name + ".spare"))) << name;
  }
}

TEST(HistorySets, TheCounterAndGGapChooseTheSetAndTheLearning) {
  struct Case {
    int m, g;
    std::string_view set;
    bool learns;
  };
  // The rows cover the special gaps 1 and 2 and ordinary ones. Remainder 0 gives Historyk for g =
  // 1, History1 for g = 2 and no set for g = 3 or 20. Learning is true in just the rows that
  // expect Historyk.
  const Case cases[] = {
      {2, 1, kHistoryk, true},    {3, 1, kHistoryk, true},  {2, 2, kHistory1, false},
      {3, 2, kHistoryk, true},    {4, 2, kHistory1, false}, {2, 3, kHistory1, false},
      {3, 3, "", false},          {4, 3, kHistoryk, true},  {21, 20, kHistoryk, true},
      {22, 20, kHistory1, false}, {40, 20, "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HistorySetDue(c.m, c.g), c.set) << c.m << " " << c.g;
    EXPECT_EQ(IsLearningGeneration(c.m, c.g), c.learns) << c.m << " " << c.g;
  }
  EXPECT_THROW(HistorySetDue(2, 0), ArithmeticFault);
  EXPECT_THROW(IsLearningGeneration(2, 0), ArithmeticFault);
}

TEST(HistorySets, HoldTheHalfFirstInTheOrderOfTheFiles) {
  MarketState s;
  s.First = 500;
  s.Second = 0;
  for (int slot = 1; slot <= kSlots; ++slot) {
    s.Holdings[slot] = slot;
    s.Wealth[slot] = 2 * slot;
    s.Money[slot] = 3 * slot;
    s.Sigma[slot] = 4 * slot;
    s.Forecast[slot] = 5 * slot;
    s.Ranking[slot] = slot;
  }
  TempDir dir;
  WriteHistorySet(dir.path() + "/", kHistory1, s);  // a doubled separator reaches the same files
  const struct {
    const char* ext;
    std::string line1, line500;
  } files[] = {
      {".h", FormatScientific(501), FormatScientific(1000)},
      {".w", FormatScientific(1002), FormatScientific(2000)},
      {".m", FormatScientific(1503), FormatScientific(3000)},
      {".s", FormatScientific(2004), FormatScientific(4000)},
      {".v", FormatScientific(2505), FormatScientific(5000)},
      {".f", "501", "1000"},
  };
  for (const auto& f : files) {
    const std::string text = ReadText(dir / (std::string("History1") + f.ext));
    // Comparing the CR LF as well makes sure that the number ends there, so that 5011 would not
    // pass for 501.
    EXPECT_EQ(text.substr(0, f.line1.size() + 2), f.line1 + "\r\n") << f.ext;
    EXPECT_EQ(text.substr(text.size() - f.line500.size() - 2), f.line500 + "\r\n") << f.ext;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 500) << f.ext;
  }
}

}  // namespace
}  // namespace kestrin::market
