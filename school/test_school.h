// A small school for unit tests: the reference vocabulary, a tree directory
// in a fresh temporary directory, and a history on which a constant tree c
// makes a relative error of 0.5 * tanh(|c|) at each of the ten points (with
// Theta1 = 0.5, Theta2 = 1 and the forecast base DimC[t - 1] equal to
// DimA[t]): R(0.00 ) scores 0, and c and -c score the same. Test code only.
#pragma once

#include <cmath>
#include <filesystem>
#include <string>

#include "common/test_files.h"
#include "common/warnings.h"
#include "gp/tree.h"
#include "school/school.h"

namespace kestrin::school::testing {

inline SchoolSettings ReferenceSettings() {
  SchoolSettings s;
  s.Full = 50;
  s.Grow = 50;
  s.Reproduct = 50;
  s.Mutation = 100;
  s.MutProb = 3.3L;
  s.DepthLimit = 17;
  s.LeaveProb = 5;
  s.MaxExp = 1700;
  s.MutMode = 0;
  s.G_Gap = 20;
  s.Theta1 = 0.5L;
  s.Theta2 = 1;
  s.TryNo = 5;
  s.symbols = {"+\\-\\*\\%\\",
               "SIN\\COS\\EXP\\LOG\\ABS\\SQRT\\",
               "X00\\X01\\X02\\X03\\X04\\X05\\X06\\X07\\X08\\X09\\",
               "Y00\\Y01\\Y02\\Y03\\Y04\\Y05\\Y06\\Y07\\Y08\\Y09\\",
               "",
               "R"};
  return s;
}

class SchoolFixture {
 public:
  explicit SchoolFixture(SchoolSettings settings = ReferenceSettings())
      : warnings([](std::string_view) {}), school(warnings) {
    settings.Tree_Path = dir / "T/";
    settings.Data_Path = dir.path() + "/";
    for (int d = 0; d <= 9; ++d)
      std::filesystem::create_directories(dir / ("T/" + std::to_string(d)));
    school.settings = std::move(settings);
    school.SchoolIniFile = dir / "KestrinA.ini";
    school.MarketIniFile = dir / "Kestrin.ini";
    ParseVocabulary(school);
    MakeEngine(school);
    SetHistory(1);
  }

  // DimA[t] = 100 + t and DimC[t - 1] = scale * DimA[t]; DimB = DimC.
  void SetHistory(long double scale) {
    for (int t = 1; t <= 111; ++t) school.dims.DimA[t] = 100 + t;
    for (int t = 1; t <= 111; ++t) {
      school.dims.DimC[t] = scale * (101 + t);
      school.dims.DimB[t] = school.dims.DimC[t];
    }
  }

  // Writes the tree text into slot's file; TreeNo[slot] := slot.
  void PutTree(int slot, const std::string& text) {
    gp::TokenList list;
    gp::ParseTokenList(text, school.symbols, "test tree", list);
    school.store->SaveTokenList(list, slot);
    school.fileKeys.Forget(slot);
    school.TreeNo[slot] = slot;
  }

  [[nodiscard]] std::string TreeText(int slot) const {
    return kestrin::testing::ReadText(gp::TreeFileName(school.settings.Tree_Path, "T", slot));
  }

  kestrin::testing::TempDir dir;
  Warnings warnings;
  School school;
};

}  // namespace kestrin::school::testing
