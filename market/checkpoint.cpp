#include "market/checkpoint.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include "common/errors.h"
#include "common/files.h"
#include "common/format.h"
#include "common/ini.h"
#include "common/number_reader.h"
#include "market/data_series.h"
#include "protocol/checkpoint_files.h"
#include "protocol/flags.h"

namespace kestrin::market {
namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr int kFixedLines = 8840;       // every line but the XValues and YValues
constexpr long double kHuge = 0x1p63L;  // from here on the fixed form prints every digit

// The sections of the layout whose numbers the cache keeps.
enum Section {
  kX,
  kY,
  kSigma,
  kIncome,
  kHoldings,
  kMoney,
  kWealth,
  kForecast,
  kDimA,
  kDimB,
  kDimC,
  kIncomeSum,
  kPrevIncomeSum
};

enum class Form { Fixed, Scientific };

void AppendNumber(std::string& out, long double value, Form form) {
  if (form == Form::Fixed) {
    AppendFixed(out, value, 12, 5);
  } else {
    AppendScientific(out, value);
  }
}

template <typename Table>
void AppendIntegerLines(std::string& out, const Table& table, int count) {
  for (int k = 1; k <= count; ++k) {
    AppendInteger(out, table[k]);
    out += kLineEnd;
  }
}

}  // namespace

struct CheckpointCache::Entry {
  long double value = 0;
  bool valid = false;
  std::uint32_t at = 0;    // the number's text: its first character
  std::uint32_t size = 0;  // and its length, without the line end

  // The same bits: a value that holds them has this text. (Equal values
  // with other bits, 0 and -0 say, are formatted anew.)
  [[nodiscard]] bool Holds(long double v) const {
    return valid && std::memcmp(&value, &v, kLongDoubleBytes) == 0;
  }
  static constexpr std::size_t kLongDoubleBytes = 10;  // the 80-bit value; the rest is padding
};

CheckpointCache::CheckpointCache() = default;
CheckpointCache::~CheckpointCache() = default;

const CheckpointCache::Entry* CheckpointCache::FindHuge(int section, int line,
                                                        long double value) const {
  const std::size_t trader = static_cast<std::size_t>(line - 1) % kTraders;
  for (int earlier = kSigma; earlier < section && earlier < static_cast<int>(sections_.size());
       ++earlier) {
    const std::vector<Entry>& entries = sections_[static_cast<std::size_t>(earlier)];
    for (std::size_t at = trader; at < entries.size(); at += kTraders) {
      if (entries[at].Holds(value)) return &entries[at];
    }
  }
  return nullptr;
}

CheckpointCache::Entry* CheckpointCache::Section(int section, int count) {
  if (sections_.size() <= static_cast<std::size_t>(section)) sections_.resize(section + 1);
  std::vector<Entry>& entries = sections_[static_cast<std::size_t>(section)];
  if (entries.size() != static_cast<std::size_t>(count)) {
    entries.clear();
    entries.resize(static_cast<std::size_t>(count));
  }
  return entries.data();
}

namespace {

// Appends table[1..count], one number a line. With a cache, a number equal to
// the one written at the same line last time is copied from the last text;
// in a section that shifts towards line 1 (the histories) the text of the
// next line is taken over when the value moved up; a huge number equal to
// one of the same trader's in an earlier section is copied from there.
template <typename Table>
void AppendLines(std::string& out, const Table& table, int count, Form form, CheckpointCache* cache,
                 Section section, bool shifts = false) {
  if (cache == nullptr) {
    for (int k = 1; k <= count; ++k) {
      AppendNumber(out, table[k], form);
      out += kLineEnd;
    }
    return;
  }
  CheckpointCache::Entry* entries = cache->Section(section, count);
  const char* last = cache->last().data();
  for (int k = 1; k <= count; ++k) {
    const long double v = table[k];
    CheckpointCache::Entry& entry = entries[k - 1];
    const auto at = static_cast<std::uint32_t>(out.size());
    if (entry.Holds(v)) {
      // This line and the unchanged ones after it, which follow one another
      // in the last text with their line ends, are copied at once.
      const std::uint32_t from = entry.at;
      std::uint32_t end = from + entry.size + kLineEnd.size();
      int through = k;
      while (through < count && entries[through].at == end &&
             entries[through].Holds(table[through + 1])) {
        end += entries[through].size + kLineEnd.size();
        ++through;
      }
      out.append(last + from, end - from);
      for (int j = k; j <= through; ++j) entries[j - 1].at = entries[j - 1].at - from + at;
      k = through;
      continue;
    }
    if (shifts && k < count && entries[k].Holds(v)) {
      out.append(last + entries[k].at, entries[k].size);
      std::swap(entry, entries[k]);  // entries[k] is formatted anew when reached
    } else if (const CheckpointCache::Entry* same = form == Form::Fixed && std::fabs(v) >= kHuge
                                                        ? cache->FindHuge(section, k, v)
                                                        : nullptr) {
      out.append(out, same->at, same->size);  // an earlier line of this text
    } else {
      AppendNumber(out, v, form);
    }
    entry.value = v;
    entry.valid = true;
    entry.at = at;
    entry.size = static_cast<std::uint32_t>(out.size() - at);
    out += kLineEnd;
  }
}

void AppendText(std::string& out, const MarketState& st, int nX, int nY, std::int32_t msgCount,
                CheckpointCache* cache);

}  // namespace

