#include "school/settings.h"

#include "common/convert.h"
#include "common/ini.h"
#include "gp/generate.h"
#include "gp/operators.h"
#include "protocol/flags.h"

namespace kestrin::school {
namespace {

constexpr const char* kSchoolSection = "Business_School";
constexpr const char* kCommon = "Common";

std::int32_t Integer(std::string_view section, std::string_view key, const std::string& path,
                     AllowedRange range = kAnyInteger) {
  return ToIntegerIn(ReadIniString(section, key, path), range, key, path);
}

std::uint8_t Byte(const char* section, const char* key, const std::string& path) {
  return ToByte(ReadIniString(section, key, path), key, path);
}

long double Real(const char* section, const char* key, const std::string& path) {
  return ToReal(ReadIniString(section, key, path), key, path);
}

}  // namespace

void GetEnv(const std::string& iniPath, SchoolSettings& s) {
  s.Full = Integer(kSchoolSection, "Full", iniPath);
  s.Grow = Integer(kSchoolSection, "Grow", iniPath);
  gp::CheckPopulationSize(s.Full, s.Grow, iniPath);
  s.Reproduct = Integer(kSchoolSection, "Reproduct", iniPath);
  s.Mutation = Integer(kSchoolSection, "Mutation", iniPath);
  s.MutProb = Real(kSchoolSection, "MutProb", iniPath);
  s.DepthLimit = Integer(kSchoolSection, "DepthLimit", iniPath, gp::kDepthLimitRange);
  s.LeaveProb = Integer(kSchoolSection, "LeaveProb", iniPath);
  s.MaxExp = Real(kSchoolSection, "MaxExp", iniPath);
  s.MutMode = Byte(kSchoolSection, "MutMode", iniPath);
  s.G_Gap = Integer(kSchoolSection, "G_Gap", iniPath);
  s.Theta1 = Real(kSchoolSection, "Theta1", iniPath);
  s.Theta2 = Real(kSchoolSection, "Theta2", iniPath);
  s.TryNo = Byte(kSchoolSection, "TryNo", iniPath);
  s.symbols.BinarySet = ReadIniString(kCommon, "BinarySet", iniPath);
  s.symbols.UnarySet = ReadIniString(kCommon, "UnarySet", iniPath);
  s.symbols.X_Var = ReadIniString(kCommon, "X_Var", iniPath);
  s.symbols.Y_Var = ReadIniString(kCommon, "Y_Var", iniPath);
  s.symbols.Extra_Var = ReadIniString(kCommon, "Extra_Var", iniPath);
  s.symbols.Const_Item = ReadIniString(kCommon, "Const_Item", iniPath);
  gp::CheckVocabulary(s.symbols, iniPath);
}

void ReadStartupKeys(const std::string& iniPath, SchoolSettings& s) {
  // Data_File and Tree_Path are used whole: cutting them at 50 characters
  // would open another file than the one configured.
  s.Data_File = ReadIniString(kCommon, "Data_File", iniPath);
  s.ExData_File = ReadIniString(kCommon, "ExData_File", iniPath);
  s.Tree_Path = ReadIniString(kCommon, "Tree_Path", iniPath);
  // Gen_No <= 1 at a fresh start: the first population is made and scored,
  // and the run ends.
  s.Gen_No = Integer(kSchoolSection, "Gen_No", iniPath);
  s.Stop_No =
      Integer(kCommon, protocol::FlagName(protocol::ControlFlag::Stop_No), iniPath, kNotNegative);
  s.Do_Dim = Byte(kCommon, "Do_Dim", iniPath);
  s.Data_Path = ReadIniString(kCommon, "Data_Path", iniPath);
  const bool extra = gp::SymbolTable::Parse(s.symbols).ExtraVarCount > 0;
  RequirePaths(iniPath, {{"Data_File", &s.Data_File, true},
                         {"ExData_File", &s.ExData_File, extra},
                         {"Tree_Path", &s.Tree_Path, true},
                         {"Data_Path", &s.Data_Path, true}});
}

void ReadWindowNames(const std::string& iniPath, SchoolSettings& s) {
  s.DimA_File = ReadIniString(kCommon, "DimA_File", iniPath);
  s.DimB_File = ReadIniString(kCommon, "DimB_File", iniPath);
  s.DimC_File = ReadIniString(kCommon, "DimC_File", iniPath);
  RequirePaths(iniPath, {{"DimA_File", &s.DimA_File, true},
                         {"DimB_File", &s.DimB_File, true},
                         {"DimC_File", &s.DimC_File, true}});
}

}  // namespace kestrin::school
