/*
 * Turns the tables of one generation into report text. WriteStatistics first lets
 * ComputeStatistics fill state.stats, since the row is read from there, then writes the row and,
 * in the generations that call for it, a dump of the traders with their trees. Columns are driven
 * by tables of getters that run in step with the schema's column lists, and the compiler checks
 * that the names agree. WriteBestReport works separately: it picks a trader by Income, composes
 * the text and replaces the report file. Each text is complete in a string before it goes to a
 * file.
 */
#include "market/reports.h"

#include <cmath>
#include <iterator>
#include <string>

#include "common/errors.h"
#include "common/format.h"
#include "gp/metrics.h"
#include "gp/tree_store.h"
#include "protocol/schema.h"

namespace kestrin::market {
namespace {

using protocol::kData1Columns;
using protocol::kTraderDumpColumns;

constexpr auto kHeaderLine = protocol::HeaderLine<kData1Columns>();
constexpr std::string_view kHeader(kHeaderLine.data(), kHeaderLine.size());
// Pins the width at compile time, so a schema edit that changes the header's length stops the
// build instead of changing the file's layout.
static_assert(kHeader.size() == 298);

// The value of each column of Data1.txt, in the schema's order.
struct Data1Value {
  std::string_view column;
  // A plain function pointer, so the getters may capture nothing. Those for members that are not
  // long double spell out the return type, because a lambda deduced to return another type would
  // not convert to this pointer.
  long double (*get)(const MarketState& st);
};
// AppendStatisticsRow pairs entry c with kData1Columns[c] by index alone, so a new column needs
// its entry at the same position here.
constexpr Data1Value kData1Values[] = {
    {"GEN", [](const MarketState& st) -> long double { return st.Stop_No; }},
    {"P(t+1)", [](const MarketState& st) { return st.NewPrice; }},
    {"D(t+1)", [](const MarketState& st) { return st.NewDividend; }},
    {"BuyNo", [](const MarketState& st) -> long double { return st.BuyNo; }},
    {"SellNo", [](const MarketState& st) -> long double { return st.SellNo; }},
    {"BeSNo", [](const MarketState& st) -> long double { return st.BeSNo; }},
    {"TotalBid", [](const MarketState& st) { return st.TotalBid; }},
    {"TotalOffer", [](const MarketState& st) { return st.TotalOffer; }},
    {"Twealth1", [](const MarketState& st) { return st.stats.Twealth[1]; }},
    {"Twealth2", [](const MarketState& st) { return st.stats.Twealth[2]; }},
    {"Twealth3", [](const MarketState& st) { return st.stats.Twealth[3]; }},
    {"Twealth4", [](const MarketState& st) { return st.stats.Twealth[4]; }},
    {"Twealth5", [](const MarketState& st) { return st.stats.Twealth[5]; }},
    {"AveDepth", [](const MarketState& st) { return st.stats.AveDepth; }},
    {"AveNode", [](const MarketState& st) { return st.stats.AveNode; }},
    {"AveHi", [](const MarketState& st) { return st.stats.AveHi; }},
    {"AveVijs", [](const MarketState& st) { return st.stats.AveVijs; }},
    {"AveSigma", [](const MarketState& st) { return st.stats.AveSigma; }},
    {"VarDepth", [](const MarketState& st) { return st.stats.VarDepth; }},
    {"VarNode", [](const MarketState& st) { return st.stats.VarNode; }},
    {"VarHi", [](const MarketState& st) { return st.stats.VarHi; }},
    {"VarVijs", [](const MarketState& st) { return st.stats.VarVijs; }},
    {"VarSigma", [](const MarketState& st) { return st.stats.VarSigma; }},
    {"SucceedNo", [](const MarketState& st) -> long double { return st.SucceedNo; }},
    {"MartingaleNo", [](const MarketState& st) -> long double { return st.MartingaleNo; }},
    {"VisitGenNo", [](const MarketState& st) -> long double { return st.VisitGenNo; }},
    {"VisitLibNo", [](const MarketState& st) -> long double { return st.VisitLibNo; }},
};

// The value of each numeric field of a trader's line of Data2.txt (slot
// halves as the dump defines them); the tree's text follows.
struct DumpValue {
  std::string_view column;
  long double (*get)(const MarketState& st, int i);
};
// Two halves are mixed on purpose: the error takes the forecast from half First, while the
// forecast column prints half Second. RawOutput has no halves and is indexed by the trader number
// itself.
constexpr DumpValue kDumpValues[] = {
    {"forecast_error",
     [](const MarketState& st, int i) { return st.YValues[1] - st.Forecast[st.First + i]; }},
    {"holdings", [](const MarketState& st, int i) { return st.Holdings[st.Second + i]; }},
    {"sigma", [](const MarketState& st, int i) { return st.Sigma[st.Second + i]; }},
    {"forecast", [](const MarketState& st, int i) { return st.Forecast[st.Second + i]; }},
    {"raw_output", [](const MarketState& st, int i) { return st.RawOutput[i]; }},
};

// Walks the values only, so columns must be at least as long. Both assertions below compare the
// sizes before they call it.
template <typename Values, typename Columns>
constexpr bool NamesFollow(const Values& values, const Columns& columns) {
  for (std::size_t i = 0; i < std::size(values); ++i) {
    if (values[i].column != columns[i].name) return false;
  }
  return true;
}
static_assert(std::size(kData1Values) == kData1Columns.size() &&
              NamesFollow(kData1Values, kData1Columns));
// The dump has one column more than it has getters: the tree's text, which must stay last because
// AppendTraderDump writes it after the numbers through back().
static_assert(std::size(kDumpValues) + 1 == kTraderDumpColumns.size() &&
              NamesFollow(kDumpValues, kTraderDumpColumns) &&
              kTraderDumpColumns.back().format == protocol::ColumnFormat::Text);

constexpr std::string_view kLineEnd = "\r\n";

// Stops the generation's report at the first value that is NaN or infinite, naming the table or
// total it came from, before any text is formatted.
void CheckStatistic(long double value, const char* name) {
  if (!std::isfinite(value)) {
    throw ArithmeticFault(std::string("statistics: ") + name +
                          (std::isnan(value) ? " is not a number" : " overflows"));
  }
}

// Mean and population variance (factor 0.002 = 1/500) of 500 values.
template <typename Get>
void MeanAndVariance(Get get, long double& mean, long double& variance, const char* name) {
  // get runs twice for each trader, since the deviations need the finished mean, so it must give
  // the same value both times. With 250 values of 4 and 250 of 6 the sum is 2500, the mean 5, the
  // squares add up to 500 and the variance is 1.
  long double sum = 0;
  for (int i = 1; i <= kTraders; ++i) sum += get(i);
  // The factor holds only for kTraders = 500. As 0.002 has no exact binary form, dividing by 500
  // instead could change the last bits of the result.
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

// TreeDepth and TreeNodes are indexed by trader number, the other tables by slot in half Second.
// Results go straight into st.stats, so after a throw some of its fields may already be new.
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
  // p is a rank, not a trader: Ranking turns it into the trader number whose wealth is added.
  for (int p = 1; p <= kTraders; ++p) {
    const long double w = CurrentWealth(st, st.Ranking[S + p]);
    // Integer division groups the ranks by hundreds: p = 100 gives block 1, p = 101 block 2 and p
    // = 500 block 5. Element 0 stays unused.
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

// Reads state.stats as it stands, so ComputeStatistics must have run for this generation first.
void AppendStatisticsRow(std::string& out, const MarketState& st) {
  for (std::size_t c = 0; c < kData1Columns.size(); ++c) {
    protocol::AppendColumnValue(out, kData1Columns[c], kData1Values[c].get(st));
  }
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
    for (std::size_t c = 0; c < std::size(kDumpValues); ++c) {
      protocol::AppendColumnValue(out, kTraderDumpColumns[c], kDumpValues[c].get(st, i));
    }
    // The last column is text and has no number to pass to AppendColumnValue, so its leading gap
    // is written by hand from the schema.
    out.append(static_cast<std::size_t>(kTraderDumpColumns.back().before), ' ');
    AppendWithoutLineEnds(out, market.store->ReadText(S + i));
    out += kLineEnd;
  }
}

void WriteStatistics(Market& market, AppendFile& data1, AppendFile& data2) {
  // Comes before any output: if a statistic fails, neither file gets anything for this generation.
  ComputeStatistics(market.state);
  std::string text;
  AppendStatisticsRow(text, market.state);
  data1.Write(text);
  if (TraderDumpDue(market.state.Stop_No)) {
    // The buffer still holds the row, which would otherwise be repeated in data2. The dump is
    // built whole before it is written, so a missing tree file leaves no partial dump, though the
    // row is in data1 by then.
    text.clear();
    AppendTraderDump(text, market);
    data2.Write(text);
  }
}

int BestTrader(const MarketState& st) {
  int best = 1;
  for (int i = 2; i <= kTraders; ++i) {
    // The strict comparison keeps the earlier trader on a tie; with >= the highest number would
    // win.
    if (st.Income[i] > st.Income[best]) best = i;
  }
  return best;
}

// Wealth comes through CurrentWealth, which picks the half by Stop_No, whereas money, holdings and
// the tree are always taken from half Second. Income is indexed by trader number.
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
  // The trees are labelled with the next generation's number, the same one BestReportPath puts in
  // the file name.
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
    // The postorder line is made from the stored tokens rather than the loaded tree, so a constant
    // keeps its stored spelling: R(1.50 ) here, but 1.50 in the infix line.
    gp::TokenList list;
    market.store->LoadTokenList(slot, list);
    gp::AppendTokens(out, list, market.symbols);
  }
  out += kLineEnd;
  return out;
}

// With Stop_No = 57 the name ends in 0/Best0058.dat, below Tree_Path1.
std::string BestReportPath(const Market& market) {
  return gp::TreeFileName(market.settings.Tree_Path1, "Best", market.state.Stop_No + 1);
}

void WriteBestReport(Market& market) {
  const int b = BestTrader(market.state);
  // The text is finished before the file is touched, so a failure to load the tree leaves an
  // earlier report as it was.
  WriteFileAtomically(BestReportPath(market), BestReportText(market, b));
}

}  // namespace kestrin::market
