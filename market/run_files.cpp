/*
 * Turns the market's state into the text of its run files, reads the data and window files back,
 * and tells from the counter and G_Gap which generations write a History set or learn. Text is
 * built apart from the writing, so that the direct writers and StagedRunFiles give the same bytes
 * for the same state. StagedRunFiles carries its paths and a count from Stage to Commit, so the
 * two calls belong in that order on one object. Tables are used from element 1, not 0.
 */
#include "market/run_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "common/errors.h"
#include "common/files.h"
#include "common/format.h"
#include "common/number_reader.h"

namespace kestrin::market {

namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr int kHistoryPoints = 111;

void AppendLags(std::string& out, const Table<long double, kMaxTerminals>& values, int count) {
  for (int k = 1; k <= count; ++k) {
    AppendFixed(out, values[k], 7, 3);
    // The blanks keep neighbours apart even when a value outgrows its width of 7, as 2000.250 does
    // with 8 characters.
    out += "  ";
  }
}

}  // namespace

std::string RunFile(std::string_view dir, std::string_view name) {
  std::string path;
  path.reserve(dir.size() + 1 + name.size());
  path += dir;
  path += '/';
  path += name;
  return path;
}

namespace {

// One number of reader, counting it in found when the file held it.
long double CountedRead(NumberReader& reader, int& found) {
  // Asked before ReadNumber takes the token: past the last number ReadNumber gives 0, and only
  // this count tells that 0 from one the file holds.
  if (reader.HasToken()) ++found;
  return reader.ReadNumber();
}

}  // namespace

int ReadDataFile(const std::string& path, int nX, int nY, MarketState& state) {
  NumberReader reader = NumberReader::Open(path, kDataFileLimit);
  int found = 0;
  for (int k = 1; k <= nX; ++k) state.XValues[k] = CountedRead(reader, found);
  reader.SkipLine();
  for (int k = 1; k <= nY; ++k) state.YValues[k] = CountedRead(reader, found);
  return found;
}

std::string DataFileText(const MarketState& state, int nX, int nY) {
  std::string text;
  // A width of 7 and 2 blanks for a value, plus one CR LF; wider values only make the string grow.
  text.reserve(9 * (nX + nY) + 2);
  AppendLags(text, state.XValues, nX);
  text += kLineEnd;
  AppendLags(text, state.YValues, nY);
  return text;
}

void WriteDataFile(const std::string& path, const MarketState& state, int nX, int nY) {
  WriteFileAtomically(path, DataFileText(state, nX, nY));
}

WindowCounts ReadWindowFiles(const WindowFiles& files, gp::History& history) {
  NumberReader a = NumberReader::Open(files.A, kDataFileLimit);
  NumberReader b = NumberReader::Open(files.B, kDataFileLimit);
  NumberReader c = NumberReader::Open(files.C, kDataFileLimit);
  WindowCounts found;
  for (int i = 1; i <= kHistoryPoints; ++i) {
    history.DimA[i] = CountedRead(a, found.A);
    a.SkipLine();
    history.DimB[i] = CountedRead(b, found.B);
    b.SkipLine();
    history.DimC[i] = CountedRead(c, found.C);
    c.SkipLine();
  }
  return found;
}

namespace {

std::array<std::string, 3> WindowTexts(const gp::History& history) {
  // 23 characters of scientific form and CR LF, so 111 lines take 2775 bytes.
  constexpr std::size_t kLineSize = 23 + 2;
  std::array<std::string, 3> text;
  for (auto& t : text) t.reserve(kHistoryPoints * kLineSize);
  for (int i = 1; i <= kHistoryPoints; ++i) {
    AppendScientific(text[0], history.DimA[i]);
    text[0] += kLineEnd;
    AppendScientific(text[1], history.DimB[i]);
    text[1] += kLineEnd;
    AppendScientific(text[2], history.DimC[i]);
    text[2] += kLineEnd;
  }
  return text;
}

}  // namespace

void WriteWindowFiles(const WindowFiles& files, const gp::History& history) {
  const std::array<std::string, 3> text = WindowTexts(history);
  WriteFileAtomically(files.A, text[0]);
  WriteFileAtomically(files.B, text[1]);
  WriteFileAtomically(files.C, text[2]);
}

namespace {

// The hidden spare beside path.
std::string SpareOf(const std::string& path) {
  // "run/Data.txt" gives "run/.Data.txt.spare", a bare "Data.txt" gives ".Data.txt.spare". The
  // same directory keeps both names on one file system, which a rename needs.
  const std::size_t slash = path.rfind('/');
  const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(0, base) + "." + path.substr(base) + ".spare";
}

}  // namespace

