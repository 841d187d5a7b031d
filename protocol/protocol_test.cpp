#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/format.h"
#include "common/ini.h"
#include "common/test_files.h"
#include "protocol/flags.h"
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
  EXPECT_EQ(ReadText(flags.path()), "[Common]\r\nRunning=1\r\nExit=0\r\nStop_No=57\r\nNo_Memory=1\r\n");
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
  for (const Case& c : {Case{"", 0}, Case{"12", 12}, Case{"007", 7}, Case{"1", 1}}) {
    WriteIniString("Common", "Stop_No", c.text, flags.path());
    EXPECT_EQ(flags.Number(ControlFlag::Stop_No), c.value) << "'" << c.text << "'";
  }
  for (const char* bad : {"x", "-1", "1.5"}) {
    WriteIniString("Common", "Stop_No", bad, flags.path());
    try {
      (void)flags.Number(ControlFlag::Stop_No);
      ADD_FAILURE() << bad << " converted";
    } catch (const ConversionError& e) {
      EXPECT_NE(std::string(e.what()).find("Stop_No"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(flags.path()), std::string::npos) << e.what();
    }
  }
}

TEST(FlagStates, AreTheTableOfTheReadme) {
  const std::string readme = ReadText(std::string(KESTRIN_SOURCE_DIR) + "/README.md");
  EXPECT_NE(readme.find(FlagStateTable()), std::string::npos) << FlagStateTable();
}

TEST(SignalFiles, AreNamedGenAndTheCounterAndRecognisedWithoutRegardToCase) {
  EXPECT_EQ(SignalFileName("Run/Market/", 12), "Run/Market/Gen12");
  EXPECT_EQ(SignalFileName("Market/", 0), "Market/Gen0");
  for (const char* name : {"Gen0", "gEN9", "Generator.txt", "GEN"}) EXPECT_TRUE(IsSignalFileName(name)) << name;
  for (const char* name : {"AGen1", "Ge", "", "Data1.txt"}) EXPECT_FALSE(IsSignalFileName(name)) << name;
}

ScoreTable Scores() {
  ScoreTable scores{};
  for (int k = 1; k <= kScoreCount; ++k) scores[k] = k / 3.0L - 7;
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
  EXPECT_EQ(text.size(), 500u * 25);
  ScoreTable read{};
  ReadScores(path, read, {});
  for (int k = 1; k <= kScoreCount; ++k) {
    ASSERT_EQ(FormatScientific(read[k]), FormatScientific(written[k])) << k;
  }
}

// Today's contract for a file that is not whole: missing scores read as 0,
// the best score there is, and the rest of a line is ignored; a token that
// is not a number names the file and the line.
TEST(Scores, AShortFileReadsItsMissingScoresAsZeroAndADamagedOneIsAnError) {
  TempDir dir;
  const std::string path = dir / "Mape.txt";
  WriteText(path, "5\r\n6 and more\r\n");
  ScoreTable read = Scores();
  ReadScores(path, read, {});
  EXPECT_EQ(read[1], 5);
  EXPECT_EQ(read[2], 6);
  for (int k = 3; k <= kScoreCount; ++k) ASSERT_EQ(read[k], 0) << k;

  WriteText(path, "1\r\nbad\r\n");
  try {
    ReadScores(path, read, {});
    ADD_FAILURE() << "no error";
  } catch (const IoError& e) {
    EXPECT_EQ(std::string(e.what()), path + ":2: expected a number, found 'bad'");
  }
}

// Until the school has written the file, the reader pumps and tries again.
TEST(Scores, AreReadOnceTheFileCanBeOpened) {
  TempDir dir;
  const std::string path = dir / "Mape.txt";
  int pumps = 0;
  ScoreTable read{};
  ReadScores(path, read, [&] {
    if (++pumps == 3) WriteScores(path, Scores());
  });
  EXPECT_EQ(pumps, 3);
  EXPECT_EQ(FormatScientific(read[500]), FormatScientific(Scores()[500]));
}

}  // namespace
}  // namespace kestrin::protocol
