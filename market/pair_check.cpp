/*
 * Gathers the keys that the market shares with the school and hands them to the run protocol's
 * comparison, together with a callback that parses symbol lists. CheckPairSettings reads the
 * school's side from the run directory and turns a disagreement into a ConfigError. Nothing is
 * kept between calls.
 */
#include "market/pair_check.h"

#include <vector>

#include "common/errors.h"
#include "gp/symbols.h"
#include "protocol/flags.h"

namespace kestrin::market {
namespace {

// Filled by position: the order here must stay that of the fields of gp::SymbolLists.
gp::SymbolLists ToSymbolLists(const protocol::SymbolListTexts& t) {
  return {t.BinarySet, t.UnarySet, t.X_Var, t.Y_Var, t.Extra_Var, t.Const_Item};
}

// The names of the lists as the symbol table parses them.
std::vector<std::string> ParsedNames(const protocol::SymbolListTexts& lists) {
  const gp::SymbolTable table = gp::SymbolTable::Parse(ToSymbolLists(lists));
  std::vector<std::string> names;
  // Symbols are numbered from 1, so SymbolCount itself is included. ConstItem goes last, so that
  // two lists differing only in the constant still compare as different.
  for (int s = 1; s <= table.SymbolCount; ++s) names.push_back(table.Name(s));
  names.push_back(table.ConstItem);
  return names;
}

}  // namespace

protocol::MarketSharedKeys SharedKeysOf(const MarketSettings& market) {
  protocol::MarketSharedKeys keys;
  const gp::SymbolLists& s = market.symbols;
  keys.symbols = {s.BinarySet, s.UnarySet, s.X_Var, s.Y_Var, s.Extra_Var, s.Const_Item};
  keys.Gen_No = market.Gen_No;
  keys.Tree_Path1 = market.Tree_Path1;
  keys.Tree_Path2 = market.Tree_Path2;
  keys.Data_File = market.Data_File;
  keys.ExData_File = market.ExData_File;
  keys.DimA_File = market.DimA_File;
  keys.DimB_File = market.DimB_File;
  keys.DimC_File = market.DimC_File;
  gp::SymbolLists extra;
  extra.Extra_Var = s.Extra_Var;
  keys.hasExtraVariables = gp::SymbolTable::Parse(extra).ExtraVarCount > 0;
  return keys;
}

std::string FindPairDisagreement(const MarketSettings& market,
                                 const protocol::SchoolSharedKeys& school,
                                 const std::string& runDir) {
  return protocol::FindPairDisagreement(SharedKeysOf(market), school, runDir, ParsedNames);
}

void CheckPairSettings(const MarketSettings& market, const std::string& runDir) {
  // runDir is joined as it stands, so it must end with a separator.
  const protocol::SchoolSharedKeys school =
      protocol::ReadSchoolSharedKeys(runDir + std::string(protocol::kSchoolSettingsFile));
  const std::string disagreement = FindPairDisagreement(market, school, runDir);
  if (!disagreement.empty()) throw ConfigError(disagreement);
}

}  // namespace kestrin::market