const std::string& CheckpointCache::Text(const MarketState& state, int nX, int nY,
                                         std::int32_t msgCount) {
  const int next = 1 - last_;
  std::string& out = texts_[next];
  out.clear();
  try {
    AppendText(out, state, nX, nY, msgCount, this);
  } catch (...) {
    sections_.clear();  // the entries done point into the unfinished text
    throw;
  }
  last_ = next;
  return out;
}

namespace {

std::string Describe(const std::string& path) {
  if (const std::string why = NotRegularFileText(path); !why.empty()) return why;
  if (!FileExists(path)) return path + " is missing";
  const std::optional<int> gen = ReadCheckpointGen(path);
  if (!gen) return path + " does not begin with GEN=";
  return path + " holds GEN=" + std::to_string(*gen);
}

// Reading the layout back: one value per line, or a line of values.
class CheckpointReader {
 public:
  CheckpointReader(const std::string& path, std::string text) : reader_(path, std::move(text)) {}

  long double Real() { return reader_.ReadNumber(); }
  std::int32_t Integer() { return static_cast<std::int32_t>(reader_.ReadInteger()); }
  void EndLine() { reader_.SkipLine(); }

  template <typename Table>
  void RealLines(Table& table, int count) {
    for (int k = 1; k <= count; ++k) {
      table[k] = Real();
      EndLine();
    }
  }
  template <typename Table>
  void IntegerLines(Table& table, int count) {
    for (int k = 1; k <= count; ++k) {
      table[k] = Integer();
      EndLine();
    }
  }
  [[nodiscard]] int line() const { return reader_.line(); }

 private:
  NumberReader reader_;
};

}  // namespace

std::string Backup1Path(const MarketSettings& settings) {
  return settings.Tree_Path1 + "/Backup1.txt";
}

std::string Backup11Path(const MarketSettings& settings) {
  return settings.Tree_Path1 + "/Backup11.txt";
}

std::string ExactStateSparePath(const MarketSettings& settings) {
  return settings.Tree_Path1 + "/.Backup1.exact.spare";
}

std::string ExactStatePath(const MarketSettings& settings) {
  return settings.Tree_Path1 + "/Backup1.exact";
}

namespace {

// Every value of the market the generations carry, in one order for the
// writer and the reader: the whole MarketState, the generator and the clock.
template <typename Io, typename State>
void VisitExact(Io& io, State& st) {
  io(st.Stop_No);
  io(st.First);
  io(st.Second);
  io(st.XValues);
  io(st.YValues);
  io(st.ExtraValues);
  io(st.NewPrice);
  io(st.NewDividend);
  io(st.dims.DimA);
  io(st.dims.DimB);
  io(st.dims.DimC);
  io(st.MapeTable);
  io(st.Holdings);
  io(st.Money);
  io(st.Wealth);
  io(st.Forecast);
  io(st.Sigma);
  io(st.Ranking);
  io(st.IncomeSum);
  io(st.PrevIncomeSum);
  io(st.Income);
  io(st.RawOutput);
  io(st.TreeDepth);
  io(st.TreeNodes);
  io(st.BuyNo);
  io(st.SellNo);
  io(st.BeSNo);
  io(st.TotalBid);
  io(st.TotalOffer);
  io(st.SucceedNo);
  io(st.MartingaleNo);
  io(st.VisitGenNo);
  io(st.VisitLibNo);
  io(st.stats.TotalWealth);
  io(st.stats.Twealth);
  for (auto* v : {&st.stats.AveDepth, &st.stats.AveNode, &st.stats.AveHi, &st.stats.AveVijs,
                  &st.stats.AveSigma, &st.stats.VarDepth, &st.stats.VarNode, &st.stats.VarHi,
                  &st.stats.VarVijs, &st.stats.VarSigma}) {
    io(*v);
  }
}

}  // namespace

