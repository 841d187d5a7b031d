/*
 * Fills SchoolSettings from the school's ini file, with the description of each key looked up in
 * the protocol schema at compile time. GetEnv reads the breeding parameters and symbol lists,
 * ReadStartupKeys the paths and run counters, and ReadWindowNames the three window files. GetEnv
 * has to come before ReadStartupKeys, which parses the symbol lists it stored. Fields are written
 * one by one into the caller's struct, so a call that throws midway leaves the earlier ones
 * changed.
 */
#include "school/settings.h"

#include "gp/generate.h"
#include "gp/operators.h"
#include "gp/tree.h"
#include "protocol/schema.h"

namespace kestrin::school {
namespace {

// Types and ranges are the schema's (protocol/schema.h).
consteval const protocol::SettingsKey& Key(std::string_view section, std::string_view key,
                                           protocol::KeyType type) {
  // Being consteval, the lookup runs in the compiler: a section, key or type for which it cannot
  // yield a constant stops the build instead of a run.
  return protocol::SettingsKeyOf(protocol::IniFile::School, section, key, type);
}
consteval const protocol::SettingsKey& Key(std::string_view section, std::string_view key) {
  return protocol::SettingsKeyOf(protocol::IniFile::School, section, key);
}
// Ties the schema's upper bound to the tree code's limit, so that changing one without the other
// does not compile.
static_assert(Key("Business_School", "DepthLimit").range.bounds.hi == gp::kMaxTreeDepth,
              "the school's DepthLimit reaches the deepest tree a tree file holds");

std::int32_t Integer(const protocol::SettingsKey& key, const std::string& path) {
  return protocol::ReadKeyInteger(key, path);
}

// The cast keeps the low eight bits, so 256 would come out as 0. Use it only for keys whose range
// in the schema lies within 0..255.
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
  s.Full = Integer(Key("Business_School", "Full", protocol::KeyType::Integer), iniPath);
  s.Grow = Integer(Key("Business_School", "Grow", protocol::KeyType::Integer), iniPath);
  // Needs both sizes, so it follows Grow directly. If it throws, the settings below have not been
  // read and keep what they held.
  gp::CheckPopulationSize(s.Full, s.Grow, iniPath);
  s.Reproduct = Integer(Key("Business_School", "Reproduct", protocol::KeyType::Integer), iniPath);
  s.Mutation = Integer(Key("Business_School", "Mutation", protocol::KeyType::Integer), iniPath);
  s.MutProb = Real(Key("Business_School", "MutProb", protocol::KeyType::Real), iniPath);
  s.DepthLimit = Integer(Key("Business_School", "DepthLimit", protocol::KeyType::Integer), iniPath);
  s.LeaveProb = Integer(Key("Business_School", "LeaveProb", protocol::KeyType::Integer), iniPath);
  s.MaxExp = Real(Key("Business_School", "MaxExp", protocol::KeyType::Real), iniPath);
  s.MutMode = Byte(Key("Business_School", "MutMode", protocol::KeyType::Byte), iniPath);
  s.G_Gap = Integer(Key("Business_School", "G_Gap", protocol::KeyType::Integer), iniPath);
  s.Theta1 = Real(Key("Business_School", "Theta1", protocol::KeyType::Real), iniPath);
  s.Theta2 = Real(Key("Business_School", "Theta2", protocol::KeyType::Real), iniPath);
  s.TryNo = Byte(Key("Business_School", "TryNo", protocol::KeyType::Byte), iniPath);
  // The lists are stored as raw text here; the symbol table is built from them later.
  s.symbols.BinarySet = Text(Key("Common", "BinarySet", protocol::KeyType::Text), iniPath);
  s.symbols.UnarySet = Text(Key("Common", "UnarySet", protocol::KeyType::Text), iniPath);
  s.symbols.X_Var = Text(Key("Common", "X_Var", protocol::KeyType::Text), iniPath);
  s.symbols.Y_Var = Text(Key("Common", "Y_Var", protocol::KeyType::Text), iniPath);
  s.symbols.Extra_Var = Text(Key("Common", "Extra_Var", protocol::KeyType::Text), iniPath);
  s.symbols.Const_Item = Text(Key("Common", "Const_Item", protocol::KeyType::Text), iniPath);
  // Comes last because it looks at the six lists together, so all of them must have been read.
  gp::CheckVocabulary(s.symbols, iniPath);
}

void ReadStartupKeys(const std::string& iniPath, SchoolSettings& s) {
  // Data_File and Tree_Path are used whole: cutting them at 50 characters
  // would open another file than the one configured.
  s.Data_File = Text(Key("Common", "Data_File", protocol::KeyType::Text), iniPath);
  s.ExData_File = Text(Key("Common", "ExData_File", protocol::KeyType::Text), iniPath);
  s.Tree_Path = Text(Key("Common", "Tree_Path", protocol::KeyType::Text), iniPath);
  // Gen_No <= 1 at a fresh start: the first population is made and scored,
  // and the run ends.
  s.Gen_No = Integer(Key("Business_School", "Gen_No", protocol::KeyType::Integer), iniPath);
  // The value as configured. The count that moves on with the generations is the Stop_No of
  // School, not this one.
  s.Stop_No = Integer(Key("Common", "Stop_No", protocol::KeyType::Integer), iniPath);
  s.Do_Dim = Byte(Key("Common", "Do_Dim", protocol::KeyType::Byte), iniPath);
  s.Data_Path = Text(Key("Common", "Data_Path", protocol::KeyType::Text), iniPath);
  // The symbol table is parsed only to count the extra variables and is then discarded.
  // ExData_File is demanded when there is at least one of them; with a count of 0 its flag is
  // false.
  const bool extra = gp::SymbolTable::Parse(s.symbols).ExtraVarCount > 0;
  RequirePaths(iniPath, {{"Data_File", &s.Data_File, true},
                         {"ExData_File", &s.ExData_File, extra},
                         {"Tree_Path", &s.Tree_Path, true},
                         {"Data_Path", &s.Data_Path, true}});
}

// Does not look at Do_Dim itself: the caller decides whether the window names are needed. Each
// call reads the ini file's keys again and overwrites the names of the call before.
void ReadWindowNames(const std::string& iniPath, SchoolSettings& s) {
  s.DimA_File = Text(Key("Common", "DimA_File", protocol::KeyType::Text), iniPath);
  s.DimB_File = Text(Key("Common", "DimB_File", protocol::KeyType::Text), iniPath);
  s.DimC_File = Text(Key("Common", "DimC_File", protocol::KeyType::Text), iniPath);
  RequirePaths(iniPath, {{"DimA_File", &s.DimA_File, true},
                         {"DimB_File", &s.DimB_File, true},
                         {"DimC_File", &s.DimC_File, true}});
}

}  // namespace kestrin::school
