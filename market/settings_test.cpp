#include "market/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/test_files.h"

namespace kestrin::market {
namespace {

// Every key Kestrinp reads, in its order of reading, with a valid value.
struct Key {
  const char* section;
  const char* name;
  const char* value;
  bool numeric;
};
const std::vector<Key> kKeys = {
    {"Stock_Market", "H0", "0.5", true},
    {"Stock_Market", "M0", "1000", true},
    {"Stock_Market", "Irate", "0.04", true},
    {"Stock_Market", "Beta", "0.5", true},
    {"Traders", "Full", "10", true},
    {"Traders", "Grow", "90", true},
    {"Traders", "Reproduct", "50", true},
    {"Traders", "Mutation", "100", true},
    {"Traders", "MutProb", "33.3", true},
    {"Traders", "DepthLimit", "17", true},
    {"Traders", "LeaveProb", "5", true},
    {"Traders", "MaxExp", "1.5E2", true},
    {"Traders", "MutMode", "255", true},
    {"Traders", "G_Gap", "20", true},
    {"Traders", "LibraryProb", "3", true},
    {"Traders", "Lambda", "0.5", true},
    {"Traders", "Theta1", "0.05", true},
    {"Traders", "Theta2", "0.5", true},
    {"Traders", "Theta3", "-0.25", true},
    {"Traders", "TryNo", "2", true},
    {"Common", "BinarySet", "+\\-\\*\\%\\", false},
    {"Common", "UnarySet", "abs\\cos\\", false},
    {"Common", "X_Var", "x00\\x01\\", false},
    {"Common", "Y_Var", "y00\\", false},
    {"Common", "Extra_Var", "", false},
    {"Common", "Const_Item", "R", false},
    {"Common", "Data_File", "./Run/T/Data.txt", false},
    {"Common", "ExData_File", "./Run/T/ExData.txt", false},
    {"Common", "Tree_Path1", "./Run/T", false},
    {"Common", "Tree_Path2", "./Run/S", false},
    {"Traders", "Gen_No", "300", true},
    {"Common", "Stop_No", "57", true},
    {"Common", "Do_Dim", "1", true},
    {"Common", "DimA_File", "./Run/T/DimA.txt", false},
    {"Common", "DimB_File", "./Run/T/DimB.txt", false},
    {"Common", "DimC_File", "./Run/T/DimC.txt", false},
};

// The keys grouped by section (as a settings file holds them), with the
// values of `replaced` in place of the valid ones.
std::string SettingsText(const std::vector<std::pair<std::string, std::string>>& replaced = {}) {
  std::string text;
  for (const char* section : {"Stock_Market", "Traders", "Common"}) {
    text += std::string("[") + section + "]\r\n";
    for (const Key& key : kKeys) {
      if (std::string(key.section) != section) continue;
      std::string value = key.value;
      for (const auto& [name, v] : replaced) {
        if (name == key.name) value = v;
      }
      text += std::string(key.name) + "=" + value + "\r\n";
    }
  }
  return text;
}

TEST(MarketSettings, ReadsEveryKey) {
  testing::TempDir dir;
  const std::string path = dir / "Kestrin.ini";
  testing::WriteText(path, SettingsText());
  const MarketSettings s = ReadMarketSettings(path);
  EXPECT_EQ(s.H0, 0.5L);
  EXPECT_EQ(s.M0, 1000);
  EXPECT_EQ(s.Irate, 0.04L);
  EXPECT_EQ(s.Full, 10);
  EXPECT_EQ(s.Grow, 90);
  EXPECT_EQ(s.Reproduct, 50);
  EXPECT_EQ(s.Mutation, 100);
  EXPECT_EQ(s.MutProb, 33.3L);
  EXPECT_EQ(s.DepthLimit, 17);
  EXPECT_EQ(s.LeaveProb, 5);
  EXPECT_EQ(s.MaxExp, 150);
  EXPECT_EQ(s.MutMode, 255);
  EXPECT_EQ(s.G_Gap, 20);
  EXPECT_EQ(s.LibraryProb, 3);
  EXPECT_EQ(s.Lambda, 0.5L);
  EXPECT_EQ(s.Theta1, 0.05L);
  EXPECT_EQ(s.Theta3, -0.25L);
  EXPECT_EQ(s.TryNo, 2);
  EXPECT_EQ(s.symbols.BinarySet, "+\\-\\*\\%\\");
  EXPECT_EQ(s.symbols.X_Var, "x00\\x01\\");
  EXPECT_EQ(s.symbols.Extra_Var, "");
  EXPECT_EQ(s.symbols.Const_Item, "R");
  EXPECT_EQ(s.Data_File, "./Run/T/Data.txt");
  EXPECT_EQ(s.Tree_Path1, "./Run/T");
  EXPECT_EQ(s.Tree_Path2, "./Run/S");
  EXPECT_EQ(s.Gen_No, 300);
  EXPECT_EQ(s.Stop_No, 57);
  EXPECT_EQ(s.Do_Dim, 1);
  EXPECT_EQ(s.DimC_File, "./Run/T/DimC.txt");
}

// With every numeric key from the k-th on spoiled, the reading fails at the
// k-th: keys are read in order and the first failure ends the reading.
TEST(MarketSettings, TheFirstBadKeyInReadingOrderEndsTheReading) {
  testing::TempDir dir;
  const std::string path = dir / "Kestrin.ini";
  for (std::size_t k = 0; k < kKeys.size(); ++k) {
    if (!kKeys[k].numeric) continue;
    std::vector<std::pair<std::string, std::string>> spoiled;
    for (std::size_t j = k; j < kKeys.size(); ++j) {
      if (kKeys[j].numeric) spoiled.emplace_back(kKeys[j].name, "x");
    }
    testing::WriteText(path, SettingsText(spoiled));
    try {
      ReadMarketSettings(path);
      ADD_FAILURE() << kKeys[k].name << ": no error";
    } catch (const ConversionError& e) {
      EXPECT_NE(std::string(e.what()).find(std::string(": key ") + kKeys[k].name + ": 'x'"),
                std::string::npos)
          << e.what();
    }
  }
}

TEST(MarketSettings, MissingAndMalformedValues) {
  testing::TempDir dir;
  const std::string path = dir / "Kestrin.ini";
  struct Case {
    const char* key;
    const char* value;
    const char* message;
  } cases[] = {
      // A missing Beta ends the reading although nothing uses it.
      {"Beta", "Not_Found", "key Beta: '' is not a valid floating point value"},
      {"LibraryProb", "0.5", "key LibraryProb: '0.5' is not a valid integer value"},
      {"Gen_No", "", "key Gen_No: '' is not a valid integer value"},
      {"Irate", "0,04", "key Irate: '0,04' is not a valid floating point value"},
  };
  for (const Case& c : cases) {
    testing::WriteText(path, SettingsText({{c.key, c.value}}));
    try {
      ReadMarketSettings(path);
      ADD_FAILURE() << c.key << ": no error";
    } catch (const ConversionError& e) {
      EXPECT_EQ(std::string(e.what()), path + ": " + c.message);
    }
  }
  // A path key that is missing reads as empty, and an empty path the run
  // uses is refused, naming the key (an empty Tree_Path1 would put the
  // run's files in the root directory).
  for (const char* key : {"Data_File", "Tree_Path1", "Tree_Path2", "DimA_File"}) {
    testing::WriteText(path, SettingsText({{key, "Not_Found"}}));
    try {
      ReadMarketSettings(path);
      ADD_FAILURE() << key << ": no error";
    } catch (const ConfigError& e) {
      EXPECT_EQ(std::string(e.what()), path + ": key " + key +
                                           ": the path is empty: the run needs a file or "
                                           "directory here");
    }
  }
}

// Values that convert but that the formulas or the tables cannot take are
// refused in reading order, naming the file, the key and what is allowed.
TEST(MarketSettings, RefusesValuesOutOfRange) {
  testing::TempDir dir;
  const std::string path = dir / "Kestrin.ini";
  struct Case {
    std::vector<std::pair<std::string, std::string>> values;
    const char* message;
  } cases[] = {
      // Byte keys refuse what one byte cannot hold rather than wrap it.
      {{{"DepthLimit", "273"}}, "key DepthLimit: '273' is out of range: allowed 0 to 255"},
      {{{"MutMode", "256"}}, "key MutMode: '256' is out of range: allowed 0 to 255"},
      {{{"TryNo", "-1"}}, "key TryNo: '-1' is out of range: allowed 0 to 255"},
      {{{"Do_Dim", "256"}}, "key Do_Dim: '256' is out of range: allowed 0 to 255"},
      {{{"Stop_No", "-1"}}, "key Stop_No: '-1' is out of range: allowed 0 or more"},
      // Irate is refused only where a fresh start divides by it.
      {{{"Irate", "0"}, {"Stop_No", "0"}},
       "key Irate: '0' is out of range at a fresh start (Stop_No = 0): allowed any number but 0 "
       "(the first reference income divides by it)"},
      // The vocabulary: the lag tables hold 15 values of each kind.
      {{{"X_Var", "A\\B\\C\\D\\E\\F\\G\\H\\I\\J\\K\\L\\M\\N\\O\\P\\"}},
       "key X_Var: 16 symbols listed: allowed 2 to 15"},
      {{{"X_Var", "X00\\"}}, "key X_Var: 1 symbols listed: allowed 2 to 15"},
      {{{"Y_Var", ""}}, "key Y_Var: 0 symbols listed: allowed 1 to 15"},
      {{{"Extra_Var", "A\\B\\C\\D\\E\\F\\G\\H\\I\\J\\K\\L\\M\\N\\O\\P\\"}},
       "key Extra_Var: 16 symbols listed: allowed 0 to 15"},
      {{{"BinarySet", ""}}, "key BinarySet: 0 symbols listed: allowed 1 or more"},
      {{{"Const_Item", ""}},
       "key Const_Item: empty: allowed one character, the name of the constant"},
  };
  for (const Case& c : cases) {
    testing::WriteText(path, SettingsText(c.values));
    try {
      ReadMarketSettings(path);
      ADD_FAILURE() << c.message << ": no error";
    } catch (const ConfigError& e) {
      EXPECT_EQ(std::string(e.what()), path + ": " + c.message);
    }
  }
  // The ends of each range are taken, and a resume may have Irate = 0.
  testing::WriteText(path, SettingsText({{"DepthLimit", "255"}, {"Irate", "0"}, {"Stop_No", "1"}}));
  EXPECT_NO_THROW(ReadMarketSettings(path));
}

// Values beyond the draws they are compared with keep their meaning (always
// or never) and are read as written: MutProb 1000 or more mutates every
// cell, Reproduct 500 or more makes every try a reproduction, LibraryProb
// 100 or more sends every try from generation 3 on to the school, LeaveProb
// 10 or more always crosses at leaves; Gen_No <= 1 at a fresh start computes
// the first generation and ends.
TEST(MarketSettings, ValuesBeyondTheDrawsKeepTheirMeaning) {
  testing::TempDir dir;
  const std::string path = dir / "Kestrin.ini";
  testing::WriteText(path, SettingsText({{"MutProb", "1500.5"},
                                         {"Reproduct", "2147483647"},
                                         {"Mutation", "2147483647"},
                                         {"LibraryProb", "150"},
                                         {"LeaveProb", "11"},
                                         {"Gen_No", "0"}}));
  MarketSettings s = ReadMarketSettings(path);
  EXPECT_EQ(s.MutProb, 1500.5L);
  EXPECT_EQ(s.Reproduct, 2147483647);
  EXPECT_EQ(s.Mutation, 2147483647);
  EXPECT_EQ(s.LibraryProb, 150);
  EXPECT_EQ(s.LeaveProb, 11);
  EXPECT_EQ(s.Gen_No, 0);
  testing::WriteText(path, SettingsText({{"MutProb", "-3"},
                                         {"Reproduct", "-2147483648"},
                                         {"Mutation", "-1"},
                                         {"LibraryProb", "-5"},
                                         {"LeaveProb", "-1"},
                                         {"Gen_No", "-2147483648"}}));
  s = ReadMarketSettings(path);
  EXPECT_EQ(s.MutProb, -3);
  EXPECT_EQ(s.Reproduct, -2147483647 - 1);
  EXPECT_EQ(s.LibraryProb, -5);
  EXPECT_EQ(s.Gen_No, -2147483647 - 1);
}

}  // namespace
}  // namespace kestrin::market