std::string MarketExactBytes(const Market& market, std::int32_t msgCount) {
  ExactWriter out;
  const auto put = [&out](const auto& v) { out.Put(v); };
  VisitExact(put, market.state);
  PutGenerator(out, market.random, market.clock);
  out.Put(msgCount);
  return out.TakeBytes();
}

std::int32_t RestoreMarketExact(Market& market, const std::string& name, std::string bytes) {
  ExactReader in(name, std::move(bytes));
  const auto get = [&in](auto& v) { in.Get(v); };
  VisitExact(get, market.state);
  GetGenerator(in, market.random, market.clock);
  std::int32_t msgCount = 0;
  in.Get(msgCount);
  in.ExpectEnd();
  return msgCount;
}

namespace {

void AppendText(std::string& out, const MarketState& st, int nX, int nY, std::int32_t msgCount,
                CheckpointCache* cache) {
  const Statistics& s = st.stats;
  out.reserve(static_cast<std::size_t>(kFixedLines + nX + nY) * 26);

  AppendGenLine(out, st.Stop_No, st.First, st.Second);

  AppendLines(out, st.XValues, nX, Form::Fixed, cache, kX);
  AppendLines(out, st.YValues, nY, Form::Fixed, cache, kY);
  AppendLines(out, st.Sigma, kSlots, Form::Fixed, cache, kSigma);
  AppendLines(out, st.Income, kTraders, Form::Fixed, cache, kIncome);
  AppendLines(out, st.Holdings, kSlots, Form::Fixed, cache, kHoldings);
  AppendLines(out, st.Money, kSlots, Form::Fixed, cache, kMoney);
  AppendLines(out, st.Wealth, kSlots, Form::Fixed, cache, kWealth);
  AppendLines(out, st.Forecast, kSlots, Form::Fixed, cache, kForecast);
  AppendIntegerLines(out, st.Ranking, kSlots);
  AppendIntegerLines(out, st.TreeDepth, kTraders);
  AppendIntegerLines(out, st.TreeNodes, kTraders);

  // NewPrice and NewDividend share a line; a dividend that fills its field
  // gets one blank before it so that the two numbers stay apart.
  AppendFixed(out, st.NewPrice, 12, 5);
  const std::size_t dividendAt = out.size();
  AppendFixed(out, st.NewDividend, 12, 5);
  if (out[dividendAt] != ' ') out.insert(dividendAt, 1, ' ');
  out += kLineEnd;

  AppendInteger(out, st.First);
  out += ' ';
  AppendInteger(out, st.Second);
  out += kLineEnd;

  AppendLines(out, st.dims.DimA, 111, Form::Scientific, cache, kDimA, true);
  AppendLines(out, st.dims.DimB, 111, Form::Scientific, cache, kDimB, true);
  AppendLines(out, st.dims.DimC, 111, Form::Scientific, cache, kDimC, true);
  AppendLines(out, st.IncomeSum, kTraders, Form::Scientific, cache, kIncomeSum);
  AppendLines(out, st.PrevIncomeSum, kTraders, Form::Scientific, cache, kPrevIncomeSum);

  for (long long v : {st.BuyNo, st.SellNo, st.BeSNo, msgCount}) {
    AppendInteger(out, v);
    out += ' ';
  }
  AppendScientific(out, st.TotalBid);
  out += ' ';
  AppendScientific(out, st.TotalOffer);
  out += kLineEnd;

  AppendScientific(out, s.TotalWealth);
  for (int q = 1; q <= 5; ++q) {
    out += ' ';
    AppendScientific(out, s.Twealth[q]);
  }
  out += kLineEnd;

  bool first = true;
  for (long double v :
       {s.AveDepth, s.AveNode, s.AveHi, s.AveVijs, s.AveSigma, s.VarDepth, s.VarNode}) {
    if (!first) out += ' ';
    first = false;
    AppendScientific(out, v);
  }
  out += kLineEnd;

  for (long double v : {s.VarHi, s.VarVijs, s.VarSigma}) {
    AppendScientific(out, v);
    out += ' ';
  }
  AppendInteger(out, st.SucceedNo);
  out += ' ';
  AppendInteger(out, st.MartingaleNo);
  out += ' ';
  AppendInteger(out, st.VisitGenNo, 3);
  out += ' ';
  AppendInteger(out, st.VisitLibNo);
  out += kLineEnd;
}

}  // namespace

