#include "market/reports.h"

#include <cmath>
#include <string>

#include "common/errors.h"
#include "common/format.h"
#include "gp/metrics.h"
#include "gp/tree_store.h"

namespace kestrin::market {
namespace {

constexpr std::string_view kHeader =
    "GEN          P(t+1)    D(t+1) "
    "BuyNo SellNo BeSNo     TotalBid  TotalOffer "
    "Twealth1  Twealth2  Twealth3  Twealth4  Twealth5"
    "  AveDepth    AveNode   AveHi      AveVijs       AveSigma"
    "    VarDepth     VarNode    VarHi"
    "        VarVijs        VarSigma    SucceedNo     MartingaleNo"
    "  VisitGenNo   VisitLibNo";
static_assert(kHeader.size() == 298);

constexpr std::string_view kLineEnd = "\r\n";

void CheckStatistic(long double value, const char* name) {
  if (!std::isfinite(value)) {
    throw ArithmeticFault(std::string("statistics: ") + name +
                          (std::isnan(value) ? " is not a number" : " overflows"));
  }
}

// Mean and population variance (factor 0.002 = 1/500) of 500 values.
template <typename Get>
void MeanAndVariance(Get get, long double& mean, long double& variance, const char* name) {
  long double sum = 0;
  for (int i = 1; i <= kTraders; ++i) sum += get(i);
  mean = 0.002L * sum;
  long double squares = 0;
  for (int i = 1; i <= kTraders; ++i) {
    const long double d = get(i) - mean;
    squares += d * d;
  }
  variance = 0.002L * squares;
  CheckStatistic(mean, name);
  CheckStatistic(variance, name);
}

// Appends the text of a tree file with its line ends left out.
void AppendWithoutLineEnds(std::string& out, const std::string& text) {
  for (char c : text) {
    if (c != '\r' && c != '\n') out.push_back(c);
  }
}

}  // namespace

std::string_view Data1Header() { return kHeader; }

void AppendData1Header(std::string& out) {
  out += kHeader;
  out += kLineEnd;
}

long double CurrentWealth(const MarketState& st, int j) {
  return st.Stop_No == 1 ? st.Wealth[st.Second + j] : st.Wealth[st.First + j];
}

void ComputeStatistics(MarketState& st) {
  Statistics& s = st.stats;
  const int S = st.Second;
  MeanAndVariance([&](int i) { return static_cast<long double>(st.TreeDepth[i]); }, s.AveDepth,
                  s.VarDepth, "TreeDepth");
  MeanAndVariance([&](int i) { return static_cast<long double>(st.TreeNodes[i]); }, s.AveNode,
                  s.VarNode, "TreeNodes");
  MeanAndVariance([&](int i) { return st.Holdings[S + i]; }, s.AveHi, s.VarHi, "Holdings");
  MeanAndVariance([&](int i) { return st.Forecast[S + i]; }, s.AveVijs, s.VarVijs, "Forecast");
  MeanAndVariance([&](int i) { return st.Sigma[S + i]; }, s.AveSigma, s.VarSigma, "Sigma");

  // TotalWealth is the sum over the 500 positions in order, not the sum of
  // the five block sums: the two differ in the last bits.
  long double block[6] = {};
  s.TotalWealth = 0;
  for (int p = 1; p <= kTraders; ++p) {
    const long double w = CurrentWealth(st, st.Ranking[S + p]);
    block[(p - 1) / 100 + 1] += w;
    s.TotalWealth += w;
  }
  CheckStatistic(s.TotalWealth, "TotalWealth");
  if (s.TotalWealth == 0) {
    throw ArithmeticFault("statistics: TotalWealth is 0 (the wealth shares divide by it)");
  }
  for (int q = 1; q <= 5; ++q) {
    s.Twealth[q] = block[q] / s.TotalWealth;
    CheckStatistic(s.Twealth[q], "Twealth");
  }
}

void AppendStatisticsRow(std::string& out, const MarketState& st) {
  const Statistics& s = st.stats;
  AppendInteger(out, st.Stop_No, 5);
  out += "  ";
  AppendFixed(out, st.NewPrice, 14, 5);
  out += "  ";
  AppendFixed(out, st.NewDividend, 5, 2);
  out += "  ";
  AppendInteger(out, st.BuyNo, 3);
  out += "    ";
  AppendInteger(out, st.SellNo, 3);
  out += "  ";
  AppendInteger(out, st.BeSNo, 5);
  out += "  ";
  AppendFixed(out, st.TotalBid, 12, 5);
  out += "  ";
  AppendFixed(out, st.TotalOffer, 9, 5);
  out += "  ";
  AppendFixed(out, s.Twealth[1], 7, 5);
  for (int q = 2; q <= 5; ++q) {
    out += "   ";
    AppendFixed(out, s.Twealth[q], 7, 5);
  }
  out += "  ";
  AppendFixed(out, s.AveDepth, 8, 5);
  out += "   ";
  AppendFixed(out, s.AveNode, 9, 5);
  out += "  ";
  AppendFixed(out, s.AveHi, 8, 5);
  out += "  ";
  AppendFixed(out, s.AveVijs, 10, 5);
  out += "  ";
  AppendFixed(out, s.AveSigma, 12, 5);
  out += "  ";
  AppendFixed(out, s.VarDepth, 9, 5);
  out += "   ";
  AppendFixed(out, s.VarNode, 10, 5);
  out += "  ";
  AppendFixed(out, s.VarHi, 9, 5);
  out += "  ";
  AppendFixed(out, s.VarVijs, 12, 5);
  out += "   ";
  AppendFixed(out, s.VarSigma, 12, 5);
  out += "    ";
  AppendInteger(out, st.SucceedNo, 3);
  out += "           ";
  AppendInteger(out, st.MartingaleNo, 3);
  out += "           ";
  AppendInteger(out, st.VisitGenNo, 3);
  out += "          ";
  AppendInteger(out, st.VisitLibNo, 3);
  out += kLineEnd;
}

bool TraderDumpDue(int stopNo) { return stopNo == 1 || stopNo % 500 == 0; }

void AppendTraderDump(std::string& out, Market& market) {
  const MarketState& st = market.state;
  const int S = st.Second;
  out += "Generation:";
  AppendInteger(out, st.Stop_No);
  out += kLineEnd;
  for (int i = 1; i <= kTraders; ++i) {
    AppendFixed(out, st.YValues[1] - st.Forecast[st.First + i], 15, 5);
    out += "  ";
    AppendFixed(out, st.Holdings[S + i], 10, 5);
    out += "  ";
    AppendFixed(out, st.Sigma[S + i], 10, 5);
    out += "  ";
    AppendFixed(out, st.Forecast[S + i], 15, 5);
    out += "  ";
    AppendFixed(out, st.RawOutput[i], 15, 5);
    out += "   ";
    AppendWithoutLineEnds(out, market.store->ReadText(S + i));
    out += kLineEnd;
  }
}

void WriteStatistics(Market& market, AppendFile& data1, AppendFile& data2) {
  ComputeStatistics(market.state);
  std::string text;
  AppendStatisticsRow(text, market.state);
  data1.Write(text);
  if (TraderDumpDue(market.state.Stop_No)) {
    text.clear();
    AppendTraderDump(text, market);
    data2.Write(text);
  }
}

int BestTrader(const MarketState& st) {
  int best = 1;
  for (int i = 2; i <= kTraders; ++i) {
    if (st.Income[i] > st.Income[best]) best = i;
  }
  return best;
}

std::string BestReportText(Market& market, int b) {
  const MarketState& st = market.state;
  const int slot = st.Second + b;
  std::string out;
  out += "The Wealth = ";
  AppendFixed(out, CurrentWealth(st, b), 15, 5);
  out += kLineEnd;
  out += "The Profit = ";
  AppendScientific(out, st.Income[b]);
  out += kLineEnd;
  out += "The Amount of Money = ";
  AppendFixed(out, st.Money[slot], 15, 5);
  out += kLineEnd;
  out += "The Share of Stock = ";
  AppendFixed(out, st.Holdings[slot], 15, 5);
  out += kLineEnd;

  out += "The Inorder form of GEN";
  AppendInteger(out, st.Stop_No + 1, 3);
  out += "  ==> ";
  {
    int nodes = 0;
    int terminals = 0;
    gp::Tree tree = market.store->LoadTree(slot, nodes, terminals);
    gp::PrintInfix(out, tree.get(), market.symbols);
  }
  out += kLineEnd;

  out += "The PostOrder form of GEN";
  AppendInteger(out, st.Stop_No + 1, 3);
  out += "  ==> ";
  {
    gp::TokenList list;
    market.store->LoadTokenList(slot, list);
    gp::AppendTokens(out, list, market.symbols);
  }
  out += kLineEnd;
  return out;
}

std::string BestReportPath(const Market& market) {
  return gp::TreeFileName(market.settings.Tree_Path1, "Best", market.state.Stop_No + 1);
}

void WriteBestReport(Market& market) {
  const int b = BestTrader(market.state);
  WriteFileAtomically(BestReportPath(market), BestReportText(market, b));
}

}  // namespace kestrin::market
