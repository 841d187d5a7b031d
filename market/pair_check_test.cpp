/*
 * Tests the check of the market's settings against the school's, first on structures in memory and
 * then through a KestrinA.ini on disk. Market() and School() build a pair that agrees; a case
 * changes one or both sides and compares the whole message, where an empty one means agreement.
 * ConfigErrorOf turns a thrown ConfigError into text, so that the tests on files can compare in
 * the same way. The last test checks that the settings templates agree with each other.
 */
#include "market/pair_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/test_files.h"
#include "market/run_dir_fixture.h"

namespace kestrin::market {
namespace {

using testing::TempDir;

// The market's half of the reference pair. A value changed here must be changed in School() and in
// the expected messages too, since they quote it in full.
MarketSettings Market() {
  MarketSettings m;
  m.symbols = {"+\\-\\*\\%\\", "SIN\\COS\\SQRT\\", "X00\\X01\\", "Y00\\Y01\\", "", "R"};
  m.Gen_No = 2000;
  m.Tree_Path1 = "Market/";
  m.Tree_Path2 = "School/";
  m.Data_File = "Data.txt";
  m.ExData_File = "";
  m.DimA_File = "DimA.txt";
  m.DimB_File = "DimB.txt";
  m.DimC_File = "DimC.txt";
  return m;
}

// The school's half. The symbol lists are taken from Market(), so they cannot drift apart, while
// Gen_No and the paths are written out again. Two keys have other names on this side: Data_Path
// answers to Tree_Path1 and Tree_Path to Tree_Path2.
protocol::SchoolSharedKeys School() {
  protocol::SchoolSharedKeys s;
  const gp::SymbolLists m = Market().symbols;
  s.symbols = {m.BinarySet, m.UnarySet, m.X_Var, m.Y_Var, m.Extra_Var, m.Const_Item};
  s.Gen_No = 2000;
  s.Data_Path = "Market/";
  s.Tree_Path = "School/";
  s.Data_File = "Data.txt";
  s.DimA_File = "DimA.txt";
  s.DimB_File = "DimB.txt";
  s.DimC_File = "DimC.txt";
  return s;
}

TEST(FindPairDisagreement, NamesBothKeysAndValuesOfTheFirstDisagreement) {
  TempDir dir;
  const std::string run = dir.path() + "/";
  // Only Market and a link to it are made. School and the data files do not exist, so the cases on
  // those names also show that the comparison works on paths with nothing behind them.
  std::filesystem::create_directories(dir / "Market");
  std::filesystem::create_directory_symlink(dir / "Market", dir / "Link");

  struct Case {
    const char* what;
    std::function<void(MarketSettings&, protocol::SchoolSharedKeys&)> change;
    std::string message;  // empty: they agree
  };
  // The expected texts are exact: Kestrin.ini comes first, then KestrinA.ini, each with its
  // section, key and raw value. The section can differ between the two, as for Gen_No, which is
  // under Traders in one and Business_School in the other.
  const std::vector<Case> cases = {
      {"the reference pair", [](auto&, auto&) {}, ""},
      {"lists parsed alike",
       [](auto&, protocol::SchoolSharedKeys& s) {
         // The entries come out as SIN, COS and SQRT, the names in Market(), so the check passes
         // although the raw texts differ.
         s.symbols.UnarySet = "sin\\ COS \\sqrtx\\";  // trimmed, upper-cased, cut to 4
       },
       ""},
      {"a symbol missing", [](auto&, protocol::SchoolSharedKeys& s) { s.symbols.X_Var = "X00\\"; },
       "Kestrin.ini [Common] X_Var = X00\\X01\\ but KestrinA.ini [Common] X_Var = X00\\: "
       "the two must name the same symbols in the same order"},
      {"symbols in another order",
       [](auto&, protocol::SchoolSharedKeys& s) { s.symbols.BinarySet = "-\\+\\*\\%\\"; },
       "Kestrin.ini [Common] BinarySet = +\\-\\*\\%\\ but KestrinA.ini [Common] BinarySet = "
       "-\\+\\*\\%\\: the two must name the same symbols in the same order"},
      {"an extra variable on one side",
       [](auto&, protocol::SchoolSharedKeys& s) { s.symbols.Extra_Var = "E1\\"; },
       "Kestrin.ini [Common] Extra_Var =  but KestrinA.ini [Common] Extra_Var = E1\\: "
       "the two must name the same symbols in the same order"},
      {"another constant", [](auto&, protocol::SchoolSharedKeys& s) { s.symbols.Const_Item = "C"; },
       "Kestrin.ini [Common] Const_Item = R but KestrinA.ini [Common] Const_Item = C: "
       "the two must name the same symbols in the same order"},
      {"Gen_No", [](auto&, protocol::SchoolSharedKeys& s) { s.Gen_No = 1000; },
       "Kestrin.ini [Traders] Gen_No = 2000 but KestrinA.ini [Business_School] Gen_No = 1000: "
       "the two must agree"},
      {"Data_Path spelt otherwise",
       [&run](MarketSettings& m, protocol::SchoolSharedKeys& s) {
         // The market's path may lack the final separator; the school's may not, as the case of
         // Data_Path = Market below shows. Here ./Market and the full name with a doubled
         // separator lead to the same directory.
         m.Tree_Path1 = "./Market";
         s.Data_Path = run + "Market//";
       },
       ""},
      {"Data_Path through a link",
       [](auto&, protocol::SchoolSharedKeys& s) { s.Data_Path = "Link/"; }, ""},
      {"Data_Path without its separator",
       [](auto&, protocol::SchoolSharedKeys& s) { s.Data_Path = "Market"; },
       "Kestrin.ini [Common] Tree_Path1 = Market/ but KestrinA.ini [Common] Data_Path = Market: "
       "Data_Path must name the directory Tree_Path1, ending with a separator"},
      {"Data_Path elsewhere", [](auto&, protocol::SchoolSharedKeys& s) { s.Data_Path = "School/"; },
       "Kestrin.ini [Common] Tree_Path1 = Market/ but KestrinA.ini [Common] Data_Path = School/: "
       "Data_Path must name the directory Tree_Path1, ending with a separator"},
      {"tree prefixes spelt otherwise",
       [](auto&, protocol::SchoolSharedKeys& s) { s.Tree_Path = "Market/../School/"; }, ""},
      {"a sibling prefix against a directory",
       [](auto&, protocol::SchoolSharedKeys& s) { s.Tree_Path = "School"; },
       "Kestrin.ini [Common] Tree_Path2 = School/ but KestrinA.ini [Common] Tree_Path = School: "
       "the two must name the same tree directories"},
      {"the data file by its full name",
       [&run](auto&, protocol::SchoolSharedKeys& s) { s.Data_File = run + "Data.txt"; }, ""},
      {"another data file", [](auto&, protocol::SchoolSharedKeys& s) { s.Data_File = "Data2.txt"; },
       "Kestrin.ini [Common] Data_File = Data.txt but KestrinA.ini [Common] Data_File = Data2.txt: "
       "the two must name the same file"},
      {"another window file",
       [](auto&, protocol::SchoolSharedKeys& s) { s.DimC_File = "DimA.txt"; },
       "Kestrin.ini [Common] DimC_File = DimC.txt but KestrinA.ini [Common] DimC_File = DimA.txt: "
       "the two must name the same file"},
      {"window files the school never reads",
       [](auto&, protocol::SchoolSharedKeys& s) {
         // With Do_Dim = 1 the empty DimA_File is accepted against DimA.txt, whereas the case
         // before, which leaves Do_Dim alone, reports its differing DimC_File.
         s.Do_Dim = 1;
         s.DimA_File = "";
       },
       ""},
      {"an extra-values file without extra variables",
       [](auto&, protocol::SchoolSharedKeys& s) { s.ExData_File = "Ex.txt"; }, ""},
      {"another extra-values file",
       [](MarketSettings& m, protocol::SchoolSharedKeys& s) {
         // Both sides get the same extra variable, so the lists agree and the file names come to
         // be compared. Without it a differing ExData_File passes, as in the case before.
         m.symbols.Extra_Var = s.symbols.Extra_Var = "E1\\";
         m.ExData_File = "Ex.txt";
         s.ExData_File = "Ex2.txt";
       },
       "Kestrin.ini [Common] ExData_File = Ex.txt but KestrinA.ini [Common] ExData_File = Ex2.txt: "
       "the two must name the same file"},
      {"the lists come first",
       [](auto&, protocol::SchoolSharedKeys& s) {
         // Two disagreements at once, Gen_No 2000 against 1 and Y_Var in reverse order. Only Y_Var
         // may be reported, which fixes the order of the checks.
         s.Gen_No = 1;
         s.symbols.Y_Var = "Y01\\Y00\\";
       },
       "Kestrin.ini [Common] Y_Var = Y00\\Y01\\ but KestrinA.ini [Common] Y_Var = Y01\\Y00\\: "
       "the two must name the same symbols in the same order"},
  };
  for (const Case& c : cases) {
    // A fresh pair for each case, so that no change carries over into the next one.
    MarketSettings market = Market();
    protocol::SchoolSharedKeys school = School();
    c.change(market, school);
    EXPECT_EQ(FindPairDisagreement(market, school, run), c.message) << c.what;
  }
}

// The text of the ConfigError that check throws; empty when it throws none.
std::string ConfigErrorOf(const std::function<void()>& check) {
  // Only ConfigError is caught; an exception of another type leaves this function and fails the
  // test.
  try {
    check();
  } catch (const ConfigError& e) {
    return e.what();
  }
  return {};
}

TEST(CheckPairSettings, ReadsKestrinAIniBesideKestrinIni) {
  TempDir dir;
  const std::string run = dir.path() + "/";
  // This must come before the file is written: it expects the error for a missing KestrinA.ini,
  // with the run directory in front of the name.
  EXPECT_EQ(ConfigErrorOf([&] { CheckPairSettings(Market(), run); }),
            run + "KestrinA.ini Not Found!");

  // The same values as School(), with CRLF line ends: a carriage return left on Data_File would
  // make it another name than Data.txt.
  testing::WriteText(
      dir / "KestrinA.ini",
      "[Business_School]\r\nGen_No=2000\r\n[Common]\r\nBinarySet=+\\-\\*\\%\\\r\n"
      "UnarySet=SIN\\COS\\SQRT\\\r\nX_Var=X00\\X01\\\r\nY_Var=Y00\\Y01\\\r\nExtra_Var=\r\n"
      "Const_Item=R\r\nData_File=Data.txt\r\nExData_File=\r\nTree_Path=School/\r\n"
      "Data_Path=Market/\r\nDimA_File=DimA.txt\r\nDimB_File=DimB.txt\r\n"
      "DimC_File=DimC.txt\r\nDo_Dim=0\r\n");
  EXPECT_EQ(ConfigErrorOf([&] { CheckPairSettings(Market(), run); }), "");
  // Only the market's side changes, so the 2000 in the message has to come from the file just
  // read.
  MarketSettings longer = Market();
  longer.Gen_No = 3000;
  EXPECT_EQ(ConfigErrorOf([&] { CheckPairSettings(longer, run); }),
            "Kestrin.ini [Traders] Gen_No = 3000 but KestrinA.ini [Business_School] Gen_No = 2000: "
            "the two must agree");
}

// The settings templates that the example generator and the tests fill in
// (tools/kestrin/settings) make a pair that agrees.
TEST(CheckPairSettings, TheSettingsTemplatesAgree) {
  TempDir dir;
  const std::string run = dir.path() + "/";
  // Gen_No = 77 is given to both templates because it is compared too; a different number in one
  // of them would fail the check whatever else agrees.
  testing::WriteRunDir(dir.path(), {.Gen_No = 77, .LibraryProb = 50});
  testing::WriteText(dir / "KestrinA.ini", testing::SchoolIniText({.Gen_No = 77}));
  MarketSettings market;
  // The three calls fill one settings object from the same file and must all come before the
  // check, which compares symbol lists, paths and Gen_No together.
  GetEnv(run + "Kestrin.ini", market);
  ReadPathKeys(run + "Kestrin.ini", market);
  ReadRunKeys(run + "Kestrin.ini", market);
  EXPECT_EQ(ConfigErrorOf([&] { CheckPairSettings(market, run); }), "");
}

}  // namespace
}  // namespace kestrin::market
