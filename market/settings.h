// The market's settings, read from Kestrin.ini in the system's order.
//
// The first key that fails ends the reading (later keys are not read); the
// error names the key, the file and the text found.
#pragma once

#include <cstdint>
#include <string>

#include "gp/symbols.h"

namespace kestrin::market {

struct MarketSettings {
  // GetEnv: sections Stock_Market and Traders, then the symbol lists.
  long double H0 = 0, M0 = 0, Irate = 0, Beta = 0;
  std::int32_t Full = 0, Grow = 0, Reproduct = 0, Mutation = 0;
  long double MutProb = 0;
  std::uint8_t DepthLimit = 0;
  std::int32_t LeaveProb = 0;
  long double MaxExp = 0;
  std::uint8_t MutMode = 0;
  std::int32_t G_Gap = 0;
  long double LibraryProb = 0;  // converted as an integer, held as a real
  long double Lambda = 0, Theta1 = 0, Theta2 = 0, Theta3 = 0;
  std::uint8_t TryNo = 0;
  gp::SymbolLists symbols;
  // Start-up: section Common, Traders/Gen_No, Common again.
  std::string Data_File, ExData_File, Tree_Path1, Tree_Path2;
  std::int32_t Gen_No = 0;
  std::int32_t Stop_No = 0;
  std::uint8_t Do_Dim = 0;
  std::string DimA_File, DimB_File, DimC_File;
};

// GetEnv: H0 .. TryNo, then the six symbol-list keys (raw texts).
void GetEnv(const std::string& iniPath, MarketSettings& settings);
// Data_File, ExData_File, Tree_Path1, Tree_Path2; refuses an empty one that
// the run uses (RequirePaths).
void ReadPathKeys(const std::string& iniPath, MarketSettings& settings);
// Traders/Gen_No, Stop_No, Do_Dim, then DimA_File, DimB_File, DimC_File
// (refused when empty and read or written by the run).
void ReadRunKeys(const std::string& iniPath, MarketSettings& settings);
// All of them in order.
MarketSettings ReadMarketSettings(const std::string& iniPath);

}  // namespace kestrin::market
