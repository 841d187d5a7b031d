// The generation reports: the statistics row of Data1.txt (with the trader
// dump of Data2.txt when due) and the best-trader report file.
//
// The driver opens Data1.txt and Data2.txt; the functions here build the
// texts (Append* forms, for a caller that wants to place them itself) and
// write them to the open files. Every line ends with CR LF.
#pragma once

#include <string>
#include <string_view>

#include "common/files.h"
#include "market/market.h"

namespace kestrin::market {

// The header line of Data1.txt without its line end (298 characters).
std::string_view Data1Header();
// The header line with its line end.
void AppendData1Header(std::string& out);

// W(j), the wealth the income step of this generation computed for trader j:
// half First in a generation body, half Second in the fresh start's first
// generation (Stop_No = 1).
long double CurrentWealth(const MarketState& state, int j);

// Computes state.stats from the tables of this generation (half Second).
// Throws ArithmeticFault when TotalWealth is 0 or a value is not finite.
void ComputeStatistics(MarketState& state);

// One row of Data1.txt from Stop_No, the counters and state.stats.
void AppendStatisticsRow(std::string& out, const MarketState& state);

// True in the generations with a trader dump: Stop_No = 1 or a multiple of 500.
bool TraderDumpDue(int stopNo);
// The dump of Data2.txt: "Generation:" line and 500 trader lines, each ending
// with the text of the trader's tree file (slot Second + i). Throws IoError
// for a missing tree file.
void AppendTraderDump(std::string& out, Market& market);

// ComputeStatistics, then the row to data1 and, when due, the dump to data2.
void WriteStatistics(Market& market, AppendFile& data1, AppendFile& data2);

// The best trader: the largest Income, ties to the lowest number.
int BestTrader(const MarketState& state);
// The text of the best-trader report for trader b.
std::string BestReportText(Market& market, int b);
// The report's file: TreeFileName(Tree_Path1, "Best", Stop_No + 1).
std::string BestReportPath(const Market& market);
// Writes the report of this generation, replacing the file atomically (a
// reader or a crash never leaves half a report). Throws IoError.
void WriteBestReport(Market& market);

}  // namespace kestrin::market
