#include "protocol/shared_keys.h"

#include <filesystem>
#include <string_view>
#include <utility>

#include "common/convert.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/ini.h"

namespace kestrin::protocol {
namespace {

namespace fs = std::filesystem;

// A prefix split where the programs' concatenation splits it: the directory
// (absolute, normal, without a trailing "/") and the text appended to it
// inside that directory ("" when the prefix ends with "/").
struct Place {
  fs::path directory;
  std::string name;
};

Place PlaceOf(const std::string& prefix, const std::string& runDir) {
  fs::path path(prefix);
  if (path.is_relative()) path = fs::path(runDir) / path;
  path = path.lexically_normal();
  Place place;
  place.name = path.filename().string();
  place.directory = path.parent_path();  // "/r/a/" gives "/r/a" and ""
  return place;
}

bool SameDirectory(const fs::path& a, const fs::path& b) {
  if (a == b) return true;
  std::error_code error;
  const bool same = fs::equivalent(a, b, error);
  return !error && same;
}

std::string Disagreement(std::string_view marketSection, std::string_view marketKey,
                         std::string_view marketValue, std::string_view schoolSection,
                         std::string_view schoolKey, std::string_view schoolValue,
                         std::string_view rule) {
  std::string text = "Kestrin.ini [";
  text += marketSection;
  text += "] ";
  text += marketKey;
  text += " = ";
  text += marketValue;
  text += " but KestrinA.ini [";
  text += schoolSection;
  text += "] ";
  text += schoolKey;
  text += " = ";
  text += schoolValue;
  text += ": ";
  text += rule;
  return text;
}

}  // namespace

bool SamePathPrefix(const std::string& a, const std::string& b, const std::string& runDir) {
  const Place pa = PlaceOf(a, runDir);
  const Place pb = PlaceOf(b, runDir);
  return pa.name == pb.name && SameDirectory(pa.directory, pb.directory);
}

bool TreePathsMeet(const std::string& treePath1, const std::string& treePath2,
                   const std::string& runDir) {
  const auto resolved = [&runDir](const std::string& path) {
    fs::path p(path);
    if (p.is_relative()) p = fs::path(runDir) / p;
    std::error_code error;
    fs::path canonical = fs::weakly_canonical(p, error);
    return (error ? p.lexically_normal() : canonical.lexically_normal()).string();
  };
  std::vector<std::string> ours = {resolved(treePath1)};
  for (int d = 0; d <= 9; ++d) ours.push_back(resolved(treePath1 + std::to_string(d)));
  for (int d = 0; d <= 9; ++d) {
    const std::string theirs = resolved(treePath2 + std::to_string(d));
    for (const std::string& own : ours) {
      if (own == theirs || SameDirectory(own, theirs)) return true;
    }
  }
  return false;
}

SchoolSharedKeys ReadSchoolSharedKeys(const std::string& schoolIni) {
  // Its warnings are the school's to give, at its own start.
  (void)CheckSettingsFile(schoolIni);
  const auto text = [&schoolIni](std::string_view section, std::string_view key) {
    return ReadIniString(section, key, schoolIni);
  };
  SchoolSharedKeys keys;
  keys.symbols.BinarySet = text("Common", "BinarySet");
  keys.symbols.UnarySet = text("Common", "UnarySet");
  keys.symbols.X_Var = text("Common", "X_Var");
  keys.symbols.Y_Var = text("Common", "Y_Var");
  keys.symbols.Extra_Var = text("Common", "Extra_Var");
  keys.symbols.Const_Item = text("Common", "Const_Item");
  keys.Gen_No = ToInteger(text("Business_School", "Gen_No"), "Gen_No", schoolIni);
  keys.Data_Path = text("Common", "Data_Path");
  keys.Tree_Path = text("Common", "Tree_Path");
  keys.Data_File = text("Common", "Data_File");
  keys.ExData_File = text("Common", "ExData_File");
  keys.DimA_File = text("Common", "DimA_File");
  keys.DimB_File = text("Common", "DimB_File");
  keys.DimC_File = text("Common", "DimC_File");
  keys.Do_Dim = ToByte(text("Common", "Do_Dim"), "Do_Dim", schoolIni);
  return keys;
}

std::string FindPairDisagreement(const MarketSharedKeys& market, const SchoolSharedKeys& school,
                                 const std::string& runDir, const SymbolNames& symbolNames) {
  using List = std::string SymbolListTexts::*;
  const std::pair<const char*, List> lists[] = {
      {"BinarySet", &SymbolListTexts::BinarySet}, {"UnarySet", &SymbolListTexts::UnarySet},
      {"X_Var", &SymbolListTexts::X_Var},         {"Y_Var", &SymbolListTexts::Y_Var},
      {"Extra_Var", &SymbolListTexts::Extra_Var}, {"Const_Item", &SymbolListTexts::Const_Item},
  };
  for (const auto& [key, list] : lists) {
    SymbolListTexts ours;
    SymbolListTexts theirs;
    ours.*list = market.symbols.*list;
    theirs.*list = school.symbols.*list;
    if (symbolNames(ours) != symbolNames(theirs)) {
      return Disagreement("Common", key, market.symbols.*list, "Common", key, school.symbols.*list,
                          "the two must name the same symbols in the same order");
    }
  }

  if (market.Gen_No != school.Gen_No) {
    return Disagreement("Traders", "Gen_No", std::to_string(market.Gen_No), "Business_School",
                        "Gen_No", std::to_string(school.Gen_No), "the two must agree");
  }
  if (!SamePathPrefix(market.Tree_Path1 + "/", school.Data_Path, runDir)) {
    return Disagreement("Common", "Tree_Path1", market.Tree_Path1, "Common", "Data_Path",
                        school.Data_Path,
                        "Data_Path must name the directory Tree_Path1, ending with a separator");
  }
  if (!SamePathPrefix(market.Tree_Path2, school.Tree_Path, runDir)) {
    return Disagreement("Common", "Tree_Path2", market.Tree_Path2, "Common", "Tree_Path",
                        school.Tree_Path, "the two must name the same tree directories");
  }

  struct File {
    const char* key;
    const std::string& ours;
    const std::string& theirs;
    bool used;  // read by the school
  };
  const bool readsWindows = school.Do_Dim == 0;
  const File files[] = {
      {"Data_File", market.Data_File, school.Data_File, true},
      {"ExData_File", market.ExData_File, school.ExData_File, market.hasExtraVariables},
      {"DimA_File", market.DimA_File, school.DimA_File, readsWindows},
      {"DimB_File", market.DimB_File, school.DimB_File, readsWindows},
      {"DimC_File", market.DimC_File, school.DimC_File, readsWindows},
  };
  for (const File& f : files) {
    if (f.used && !SamePathPrefix(f.ours, f.theirs, runDir)) {
      return Disagreement("Common", f.key, f.ours, "Common", f.key, f.theirs,
                          "the two must name the same file");
    }
  }
  return {};
}

}  // namespace kestrin::protocol
