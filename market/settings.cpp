#include "market/settings.h"

#include <optional>
#include <string>

#include "common/convert.h"
#include "common/errors.h"
#include "common/ini.h"
#include "gp/generate.h"
#include "gp/operators.h"
#include "protocol/flags.h"

namespace kestrin::market {
namespace {

// Each read opens the file afresh and converts at once, so the first key
// that fails ends the reading before any later key is read.
class KeyReader {
 public:
  explicit KeyReader(const std::string& path) : path_(path) {}

  [[nodiscard]] std::string Text(std::string_view section, std::string_view key) const {
    return ReadIniString(section, key, path_);
  }
  [[nodiscard]] std::int32_t Integer(std::string_view section, std::string_view key,
                                     AllowedRange range = kAnyInteger) const {
    return ToIntegerIn(Text(section, key), range, key, path_);
  }
  [[nodiscard]] std::uint8_t Byte(std::string_view section, std::string_view key) const {
    return ToByte(Text(section, key), key, path_);
  }
  [[nodiscard]] long double Real(std::string_view section, std::string_view key,
                                 std::optional<AllowedRange> range = std::nullopt) const {
    const std::string text = Text(section, key);
    return range ? ToRealIn(text, *range, key, path_) : ToReal(text, key, path_);
  }

 private:
  const std::string& path_;
};

}  // namespace

void GetEnv(const std::string& iniPath, MarketSettings& s) {
  const KeyReader read(iniPath);
  s.H0 = read.Real("Stock_Market", "H0");
  s.M0 = read.Real("Stock_Market", "M0");
  s.Irate = read.Real("Stock_Market", "Irate");
  s.Beta = read.Real("Stock_Market", "Beta");
  s.Full = read.Integer("Traders", "Full");
  s.Grow = read.Integer("Traders", "Grow");
  gp::CheckPopulationSize(s.Full, s.Grow, iniPath);
  s.Reproduct = read.Integer("Traders", "Reproduct");
  s.Mutation = read.Integer("Traders", "Mutation");
  s.MutProb = read.Real("Traders", "MutProb");
  s.DepthLimit = read.Byte("Traders", "DepthLimit");
  s.LeaveProb = read.Integer("Traders", "LeaveProb");
  s.MaxExp = read.Real("Traders", "MaxExp");
  s.MutMode = read.Byte("Traders", "MutMode");
  s.G_Gap = read.Integer("Traders", "G_Gap");
  // Percent, against a draw 0..99: 100 or more sends every try from
  // generation 3 on to the school, a negative value none (the school still
  // runs, as for any value but 0).
  s.LibraryProb = static_cast<long double>(read.Integer("Traders", "LibraryProb"));
  s.Lambda = read.Real("Traders", "Lambda");
  s.Theta1 = read.Real("Traders", "Theta1");
  s.Theta2 = read.Real("Traders", "Theta2");
  s.Theta3 = read.Real("Traders", "Theta3");
  s.TryNo = read.Byte("Traders", "TryNo");
  s.symbols.BinarySet = read.Text("Common", "BinarySet");
  s.symbols.UnarySet = read.Text("Common", "UnarySet");
  s.symbols.X_Var = read.Text("Common", "X_Var");
  s.symbols.Y_Var = read.Text("Common", "Y_Var");
  s.symbols.Extra_Var = read.Text("Common", "Extra_Var");
  s.symbols.Const_Item = read.Text("Common", "Const_Item");
  gp::CheckVocabulary(s.symbols, iniPath);
}

void ReadPathKeys(const std::string& iniPath, MarketSettings& s) {
  const KeyReader read(iniPath);
  s.Data_File = read.Text("Common", "Data_File");
  s.ExData_File = read.Text("Common", "ExData_File");
  s.Tree_Path1 = read.Text("Common", "Tree_Path1");
  s.Tree_Path2 = read.Text("Common", "Tree_Path2");
  const bool extra = gp::SymbolTable::Parse(s.symbols).ExtraVarCount > 0;
  RequirePaths(iniPath, {{"Data_File", &s.Data_File, true},
                         {"ExData_File", &s.ExData_File, extra},
                         {"Tree_Path1", &s.Tree_Path1, true},
                         {"Tree_Path2", &s.Tree_Path2, true}});
}

void ReadRunKeys(const std::string& iniPath, MarketSettings& s) {
  const KeyReader read(iniPath);
  // Gen_No <= Stop_No runs no generation body: at a fresh start the first
  // generation is computed and the run ends.
  s.Gen_No = read.Integer("Traders", "Gen_No");
  s.Stop_No =
      read.Integer("Common", protocol::FlagName(protocol::ControlFlag::Stop_No), kNotNegative);
  // A fresh start divides by Irate (the first reference income); a resume
  // takes that income from its checkpoint.
  if (s.Stop_No == 0 && s.Irate == 0) {
    throw ConfigError(iniPath +
                      ": key Irate: '0' is out of range at a fresh start (Stop_No = 0): "
                      "allowed any number but 0 (the first reference income divides by it)");
  }
  s.Do_Dim = read.Byte("Common", "Do_Dim");
  s.DimA_File = read.Text("Common", "DimA_File");
  s.DimB_File = read.Text("Common", "DimB_File");
  s.DimC_File = read.Text("Common", "DimC_File");
  // Read at a fresh start with Do_Dim = 0, and rewritten for the school.
  const bool windows = s.Do_Dim == 0 || s.LibraryProb != 0;
  RequirePaths(iniPath, {{"DimA_File", &s.DimA_File, windows},
                         {"DimB_File", &s.DimB_File, windows},
                         {"DimC_File", &s.DimC_File, windows}});
}

MarketSettings ReadMarketSettings(const std::string& iniPath) {
  MarketSettings settings;
  GetEnv(iniPath, settings);
  ReadPathKeys(iniPath, settings);
  ReadRunKeys(iniPath, settings);
  return settings;
}

}  // namespace kestrin::market
