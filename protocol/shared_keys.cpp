/*
 * Checks that the settings the market and the school must share agree, and words the first
 * disagreement for the user. ReadSchoolSharedKeys collects the school's side from its ini file,
 * while the caller supplies the market's. FindPairDisagreement then walks the rows of
 * kKeyAgreements in order and compares each pair as a number, a list of symbols or a path. Paths
 * are compared by the place they lead to, with relative ones taken from runDir. TreePathsMeet is a
 * separate check, that the numbered files of two tree prefixes stay apart.
 */
#include "protocol/shared_keys.h"

#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "common/convert.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/ini.h"
#include "protocol/schema.h"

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

// Works on the text alone, so nothing needs to exist on disk. With runDir "/r/s", the prefix
// "../m/T" becomes "/r/m/T" and splits into "/r/m" and "T". The directory is absolute only if the
// prefix or runDir is.
Place PlaceOf(const std::string& prefix, const std::string& runDir) {
  fs::path path(prefix);
  if (path.is_relative()) path = fs::path(runDir) / path;
  path = path.lexically_normal();
  Place place;
  place.name = path.filename().string();
  place.directory = path.parent_path();  // "/r/a/" gives "/r/a" and ""
  return place;
}

// Equal text is enough, so directories that do not exist yet can still match. Otherwise the file
// system decides, which sees through symbolic links; if it cannot tell, the two count as
// different.
bool SameDirectory(const fs::path& a, const fs::path& b) {
  if (a == b) return true;
  std::error_code error;
  const bool same = fs::equivalent(a, b, error);
  return !error && same;
}

// The caller passes the values as configured, not as resolved paths, so that the user can find
// them in the ini files.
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

// The name part is only the start of file names, so it is compared as text. "/r/a" and "/r/a/"
// differ: the first is "a" inside "/r", the second is "" inside "/r/a".
bool SamePathPrefix(const std::string& a, const std::string& b, const std::string& runDir) {
  const Place pa = PlaceOf(a, runDir);
  const Place pb = PlaceOf(b, runDir);
  return pa.name == pb.name && SameDirectory(pa.directory, pb.directory);
}

