#include "school/checkpoint.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "common/errors.h"
#include "common/files.h"
#include "common/format.h"
#include "common/ini.h"
#include "common/number_reader.h"
#include "protocol/checkpoint_files.h"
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

// The layout of the text, the one place that knows it; the TreeNo lines
// and each scientific line come from the caller.
template <typename State, typename TreeNoLines, typename ScientificLine>
void AppendCheckpoint(std::string& out, const State& school, TreeNoLines treeNoLines,
                      ScientificLine scientificLine) {
  AppendGenLine(out, school.Stop_No, school.First, school.Second);
  for (int i = 1; i <= kDataValues; ++i) AppendFixedLine(out, school.DataLine1[i]);
  for (int i = 1; i <= kDataValues; ++i) AppendFixedLine(out, school.DataLine2[i]);
  treeNoLines();
  AppendInteger(out, school.First);
  out += ' ';
  AppendInteger(out, school.Second);
  out += kCrLf;
  for (int i = 1; i <= 111; ++i) scientificLine(school.dims.DimA[i]);
  for (int i = 1; i <= 111; ++i) scientificLine(school.dims.DimB[i]);
  for (int i = 1; i <= 111; ++i) scientificLine(school.dims.DimC[i]);
  for (int k = 1; k <= kModels; ++k) scientificLine(school.MapeTable[k]);
}

}  // namespace

namespace {

template <typename State>
std::string FormatText(const State& school) {
  std::string out;
  out.reserve(64 * 1024);
  AppendCheckpoint(
      out, school, [&] { AppendTreeNoLines(out, school); },
      [&](long double value) { AppendScientificLine(out, value); });
  return out;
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

// Every value the school's generations carry, in one order for the writer
// and the reader. The scores come first (the market reads them at a resume,
// protocol/checkpoint_files.h).
template <typename Io, typename State>
void VisitExact(Io& io, State& school) {
  for (int k = 1; k <= kModels; ++k) io(school.MapeTable[k]);
  for (int k = 1; k <= kModels; ++k) io(school.PrevMape[k]);
  io(school.Stop_No);
  io(school.First);
  io(school.Second);
  io(school.TreeNo);
  io(school.DataLine1);
  io(school.DataLine2);
  io(school.dims.DimA);
  io(school.dims.DimB);
  io(school.dims.DimC);
}

}  // namespace

std::string SchoolExactBytes(const School& school) {
  ExactWriter out;
  const auto put = [&out](const auto& v) { out.Put(v); };
  VisitExact(put, school);
  for (long double v : school.ExtraValues) out.Put(v);
  PutGenerator(out, school.random, school.clock);
  return out.TakeBytes();
}

void RestoreSchoolExact(School& school, const std::string& name, std::string bytes) {
  ExactReader in(name, std::move(bytes));
  const auto get = [&in](auto& v) { in.Get(v); };
  VisitExact(get, school);
  for (long double& v : school.ExtraValues) in.Get(v);
  GetGenerator(in, school.random, school.clock);
  in.ExpectEnd();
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
  WriteExactState(*school.exactStateFile,
                  {school.Stop_No, school.runId, TextDigest(text), SchoolExactBytes(school)});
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

// The values of an exact state that its text shows, under the names the
// text's layout (AppendCheckpoint) and the exact layout (VisitExact) use.
struct ExactTextValues {
  Table<long double, kModels> MapeTable{};
  Table<long double, kModels> PrevMape{};
  std::int32_t Stop_No = 0, First = 0, Second = 0;
  Table<std::int32_t, kSlots> TreeNo{};
  Table<long double, kDataValues> DataLine1{}, DataLine2{};
  gp::History dims;
};

// The exact state is whole: its values give the text whose digest it
// carries. (The values after those the text shows are not read.)
bool WholeOnItsOwn(const ExactState& exact) {
  ExactTextValues values;
  try {
    ExactReader in("", exact.bytes);
    const auto get = [&in](auto& v) { in.Get(v); };
    VisitExact(get, values);
  } catch (const IoError&) {
    return false;
  }
  if (values.Stop_No != exact.gen) return false;
  const std::string text = FormatText(values);
  return (exact.legacyDigest ? LegacyTextDigest(text) : TextDigest(text)) == exact.textDigest;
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
  if (lines < static_cast<std::size_t>(kCheckpointLines)) {
    throw IoError(name + ": " + std::to_string(lines) + " lines, expected " +
                  std::to_string(kCheckpointLines));
  }
  NumberReader in(name, std::move(text));
  auto real = [&in] {
    const long double v = in.ReadNumber();
    in.SkipLine();
    return v;
  };
  auto integer = [&in, &name] {
    const long long v = in.ReadInteger();
    in.SkipLine();
    if (v < INT32_MIN || v > INT32_MAX) {
      throw IoError(name + ":" + std::to_string(in.line() - 1) + ": integer out of range");
    }
    return static_cast<std::int32_t>(v);
  };
  in.SkipLine();  // "GEN=...": Stop_No comes from KestrinA.ini
  for (int i = 1; i <= kDataValues; ++i) school.DataLine1[i] = real();
  for (int i = 1; i <= kDataValues; ++i) school.DataLine2[i] = real();
  for (int i = 1; i <= kSlots; ++i) school.TreeNo[i] = integer();
  const int offsetsLine = in.line();
  const long long first = in.ReadInteger();
  const long long second = in.ReadInteger();
  in.SkipLine();
  // The slot tables are indexed First + k and Second + k: only the two
  // buffer offsets keep those inside 1..1000.
  if (!((first == 0 && second == 500) || (first == 500 && second == 0))) {
    throw IoError(name + ":" + std::to_string(offsetsLine) +
                  ": expected the offsets First and Second (0 and 500), found " +
                  std::to_string(first) + " and " + std::to_string(second));
  }
  school.First = static_cast<std::int32_t>(first);
  school.Second = static_cast<std::int32_t>(second);
  for (int i = 1; i <= 111; ++i) school.dims.DimA[i] = real();
  for (int i = 1; i <= 111; ++i) school.dims.DimB[i] = real();
  for (int i = 1; i <= 111; ++i) school.dims.DimC[i] = real();
  for (int k = 1; k <= kModels; ++k) school.MapeTable[k] = real();
}

void LoadSchoolCheckpoint(School& school) {
  PositionExtraFile(school);
  const std::string backup = DataPathFile(school, "Backup2.txt");
  ParseSchoolCheckpoint(backup, ReadWholeFile(backup, kCheckpointLimit), school);
}

}  // namespace kestrin::school