void StagedRunFiles::StageOne(Staged& file, const std::string& path, std::string_view text) {
  file.path = path;
  file.spare = SpareOf(path);
  struct stat old {};
  // Must be asked before the write below, which creates the spare.
  const bool fresh = !FileExists(file.spare);
  WriteFileInPlace(file.spare, text);
  // A new spare takes the permissions of the file it will replace.
  if (fresh && ::stat(path.c_str(), &old) == 0) ::chmod(file.spare.c_str(), old.st_mode & 07777);
}

void StagedRunFiles::Stage(const std::string& dataFile, const WindowFiles& windows,
                           const MarketState& state, int nX, int nY) {
  // The count stays 0 until four spares are complete, so if StageOne throws, a Commit after it
  // does nothing rather than put a partly staged set in place.
  staged_ = 0;
  StageOne(files_[0], dataFile, DataFileText(state, nX, nY));
  const std::array<std::string, 3> text = WindowTexts(state.dims);
  StageOne(files_[1], windows.A, text[0]);
  StageOne(files_[2], windows.B, text[1]);
  StageOne(files_[3], windows.C, text[2]);
  staged_ = 4;
}

void StagedRunFiles::Commit() {
  // Each exchange is atomic for its own file, not for the four together.
  for (int k = 0; k < staged_; ++k) {
    const Staged& file = files_[static_cast<std::size_t>(k)];
    // Without the file (or without support for the exchange) the spare is
    // renamed into place; the next Stage makes a new one.
    if (::renameat2(AT_FDCWD, file.spare.c_str(), AT_FDCWD, file.path.c_str(), RENAME_EXCHANGE) !=
            0 &&
        !RenameFile(file.spare, file.path)) {
      throw IoError(file.path + ": cannot write: " + std::strerror(errno));
    }
  }
  // A further Commit without a new Stage then does nothing; a second exchange would bring the
  // previous texts back.
  staged_ = 0;
}

void StagedRunFiles::RemoveSpares(const std::string& dataFile, const WindowFiles& windows) {
  // Call this after the last Commit: a text staged but not yet committed exists only in its spare.
  for (const std::string* path : {&dataFile, &windows.A, &windows.B, &windows.C}) {
    DeleteFile(SpareOf(*path));
  }
}

void WriteHistorySet(std::string_view dir, std::string_view setName, const MarketState& state) {
  // First is the offset of the half to write: with First = 500, trader 1 is in slot 501 and trader
  // 500 in slot 1000.
  const int first = state.First;
  const auto writeReals = [&](std::string_view ext, const Table<long double, kSlots>& table) {
    std::string text;
    text.reserve(kTraders * 25);
    for (int i = 1; i <= kTraders; ++i) {
      AppendScientific(text, table[first + i]);
      text += kLineEnd;
    }
    WriteFileInPlace(RunFile(dir, std::string(setName) + std::string(ext)), text);
  };
  writeReals(".h", state.Holdings);
  writeReals(".w", state.Wealth);
  writeReals(".m", state.Money);
  writeReals(".s", state.Sigma);
  writeReals(".v", state.Forecast);
  std::string ranks;
  ranks.reserve(kTraders * 5);
  for (int i = 1; i <= kTraders; ++i) {
    AppendInteger(ranks, state.Ranking[first + i]);
    ranks += kLineEnd;
  }
  WriteFileInPlace(RunFile(dir, std::string(setName) + ".f"), ranks);
}

std::string_view HistorySetDue(std::int32_t m, std::int32_t g) {
  // Checked by hand because an integer remainder by zero is undefined in C++ and throws nothing by
  // itself.
  if (g == 0) throw ArithmeticFault("G_Gap = 0: division by zero in the History set rule");
  const std::int32_t r = m % g;
  // With g = 1 the remainder is 0 for every m, so that case needs its own test.
  if (r == 1 || g == 1) return kHistoryk;
  // With g = 2 the remainder never reaches 2, so 0 stands for it: m = 3 gives Historyk, m = 4
  // gives History1.
  if (r == 2 || (g == 2 && r == 0)) return kHistory1;
  return {};
}

bool IsLearningGeneration(std::int32_t m, std::int32_t g) {
  if (g == 0) throw ArithmeticFault("G_Gap = 0: division by zero in the learning rule");
  // The same condition as for Historyk above; change both together, or learning and that set fall
  // in different generations.
  return m % g == 1 || g == 1;
}

}  // namespace kestrin::market
