#include "market/settings.h"

#include <string>

#include "gp/generate.h"
#include "gp/operators.h"
#include "protocol/schema.h"

namespace kestrin::market {
namespace {

// Each read opens the file afresh and converts at once, so the first key
// that fails ends the reading before any later key is read. Types and
// ranges are the schema's (protocol/schema.h).
class KeyReader {
 public:
  explicit KeyReader(const std::string& path) : path_(path) {}

  [[nodiscard]] std::string Text(const protocol::SettingsKey& key) const {
    return protocol::ReadKeyText(key, path_);
  }
  [[nodiscard]] std::int32_t Integer(const protocol::SettingsKey& key) const {
    return protocol::ReadKeyInteger(key, path_);
  }
  [[nodiscard]] std::uint8_t Byte(const protocol::SettingsKey& key) const {
    return static_cast<std::uint8_t>(protocol::ReadKeyInteger(key, path_));
  }
  [[nodiscard]] long double Real(const protocol::SettingsKey& key) const {
    return protocol::ReadKeyReal(key, path_);
  }

 private:
  const std::string& path_;
};

consteval const protocol::SettingsKey& Key(std::string_view section, std::string_view key,
                                           protocol::KeyType type) {
  return protocol::SettingsKeyOf(protocol::IniFile::Market, section, key, type);
}
consteval const protocol::SettingsKey& Key(std::string_view section, std::string_view key) {
  return protocol::SettingsKeyOf(protocol::IniFile::Market, section, key);
}

}  // namespace

void GetEnv(const std::string& iniPath, MarketSettings& s) {
  const KeyReader read(iniPath);
  s.H0 = read.Real(Key("Stock_Market", "H0", protocol::KeyType::Real));
  s.M0 = read.Real(Key("Stock_Market", "M0", protocol::KeyType::Real));
  s.Irate = read.Real(Key("Stock_Market", "Irate", protocol::KeyType::Real));
  s.Beta = read.Real(Key("Stock_Market", "Beta", protocol::KeyType::Real));
  s.Full = read.Integer(Key("Traders", "Full", protocol::KeyType::Integer));
  s.Grow = read.Integer(Key("Traders", "Grow", protocol::KeyType::Integer));
  gp::CheckPopulationSize(s.Full, s.Grow, iniPath);
  s.Reproduct = read.Integer(Key("Traders", "Reproduct", protocol::KeyType::Integer));
  s.Mutation = read.Integer(Key("Traders", "Mutation", protocol::KeyType::Integer));
  s.MutProb = read.Real(Key("Traders", "MutProb", protocol::KeyType::Real));
  s.DepthLimit = read.Byte(Key("Traders", "DepthLimit", protocol::KeyType::Byte));
  s.LeaveProb = read.Integer(Key("Traders", "LeaveProb", protocol::KeyType::Integer));
  s.MaxExp = read.Real(Key("Traders", "MaxExp", protocol::KeyType::Real));
  s.MutMode = read.Byte(Key("Traders", "MutMode", protocol::KeyType::Byte));
  s.G_Gap = read.Integer(Key("Traders", "G_Gap", protocol::KeyType::Integer));
  // Percent, against a draw 0..99: 100 or more sends every try from
  // generation 3 on to the school, a negative value none (the school still
  // runs, as for any value but 0).
  s.LibraryProb = static_cast<long double>(
      read.Integer(Key("Traders", "LibraryProb", protocol::KeyType::Integer)));
  s.Lambda = read.Real(Key("Traders", "Lambda", protocol::KeyType::Real));
  s.Theta1 = read.Real(Key("Traders", "Theta1", protocol::KeyType::Real));
  s.Theta2 = read.Real(Key("Traders", "Theta2", protocol::KeyType::Real));
  s.Theta3 = read.Real(Key("Traders", "Theta3", protocol::KeyType::Real));
  s.TryNo = read.Byte(Key("Traders", "TryNo", protocol::KeyType::Byte));
  s.symbols.BinarySet = read.Text(Key("Common", "BinarySet", protocol::KeyType::Text));
  s.symbols.UnarySet = read.Text(Key("Common", "UnarySet", protocol::KeyType::Text));
  s.symbols.X_Var = read.Text(Key("Common", "X_Var", protocol::KeyType::Text));
  s.symbols.Y_Var = read.Text(Key("Common", "Y_Var", protocol::KeyType::Text));
  s.symbols.Extra_Var = read.Text(Key("Common", "Extra_Var", protocol::KeyType::Text));
  s.symbols.Const_Item = read.Text(Key("Common", "Const_Item", protocol::KeyType::Text));
  gp::CheckVocabulary(s.symbols, iniPath);
}

void ReadPathKeys(const std::string& iniPath, MarketSettings& s) {
  const KeyReader read(iniPath);
  s.Data_File = read.Text(Key("Common", "Data_File", protocol::KeyType::Text));
  s.ExData_File = read.Text(Key("Common", "ExData_File", protocol::KeyType::Text));
  s.Tree_Path1 = read.Text(Key("Common", "Tree_Path1", protocol::KeyType::Text));
  s.Tree_Path2 = read.Text(Key("Common", "Tree_Path2", protocol::KeyType::Text));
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
  s.Gen_No = read.Integer(Key("Traders", "Gen_No", protocol::KeyType::Integer));
  s.Stop_No = read.Integer(Key("Common", "Stop_No", protocol::KeyType::Integer));
  // A fresh start divides by Irate (the first reference income); a resume
  // takes that income from its checkpoint.
  protocol::CheckKeyRange(Key("Stock_Market", "Irate"), s.Irate, "0", iniPath,
                          /*freshStart=*/s.Stop_No == 0);
  s.Do_Dim = read.Byte(Key("Common", "Do_Dim", protocol::KeyType::Byte));
  s.DimA_File = read.Text(Key("Common", "DimA_File", protocol::KeyType::Text));
  s.DimB_File = read.Text(Key("Common", "DimB_File", protocol::KeyType::Text));
  s.DimC_File = read.Text(Key("Common", "DimC_File", protocol::KeyType::Text));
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
