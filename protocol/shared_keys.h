// The keys Kestrin.ini and KestrinA.ini must agree on (the table
// kKeyAgreements of protocol/schema.h, which FindPairDisagreement follows).
// The two programs exchange trees, data and signal files through names that
// each reads from its own settings file; where the two files disagree, trees
// change their meaning or the pair waits for ever. So the market refuses to
// start the school unless they agree on:
//
//   - the six symbol lists, as parsed (the same names in the same order);
//   - Gen_No ([Traders] in Kestrin.ini, [Business_School] in KestrinA.ini);
//   - the school's Data_Path, which must be Tree_Path1 followed by a
//     separator (the school appends the signal-file and scores-file names);
//   - the school's Tree_Path and the market's Tree_Path2 (the same prefix of
//     the ten tree directories);
//   - Data_File, and ExData_File when there are extra variables, and the three
//     window files when the school reads them (its Do_Dim is 0): the same files.
//
// Paths are compared as the programs use them: relative ones from the run
// directory, runs of "/" as one, "." and ".." resolved, and two names of one
// existing directory (a link) taken as the same. A trailing "/" counts: the
// tree prefix "School/" names School/0 .. School/9, "School" names School0 ..
// School9.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kestrin::protocol {

// The texts of the six symbol lists (section Common of both files).
struct SymbolListTexts {
  std::string BinarySet, UnarySet, X_Var, Y_Var, Extra_Var, Const_Item;
};

// The shared keys as Kestrin.ini holds them.
struct MarketSharedKeys {
  SymbolListTexts symbols;
  std::int32_t Gen_No = 0;
  std::string Tree_Path1, Tree_Path2;
  std::string Data_File, ExData_File, DimA_File, DimB_File, DimC_File;
  bool hasExtraVariables = false;  // Extra_Var names at least one variable
};

// The shared keys as KestrinA.ini holds them.
struct SchoolSharedKeys {
  SymbolListTexts symbols;
  std::int32_t Gen_No = 0;
  std::string Data_Path, Tree_Path;
  std::string Data_File, ExData_File, DimA_File, DimB_File, DimC_File;
  std::uint8_t Do_Dim = 0;
};

// Reads them from the school's settings file. Throws ConfigError
// (schoolIni + " Not Found!") when the file is missing, ConversionError when
// Gen_No or Do_Dim does not convert.
SchoolSharedKeys ReadSchoolSharedKeys(const std::string& schoolIni);

// The names a symbol table parses from lists in which only one list is
// filled in (the parser belongs to the GP engine; the market passes it in).
using SymbolNames = std::function<std::vector<std::string>(const SymbolListTexts& lists)>;

// The first disagreement, as one message naming both keys and both values:
//   Kestrin.ini [Traders] Gen_No = 2000 but KestrinA.ini [Business_School]
//   Gen_No = 1000: the two must agree
// Empty when the two agree. runDir (ending with "/") is where relative paths
// start. Throws what symbolNames throws for a list that does not parse.
std::string FindPairDisagreement(const MarketSharedKeys& market, const SchoolSharedKeys& school,
                                 const std::string& runDir, const SymbolNames& symbolNames);

// Whether the tree directories of the two programs meet: one of the ten
// directories Tree_Path2 + "0" .. "9" (the school's) is one of the ten of
// Tree_Path1 or the exchange directory Tree_Path1 itself, compared as
// resolved paths (relative ones from runDir, links followed where they
// exist). The school would then write its models over the traders' trees.
bool TreePathsMeet(const std::string& treePath1, const std::string& treePath2,
                   const std::string& runDir);

// Whether two path prefixes, used by plain concatenation, name the same
// place: "Market/" and "./Market//" do, "Market/" and "Market" do not.
bool SamePathPrefix(const std::string& a, const std::string& b, const std::string& runDir);

}  // namespace kestrin::protocol
