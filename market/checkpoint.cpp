/*
 * Saves and restores the market state as a text and as an exact state. One field list,
 * VisitMarketCheckpoint, drives both: writers, readers, line counters and field finders all walk
 * it as visitors. A save writes Stop_No to the ini file, then the text, then the exact state. A
 * resume either goes through FindResumeCheckpoint and LoadMarketCheckpoint or takes exact bytes
 * through DecodeMarketExact and RestoreMarketExact, and FindMarketFlaw judges the values on both
 * ways in. market.backupGen carries the generation Backup1.txt is known to hold from a resume or
 * save to the next save.
 */
#include "market/checkpoint.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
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
#include "protocol/checkpoint_text.h"
#include "protocol/flags.h"

namespace kestrin::market {
namespace {

// The market's checkpoint: every field of the text, in its order, and the
// values only the exact state holds (see protocol/checkpoint_layout.h). The
// exact state is the fields of this list, then the generator.
template <typename V, typename S, typename M>
void VisitMarketCheckpoint(V& v, S& st, M& msgCount, int nX, int nY) {
  // S is const for visitors that only look and mutable for those that read back. nX and nY size
  // only the first two columns of the text; the exact state is written with the real counts and
  // read with 0, 0, so its layout must not depend on them.
  auto& s = st.stats;
  // Makes the first text line, such as "GEN=57  First=0  Second=500", by which a resume recognises
  // the generation.
  v.Gen(st.Stop_No, st.First, st.Second);
  v.Column({"XValues", nX, Form::Fixed}, st.XValues);
  v.Column({"YValues", nY, Form::Fixed}, st.YValues);
  v.Column({"Sigma", kSlots, Form::Fixed}, st.Sigma);
  v.Column({"Income", kTraders, Form::Fixed}, st.Income);
  v.Column({"Holdings", kSlots, Form::Fixed}, st.Holdings);
  v.Column({"Money", kSlots, Form::Fixed}, st.Money);
  v.Column({"Wealth", kSlots, Form::Fixed}, st.Wealth);
  v.Column({"Forecast", kSlots, Form::Fixed}, st.Forecast);
  v.Column({"Ranking", kSlots, Form::Integer}, st.Ranking);
  v.Column({"TreeDepth", kTraders, Form::Integer}, st.TreeDepth);
  v.Column({"TreeNodes", kTraders, Form::Integer}, st.TreeNodes);
  // NewPrice and NewDividend share a line; a dividend that fills its field
  // gets one blank before it so that the two numbers stay apart.
  v.Row(Where::Both, Join::Glued, Item{"NewPrice", st.NewPrice, Form::Fixed},
        Item{"NewDividend", st.NewDividend, Form::Fixed});
  // The offsets again: the reader takes them from here.
  v.Row(Where::Text, Join::Blank, Item{"First", st.First, Form::Integer},
        Item{"Second", st.Second, Form::Integer});
  v.Column({"DimA", 111, Form::Scientific, Where::Both, true}, st.dims.DimA);
  v.Column({"DimB", 111, Form::Scientific, Where::Both, true}, st.dims.DimB);
  v.Column({"DimC", 111, Form::Scientific, Where::Both, true}, st.dims.DimC);
  v.Column({"IncomeSum", kTraders, Form::Scientific}, st.IncomeSum);
  v.Column({"PrevIncomeSum", kTraders, Form::Scientific}, st.PrevIncomeSum);
  v.Row(Where::Both, Join::Blank, Item{"BuyNo", st.BuyNo, Form::Integer},
        Item{"SellNo", st.SellNo, Form::Integer}, Item{"BeSNo", st.BeSNo, Form::Integer},
        Item{"MsgCount", msgCount, Form::Integer}, Item{"TotalBid", st.TotalBid, Form::Scientific},
        Item{"TotalOffer", st.TotalOffer, Form::Scientific});
  v.Row(Where::Both, Join::Blank, Item{"TotalWealth", s.TotalWealth, Form::Scientific},
        Item{"Twealth1", s.Twealth[1], Form::Scientific},
        Item{"Twealth2", s.Twealth[2], Form::Scientific},
        Item{"Twealth3", s.Twealth[3], Form::Scientific},
        Item{"Twealth4", s.Twealth[4], Form::Scientific},
        Item{"Twealth5", s.Twealth[5], Form::Scientific});
  v.Row(
      Where::Both, Join::Blank, Item{"AveDepth", s.AveDepth, Form::Scientific},
      Item{"AveNode", s.AveNode, Form::Scientific}, Item{"AveHi", s.AveHi, Form::Scientific},
      Item{"AveVijs", s.AveVijs, Form::Scientific}, Item{"AveSigma", s.AveSigma, Form::Scientific},
      Item{"VarDepth", s.VarDepth, Form::Scientific}, Item{"VarNode", s.VarNode, Form::Scientific});
  // Integer3 pads VisitGenNo to three places, so 20, 7 and 0 come out as "20   7 0": one joining
  // blank, then two of padding.
  v.Row(Where::Both, Join::Blank, Item{"VarHi", s.VarHi, Form::Scientific},
        Item{"VarVijs", s.VarVijs, Form::Scientific},
        Item{"VarSigma", s.VarSigma, Form::Scientific},
        Item{"SucceedNo", st.SucceedNo, Form::Integer},
        Item{"MartingaleNo", st.MartingaleNo, Form::Integer},
        Item{"VisitGenNo", st.VisitGenNo, Form::Integer3},
        Item{"VisitLibNo", st.VisitLibNo, Form::Integer});
  // What the text does not hold.
  v.Column({"ExtraValues", kMaxTerminals, Form::Fixed, Where::Exact}, st.ExtraValues);
  v.Column({"MapeTable", kTraders, Form::Scientific, Where::Exact}, st.MapeTable);
  v.Column({"RawOutput", kTraders, Form::Fixed, Where::Exact}, st.RawOutput);
}

}  // namespace

const std::string& CachedCheckpointText(CheckpointCache& cache, const MarketState& state, int nX,
                                        int nY, std::int32_t msgCount) {
  return cache.Text([&](CheckpointTextWriter& writer) {
    VisitMarketCheckpoint(writer, state, msgCount, nX, nY);
  });
}

namespace {

// One clause of FindResumeCheckpoint's error, such as a path followed by "holds GEN=5". A path
// that is there but is no regular file is reported first, so that ReadCheckpointGen is not tried
// on it.
std::string Describe(const std::string& path) {
  if (const std::string why = NotRegularFileText(path); !why.empty()) return why;
  if (!FileExists(path)) return path + " is missing";
  const std::optional<int> gen = ReadCheckpointGen(path);
  if (!gen) return path + " does not begin with GEN=";
  return path + " holds GEN=" + std::to_string(*gen);
}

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

// Counts by walking the field list, so a changed list changes the result by itself. The total is
// six columns of 1000, five of 500, three of 111, the GEN line and six rows: 6000 + 2500 + 333 + 7
// = 8840, plus nX + nY. The state only gives the visitor something to refer to; its values do not
// matter.
int MarketCheckpointLines(int nX, int nY) {
  LineCounter counter;
  static const MarketState st;
  const std::int32_t msgCount = 0;
  VisitMarketCheckpoint(counter, st, msgCount, nX, nY);
  return counter.lines();
}

std::optional<int> MarketCheckpointLine(std::string_view field, int nX, int nY) {
  FieldFinder finder(field);
  static const MarketState st;
  const std::int32_t msgCount = 0;
  VisitMarketCheckpoint(finder, st, msgCount, nX, nY);
  return finder.line();
}

std::optional<std::size_t> MarketExactOffset(std::string_view field) {
  ExactFieldFinder finder(field);
  static const MarketState st;
  const std::int32_t msgCount = 0;
  VisitMarketCheckpoint(finder, st, msgCount, 0, 0);
  return finder.offset();
}

std::string MarketLayoutSignature() {
  LayoutSignature signature;
  static const MarketState st;
  const std::int32_t msgCount = 0;
  VisitMarketCheckpoint(signature, st, msgCount, 0, 0);
  return signature.text();
}

namespace {

// Each buffer's half of the ranking is the traders 1..500 in some order,
// or empty (all 0: the buffer not yet ranked in the first generations).
void CheckRanking(FlawFinder& flaws, const MarketState& st) {
  // The halves are Ranking[1..500] and Ranking[501..1000]; element 0 belongs to neither.
  for (const int half : {0, kTraders}) {
    bool seen[kTraders + 1] = {};
    bool empty = true;
    // Only a half that is zero throughout counts as not yet ranked. A single 0 among traders is
    // refused below as out of range.
    for (int p = 1; p <= kTraders; ++p) empty = empty && st.Ranking[half + p] == 0;
    if (empty) continue;
    for (int p = 1; p <= kTraders; ++p) {
      const std::int32_t trader = st.Ranking[half + p];
      // Must come before seen[trader], which has room for indexes up to 500 only.
      if (trader < 1 || trader > kTraders) {
        flaws.Add("Ranking", half + p,
                  "expected a trader 1 to 500, found " + std::to_string(trader));
        return;
      }
      // No search for missing traders is needed: 500 places holding values from 1 to 500 without a
      // repeat hold each trader once. If places 600 and 601 both name trader 101, the flaw is
      // reported at 601.
      if (seen[trader]) {
        flaws.Add("Ranking", half + p,
                  "trader " + std::to_string(trader) + " is ranked twice in one buffer");
        return;
      }
      seen[trader] = true;
    }
  }
}

}  // namespace

std::optional<Flaw> FindMarketFlaw(const MarketState& st, std::int32_t msgCount) {
  FlawFinder flaws;
  // The two offsets must be 0 and 500, in either order, since the buffers swap roles; they are
  // added to slot indexes.
  flaws.Offsets(st.First, st.Second);
  CheckRanking(flaws, st);
  flaws.InRange("TreeDepth", st.TreeDepth, kTraders, 0, INT32_MAX);
  flaws.InRange("TreeNodes", st.TreeNodes, kTraders, 0, INT32_MAX);
  flaws.InRange("BuyNo", st.BuyNo, 0, kTraders);
  flaws.InRange("SellNo", st.SellNo, 0, kTraders);
  flaws.InRange("BeSNo", st.BeSNo, 0, kTraders);
  flaws.InRange("MsgCount", msgCount, 0, INT32_MAX);
  flaws.InRange("SucceedNo", st.SucceedNo, 0, INT32_MAX);
  flaws.InRange("MartingaleNo", st.MartingaleNo, 0, INT32_MAX);
  flaws.InRange("VisitGenNo", st.VisitGenNo, 0, INT32_MAX);
  flaws.InRange("VisitLibNo", st.VisitLibNo, 0, INT32_MAX);
  // What the clearing and the income step require finite (a text holds
  // finite numbers only).
  flaws.Finite("XValues", st.XValues, kMaxTerminals);
  // Checked over all kMaxTerminals entries, not just the symbols in use, because this function is
  // not told nX and nY.
  flaws.Finite("YValues", st.YValues, kMaxTerminals);
  flaws.Finite("NewPrice", 0, st.NewPrice);
  flaws.Finite("NewDividend", 0, st.NewDividend);
  flaws.Finite("Holdings", st.Holdings, kSlots);
  flaws.Finite("Money", st.Money, kSlots);
  flaws.Finite("Wealth", st.Wealth, kSlots);
  flaws.Finite("Income", st.Income, kTraders);
  flaws.Finite("IncomeSum", st.IncomeSum, kTraders);
  flaws.Finite("PrevIncomeSum", st.PrevIncomeSum, kTraders);
  flaws.Finite("DimA", st.dims.DimA, 111);
  flaws.Finite("DimB", st.dims.DimB, 111);
  flaws.Finite("DimC", st.dims.DimC, 111);
  return flaws.flaw();
}

// The generator follows the fields, and DecodeMarketExact reads in the same order; change one only
// together with the other.
std::string MarketExactBytes(const Market& market, std::int32_t msgCount) {
  ExactWriter out;
  ExactPut put(out);
  VisitMarketCheckpoint(put, market.state, msgCount, market.symbols.XVarCount,
                        market.symbols.YVarCount);
  PutGenerator(out, market.random, market.clock);
  return out.TakeBytes();
}

MarketExact DecodeMarketExact(const std::string& name, std::string bytes) {
  MarketExact exact;
  // Decodes into a state of its own, so that a refusal at any later step leaves the running market
  // untouched.
  exact.state = std::make_unique<MarketState>();
  ExactReader in(name, std::move(bytes));
  ExactGet get(in);
  VisitMarketCheckpoint(get, *exact.state, exact.msgCount, 0, 0);
  exact.generator = GetGenerator(in);
  // Bytes left over mean the layout does not fit, which is settled before the values are judged.
  in.ExpectEnd();
  if (const std::optional<Flaw> flaw = FindMarketFlaw(*exact.state, exact.msgCount)) {
    throw IoError(name + ": " + DescribeFlaw(*flaw));
  }
  if (const std::string flaw = GeneratorFlaw(exact.generator); !flaw.empty()) {
    throw IoError(name + ": " + flaw);
  }
  return exact;
}

// Replaces the whole state, so a member that is not in the field list goes back to the value a new
// MarketState has. The checks belong to DecodeMarketExact; none are made here.
std::int32_t RestoreMarketExact(Market& market, MarketExact exact) {
  market.state = *exact.state;
  RestoreGenerator(exact.generator, market.random, market.clock);
  return exact.msgCount;
}

// Decoding finishes before the market is touched: if it throws, state, generator and clock are as
// before.
std::int32_t RestoreMarketExact(Market& market, const std::string& name, std::string bytes) {
  return RestoreMarketExact(market, DecodeMarketExact(name, std::move(bytes)));
}

std::string CheckpointText(const MarketState& st, int nX, int nY, std::int32_t msgCount) {
  return CheckpointTextOf(
      [&](CheckpointTextWriter& writer) { VisitMarketCheckpoint(writer, st, msgCount, nX, nY); });
}

void SaveMarketCheckpoint(Market& market, const std::string& iniPath, std::int32_t msgCount,
                          const std::function<void()>& pump, const MarketState* textOf) {
  MarketState& st = market.state;
  // Stop_No goes first because FindResumeCheckpoint accepts a checkpoint one generation behind the
  // counter but not one ahead of it. In the other order, a kill in between could leave GEN=8
  // beside Stop_No = 7, which matches nothing.
  protocol::FlagFile(iniPath).Write(protocol::ControlFlag::Stop_No, st.Stop_No);

  // Only a checkpoint this process wrote or resumed from is kept: a file of
  // the same GEN left by another run (or by this run before a fresh start)
  // is replaced.
  if (market.backupGen == st.Stop_No && FileExists(Backup1Path(market.settings))) return;
  // Stays -1 until both files are written. If a write throws, a later save of the same generation
  // then writes again instead of returning early above.
  market.backupGen = -1;
  // The cache and the two rotations below are made at the first save and kept in the market for
  // the later ones.
  if (!market.checkpointCache) market.checkpointCache = std::make_unique<CheckpointCache>();
  const std::string& text =
      CachedCheckpointText(*market.checkpointCache, textOf != nullptr ? *textOf : st,
                           market.symbols.XVarCount, market.symbols.YVarCount, msgCount);
  if (!market.checkpointFile) {
    market.checkpointFile =
        std::make_unique<FileRotation>(Backup1Path(market.settings), Backup11Path(market.settings));
  }
  // The text goes before the exact state, which carries the text's digest and so names the text it
  // belongs to.
  WriteCheckpointText(*market.checkpointFile, text, pump);
  // Only this market reads its exact state (at a resume): it is written
  // over a kept spare.
  if (!market.exactStateFile) {
    market.exactStateFile = std::make_unique<FileRotation>(ExactStatePath(market.settings),
                                                           ExactStateSparePath(market.settings));
  }
  // When textOf is given, the digest is of that state's text while the values are market.state's,
  // so the two files describe different moments on purpose.
  WriteExactState(*market.exactStateFile, {st.Stop_No, market.runId, TextDigest(text),
                                           kMarketExactLayout, MarketExactBytes(market, msgCount)});
  market.backupGen = st.Stop_No;
}

CheckpointLags LagsAtCheckpoint(const MarketState& st, int nX, int nY) {
  // An exact comparison is enough here, as a shifted checkpoint prints one value twice. XValues[1]
  // = 80 against NewPrice = 81 means the shift is still to come.
  if (nX >= 1 && st.XValues[1] != st.NewPrice) return CheckpointLags::AwaitShift;
  if (nY >= 1) {
    const long double sum = st.NewPrice + st.NewDividend;
    // Three texts of 5 decimals, and the rounding of the numbers themselves.
    const long double rounding = 2e-5L + 1e-18L * std::fabs(sum);
    // Each text is off by at most 0.000005, so three make 0.000015, within the 0.00002 allowed.
    // With price 81 and dividend 9, YValues[1] = 90 passes and 88.5 does not. The negated form
    // makes a NaN read as AwaitShift.
    if (!(std::fabs(st.YValues[1] - sum) <= rounding)) return CheckpointLags::AwaitShift;
  }
  return CheckpointLags::Shifted;
}

// Reads straight into market.state, unlike DecodeMarketExact, so a throw can leave that state
// partly overwritten.
std::int32_t LoadMarketCheckpoint(Market& market) {
  MarketState& st = market.state;
  const int nX = market.symbols.XVarCount;
  const int nY = market.symbols.YVarCount;

  const std::string path = Backup1Path(market.settings);
  std::string text = ReadWholeFile(path, kCheckpointLimit);
  const long long lines = std::count(text.begin(), text.end(), '\n');
  const long long expected = MarketCheckpointLines(nX, nY);
  // Only a shortage is refused here. A last line without its line feed is not counted, so a file
  // cut within that line is short too.
  if (lines < expected) {
    throw IoError(path + ": the checkpoint is short: " + std::to_string(lines) +
                  " lines, expected " + std::to_string(expected));
  }
  // Taken now because the text is moved into the reader below.
  const std::optional<int> gen = ParseGenLine(std::string_view(text).substr(0, text.find('\n')));

  // Stop_No comes from Kestrin.ini, the offsets from their own line.
  std::int32_t msgCount = 0;
  TextReader in(path, std::move(text));
  VisitMarketCheckpoint(in, st, msgCount, nX, nY);
  if (const std::optional<Flaw> flaw = FindMarketFlaw(st, msgCount)) {
    const std::optional<int> line = MarketCheckpointLine(flaw->field, nX, nY);
    // Turns the flaw's 1-based index into a line: Ranking[3] with two X and two Y symbols is 5506
    // + 3 - 1 = 5508. A single value has index 0 and keeps its field's line; a field the text does
    // not hold gives 0.
    const int at = line ? *line + (flaw->index > 0 ? flaw->index - 1 : 0) : 0;
    throw IoError(path + ":" + std::to_string(at) + ": " + DescribeFlaw(*flaw));
  }

  // The run had read the first line at its fresh start and one in each body
  // up to the checkpoint's: the body of Stop_No (at its top), or the one
  // before (a stop at the end of that body).
  if (market.symbols.ExtraVarCount > 0) {
    market.extra = std::make_unique<ExtraValuesFile>(market.settings.ExData_File,
                                                     market.symbols.ExtraVarCount);
    const bool shifted = LagsAtCheckpoint(st, nX, nY) == CheckpointLags::Shifted;
    market.extra->PositionForRestart(shifted ? st.Stop_No : st.Stop_No - 1, st.ExtraValues.data());
  }

  // Lets the next save of this generation leave the files alone. Without a readable GEN the value
  // is -1, and that save writes anew.
  market.backupGen = gen ? *gen : -1;
  return msgCount;
}

void CheckCheckpointAgainstStatistics(const Market& market, const std::string& data1) {
  const MarketState& st = market.state;
  const std::string text = ReadWholeFile(data1, kDataFileLimit);
  // The last complete row: its generation, P(t+1), D(t+1), BuyNo, SellNo
  // and BeSNo lead it.
  std::size_t end = text.size();
  // Without a complete last row there is nothing to compare, and the check passes.
  if (end < 2 || text.compare(end - 2, 2, "\r\n") != 0) return;
  end -= 2;
  // end now stands on the row's "\r", so the search backwards finds the line feed of the row
  // before. In "H\r\n57 80\r\n" end is 8, the line feed is at 2 and the row starts at 3. A single
  // row starts at 0.
  const std::size_t begin =
      text.rfind('\n', end) == std::string::npos ? 0 : text.rfind('\n', end) + 1;
  NumberReader row(data1, text.substr(begin, end - begin));
  long long gen = 0, buyNo = 0, sellNo = 0, beSNo = 0;
  long double price = 0;
  try {
    gen = row.ReadInteger();
    price = row.ReadNumber();
    (void)row.ReadNumber();
    buyNo = row.ReadInteger();
    sellNo = row.ReadInteger();
    beSNo = row.ReadInteger();
  } catch (const IoError&) {
    return;  // the header alone, or a row this check does not read
  }
  // A row of another generation says nothing about this checkpoint.
  if (gen != st.Stop_No) return;
  // The same text of the same value: equal when read back.
  const long double shown = std::strtold(FormatFixed(st.NewPrice, 0, 5).c_str(), nullptr);
  // NewPrice was brought to the row's 5 decimals first: 80.123456 in the state and 80.12346 in the
  // row count as equal. The counts must match exactly.
  if (shown == price && buyNo == st.BuyNo && sellNo == st.SellNo && beSNo == st.BeSNo) return;
  throw IoError(
      Backup1Path(market.settings) + ": is not the checkpoint of this run: it holds P(t+1) " +
      FormatFixed(st.NewPrice, 0, 5) + " and BuyNo, SellNo, BeSNo " + std::to_string(st.BuyNo) +
      ", " + std::to_string(st.SellNo) + ", " + std::to_string(st.BeSNo) + " for generation " +
      std::to_string(gen) + ", and " + data1 + " shows " + FormatFixed(price, 0, 5) + " and " +
      std::to_string(buyNo) + ", " + std::to_string(sellNo) + ", " + std::to_string(beSNo) +
      " (a checkpoint of another run or seed?); restore this run's Backup1.txt, or "
      "start afresh with Stop_No = 0");
}

int FindResumeCheckpoint(Market& market, int stopNoFromIni) {
  // For k = 7, GEN=7 resumes at 7 and GEN=6 at 6, while GEN=5 is an error. Each successful return
  // leaves backupGen at what Backup1.txt holds, so the next save can tell whether to keep it.
  const int k = stopNoFromIni;
  const std::string backup1 = Backup1Path(market.settings);
  const std::string backup11 = Backup11Path(market.settings);
  const bool has1 = FileExists(backup1);
  const std::optional<int> gen1 = has1 ? ReadCheckpointGen(backup1) : std::nullopt;

  if (gen1 && *gen1 == k) {
    market.backupGen = k;
    return k;
  }
  // GEN=1 has already returned above, so an old file with, say, GEN=12 ends here and gives 0.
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
  // Backup11.txt is consulted only when Backup1.txt is missing. A Backup1.txt of the wrong
  // generation leads to the error below, whatever the older file holds.
  if (!has1 && FileExists(backup11)) {
    const std::optional<int> gen11 = ReadCheckpointGen(backup11);
    if (gen11 && *gen11 == k - 1) {
      // Copies rather than renames, so Backup11.txt stays in place and a kill during the write
      // loses nothing.
      WriteFileAtomically(backup1, ReadWholeFile(backup11, kCheckpointLimit));
      market.backupGen = k - 1;
      return k - 1;
    }
  }
  throw IoError("no checkpoint matches Stop_No = " + std::to_string(k) + ": " + Describe(backup1) +
                ", " + Describe(backup11));
}

}  // namespace kestrin::market