// The order of the arguments matters: treePath1 counts both bare and with a digit 0 to 9 appended,
// treePath2 only with a digit. So "/r/T1" and "/r/T" meet, because the second gives "/r/T1" for
// digit 1.
bool TreePathsMeet(const std::string& treePath1, const std::string& treePath2,
                   const std::string& runDir) {
  const auto resolved = [&runDir](const std::string& path) {
    fs::path p(path);
    if (p.is_relative()) p = fs::path(runDir) / p;
    std::error_code error;
    // Resolves links in the part of the path that exists and keeps the rest as text, since the
    // tree files may not be there yet.
    fs::path canonical = fs::weakly_canonical(p, error);
    return (error ? p.lexically_normal() : canonical.lexically_normal()).string();
  };
  std::vector<std::string> ours = {resolved(treePath1)};
  for (int d = 0; d <= 9; ++d) ours.push_back(resolved(treePath1 + std::to_string(d)));
  for (int d = 0; d <= 9; ++d) {
    const std::string theirs = resolved(treePath2 + std::to_string(d));
    for (const std::string& own : ours) {
      // SameDirectory serves for files here too: it also finds two different names linked to one
      // existing file.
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
  keys.Gen_No =
      ReadKeyInteger(SettingsKeyOf(IniFile::School, "Business_School", "Gen_No"), schoolIni);
  keys.Data_Path = text("Common", "Data_Path");
  keys.Tree_Path = text("Common", "Tree_Path");
  keys.Data_File = text("Common", "Data_File");
  keys.ExData_File = text("Common", "ExData_File");
  keys.DimA_File = text("Common", "DimA_File");
  keys.DimB_File = text("Common", "DimB_File");
  keys.DimC_File = text("Common", "DimC_File");
  // The cast keeps only the low eight bits; FindPairDisagreement asks only whether the result is
  // 0.
  keys.Do_Dim = static_cast<std::uint8_t>(
      ReadKeyInteger(SettingsKeyOf(IniFile::School, "Common", "Do_Dim"), schoolIni));
  return keys;
}

namespace {

using NamedText = std::pair<std::string_view, const std::string*>;

// The pointer returned leads to a field of the keys object, not into texts, so it stays valid
// after the caller's local table is gone.
template <std::size_t N>
const std::string* Find(const NamedText (&texts)[N], std::string_view key) {
  for (const auto& [name, text] : texts) {
    if (name == key) return text;
  }
  return nullptr;
}

// The text of a shared key on each side, by its name in the schema.
const std::string* MarketText(const MarketSharedKeys& k, std::string_view key) {
  const NamedText texts[] = {
      {"BinarySet", &k.symbols.BinarySet}, {"UnarySet", &k.symbols.UnarySet},
      {"X_Var", &k.symbols.X_Var},         {"Y_Var", &k.symbols.Y_Var},
      {"Extra_Var", &k.symbols.Extra_Var}, {"Const_Item", &k.symbols.Const_Item},
      {"Tree_Path1", &k.Tree_Path1},       {"Tree_Path2", &k.Tree_Path2},
      {"Data_File", &k.Data_File},         {"ExData_File", &k.ExData_File},
      {"DimA_File", &k.DimA_File},         {"DimB_File", &k.DimB_File},
      {"DimC_File", &k.DimC_File}};
  return Find(texts, key);
}

// A text key named in kKeyAgreements needs an entry here under its school name and one in
// MarketText under its market name; otherwise FindPairDisagreement throws.
const std::string* SchoolText(const SchoolSharedKeys& k, std::string_view key) {
  const NamedText texts[] = {
      {"BinarySet", &k.symbols.BinarySet}, {"UnarySet", &k.symbols.UnarySet},
      {"X_Var", &k.symbols.X_Var},         {"Y_Var", &k.symbols.Y_Var},
      {"Extra_Var", &k.symbols.Extra_Var}, {"Const_Item", &k.symbols.Const_Item},
      {"Data_Path", &k.Data_Path},         {"Tree_Path", &k.Tree_Path},
      {"Data_File", &k.Data_File},         {"ExData_File", &k.ExData_File},
      {"DimA_File", &k.DimA_File},         {"DimB_File", &k.DimB_File},
      {"DimC_File", &k.DimC_File}};
  return Find(texts, key);
}

// One list filled in, the others empty: what the symbol table parses from it.
std::vector<std::string> ListNames(const SymbolNames& symbolNames, std::string_view key,
                                   const std::string& text) {
  SymbolListTexts lists;
  // slots and kNames run in parallel: entry i of both must mean the same list.
  std::string* const slots[] = {&lists.BinarySet, &lists.UnarySet,  &lists.X_Var,
                                &lists.Y_Var,     &lists.Extra_Var, &lists.Const_Item};
  constexpr std::string_view kNames[] = {"BinarySet", "UnarySet",  "X_Var",
                                         "Y_Var",     "Extra_Var", "Const_Item"};
  for (std::size_t i = 0; i < std::size(kNames); ++i) {
    if (kNames[i] == key) *slots[i] = text;
  }
  return symbolNames(lists);
}

}  // namespace

// Returns an empty string when every row that applies agrees. Only the first disagreement is
// reported, so the order of the table decides which one the user sees first.
std::string FindPairDisagreement(const MarketSharedKeys& market, const SchoolSharedKeys& school,
                                 const std::string& runDir, const SymbolNames& symbolNames) {
  for (const KeyAgreement& a : kKeyAgreements) {
    if (a.when == AgreeWhen::ExtraVariables && !market.hasExtraVariables) continue;
    if (a.when == AgreeWhen::SchoolReadsWindows && school.Do_Dim != 0) continue;
    std::string ours;
    std::string theirs;
    bool agree = true;
    // The values come straight from Gen_No, not by the row's key, so a second numeric key would
    // need code of its own.
    if (a.agreement == Agreement::SameNumber) {  // Gen_No, the one number
      ours = std::to_string(market.Gen_No);
      theirs = std::to_string(school.Gen_No);
      agree = market.Gen_No == school.Gen_No;
    } else {
      const std::string* m = MarketText(market, a.marketKey);
      const std::string* t = SchoolText(school, a.schoolKey);
      // A row without a field is a mistake in the program, not in the user's settings, hence
      // logic_error and not a returned message.
      if (m == nullptr || t == nullptr) {
        throw std::logic_error("shared key " + std::string(a.marketKey) + " has no field");
      }
      ours = *m;
      theirs = *t;
      switch (a.agreement) {
        case Agreement::SameSymbols:
          // The parsed names are compared, not the raw text; their order and number count.
          agree = ListNames(symbolNames, a.marketKey, ours) ==
                  ListNames(symbolNames, a.schoolKey, theirs);
          break;
        case Agreement::DirectoryOfTreePath1:
          // The added "/" makes the whole market value a directory with an empty name. "m"
          // therefore agrees with the school's "m/", but not with "m", whose name part is "m".
          agree = SamePathPrefix(ours + "/", theirs, runDir);
          break;
        case Agreement::SamePlace:
        case Agreement::SameNumber:
          agree = SamePathPrefix(ours, theirs, runDir);
          break;
      }
    }
    if (!agree) {
      return Disagreement(a.marketSection, a.marketKey, ours, a.schoolSection, a.schoolKey, theirs,
                          a.rule);
    }
  }
  return {};
}

}  // namespace kestrin::protocol
