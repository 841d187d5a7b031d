#include "school/checkpoint.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/files.h"
#include "common/format.h"
#include "common/ini.h"
#include "common/number_reader.h"
#include "protocol/checkpoint_files.h"
#include "protocol/checkpoint_layout.h"
#include "protocol/checkpoint_text.h"
#include "protocol/flags.h"

namespace kestrin::school {
namespace {

constexpr const char* kCrLf = "\r\n";

void AppendFixedLine(std::string& out, long double value) {
  AppendFixed(out, value, 12, 5);
  out += kCrLf;
}

void AppendScientificLine(std::string& out, long double value) {
  AppendScientific(out, value);
  out += kCrLf;
}

template <typename State>
void AppendTreeNoLines(std::string& out, const State& school) {
  for (int i = 1; i <= kSlots; ++i) {
    AppendInteger(out, school.TreeNo[i]);
    out += kCrLf;
  }
}

}  // namespace

// The school's checkpoint: every field of the text, in its order, and the
// values only the exact state holds (see protocol/checkpoint_layout.h). The
// exact state begins with the scores of this generation and of the one
// before (the market reads them there, protocol/checkpoint_files.h), which
// the text holds at its end; after the fields come the extra values and the
// generator.
template <typename V, typename S>
void VisitSchoolCheckpoint(V& v, S& school) {
  v.Column({"MapeTable", kModels, Form::Scientific, Where::Exact}, school.MapeTable);
  v.Column({"PrevMape", kModels, Form::Scientific, Where::Exact}, school.PrevMape);
  v.Gen(school.Stop_No, school.First, school.Second);
  v.Column({"DataLine1", kDataValues, Form::Fixed}, school.DataLine1);
  v.Column({"DataLine2", kDataValues, Form::Fixed}, school.DataLine2);
  v.Column({"TreeNo", kSlots, Form::Integer}, school.TreeNo);
  // The offsets again: the reader takes them from here.
  v.Row(Where::Text, Join::Blank, Item{"First", school.First, Form::Integer},
        Item{"Second", school.Second, Form::Integer});
  v.Column({"DimA", 111, Form::Scientific, Where::Both, true}, school.dims.DimA);
  v.Column({"DimB", 111, Form::Scientific, Where::Both, true}, school.dims.DimB);
  v.Column({"DimC", 111, Form::Scientific, Where::Both, true}, school.dims.DimC);
  v.Column({"MapeTable", kModels, Form::Scientific, Where::Text}, school.MapeTable);
}

namespace {

// Writes the text copying from the last one (CheckpointPieces): the TreeNo
// lines and each scientific line through the caller's functions. The
// school's scores change every generation (the history moves) and repeat
// within a text (copies of a model share its score), which a cache of the
// same line last time (protocol/checkpoint_text.h) does not catch: its
// lines are found by the bits of their values instead.
template <typename TreeNoLines, typename ScientificLine>
class PiecesWriter {
 public:
  PiecesWriter(std::string& out, TreeNoLines treeNoLines, ScientificLine scientificLine)
      : out_(out), treeNoLines_(treeNoLines), scientificLine_(scientificLine) {}
  void Gen(std::int32_t stopNo, std::int32_t first, std::int32_t second) {
    AppendGenLine(out_, stopNo, first, second);
  }
  template <typename Table>
  void Column(const kestrin::Column& c, const Table& table) {
    if (!InText(c.where)) return;
    if constexpr (std::is_same_v<typename Table::value_type, long double>) {
      for (int i = 1; i <= c.count; ++i) {
        if (c.form == Form::Fixed) {
          AppendFixedLine(out_, table[i]);
        } else {
          scientificLine_(table[i]);
        }
      }
    } else {
      treeNoLines_();  // the one column of integers
    }
  }
  template <typename... Items>
  void Row(Where where, Join, const Items&... items) {
    if (!InText(where)) return;
    bool first = true;
    ((out_ += first ? "" : " ", AppendInteger(out_, items.value), first = false), ...);
    out_ += kCrLf;
  }

