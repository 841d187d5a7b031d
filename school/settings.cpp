#include "school/settings.h"

#include "gp/generate.h"
#include "gp/operators.h"
#include "gp/tree.h"
#include "protocol/schema.h"

namespace kestrin::school {
namespace {

// Types and ranges are the schema's (protocol/schema.h).
consteval const protocol::SettingsKey& Key(std::string_view section, std::string_view key) {
  return protocol::SettingsKeyOf(protocol::IniFile::School, section, key);
}
static_assert(Key("Business_School", "DepthLimit").range.bounds.hi == gp::kMaxTreeDepth,
              "the school's DepthLimit reaches the deepest tree a tree file holds");

std::int32_t Integer(const protocol::SettingsKey& key, const std::string& path) {
  return protocol::ReadKeyInteger(key, path);
}

std::uint8_t Byte(const protocol::SettingsKey& key, const std::string& path) {
  return static_cast<std::uint8_t>(protocol::ReadKeyInteger(key, path));
}

long double Real(const protocol::SettingsKey& key, const std::string& path) {
  return protocol::ReadKeyReal(key, path);
}

std::string Text(const protocol::SettingsKey& key, const std::string& path) {
  return protocol::ReadKeyText(key, path);
}

}  // namespace

void GetEnv(const std::string& iniPath, SchoolSettings& s) {
  s.Full = Integer(Key("Business_School", "Full"), iniPath);
  s.Grow = Integer(Key("Business_School", "Grow"), iniPath);
  gp::CheckPopulationSize(s.Full, s.Grow, iniPath);
  s.Reproduct = Integer(Key("Business_School", "Reproduct"), iniPath);
  s.Mutation = Integer(Key("Business_School", "Mutation"), iniPath);
  s.MutProb = Real(Key("Business_School", "MutProb"), iniPath);
  s.DepthLimit = Integer(Key("Business_School", "DepthLimit"), iniPath);
  s.LeaveProb = Integer(Key("Business_School", "LeaveProb"), iniPath);
  s.MaxExp = Real(Key("Business_School", "MaxExp"), iniPath);
  s.MutMode = Byte(Key("Business_School", "MutMode"), iniPath);
  s.G_Gap = Integer(Key("Business_School", "G_Gap"), iniPath);
  s.Theta1 = Real(Key("Business_School", "Theta1"), iniPath);
  s.Theta2 = Real(Key("Business_School", "Theta2"), iniPath);
  s.TryNo = Byte(Key("Business_School", "TryNo"), iniPath);
  s.symbols.BinarySet = Text(Key("Common", "BinarySet"), iniPath);
  s.symbols.UnarySet = Text(Key("Common", "UnarySet"), iniPath);
  s.symbols.X_Var = Text(Key("Common", "X_Var"), iniPath);
  s.symbols.Y_Var = Text(Key("Common", "Y_Var"), iniPath);
  s.symbols.Extra_Var = Text(Key("Common", "Extra_Var"), iniPath);
  s.symbols.Const_Item = Text(Key("Common", "Const_Item"), iniPath);
  gp::CheckVocabulary(gp::SymbolTable::Parse(s.symbols), iniPath);
}

void ReadStartupKeys(const std::string& iniPath, SchoolSettings& s) {
  // Data_File and Tree_Path are used whole: cutting them at 50 characters
  // would open another file than the one configured.
  s.Data_File = Text(Key("Common", "Data_File"), iniPath);
  s.ExData_File = Text(Key("Common", "ExData_File"), iniPath);
  s.Tree_Path = Text(Key("Common", "Tree_Path"), iniPath);
  // Gen_No <= 1 at a fresh start: the first population is made and scored,
  // and the run ends.
  s.Gen_No = Integer(Key("Business_School", "Gen_No"), iniPath);
  s.Stop_No = Integer(Key("Common", "Stop_No"), iniPath);
  s.Do_Dim = Byte(Key("Common", "Do_Dim"), iniPath);
  s.Data_Path = Text(Key("Common", "Data_Path"), iniPath);
}

void ReadWindowNames(const std::string& iniPath, SchoolSettings& s) {
  s.DimA_File = Text(Key("Common", "DimA_File"), iniPath);
  s.DimB_File = Text(Key("Common", "DimB_File"), iniPath);
  s.DimC_File = Text(Key("Common", "DimC_File"), iniPath);
}

}  // namespace kestrin::school