std::string CheckpointText(const MarketState& st, int nX, int nY, std::int32_t msgCount) {
  std::string out;
  AppendText(out, st, nX, nY, msgCount, nullptr);
  return out;
}

void SaveMarketCheckpoint(Market& market, const std::string& iniPath, std::int32_t msgCount,
                          const std::function<void()>& pump, const MarketState* textOf) {
  MarketState& st = market.state;
  protocol::FlagFile(iniPath).Write(protocol::ControlFlag::Stop_No, st.Stop_No);

  // Only a checkpoint this process wrote or resumed from is kept: a file of
  // the same GEN left by another run (or by this run before a fresh start)
  // is replaced.
  if (market.backupGen == st.Stop_No && FileExists(Backup1Path(market.settings))) return;
  market.backupGen = -1;
  if (!market.checkpointCache) market.checkpointCache = std::make_unique<CheckpointCache>();
  const std::string& text =
      market.checkpointCache->Text(textOf != nullptr ? *textOf : st, market.symbols.XVarCount,
                                   market.symbols.YVarCount, msgCount);
  if (!market.checkpointFile) {
    market.checkpointFile =
        std::make_unique<FileRotation>(Backup1Path(market.settings), Backup11Path(market.settings));
  }
  WriteCheckpointText(*market.checkpointFile, text, pump);
  // Only this market reads its exact state (at a resume): it is written
  // over a kept spare.
  if (!market.exactStateFile) {
    market.exactStateFile = std::make_unique<FileRotation>(ExactStatePath(market.settings),
                                                           ExactStateSparePath(market.settings));
  }
  WriteExactState(*market.exactStateFile,
                  {st.Stop_No, market.runId, TextDigest(text), MarketExactBytes(market, msgCount)});
  market.backupGen = st.Stop_No;
}

CheckpointLags LagsAtCheckpoint(const MarketState& st, int nX, int nY) {
  if (nX >= 1 && st.XValues[1] != st.NewPrice) return CheckpointLags::AwaitShift;
  if (nY >= 1) {
    const long double sum = st.NewPrice + st.NewDividend;
    // Three texts of 5 decimals, and the rounding of the numbers themselves.
    const long double rounding = 2e-5L + 1e-18L * std::fabs(sum);
    if (!(std::fabs(st.YValues[1] - sum) <= rounding)) return CheckpointLags::AwaitShift;
  }
  return CheckpointLags::Shifted;
}

