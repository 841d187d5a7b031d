#include "school/checkpoint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "common/format.h"
#include "common/ini.h"
#include "protocol/checkpoint_files.h"
#include "protocol/test_harness.h"
#include "school/test_school.h"

namespace kestrin::school {
namespace {

using kestrin::testing::Lines;
using kestrin::testing::ReadText;
using kestrin::testing::WriteText;
using testing::SchoolFixture;

// A state with every kind of value: negative and large data values, slots
// without a file (TreeNo 0), negative history values, a broken model's score.
void FillState(School& school, int salt) {
  school.Stop_No = 12 + salt;
  school.First = 500;
  school.Second = 0;
  for (int i = 1; i <= kDataValues; ++i) {
    school.DataLine1[i] = 80.125L * i - 700 + salt;
    school.DataLine2[i] = -0.5L * i;
  }
  for (int i = 1; i <= kSlots; ++i) school.TreeNo[i] = i <= 500 ? i : (i % 3 == 0 ? 0 : i);
  for (int t = 1; t <= 111; ++t) {
    school.dims.DimA[t] = 90 + t / 7.0L;
    school.dims.DimB[t] = -0.125L * t;
    school.dims.DimC[t] = 1.0e-5L * t + salt;
  }
  for (int k = 1; k <= kModels; ++k) school.MapeTable[k] = k / 3.0L;
  school.MapeTable[17] = gp::kBrokenScore;
}

TEST(SchoolCheckpoint, TextMadeFromTheLastOneIsTheTextFormattedAnew) {
  // Generation after generation, as a run changes the state: the histories
  // move on by one point, scores repeat within a text and across texts,
  // TreeNo changes now and then; values that print alike but differ in
  // their bits (0 and -0) must keep their own lines.
  SchoolFixture f;
  School& school = f.school;
  FillState(school, 0);
  CheckpointPieces pieces;
  for (int generation = 0; generation < 6; ++generation) {
    SCOPED_TRACE(generation);
    if (generation > 0) {
      for (int t = 1; t <= 110; ++t) {
        school.dims.DimA[t] = school.dims.DimA[t + 1];
        school.dims.DimB[t] = school.dims.DimB[t + 1];
        school.dims.DimC[t] = school.dims.DimC[t + 1];
      }
      school.dims.DimA[111] = 95 + generation / 3.0L;
      school.dims.DimB[111] = generation % 2 == 0 ? 0.0L : -0.0L;
      school.dims.DimC[111] = school.dims.DimA[60];
    }
    for (int k = 1; k <= kModels; ++k) school.MapeTable[k] = (k % 7 + generation) / 3.0L;
    school.MapeTable[3] = generation % 2 == 0 ? -0.0L : 0.0L;
    if (generation == 3) school.TreeNo[700] = 12;
    ++school.Stop_No;
    ASSERT_EQ(FormatSchoolCheckpoint(school, pieces), FormatSchoolCheckpoint(school));
  }
}

TEST(SchoolCheckpoint, RoundTripRestoresTheState) {
  SchoolFixture f;
  FillState(f.school, 0);
  SaveSchoolCheckpoint(f.school);

  const std::string text = ReadText(f.dir / "Backup2.txt");
  const auto lines = Lines(text);
  ASSERT_EQ(lines.size(), 1867u);
  ASSERT_EQ(SchoolCheckpointLines(), 1867);
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
  // The line of entry k of a field.
  const auto at = [&lines](std::string_view field, int k) {
    return lines.at(static_cast<std::size_t>(SchoolCheckpointLine(field).value() + k - 2));
  };
  EXPECT_EQ(at("GEN", 1), "GEN=12  First=500  Second=0");
  EXPECT_EQ(at("DataLine1", 1), "  -619.87500");  // fixed 12.5
  EXPECT_EQ(at("TreeNo", 501), "0");
  EXPECT_EQ(at("First", 1), "500 0");
  EXPECT_EQ(at("DimB", 1), "-1.25000000000000E-0001");
  EXPECT_EQ(at("MapeTable", 17), " 1.00000000000000E+4000");  // a broken score
  EXPECT_EQ(SchoolCheckpointLine("MapeTable").value() + 499, 1867);
  EXPECT_EQ(ReadIniString("Common", "Stop_No", f.school.SchoolIniFile), "12");

  SchoolFixture g;
  g.school.settings.Data_Path = f.school.settings.Data_Path;
  g.school.First = 0;
  g.school.Second = 500;
  LoadSchoolCheckpoint(g.school);
  EXPECT_EQ(g.school.First, 500);
  EXPECT_EQ(g.school.Second, 0);
  EXPECT_EQ(g.school.TreeNo, f.school.TreeNo);
  auto same = [](long double a, long double b) {
    return FormatScientific(a) == FormatScientific(b);
  };
  for (int i = 1; i <= kDataValues; ++i) {
    ASSERT_EQ(FormatFixed(g.school.DataLine1[i], 12, 5), FormatFixed(f.school.DataLine1[i], 12, 5));
    ASSERT_EQ(FormatFixed(g.school.DataLine2[i], 12, 5), FormatFixed(f.school.DataLine2[i], 12, 5));
  }
  for (int t = 1; t <= 111; ++t) {
    ASSERT_TRUE(same(g.school.dims.DimA[t], f.school.dims.DimA[t])) << t;
    ASSERT_TRUE(same(g.school.dims.DimB[t], f.school.dims.DimB[t])) << t;
    ASSERT_TRUE(same(g.school.dims.DimC[t], f.school.dims.DimC[t])) << t;
  }
  for (int k = 1; k <= kModels; ++k)
    ASSERT_TRUE(same(g.school.MapeTable[k], f.school.MapeTable[k])) << k;
  // Saving the restored state writes the same file again.
  g.school.Stop_No = 12;
  g.school.SchoolIniFile = f.school.SchoolIniFile;
  EXPECT_EQ(FormatSchoolCheckpoint(g.school), text);
}

TEST(SchoolCheckpoint, EverySaveRotatesThePreviousFile) {
  SchoolFixture f;
  FillState(f.school, 0);
  SaveSchoolCheckpoint(f.school);
  EXPECT_FALSE(std::filesystem::exists(f.dir / "Backup22.txt"));
  const std::string first = ReadText(f.dir / "Backup2.txt");

  SaveSchoolCheckpoint(f.school);  // the same state: two identical files
  EXPECT_EQ(ReadText(f.dir / "Backup22.txt"), first);
  EXPECT_EQ(ReadText(f.dir / "Backup2.txt"), first);

  FillState(f.school, 1);
  SaveSchoolCheckpoint(f.school);
  EXPECT_EQ(ReadText(f.dir / "Backup22.txt"), first);
  EXPECT_NE(ReadText(f.dir / "Backup2.txt"), first);
  EXPECT_EQ(ReadIniString("Common", "Stop_No", f.school.SchoolIniFile), "13");

  // No temporary file is left beside them; the exact state's spare holds
  // the one before.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(f.dir.path())) {
    if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".Backup2.exact.spare", "Backup2.exact", "Backup2.txt",
                                             "Backup22.txt", "KestrinA.ini"}));
  const std::optional<ExactState> exact =
      ReadExactState(f.dir / "Backup2.exact", kSchoolExactLayout);
  const std::optional<ExactState> spare =
      ReadExactState(f.dir / ".Backup2.exact.spare", kSchoolExactLayout);
  ASSERT_TRUE(exact && spare);
  EXPECT_EQ(exact->textDigest, TextDigest(ReadText(f.dir / "Backup2.txt")));
  EXPECT_EQ(spare->textDigest, TextDigest(first));
}

