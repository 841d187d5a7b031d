#include "school/checkpoint.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "common/errors.h"
#include "common/files.h"
#include "common/format.h"
#include "common/ini.h"
#include "common/number_reader.h"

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

// Keeps path as rotated: a hard link to the current file under the hidden
// name link takes the place of rotated, so path itself is never missing. The
// two names are swapped and the old rotated file, now under the link's name,
// deleted: on ext4 a rename over an existing file waits for the renamed
// file's data to reach the disk (about 2 ms), a swap does not. Failures are
// ignored, as a failed rotation always was.
void RotateKeepingOriginal(const std::string& path, const std::string& rotated,
                           const std::string& link) {
  if (!FileExists(path)) return;
  DeleteFile(link);
  if (::link(path.c_str(), link.c_str()) == 0) {
    if (::renameat2(AT_FDCWD, link.c_str(), AT_FDCWD, rotated.c_str(), RENAME_EXCHANGE) == 0 ||
        !RenameFile(link, rotated)) {
      DeleteFile(link);
    }
    return;
  }
  // A filesystem without hard links: copy instead.
  try {
    WriteFileAtomically(rotated, ReadWholeFile(path));
  } catch (const IoError&) {
  }
}

std::size_t CountLines(const std::string& text) {
  std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  if (!text.empty() && text.back() != '\n') ++lines;
  return lines;
}

}  // namespace

std::string FormatSchoolCheckpoint(const School& school) {
  std::string out;
  out.reserve(64 * 1024);
  out += "GEN=";
  AppendInteger(out, school.Stop_No);
  out += "  First=";
  AppendInteger(out, school.First);
  out += "  Second=";
  AppendInteger(out, school.Second);
  out += kCrLf;
  for (int i = 1; i <= kDataValues; ++i) AppendFixedLine(out, school.DataLine1[i]);
  for (int i = 1; i <= kDataValues; ++i) AppendFixedLine(out, school.DataLine2[i]);
  for (int i = 1; i <= kSlots; ++i) {
    AppendInteger(out, school.TreeNo[i]);
    out += kCrLf;
  }
  AppendInteger(out, school.First);
  out += ' ';
  AppendInteger(out, school.Second);
  out += kCrLf;
  for (int i = 1; i <= 111; ++i) AppendScientificLine(out, school.dims.DimA[i]);
  for (int i = 1; i <= 111; ++i) AppendScientificLine(out, school.dims.DimB[i]);
  for (int i = 1; i <= 111; ++i) AppendScientificLine(out, school.dims.DimC[i]);
  for (int k = 1; k <= kModels; ++k) AppendScientificLine(out, school.MapeTable[k]);
  return out;
}

void SaveSchoolCheckpoint(School& school) {
  const std::string backup = DataPathFile(school, "Backup2.txt");
  RotateKeepingOriginal(backup, DataPathFile(school, "Backup22.txt"),
                        DataPathFile(school, ".Backup22.txt.link"));
  WriteFileAtomically(backup, FormatSchoolCheckpoint(school));
  // The checkpoint goes first and Stop_No second: a process ended between
  // the two leaves the new checkpoint with the old Stop_No, which the restart
  // recognises (ReconcileStopNo). The other order would leave a Stop_No whose
  // checkpoint was never written.
  WriteIniString("Common", "Stop_No", std::to_string(school.Stop_No), school.SchoolIniFile);
}

std::optional<std::int32_t> ReadCheckpointGen(const std::string& path) {
  std::string text;
  try {
    text = ReadWholeFile(path);
  } catch (const IoError&) {
    return std::nullopt;
  }
  constexpr std::string_view kLabel = "GEN=";
  if (text.compare(0, kLabel.size(), kLabel) != 0) return std::nullopt;
  const char* begin = text.data() + kLabel.size();
  std::int32_t gen = 0;
  auto [end, ec] = std::from_chars(begin, text.data() + text.size(), gen);
  if (ec != std::errc() || end == begin) return std::nullopt;
  return gen;
}

void ReconcileStopNo(School& school) {
  // Why the checkpoint's counter wins when it is one more than Stop_No: the
  // save at the end of generation n writes "Backup2.txt" (GEN = n + 1) and
  // then Stop_No. Ended between the two, KestrinA.ini still says n, but the
  // state of the completed generation n is in the checkpoint, and its signal
  // file is (or is about to be) deleted: redoing generation n would wait for
  // ever for a signal that the market never creates again. Any other counter
  // (an older or foreign file) leaves Stop_No as KestrinA.ini says.
  const auto gen = ReadCheckpointGen(DataPathFile(school, "Backup2.txt"));
  if (!gen || school.Stop_No == INT32_MAX || *gen != school.Stop_No + 1) return;
  school.Stop_No = *gen;
  WriteIniString("Common", "Stop_No", std::to_string(school.Stop_No), school.SchoolIniFile);
}

void ReadExtraLine(School& school) {
  NumberReader& file = *school.extraFile;
  for (int k = 1; k <= school.ExtraVarCount(); ++k) school.ExtraValues[k] = file.ReadNumber();
  file.SkipLine();
}

void PositionExtraFile(School& school) {
  if (school.ExtraVarCount() == 0) return;
  school.extraFile = NumberReader::Open(school.settings.ExData_File);
  NumberReader& file = *school.extraFile;
  for (std::int32_t i = 1; i <= school.Stop_No - 1; ++i) {
    file.SkipLine();
    if (file.AtEnd()) {
      file.Rewind();
      ReadExtraLine(school);
    }
  }
  ReadExtraLine(school);
  if (file.AtEnd()) file.Rewind();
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
  school.First = static_cast<std::int32_t>(in.ReadInteger());
  school.Second = static_cast<std::int32_t>(in.ReadInteger());
  in.SkipLine();
  for (int i = 1; i <= 111; ++i) school.dims.DimA[i] = real();
  for (int i = 1; i <= 111; ++i) school.dims.DimB[i] = real();
  for (int i = 1; i <= 111; ++i) school.dims.DimC[i] = real();
  for (int k = 1; k <= kModels; ++k) school.MapeTable[k] = real();
}

void LoadSchoolCheckpoint(School& school) {
  PositionExtraFile(school);
  const std::string backup = DataPathFile(school, "Backup2.txt");
  ParseSchoolCheckpoint(backup, ReadWholeFile(backup), school);
}

}  // namespace kestrin::school
