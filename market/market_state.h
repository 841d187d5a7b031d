// The state of the one market of a Kestrinp process: the price and data
// series, the per-trader tables, and the counters the reports print.
//
// Tables are indexed as the formulas index them: slots 1..1000 of the
// double-buffered tables (trader i's previous values in slot First + i, its
// current ones in slot Second + i), traders 1..500, history points 1..111
// (111 the newest), terminal values 1..15. Index 0 is unused.
// All reals are 80-bit long double.
#pragma once

#include <array>
#include <cstdint>

#include "gp/evaluate.h"

namespace kestrin::market {

struct MarketSettings;

inline constexpr int kTraders = 500;
inline constexpr int kSlots = 1000;
inline constexpr int kMaxTerminals = 15;

template <typename T, int N>
using Table = std::array<T, N + 1>;  // 1-based

// The statistics of a generation (the column names of Data1.txt).
struct Statistics {
  long double TotalWealth = 0;
  Table<long double, 5> Twealth{};  // Twealth[1..5]
  long double AveDepth = 0, AveNode = 0, AveHi = 0, AveVijs = 0, AveSigma = 0;
  long double VarDepth = 0, VarNode = 0, VarHi = 0, VarVijs = 0, VarSigma = 0;
};

// The 0/1 flags the work on one trader sets; the passes sum them into the
// counters SucceedNo, MartingaleNo, VisitGenNo and VisitLibNo.
struct TraderFlags {
  std::int32_t Succeeded = 0, IsMartingale = 0, VisitedGen = 0, VisitedLib = 0;
};

struct MarketState {
  std::int32_t Stop_No = 0;
  std::int32_t First = 500;  // offset of the previous generation's buffer
  std::int32_t Second = 0;   // offset of the current generation's buffer

  // Series.
  Table<long double, kMaxTerminals> XValues{};      // XValues[1] = P(n)
  Table<long double, kMaxTerminals> YValues{};      // YValues[1] = P(n) + D(n)
  Table<long double, kMaxTerminals> ExtraValues{};  // one line of ExData_File
  long double NewPrice = 0;                         // P(n+1)
  long double NewDividend = 0;                      // D(n+1)
  gp::History dims;                                 // DimA, DimB, DimC
  Table<long double, kTraders> MapeTable{};         // the school's scores

  // Double-buffered trader tables, slots 1..1000.
  Table<long double, kSlots> Holdings{};
  Table<long double, kSlots> Money{};
  Table<long double, kSlots> Wealth{};
  Table<long double, kSlots> Forecast{};
  Table<long double, kSlots> Sigma{};
  Table<std::int32_t, kSlots> Ranking{};

  // Single trader tables, traders 1..500.
  Table<long double, kTraders> IncomeSum{};
  Table<long double, kTraders> PrevIncomeSum{};
  Table<long double, kTraders> Income{};
  Table<long double, kTraders> RawOutput{};
  Table<std::int32_t, kTraders> TreeDepth{};
  Table<std::int32_t, kTraders> TreeNodes{};

  // Counters of the clearing and of the trader pass.
  std::int32_t BuyNo = 0, SellNo = 0, BeSNo = 0;
  long double TotalBid = 0, TotalOffer = 0;
  std::int32_t SucceedNo = 0, MartingaleNo = 0, VisitGenNo = 0, VisitLibNo = 0;

  TraderFlags flags;  // of the trader being worked on

  Statistics stats;
};

// Fresh start, after Stop_No := 1, First := 500, Second := 0 and the read of
// XValues and YValues: fills the previous buffer (slots 501..1000) and the
// single tables. REQUIRES: settings.Irate != 0 (throws ArithmeticFault).
void InitMarket(MarketState& state, const MarketSettings& settings);

// First := |500 - First|, Second := |500 - Second|.
void SwapBuffers(MarketState& state);

// PrevIncomeSum[i] := IncomeSum[i]; IncomeSum[i] := 0, for every trader.
void RollIncomeSums(MarketState& state);

}  // namespace kestrin::market