TEST(SchoolCheckpoint, MissingOrShortFileFailsTheRestore) {
  SchoolFixture f;
  EXPECT_THROW(LoadSchoolCheckpoint(f.school), IoError);

  FillState(f.school, 0);
  const std::string text = FormatSchoolCheckpoint(f.school);
  WriteText(f.dir / "Backup2.txt", text.substr(0, text.size() / 2));
  try {
    LoadSchoolCheckpoint(f.school);
    FAIL() << "a short checkpoint was restored";
  } catch (const IoError& e) {
    EXPECT_NE(std::string(e.what()).find("Backup2.txt"), std::string::npos) << e.what();
  }
}

// The offsets index the slot tables: anything but the two buffer offsets is
// refused, naming the file and the line, before any model is read.
TEST(SchoolCheckpoint, OffsetsOtherThanTheTwoBuffersFailTheRestore) {
  SchoolFixture f;
  FillState(f.school, 0);
  std::vector<std::string> lines = Lines(FormatSchoolCheckpoint(f.school));
  const int line = SchoolCheckpointLine("First").value();
  ASSERT_EQ(line, 1034);
  ASSERT_EQ(lines[line - 1], "500 0");
  for (const char* offsets : {"100000 500", "500 500", "-500 0"}) {
    SCOPED_TRACE(offsets);
    lines[line - 1] = offsets;
    std::string text;
    for (const std::string& line : lines) text += line + "\r\n";
    WriteText(f.dir / "Backup2.txt", text);
    try {
      LoadSchoolCheckpoint(f.school);
      FAIL() << "restored";
    } catch (const IoError& e) {
      EXPECT_NE(std::string(e.what()).find(
                    "Backup2.txt:1034: First: expected the offsets First and Second"),
                std::string::npos)
          << e.what();
    }
  }
}