std::int32_t LoadMarketCheckpoint(Market& market) {
  MarketState& st = market.state;
  const int nX = market.symbols.XVarCount;
  const int nY = market.symbols.YVarCount;

  const std::string path = Backup1Path(market.settings);
  std::string text = ReadWholeFile(path, kCheckpointLimit);
  const long long lines = std::count(text.begin(), text.end(), '\n');
  const long long expected = kFixedLines + nX + nY;
  if (lines < expected) {
    throw IoError(path + ": the checkpoint is short: " + std::to_string(lines) +
                  " lines, expected " + std::to_string(expected));
  }
  const std::optional<int> gen = ParseGenLine(std::string_view(text).substr(0, text.find('\n')));

  CheckpointReader in(path, std::move(text));
  in.EndLine();  // GEN, First, Second: Stop_No comes from Kestrin.ini, the offsets from line 14
  in.RealLines(st.XValues, nX);
  in.RealLines(st.YValues, nY);
  in.RealLines(st.Sigma, kSlots);
  in.RealLines(st.Income, kTraders);
  in.RealLines(st.Holdings, kSlots);
  in.RealLines(st.Money, kSlots);
  in.RealLines(st.Wealth, kSlots);
  in.RealLines(st.Forecast, kSlots);
  in.IntegerLines(st.Ranking, kSlots);
  in.IntegerLines(st.TreeDepth, kTraders);
  in.IntegerLines(st.TreeNodes, kTraders);
  st.NewPrice = in.Real();
  st.NewDividend = in.Real();
  in.EndLine();
  const int offsetsLine = in.line();
  st.First = in.Integer();
  st.Second = in.Integer();
  in.EndLine();
  if (!((st.First == 0 && st.Second == 500) || (st.First == 500 && st.Second == 0))) {
    throw IoError(path + ":" + std::to_string(offsetsLine) +
                  ": expected the offsets First and Second (0 and 500), found " +
                  std::to_string(st.First) + " and " + std::to_string(st.Second));
  }
  in.RealLines(st.dims.DimA, 111);
  in.RealLines(st.dims.DimB, 111);
  in.RealLines(st.dims.DimC, 111);
  in.RealLines(st.IncomeSum, kTraders);
  in.RealLines(st.PrevIncomeSum, kTraders);

  st.BuyNo = in.Integer();
  st.SellNo = in.Integer();
  st.BeSNo = in.Integer();
  const std::int32_t msgCount = in.Integer();
  st.TotalBid = in.Real();
  st.TotalOffer = in.Real();
  in.EndLine();

  Statistics& s = st.stats;
  s.TotalWealth = in.Real();
  for (int q = 1; q <= 5; ++q) s.Twealth[q] = in.Real();
  in.EndLine();
  for (long double* v :
       {&s.AveDepth, &s.AveNode, &s.AveHi, &s.AveVijs, &s.AveSigma, &s.VarDepth, &s.VarNode}) {
    *v = in.Real();
  }
  in.EndLine();
  s.VarHi = in.Real();
  s.VarVijs = in.Real();
  s.VarSigma = in.Real();
  st.SucceedNo = in.Integer();
  st.MartingaleNo = in.Integer();
  st.VisitGenNo = in.Integer();
  st.VisitLibNo = in.Integer();
  in.EndLine();

  // The run had read the first line at its fresh start and one in each body
  // up to the checkpoint's: the body of Stop_No (at its top), or the one
  // before (a stop at the end of that body).
  if (market.symbols.ExtraVarCount > 0) {
    market.extra = std::make_unique<ExtraValuesFile>(market.settings.ExData_File,
                                                     market.symbols.ExtraVarCount);
    const bool shifted = LagsAtCheckpoint(st, nX, nY) == CheckpointLags::Shifted;
    market.extra->PositionForRestart(shifted ? st.Stop_No : st.Stop_No - 1, st.ExtraValues.data());
  }

  market.backupGen = gen ? *gen : -1;
  return msgCount;
}

int FindResumeCheckpoint(Market& market, int stopNoFromIni) {
  const int k = stopNoFromIni;
  const std::string backup1 = Backup1Path(market.settings);
  const std::string backup11 = Backup11Path(market.settings);
  const bool has1 = FileExists(backup1);
  const std::optional<int> gen1 = has1 ? ReadCheckpointGen(backup1) : std::nullopt;

  if (gen1 && *gen1 == k) {
    market.backupGen = k;
    return k;
  }
  if (k == 1) {
    // Stopped before generation 1 had its checkpoint: the state of a fresh
    // start is nowhere else, so the run starts afresh.
    market.backupGen = gen1 ? *gen1 : -1;
    return 0;
  }
  if (gen1 && *gen1 == k - 1) {
    market.backupGen = k - 1;
    return k - 1;
  }
  if (!has1 && FileExists(backup11)) {
    const std::optional<int> gen11 = ReadCheckpointGen(backup11);
    if (gen11 && *gen11 == k - 1) {
      WriteFileAtomically(backup1, ReadWholeFile(backup11, kCheckpointLimit));
      market.backupGen = k - 1;
      return k - 1;
    }
  }
  throw IoError("no checkpoint matches Stop_No = " + std::to_string(k) + ": " + Describe(backup1) +
                ", " + Describe(backup11));
}

}  // namespace kestrin::market