 private:
  std::string& out_;
  TreeNoLines treeNoLines_;
  ScientificLine scientificLine_;
};

// The layout of the text, the TreeNo lines and each scientific line from
// the caller.
template <typename State, typename TreeNoLines, typename ScientificLine>
void AppendCheckpoint(std::string& out, const State& school, TreeNoLines treeNoLines,
                      ScientificLine scientificLine) {
  PiecesWriter writer(out, treeNoLines, scientificLine);
  VisitSchoolCheckpoint(writer, school);
}

template <typename State>
std::string FormatText(const State& school) {
  return CheckpointTextOf(
      [&](CheckpointTextWriter& writer) { VisitSchoolCheckpoint(writer, school); });
}

}  // namespace

std::string FormatSchoolCheckpoint(const School& school) { return FormatText(school); }

namespace {

// The bytes of an 80-bit value that carry it.
static_assert(sizeof(long double) >= 10);

// Twice the 833 scientific lines of a text, so that a probe soon ends.
constexpr std::size_t kLineTableSize = 2048;
constexpr int kMostLines = static_cast<int>(kLineTableSize / 2);

using Line = CheckpointPieces::Line;
using Lines = CheckpointPieces::Lines;

std::size_t LineSlot(std::uint64_t mantissa, std::uint16_t exponent) {
  const std::uint64_t h =
      (mantissa ^ (static_cast<std::uint64_t>(exponent) << 48)) * 0x9e3779b97f4a7c15ULL;
  return static_cast<std::size_t>(h >> 32) & (kLineTableSize - 1);
}

// The entry of the value's line, or of the free entry where it would go.
std::size_t ProbeLine(const Lines& lines, std::uint64_t mantissa, std::uint16_t exponent) {
  for (std::size_t i = LineSlot(mantissa, exponent);; i = (i + 1) & (kLineTableSize - 1)) {
    const Line& line = lines.table[i];
    if (line.stamp != lines.stamp) return i;
    if (line.mantissa == mantissa && line.exponent == exponent) return i;
  }
}

const Line* FindLine(const Lines& lines, std::uint64_t mantissa, std::uint16_t exponent) {
  const Line& line = lines.table[ProbeLine(lines, mantissa, exponent)];
  return line.stamp == lines.stamp ? &line : nullptr;
}

// Starts the lines of a new text: none known.
void ClearLines(Lines& lines) {
  lines.text.clear();
  lines.count = 0;
  if (lines.table.size() != kLineTableSize) lines.table.assign(kLineTableSize, Line{});
  if (++lines.stamp == 0) {  // after 2^32 texts: no old stamp may look current
    for (Line& line : lines.table) line.stamp = 0;
    lines.stamp = 1;
  }
}

// The scientific line of value at the end of the text of pieces.now: a copy
// of the line of the same bits in this text or in the one before, or
// formatted.
void AppendScientificLine(CheckpointPieces& pieces, long double value) {
  std::uint64_t mantissa = 0;
  std::uint16_t exponent = 0;
  std::memcpy(&mantissa, &value, sizeof mantissa);
  std::memcpy(&exponent, reinterpret_cast<const char*>(&value) + sizeof mantissa, sizeof exponent);
  std::string& out = pieces.now.text;
  const std::size_t begin = out.size();
  if (const Line* line = FindLine(pieces.now, mantissa, exponent)) {
    out.reserve(begin + line->length);  // the copy comes from out itself
    out.append(out.data() + line->begin, line->length);
    return;
  }
  if (const Line* line = FindLine(pieces.older, mantissa, exponent)) {
    out.append(pieces.older.text, line->begin, line->length);
  } else {
    AppendScientificLine(out, value);
  }
  const std::size_t length = out.size() - begin;
  if (pieces.now.count >= kMostLines || length > UINT8_MAX) return;
  Line& line = pieces.now.table[ProbeLine(pieces.now, mantissa, exponent)];
  line = {mantissa, exponent, pieces.now.stamp, static_cast<std::uint32_t>(begin),
          static_cast<std::uint8_t>(length)};
  ++pieces.now.count;
}

}  // namespace

const std::string& FormatSchoolCheckpoint(const School& school, CheckpointPieces& pieces) {
  // The text of the last call becomes the one to copy from.
  std::swap(pieces.now, pieces.older);
  ClearLines(pieces.now);
  if (pieces.older.table.size() != kLineTableSize) ClearLines(pieces.older);
  std::string& out = pieces.now.text;
  out.reserve(64 * 1024);
  const auto treeNoLines = [&] {
    const std::size_t begin = out.size();
    if (pieces.treeNoKnown && pieces.treeNo == school.TreeNo) {
      out.append(pieces.older.text, pieces.treeNoBegin, pieces.treeNoEnd - pieces.treeNoBegin);
    } else {
      AppendTreeNoLines(out, school);
    }
    pieces.treeNo = school.TreeNo;
    pieces.treeNoBegin = begin;
    pieces.treeNoEnd = out.size();
    pieces.treeNoKnown = true;
  };
  AppendCheckpoint(out, school, treeNoLines,
                   [&](long double value) { AppendScientificLine(pieces, value); });
  return out;
}

std::string ExactStatePath(const School& school) { return DataPathFile(school, "Backup2.exact"); }

namespace {

// The values of the school's checkpoint, under the names the layout uses:
// what an exact state is read into and checked before the school takes it.
struct CheckpointValues {
  Table<long double, kModels> MapeTable{};
  Table<long double, kModels> PrevMape{};
  std::int32_t Stop_No = 0, First = 0, Second = 0;
  Table<std::int32_t, kSlots> TreeNo{};
  Table<long double, kDataValues> DataLine1{}, DataLine2{};
  gp::History dims;
};

// The first value the school cannot take: offsets other than the two
// buffers, a tree file beyond the slots (0: none yet), a score that is not a
// sum of absolute errors, a data or history value that is not finite.
template <typename State>
std::optional<Flaw> FindSchoolFlaw(const State& school, bool exact) {
  FlawFinder flaws;
  flaws.Offsets(school.First, school.Second);
  flaws.InRange("TreeNo", school.TreeNo, kSlots, 0, kSlots);
  for (const auto& [name, scores] :
       {std::pair{"MapeTable", &school.MapeTable}, std::pair{"PrevMape", &school.PrevMape}}) {
    if (!exact && std::string_view(name) == "PrevMape") continue;
    for (int k = 1; k <= kModels; ++k) {
      const long double v = (*scores)[k];
      if (std::isnan(v) || v < 0) {
        flaws.Add(name, k, "expected a sum of absolute errors, found " + FormatGeneral(v));
      }
    }
  }
  flaws.Finite("DataLine1", school.DataLine1, kDataValues);
  flaws.Finite("DataLine2", school.DataLine2, kDataValues);
  flaws.Finite("DimA", school.dims.DimA, 111);
  flaws.Finite("DimB", school.dims.DimB, 111);
  flaws.Finite("DimC", school.dims.DimC, 111);
  return flaws.flaw();
}

}  // namespace

std::string SchoolLayoutSignature() {
  LayoutSignature signature;
  static const CheckpointValues values;
  VisitSchoolCheckpoint(signature, values);
  return signature.text() + "ExtraValues\nGenerator\n";
}

int SchoolCheckpointLines() {
  LineCounter counter;
  static const CheckpointValues values;
  VisitSchoolCheckpoint(counter, values);
  return counter.lines();
}

std::optional<std::size_t> SchoolExactOffset(std::string_view field) {
  ExactFieldFinder finder(field);
  static const CheckpointValues values;
  VisitSchoolCheckpoint(finder, values);
  return finder.offset();
}

std::optional<int> SchoolCheckpointLine(std::string_view field) {
  FieldFinder finder(field);
  static const CheckpointValues values;
  VisitSchoolCheckpoint(finder, values);
  return finder.line();
}

std::string SchoolExactBytes(const School& school) {
  ExactWriter out;
  ExactPut put(out);
  VisitSchoolCheckpoint(put, school);
  for (long double v : school.ExtraValues) out.Put(v);
  PutGenerator(out, school.random, school.clock);
  return out.TakeBytes();
}

void RestoreSchoolExact(School& school, const std::string& name, std::string bytes,
                        std::int32_t gen) {
  // Read whole and checked first: the school takes nothing of a refused
  // state.
  CheckpointValues values;
  ExactReader in(name, bytes);
  ExactGet get(in);
  VisitSchoolCheckpoint(get, values);
  std::vector<long double> extra(school.ExtraValues.size());
  for (long double& v : extra) in.Get(v);
  const GeneratorState generator = GetGenerator(in);
  in.ExpectEnd();
  if (const std::optional<Flaw> flaw = FindSchoolFlaw(values, true)) {
    throw IoError(name + ": " + DescribeFlaw(*flaw));
  }
  if (const std::string flaw = GeneratorFlaw(generator); !flaw.empty()) {
    throw IoError(name + ": " + flaw);
  }
  if (values.Stop_No != gen) {
    throw IoError(name + ": holds generation " + std::to_string(values.Stop_No) +
                  " in its values and " + std::to_string(gen) + " in its header");
  }
  ExactReader again(name, std::move(bytes));
  ExactGet into(again);
  VisitSchoolCheckpoint(into, school);
  school.ExtraValues = std::move(extra);
  RestoreGenerator(generator, school.random, school.clock);
}

namespace {

const std::string& CheckpointText(School& school) {
  if (!school.checkpointTextCurrent) {
    FormatSchoolCheckpoint(school, school.checkpointPieces);
    school.checkpointTextCurrent = true;
  }
  return school.checkpointPieces.now.text;
}

}  // namespace

void SaveSchoolExactState(School& school) {
  school.checkpointTextCurrent = false;
  const std::string& text = CheckpointText(school);
  // The exact state is read only at a resume, when no program writes it: it
  // is written over a kept spare, which nothing reads.
  if (!school.exactStateFile) {
    school.exactStateFile = std::make_unique<FileRotation>(
        ExactStatePath(school), DataPathFile(school, ".Backup2.exact.spare"));
  }
  WriteExactState(*school.exactStateFile, {school.Stop_No, school.runId, TextDigest(text),
                                           kSchoolExactLayout, SchoolExactBytes(school)});
  // The exact state goes first and Stop_No second: a process ended between
  // the two leaves the new state with the old Stop_No, which the restart
  // recognises (MatchSchoolExactState). The other order would leave a
  // Stop_No whose state was never written.
  protocol::FlagFile(school.SchoolIniFile).Write(protocol::ControlFlag::Stop_No, school.Stop_No);
}

void WriteSchoolCheckpointText(School& school) {
  const std::string& text = CheckpointText(school);
  if (!school.checkpointFile) {
    school.checkpointFile = std::make_unique<FileRotation>(DataPathFile(school, "Backup2.txt"),
                                                           DataPathFile(school, "Backup22.txt"));
  }
  WriteCheckpointText(*school.checkpointFile, text);
}

void SaveSchoolCheckpoint(School& school) {
  SaveSchoolExactState(school);
  WriteSchoolCheckpointText(school);
}

namespace {

// The exact state is whole: its values give the text whose digest it
// carries. (The values after those the text shows are not read.)
bool WholeOnItsOwn(const ExactState& exact) {
  CheckpointValues values;
  try {
    ExactReader in("", exact.bytes);
    ExactGet get(in);
    VisitSchoolCheckpoint(get, values);
  } catch (const IoError&) {
    return false;
  }
  if (values.Stop_No != exact.gen) return false;
  return TextDigest(FormatText(values)) == exact.textDigest;
}

}  // namespace

bool IsWholeExactState(const ExactState& exact) { return WholeOnItsOwn(exact); }

std::optional<std::int32_t> MatchSchoolExactState(const School& school, const ExactState& exact) {
  const std::string text = DataPathFile(school, "Backup2.txt");
  const std::int32_t k = school.Stop_No == INT32_MAX ? INT32_MAX : school.Stop_No + 1;
  if (const std::optional<std::int32_t> gen =
          MatchExactState(exact, school.runId, k, text, DataPathFile(school, "Backup22.txt"))) {
    return gen;
  }
  if (school.runId.empty() || exact.run != school.runId) return std::nullopt;
  if (exact.gen != school.Stop_No && exact.gen != k) return std::nullopt;
  const std::optional<std::int32_t> textGen = ReadCheckpointGen(text);
  if (textGen && *textGen > exact.gen) return std::nullopt;
  if (!WholeOnItsOwn(exact)) return std::nullopt;
  return exact.gen;
}

void ReconcileStopNo(School& school) {
  // Why the checkpoint's counter wins when it is one more than Stop_No: an
  // earlier version saved the end of generation n as "Backup2.txt" (GEN =
  // n + 1) and then Stop_No. Ended between the two, KestrinA.ini still says
  // n, but the state of the completed generation n is in the checkpoint,
  // and its signal file is (or is about to be) deleted: redoing generation n
  // would wait for ever for a signal that the market never creates again.
  const std::string backup = DataPathFile(school, "Backup2.txt");
  const auto gen = ReadCheckpointGen(backup);
  if (!gen) return;
  if (school.Stop_No != INT32_MAX && *gen == school.Stop_No + 1) {
    school.Stop_No = *gen;
    protocol::FlagFile(school.SchoolIniFile).Write(protocol::ControlFlag::Stop_No, school.Stop_No);
    return;
  }
  // Stop_No was written at the end of generation *gen, whose state only its
  // exact state held: the text is of that generation's start.
  if (*gen == school.Stop_No - 1) {
    const std::string signal = SignalFile(school, *gen);
    if (!FileExists(signal)) {
      throw IoError(backup + " holds GEN=" + std::to_string(*gen) + " but Stop_No = " +
                    std::to_string(school.Stop_No) + " in " + school.SchoolIniFile + ", and " +
                    signal + " is gone: generation " + std::to_string(*gen) +
                    " was completed, and without its exact state the school cannot resume "
                    "from its end");
    }
    school.Stop_No = *gen;
    protocol::FlagFile(school.SchoolIniFile).Write(protocol::ControlFlag::Stop_No, school.Stop_No);
  }
}

void ReadExtraLine(School& school) {
  NumberReader& file = *school.extraFile;
  for (int k = 1; k <= school.ExtraVarCount(); ++k) school.ExtraValues[k] = file.ReadNumber();
  file.SkipLine();
}

void ReadNextExtraLine(School& school) {
  ReadExtraLine(school);
  if (school.extraFile->AtEnd()) school.extraFile->Rewind();
}

void PositionExtraFile(School& school) {
  if (school.ExtraVarCount() == 0) return;
  school.extraFile = NumberReader::Open(school.settings.ExData_File, kDataFileLimit);
  // The run opened the file at its fresh start and read one line in each of
  // the generations 1..Stop_No - 1 it completed: read them again.
  for (std::int32_t i = 1; i <= school.Stop_No - 1; ++i) ReadNextExtraLine(school);
}

void ParseSchoolCheckpoint(const std::string& name, std::string text, School& school) {
  const std::size_t lines = CountLines(text);
  const int expected = SchoolCheckpointLines();
  if (lines < static_cast<std::size_t>(expected)) {
    throw IoError(name + ": " + std::to_string(lines) + " lines, expected " +
                  std::to_string(expected));
  }
  // Read and checked first: nothing is restored from a refused text. (The
  // slot tables are indexed First + k and Second + k; Stop_No comes from
  // KestrinA.ini.)
  CheckpointValues values;
  values.PrevMape = school.PrevMape;
  TextReader in(name, std::move(text));
  VisitSchoolCheckpoint(in, values);
  if (const std::optional<Flaw> flaw = FindSchoolFlaw(values, false)) {
    const std::optional<int> line = SchoolCheckpointLine(flaw->field);
    const int at = line ? *line + (flaw->index > 0 ? flaw->index - 1 : 0) : 0;
    throw IoError(name + ":" + std::to_string(at) + ": " + DescribeFlaw(*flaw));
  }
  school.DataLine1 = values.DataLine1;
  school.DataLine2 = values.DataLine2;
  school.TreeNo = values.TreeNo;
  school.First = values.First;
  school.Second = values.Second;
  school.dims = values.dims;
  school.MapeTable = values.MapeTable;
}

void LoadSchoolCheckpoint(School& school) {
  PositionExtraFile(school);
  const std::string backup = DataPathFile(school, "Backup2.txt");
  ParseSchoolCheckpoint(backup, ReadWholeFile(backup, kCheckpointLimit), school);
}

}  // namespace kestrin::school
