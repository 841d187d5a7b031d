#include "school/settings.h"

#include <gtest/gtest.h>

#include <string>

#include "common/errors.h"
#include "common/test_files.h"

namespace kestrin::school {
namespace {

using kestrin::testing::TempDir;
using kestrin::testing::WriteText;

const std::string kLongName =
    "a-data-directory-with-a-rather-long-name/and-a-data-file-too.txt";  // 64

// The settings text, with key's value replaced when key is given.
std::string Ini(const std::string& key = "", const std::string& value = "") {
  std::string text =
      "[Business_School]\nFull=30\nGrow=70\nReproduct=7\nMutation=100\nMutProb=3.3\nDepthLimit="
      "300\n"
      "LeaveProb=5\nMaxExp=1700\nMutMode=255\nG_Gap=259\nTheta1=0.5\nTheta2=0.0001\nTryNo=5\nGen_"
      "No=40\n"
      "[Common]\nBinarySet=+\\-\\\nUnarySet=SIN\\\nX_Var=X00\\X01\\\nY_Var=Y00\\\nExtra_Var="
      "\nConst_Item=R\n"
      "Data_File=" +
      kLongName + "\nExData_File=\nTree_Path=" + kLongName +
      "/\nStop_No=4\nDo_Dim=0\n"
      "Data_Path=Market/\nDimA_File=A.txt\nDimB_File=B.txt\nDimC_File=C.txt\n";
  if (!key.empty()) {
    const std::size_t start = text.find("\n" + key + "=") + 1;
    text.replace(start, text.find('\n', start) - start, key + "=" + value);
  }
  return text;
}

TEST(SchoolSettings, ReadsEveryKeyWithItsType) {
  TempDir dir;
  WriteText(dir / "KestrinA.ini", Ini());
  SchoolSettings s;
  GetEnv(dir / "KestrinA.ini", s);
  ReadStartupKeys(dir / "KestrinA.ini", s);
  ReadWindowNames(dir / "KestrinA.ini", s);
  EXPECT_EQ(s.Full, 30);
  EXPECT_EQ(s.Reproduct, 7);
  EXPECT_EQ(s.MutProb, 3.3L);
  EXPECT_EQ(s.DepthLimit, 300);  // 32 bits in the school
  EXPECT_EQ(s.MutMode, 255);
  EXPECT_EQ(s.G_Gap, 259);  // whole: the start-up refuses it, not its low byte
  EXPECT_EQ(s.TryNo, 5);
  EXPECT_EQ(s.symbols.BinarySet, "+\\-\\");
  EXPECT_EQ(s.Gen_No, 40);
  EXPECT_EQ(s.Stop_No, 4);
  // Names are used whole: a name cut to 50 characters opens another file.
  EXPECT_EQ(s.Data_File, kLongName);
  EXPECT_EQ(s.Tree_Path, kLongName + "/");
  EXPECT_EQ(s.Data_Path, "Market/");
  EXPECT_EQ(s.DimC_File, "C.txt");
}

TEST(SchoolSettings, FirstBadNumberEndsTheReadingNamingItsKey) {
  struct Case {
    const char* key;
    const char* value;
  };
  for (const Case c :
       {Case{"TryNo", "five"}, Case{"Theta1", ""}, Case{"Gen_No", "1e3"}, Case{"Do_Dim", "x"}}) {
    SCOPED_TRACE(c.key);
    TempDir dir;
    WriteText(dir / "KestrinA.ini", Ini(c.key, c.value));
    SchoolSettings s;
    try {
      GetEnv(dir / "KestrinA.ini", s);
      ReadStartupKeys(dir / "KestrinA.ini", s);
      FAIL() << "no error";
    } catch (const ConversionError& e) {
      EXPECT_NE(std::string(e.what()).find(c.key), std::string::npos) << e.what();
    }
  }
}

// The school refuses what its formulas and tables cannot take as the market
// does; its DepthLimit (32 bits) is bounded by the deepest tree a file may hold.
TEST(SchoolSettings, RefusesValuesOutOfRange) {
  struct Case {
    const char* key;
    const char* value;
    const char* message;
  } cases[] = {
      {"DepthLimit", "1001", "key DepthLimit: '1001' is out of range: allowed 0 to 1000"},
      {"DepthLimit", "-1", "key DepthLimit: '-1' is out of range: allowed 0 to 1000"},
      {"MutMode", "256", "key MutMode: '256' is out of range: allowed 0 to 255"},
      {"TryNo", "300", "key TryNo: '300' is out of range: allowed 0 to 255"},
      {"Stop_No", "-1", "key Stop_No: '-1' is out of range: allowed 0 or more"},
      {"Do_Dim", "-1", "key Do_Dim: '-1' is out of range: allowed 0 to 255"},
      {"Const_Item", "", "key Const_Item: empty: allowed one character, the name of the constant"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    TempDir dir;
    const std::string path = dir / "KestrinA.ini";
    WriteText(path, Ini(c.key, c.value));
    SchoolSettings s;
    try {
      GetEnv(path, s);
      ReadStartupKeys(path, s);
      FAIL() << "no error";
    } catch (const ConfigError& e) {
      EXPECT_EQ(std::string(e.what()), path + ": " + c.message);
    }
  }
}

// Values beyond the draws they are compared with keep their meaning, as in
// the market: MutProb 1000 or more mutates every cell or tree, Reproduct 499
// or more makes every attempt a reproduction, LeaveProb 10 or more always
// crosses at leaves; Gen_No <= 1 at a fresh start scores the first
// population and ends.
TEST(SchoolSettings, ValuesBeyondTheDrawsKeepTheirMeaning) {
  struct Case {
    const char* key;
    const char* value;
  };
  for (const Case c : {Case{"MutProb", "1500"}, Case{"MutProb", "-0.5"}, Case{"Reproduct", "600"},
                       Case{"Mutation", "2147483647"}, Case{"LeaveProb", "11"}, Case{"Gen_No", "0"},
                       Case{"Gen_No", "-7"}}) {
    SCOPED_TRACE(c.key);
    TempDir dir;
    const std::string path = dir / "KestrinA.ini";
    WriteText(path, Ini(c.key, c.value));
    SchoolSettings s;
    GetEnv(path, s);
    ReadStartupKeys(path, s);
    const std::string key = c.key;
    const long double read = key == "MutProb"     ? s.MutProb
                             : key == "Reproduct" ? s.Reproduct
                             : key == "Mutation"  ? s.Mutation
                             : key == "LeaveProb" ? s.LeaveProb
                                                  : s.Gen_No;
    EXPECT_EQ(read, std::stold(c.value));
  }
}

}  // namespace
}  // namespace kestrin::school
