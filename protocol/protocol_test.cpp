/*
 * Tests the texts by which the programs and their user keep in step: flags in the settings file,
 * the names of signal files, the score file, and the README's tables, which must match what the
 * code produces. The file tests work in a temporary directory of their own and compare exact bytes
 * or whole messages, so a changed blank, line end or wording fails here. The README tests read the
 * source tree named by KESTRIN_SOURCE_DIR instead.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/format.h"
#include "common/ini.h"
#include "common/test_files.h"
#include "protocol/flags.h"
#include "protocol/run_comparison.h"
#include "protocol/scores.h"
#include "protocol/signal_files.h"

namespace kestrin::protocol {
namespace {

using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

TEST(FlagFile, WritesAndReadsEachFlagUnderItsOwnKey) {
  TempDir dir;
  const FlagFile flags(dir / "Kestrin.ini");
  flags.Set(ControlFlag::Running);
  flags.Clear(ControlFlag::Exit);
  flags.Write(ControlFlag::Stop_No, 57);
  flags.Set(ControlFlag::No_Memory);
  // The file did not exist before the first Set. The keys stand in the order of the calls, Set
  // giving 1 and Clear giving 0, with CR LF after each line.
  EXPECT_EQ(ReadText(flags.path()),
            "[Common]\r\nRunning=1\r\nExit=0\r\nStop_No=57\r\nNo_Memory=1\r\n");
  EXPECT_TRUE(flags.IsSet(ControlFlag::Running));
  EXPECT_FALSE(flags.IsSet(ControlFlag::Exit));
  EXPECT_FALSE(flags.IsSet(ControlFlag::Stop_No));  // only the text "1" is set
  EXPECT_EQ(flags.Text(ControlFlag::Stop_No), "57");
}

// The watchdog's reading: "0" in front of the text, then a strict integer.
TEST(FlagFile, NumberReadsMissingAndEmptyAsZeroAndRefusesOtherText) {
  TempDir dir;
  const FlagFile flags(dir / "Kestrin.ini");
  EXPECT_EQ(flags.Number(ControlFlag::Stop_No), 0);  // no file
  struct Case {
    const char* text;
    int value;
  };
  // With the 0 in front, the empty text becomes "0" and "007" becomes "0007", which is still 7.
  for (const Case& c : {Case{"", 0}, Case{"12", 12}, Case{"007", 7}, Case{"1", 1}}) {
    WriteIniString("Common", "Stop_No", c.text, flags.path());
    EXPECT_EQ(flags.Number(ControlFlag::Stop_No), c.value) << "'" << c.text << "'";
  }
  // The 0 in front does not rescue these: "-1" turns into "0-1" and "1.5" into "01.5", and neither
  // is an integer.
  for (const char* bad : {"x", "-1", "1.5"}) {
    WriteIniString("Common", "Stop_No", bad, flags.path());
    try {
      (void)flags.Number(ControlFlag::Stop_No);
      // Reached only when Number returned instead of throwing. The handler below then wants both
      // the key and the file in the message, so that the user knows what to mend.
      ADD_FAILURE() << bad << " converted";
    } catch (const ConversionError& e) {
      EXPECT_NE(std::string(e.what()).find("Stop_No"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(flags.path()), std::string::npos) << e.what();
    }
  }
}

TEST(FlagStates, AreTheTableOfTheReadme) {
  const std::string readme = ReadText(std::string(KESTRIN_SOURCE_DIR) + "/README.md");
  // The table must occur in the README byte for byte. On a failure the message prints the table as
  // the code makes it, ready to compare.
  EXPECT_NE(readme.find(FlagStateTable()), std::string::npos) << FlagStateTable();
}

TEST(LeftOutOfComparison, IsTheTableOfTheReadme) {
  const std::string readme = ReadText(std::string(KESTRIN_SOURCE_DIR) + "/README.md");
  EXPECT_NE(readme.find(LeftOutOfComparisonTable()), std::string::npos)
      << LeftOutOfComparisonTable();
}

// Each entry as a comparison of two runs, or of a resumed run, meets it.
TEST(LeftOutOfComparison, NamesTheFilesOfEachComparison) {
  // No row has twoRuns true and afterAResume false, since a resumed run leaves out whatever two
  // runs do. The last rows are near misses: Backup2.txt beside Backup1.txt, a .tmp name without
  // the process id and count, and an Earlier directory that is not at the top of the run
  // directory.
  struct Case {
    const char* path;
    bool twoRuns;
    bool afterAResume;
  } cases[] = {
      {"Kestrin.ini", true, true},
      {"Market/Backup1.exact", true, true},
      {"Market/.Backup1.exact.spare", true, true},
      {"Kestrinp.lock", true, true},
      {"Earlier/run-1a2b/Market/Data1.txt", true, true},
      {"Market/Backup1.txt", false, true},
      {"Market/Backup11.txt", false, true},
      {"KestrinAp.log", false, true},
      {"Market/3/.T0004.dat.tmp123-7", false, true},
      {"Market/Backup2.txt", false, false},
      {"Market/Backup22.txt", false, false},
      {"KestrinA.ini", false, false},
      {"Market/Data1.txt", false, false},
      {"Market/.notes.tmp", false, false},
      {"Market/Earlier/x", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsLeftOutOfComparison(c.path, Comparison::TwoRuns), c.twoRuns) << c.path;
    EXPECT_EQ(IsLeftOutOfComparison(c.path, Comparison::AfterAResume), c.afterAResume) << c.path;
  }
}

TEST(SignalFiles, AreNamedGenAndTheCounterAndRecognisedWithoutRegardToCase) {
  EXPECT_EQ(SignalFileName("Run/Market/", 12), "Run/Market/Gen12");
  EXPECT_EQ(SignalFileName("Market/", 0), "Market/Gen0");
  // Only the first three letters count, so a name with no number after them, or with other text,
  // is recognised too.
  for (const char* name : {"Gen0", "gEN9", "Generator.txt", "GEN"})
    EXPECT_TRUE(IsSignalFileName(name)) << name;
  // "Ge" and the empty name are shorter than the prefix, and in "AGen1" it does not stand at the
  // start.
  for (const char* name : {"AGen1", "Ge", "", "Data1.txt"})
    EXPECT_FALSE(IsSignalFileName(name)) << name;
}

// Fills entries 1 to kScoreCount, entry 1 being the first line of the file. Most thirds have no
// end in decimal, so they use every digit of the format, and the tiny entry 17 needs a three-digit
// exponent.
ScoreTable Scores() {
  ScoreTable scores{};
  for (int k = 1; k <= kScoreCount; ++k) scores[k] = k / 3.0L + 7;
  scores[17] = 1e-300L;
  return scores;
}

TEST(Scores, ReadBackWhatWasWrittenToTheLastDigitOfTheFormat) {
  TempDir dir;
  const std::string path = dir / "Mape.txt";
  const ScoreTable written = Scores();
  WriteScores(path, written);
  const std::string text = ReadText(path);
  EXPECT_EQ(text.substr(0, 25), FormatScientific(written[1]) + "\r\n");
  // Each line is 23 characters of number and CR LF, 25 bytes in all. The offsets of the damaged
  // files in the next test rest on this width.
  EXPECT_EQ(text.size(), 500u * 25);
  ScoreTable read{};
  ReadScores(path, read);
  for (int k = 1; k <= kScoreCount; ++k) {
    // Compares the formatted texts, not the values: the format rounds, so 22/3 does not come back
    // as the same long double.
    ASSERT_EQ(FormatScientific(read[k]), FormatScientific(written[k])) << k;
  }
}

// A file that is not whole is an error naming the file, the line and how
// many of the 500 scores it held, never scores of 0 (the best there are);
// the rest of a line is ignored. A missing file is an error too: the school
// writes it before it deletes the signal file, so nothing is worth waiting for.
TEST(Scores, AShortDamagedOrMissingFileIsAnErrorNamingFileLineAndCount) {
  TempDir dir;
  const std::string path = dir / "Mape.txt";
  std::string whole = FormatScores(Scores());
  std::string garbled = whole;
  garbled.replace(25 * 299, 23, "0x1P3");
  std::string negative = whole;
  negative.replace(25 * 6, 23, "-5.00000000000000E-0001");
  whole.replace(0, 23, "    5 and more blanks  ");  // the rest of a line is ignored
  const struct {
    const char* what;
    std::string text;
    std::string error;  // empty: read without error
  } cases[] = {
      {"whole", whole, ""},
      {"empty", "", path + ":1: the file ends after 0 of the 500 scores"},
      {"two lines", "5\r\n6\r\n", path + ":3: the file ends after 2 of the 500 scores"},
      // A score cut short reads as a shorter number; the next one is missing.
      {"cut inside line 124", whole.substr(0, 25 * 123 + 7),
       path + ":124: the file ends after 124 of the 500 scores"},
      {"cut before line 124", whole.substr(0, 25 * 123),
       path + ":124: the file ends after 123 of the 500 scores"},
      {"last line missing", whole.substr(0, 25 * 499),
       path + ":500: the file ends after 499 of the 500 scores"},
      {"blank lines only", "\r\n\r\n  \r\n", path + ":4: the file ends after 0 of the 500 scores"},
      {"garbled line 300", garbled,
       path + ":300: expected a number, found '0x1P3' (after 299 of the 500 scores)"},
      {"negative score on line 7", negative,
       path + ":7: score 7 is negative (-0.5); a score is a sum of absolute errors"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteText(path, c.text);
    ScoreTable read{};
    std::string error;
    try {
      ReadScores(path, read);
    } catch (const IoError& e) {
      error = e.what();
    }
    // The whole message is compared, and an error that was expected but not thrown shows up as an
    // empty text.
    EXPECT_EQ(error, c.error);
    if (c.error.empty()) {
      EXPECT_EQ(read[1], 5);
      EXPECT_EQ(FormatScientific(read[500]), FormatScientific(Scores()[500]));
    }
  }

  // The loop left the file of its last case behind, so it has to go before the missing file can be
  // tried.
  std::filesystem::remove(path);
  ScoreTable read{};
  try {
    ReadScores(path, read);
    ADD_FAILURE() << "no error";
  } catch (const IoError& e) {
    // rfind with position 0 matches only at the start of the message. What stands between this
    // beginning and the hint checked next is left open.
    EXPECT_EQ(std::string(e.what()).rfind(path + ": cannot open", 0), 0u) << e.what();
    EXPECT_NE(std::string(e.what()).find("without writing its scores"), std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace kestrin::protocol