// Every index the school's tables take and every score is checked before
// the state is restored: in a text, refused naming the file and the line;
// in an exact state, refused naming the value (the restart then resumes
// from the text).
TEST(SchoolCheckpoint, ValuesTheSchoolCannotTakeAreRefusedBeforeTheRestore) {
  struct Case {
    const char* field;
    int k;
    const char* text;   // in the text
    long double exact;  // in the exact state
    const char* message;
  };
  const Case cases[] = {
      {"TreeNo", 3, "5000", 5000, "TreeNo[3]: expected 0 to 1000, found 5000"},
      {"TreeNo", 900, "-5", -5, "TreeNo[900]: expected 0 to 1000, found -5"},
      {"MapeTable", 2, "-1.5", -1.5L,
       "MapeTable[2]: expected a sum of absolute errors, found -1.5"},
      {"MapeTable", 7, nullptr, std::numeric_limits<long double>::quiet_NaN(),
       "MapeTable[7]: expected a sum of absolute errors, found NAN"},
      {"DimA", 4, nullptr, std::numeric_limits<long double>::infinity(),
       "DimA[4]: expected a finite number, found INF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + "[" + std::to_string(c.k) + "]");
    SchoolFixture f;
    FillState(f.school, 0);
    const int line = SchoolCheckpointLine(c.field).value() + c.k - 1;
    if (c.text != nullptr) {
      std::vector<std::string> lines = Lines(FormatSchoolCheckpoint(f.school));
      lines[static_cast<std::size_t>(line - 1)] = c.text;
      std::string text;
      for (const std::string& l : lines) text += l + "\r\n";
      WriteText(f.dir / "Backup2.txt", text);
      try {
        LoadSchoolCheckpoint(f.school);
        ADD_FAILURE() << "restored";
      } catch (const IoError& e) {
        EXPECT_EQ(std::string(e.what()), f.school.settings.Data_Path + "Backup2.txt:" +
                                             std::to_string(line) + ": " + c.message);
      }
    }
    SchoolFixture g;
    School& damaged = g.school;
    FillState(damaged, 0);
    if (std::string_view(c.field) == "TreeNo") damaged.TreeNo[c.k] = static_cast<int>(c.exact);
    if (std::string_view(c.field) == "MapeTable") damaged.MapeTable[c.k] = c.exact;
    if (std::string_view(c.field) == "DimA") damaged.dims.DimA[c.k] = c.exact;
    const std::string bytes = SchoolExactBytes(damaged);
    FillState(f.school, 1);
    const auto treeNo = f.school.TreeNo;
    try {
      RestoreSchoolExact(f.school, "Backup2.exact", bytes, damaged.Stop_No);
      ADD_FAILURE() << "restored";
    } catch (const IoError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Backup2.exact: ") + c.message);
    }
    EXPECT_EQ(f.school.Stop_No, 13);  // nothing taken
    EXPECT_EQ(f.school.TreeNo, treeNo);
  }
}

TEST(SchoolCheckpoint, RestartFromTheTextReconcilesItsCounterWithStopNo) {
  // KestrinA.ini says 7; the checkpoint's own counter decides when it is the
  // generation after (an earlier version ended between its two writes), or
  // the generation before while that generation's signal file is still
  // there (ended between Stop_No and the next start's text): that
  // generation is done again. Once its signal file is gone it cannot be.
  struct Case {
    const char* firstLine;        // nullptr: no checkpoint file
    bool signal6;                 // Gen6 exists
    std::optional<int> expected;  // nullopt: refused
  };
  for (const Case c :
       {Case{"GEN=7  First=0  Second=500", false, 7}, Case{"GEN=8  First=500  Second=0", false, 8},
        Case{"GEN=9  First=0  Second=500", false, 7}, Case{"GEN=6  First=500  Second=0", true, 6},
        Case{"GEN=6  First=500  Second=0", false, std::nullopt},
        Case{"GEN=5  First=0  Second=500", false, 7}, Case{nullptr, false, 7}}) {
    SCOPED_TRACE(c.firstLine ? c.firstLine : "no file");
    SchoolFixture f;
    WriteIniString("Common", "Stop_No", "7", f.school.SchoolIniFile);
    if (c.firstLine != nullptr) WriteText(f.dir / "Backup2.txt", std::string(c.firstLine) + "\r\n");
    if (c.signal6) WriteText(SignalFile(f.school, 6), "");
    f.school.Stop_No = 7;
    if (!c.expected) {
      try {
        ReconcileStopNo(f.school);
        FAIL() << "not refused";
      } catch (const IoError& e) {
        EXPECT_NE(std::string(e.what()).find("Backup2.txt holds GEN=6 but Stop_No = 7"),
                  std::string::npos)
            << e.what();
      }
      EXPECT_EQ(ReadIniString("Common", "Stop_No", f.school.SchoolIniFile), "7");
      continue;
    }
    ReconcileStopNo(f.school);
    EXPECT_EQ(f.school.Stop_No, *c.expected);
    EXPECT_EQ(ReadIniString("Common", "Stop_No", f.school.SchoolIniFile),
              std::to_string(*c.expected));
  }
}

// The end of generation 12 writes the exact state of 13 (and Stop_No) but
// not its text, which the start of 13 writes: a restart in between resumes
// from the exact state alone when it is whole, of this run, and agrees with
// Stop_No; otherwise the text decides.
TEST(SchoolCheckpoint, AnExactStateAheadOfItsTextIsResumedWhenWhole) {
  struct Case {
    const char* what;
    int stopNo;                        // KestrinA.ini
    std::function<void(School&)> act;  // after the exact state of 13
    std::optional<int> expected;
  };
  const std::vector<Case> cases = {
      {"Stop_No written", 13, {}, 13},
      {"Stop_No not yet written", 12, {}, 13},
      {"the text written too", 13, [](School& s) { WriteSchoolCheckpointText(s); }, 13},
      {"another run", 13,
       [](School& s) {
         s.runId = "run-b";
         SaveSchoolExactState(s);
       },
       std::nullopt},
      {"Stop_No two behind", 11, {}, std::nullopt},
      {"a later text", 13,
       [](School& s) {
         WriteText(DataPathFile(s, "Backup2.txt"), "GEN=14  First=0  Second=500\r\n");
       },
       std::nullopt},
      {"a damaged exact state", 13,
       [](School& s) {
         const std::string path = ExactStatePath(s);
         std::string bytes = ReadText(path);
         bytes[bytes.size() - 200] ^= 1;  // a value the text shows (DimC)
         WriteText(path, bytes);
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SchoolFixture f;
    School& school = f.school;
    school.runId = "run-a";
    FillState(school, 0);  // generation 12: exact state and text
    SaveSchoolCheckpoint(school);
    FillState(school, 1);  // generation 13: the exact state only
    SaveSchoolExactState(school);
    ASSERT_EQ(ReadCheckpointGen(DataPathFile(school, "Backup2.txt")), 12);
    if (c.act) c.act(school);
    school.runId = "run-a";
    school.Stop_No = c.stopNo;
    const std::optional<ExactState> exact =
        ReadExactState(ExactStatePath(school), kSchoolExactLayout);
    // A damaged file is no exact state at all.
    EXPECT_EQ(exact ? MatchSchoolExactState(school, *exact) : std::nullopt, c.expected);
  }
}

TEST(SchoolCheckpoint, RestartPositionsTheExtraValuesFile) {
  // Three lines; a run at Stop_No = s has read one line in each of the
  // generations 1..s - 1: at 5 it read 1, 2, 3, 1, and reads 2 next.
  struct Case {
    int Stop_No;
    int current;  // line held in ExtraValues after the restore
    int next;     // line the first generation reads
  };
  for (const Case c : {Case{1, 0, 1}, Case{3, 2, 3}, Case{4, 3, 1}, Case{5, 1, 2}}) {
    SCOPED_TRACE(c.Stop_No);
    auto settings = testing::ReferenceSettings();
    settings.symbols.Extra_Var = "E00\\E01\\";
    SchoolFixture f(settings);
    WriteText(f.dir / "Extra.txt", "1 10\r\n2 20\r\n3 30\r\n");
    f.school.settings.ExData_File = f.dir / "Extra.txt";
    f.school.Stop_No = c.Stop_No;

    PositionExtraFile(f.school);
    EXPECT_EQ(f.school.ExtraValues[1], c.current);
    EXPECT_EQ(f.school.ExtraValues[2], 10 * c.current);
    ReadExtraLine(f.school);
    EXPECT_EQ(f.school.ExtraValues[1], c.next);
    EXPECT_EQ(f.school.ExtraValues[2], 10 * c.next);
  }
}

// The layout number names the field list (see the market's test of the
// same name).
TEST(SchoolCheckpoint, TheLayoutNumberNamesTheFieldList) {
  const std::string signature = SchoolLayoutSignature();
  EXPECT_EQ(kSchoolExactLayout, 2u);
  EXPECT_EQ(TextDigest(signature), 0x1518a18bdbf64bdau) << signature;
}

}  // namespace
}  // namespace kestrin::school
