/*
 * Writes and reads the checkpoint text's first line and the exact state, and decides at a resume
 * whether the two belong together. ExactWriter packs values as raw bytes without tags or
 * separators, so ExactReader gets them back only if its calls follow the same order and types.
 * ExactStateText puts a one-line header before those bytes, and ReadExactState checks that header
 * field by field before returning the bytes. The link between a state and its text is the digest:
 * MatchExactState hashes the text files on disk and compares them with the digest the state
 * carries. The run identity, drawn once and kept in the settings file, ties a state to its run.
 */
#include "protocol/checkpoint_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <xxh_x86dispatch.h>
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>

#include "common/errors.h"
#include "common/files.h"
#include "common/format.h"
#include "common/ini.h"

namespace kestrin {
namespace {

static_assert(std::numeric_limits<long double>::digits == 64,
              "the exact state stores the 10 bytes of an x87 extended value");
// A long double usually takes more memory than its value needs (16 bytes on x86-64). Only the
// first 10 bytes carry the value, so the padding, whose content is not defined, stays out of the
// file and its digest.
constexpr std::size_t kRealBytes = 10;

// Parses an unsigned decimal or hexadecimal number after label in text at
// pos; advances pos.
template <typename T>
bool ParseField(std::string_view text, std::size_t& pos, std::string_view label, T& value,
                int base = 10) {
  // A label that does not match leaves pos where it was, and ReadExactState relies on this to look
  // at what stands there instead. Once the label has matched, pos stays behind it even if the
  // number then fails.
  if (text.substr(pos, label.size()) != label) return false;
  pos += label.size();
  const char* begin = text.data() + pos;
  const auto [end, ec] = std::from_chars(begin, text.data() + text.size(), value, base);
  // from_chars skips no blanks and reports a number too large for T as an error, so both cases
  // fail here.
  if (ec != std::errc() || end == begin) return false;
  pos = static_cast<std::size_t>(end - text.data());
  return true;
}

}  // namespace

void AppendGenLine(std::string& out, std::int32_t gen, std::int32_t first, std::int32_t second) {
  out += "GEN=";
  AppendInteger(out, gen);
  out += "  First=";
  AppendInteger(out, first);
  out += "  Second=";
  AppendInteger(out, second);
  out += "\r\n";
}

std::optional<std::int32_t> ParseGenLine(std::string_view line) {
  if (line.substr(0, 4) != "GEN=") return std::nullopt;
  std::size_t pos = 4;
  // from_chars takes a minus sign but not a plus, so a plus is stepped over by hand. What follows
  // the digits is ignored: "GEN=12  First=3" gives 12.
  if (pos < line.size() && line[pos] == '+') ++pos;
  std::int32_t gen = 0;
  const char* begin = line.data() + pos;
  const auto [end, ec] = std::from_chars(begin, line.data() + line.size(), gen);
  if (ec != std::errc() || end == begin) return std::nullopt;
  return gen;
}

std::optional<std::int32_t> ReadCheckpointGen(const std::string& path) {
  std::string text;
  try {
    text = ReadWholeFile(path, kCheckpointLimit);
  } catch (const IoError&) {
    return std::nullopt;
  }
  // Without a line feed find gives npos, and the whole text is then taken as the first line.
  return ParseGenLine(std::string_view(text).substr(0, text.find('\n')));
}

std::size_t CountLines(std::string_view text) {
  std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  // "a\nb" has one line feed and counts as 2 lines, "a\nb\n" also as 2, and an empty text as 0.
  if (!text.empty() && text.back() != '\n') ++lines;
  return lines;
}

void WriteCheckpointText(const std::string& path, const std::string& rotated, std::string_view text,
                         const std::function<void()>& pump) {
  RotateAndWrite(path, rotated, text);
  // An empty std::function throws when called, hence the test. If the write throws, pump does not
  // run.
  if (pump) pump();
}

void WriteCheckpointText(FileRotation& file, std::string_view text,
                         const std::function<void()>& pump) {
  file.Write(text);
  if (pump) pump();
}

// The library's own choice of vector instructions at run time (AVX2, AVX-512):
// the same value as XXH3_64bits, whose generic build here reads 1.5 MB in
// about 120-420 us against 30-90 us.
std::uint64_t TextDigest(std::string_view text) {
  return XXH3_64bits_dispatch(text.data(), text.size());
}

ExactWriter::ExactWriter() { bytes_.reserve(128 * 1024); }

void ExactWriter::Put(long double v) {
  bytes_.append(reinterpret_cast<const char*>(&v), kRealBytes);
}
void ExactWriter::PutReals(const long double* values, std::size_t count) {
  const std::size_t at = bytes_.size();
  // Grows the string once, then copies value by value: the source advances by sizeof(long double),
  // the target by 10 bytes, so 500 values take 5000 bytes. One memcpy of the whole table would
  // bring the padding along.
  bytes_.resize(at + count * kRealBytes);
  char* to = bytes_.data() + at;
  for (std::size_t k = 0; k < count; ++k, to += kRealBytes) std::memcpy(to, values + k, kRealBytes);
}
void ExactWriter::Put(std::int32_t v) {
  bytes_.append(reinterpret_cast<const char*>(&v), sizeof v);
}
void ExactWriter::Put(std::uint32_t v) {
  bytes_.append(reinterpret_cast<const char*>(&v), sizeof v);
}
void ExactWriter::Put(bool v) { bytes_ += v ? '\1' : '\0'; }

void ExactReader::Take(void* to, std::size_t size) {
  // at_ never passes the end, so this subtraction cannot wrap, as at_ + size could. When it
  // throws, nothing has been copied and at_ has not moved.
  if (bytes_.size() - at_ < size) throw IoError(name_ + ": the exact state is short");
  std::memcpy(to, bytes_.data() + at_, size);
  at_ += size;
}
void ExactReader::Get(long double& v) {
  // Zeroed first, so that the padding bytes copied into v are defined.
  char raw[sizeof(long double)] = {};
  Take(raw, kRealBytes);
  std::memcpy(&v, raw, sizeof v);
}
void ExactReader::Get(std::int32_t& v) { Take(&v, sizeof v); }
void ExactReader::Get(std::uint32_t& v) { Take(&v, sizeof v); }
void ExactReader::Get(bool& v) {
  char c = 0;
  Take(&c, 1);
  v = c != 0;
}
void ExactReader::ExpectEnd() const {
  if (at_ != bytes_.size()) throw IoError(name_ + ": the exact state is longer than its layout");
}

void PutGenerator(ExactWriter& out, const Random& random, const SeedClock& clock) {
  out.Put(random.seed());
  const std::optional<std::uint32_t> next = clock.next();
  // A clock without a counter still puts a 0 for next, so the record has one length, 4 + 1 + 4 + 4
  // = 13 bytes, and GetGenerator can read it without branching. The order here and there must stay
  // the same.
  out.Put(next.has_value());
  out.Put(next.value_or(0));
  out.Put(clock.modulus());
}

GeneratorState GetGenerator(ExactReader& in) {
  GeneratorState g;
  in.Get(g.seed);
  in.Get(g.counter);
  in.Get(g.next);
  in.Get(g.modulus);
  return g;
}

std::string GeneratorFlaw(const GeneratorState& g) {
  // The counter must lie below its modulus: with modulus 10, 9 passes and 10 is a flaw. A modulus
  // of 0 sets no bound.
  if (g.counter && g.modulus != 0 && g.next >= g.modulus) {
    return "the Seed counter " + std::to_string(g.next) + " is beyond its modulus " +
           std::to_string(g.modulus);
  }
  return "";
}

void RestoreGenerator(const GeneratorState& g, Random& random, SeedClock& clock) {
  random.Seed(g.seed);
  // The position is restored only if the saved clock and the present one are both counters.
  // Otherwise the clock is left as it is and only the seed comes back.
  if (g.counter && clock.IsCounter()) clock.Restore(g.next, g.modulus);
}

namespace {

std::string Hex(std::uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

std::string ExactStateText(const ExactState& state) {
  // ReadExactState expects these fields in this order, with the same double spaces and the digests
  // in hexadecimal. It ends Run at the first space, so a run identity must not contain one. XXH3
  // covers the text file, Values the bytes after the header.
  const std::string header = "GEN=" + std::to_string(state.gen) + "  Run=" + state.run +
                             "  XXH3=" + Hex(state.textDigest) +
                             "  Layout=" + std::to_string(state.layout) +
                             "  Values=" + Hex(TextDigest(state.bytes)) +
                             "  Bytes=" + std::to_string(state.bytes.size()) + "\n";
  std::string out;
  out.reserve(header.size() + state.bytes.size());
  out += header;
  out += state.bytes;
  return out;
}

}  // namespace

void WriteExactState(const std::string& path, const ExactState& state) {
  WriteFileAtomically(path, ExactStateText(state));
}

void WriteExactState(FileRotation& file, const ExactState& state) {
  file.Write(ExactStateText(state));
}

std::optional<ExactState> ReadExactState(const std::string& path, std::uint32_t layout,
                                         std::string* problem) {
  const auto fail = [problem](std::string why) -> std::optional<ExactState> {
    if (problem != nullptr) *problem = std::move(why);
    return std::nullopt;
  };
  // Cleared first, so that an empty problem with nullopt can only mean that the file is missing.
  if (problem != nullptr) problem->clear();
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return fail(std::string("cannot be read: ") + std::strerror(errno));
  }
  if (!S_ISREG(info.st_mode)) return fail("is not a regular file");
  std::string text;
  try {
    text = ReadWholeFile(path, kCheckpointLimit);
  } catch (const IoError& error) {
    return fail(std::string("cannot be read: ") + error.what());
  }
  // Only the first line feed ends the header. The values are binary and may hold the same byte.
  const std::size_t eol = text.find('\n');
  if (eol == std::string::npos) return fail("has no header line");
  const std::string_view header(text.data(), eol);
  ExactState state;
  std::size_t pos = 0;
  std::size_t size = 0;
  std::uint64_t valuesDigest = 0;
  const auto damaged = [&fail] { return fail("its header is damaged"); };
  if (!ParseField(header, pos, "GEN=", state.gen)) return damaged();
  if (header.substr(pos, 6) != "  Run=") return damaged();
  pos += 6;
  const std::size_t runEnd = header.find(' ', pos);
  if (runEnd == std::string_view::npos) return damaged();
  state.run = std::string(header.substr(pos, runEnd - pos));
  // Left on the first of the two spaces, since the next label begins with them.
  pos = runEnd;
  if (!ParseField(header, pos, "  XXH3=", state.textDigest, 16)) {
    // The exact states of earlier versions: no layout number.
    return fail(header.substr(pos, 7) == "  Text=" ? "is of an earlier version (no layout number)"
                                                   : "its header is damaged");
  }
  if (!ParseField(header, pos, "  Layout=", state.layout)) {
    return fail("is of an earlier version (no layout number)");
  }
  // Checked before Values and Bytes, so that a state of another layout is reported as such and not
  // as damaged.
  if (state.layout != layout) {
    return fail("is of layout " + std::to_string(state.layout) + ", this program reads layout " +
                std::to_string(layout));
  }
  if (!ParseField(header, pos, "  Values=", valuesDigest, 16)) return damaged();
  if (!ParseField(header, pos, "  Bytes=", size) || pos != header.size()) return damaged();
  // The 1 is the header's line feed: with it at index 99 and Bytes=1000 the file must be exactly
  // 1100 bytes long. Both a shorter and a longer file are refused.
  if (text.size() - eol - 1 != size) {
    return fail("holds " + std::to_string(text.size() - eol - 1) + " bytes of values, its header " +
                std::to_string(size));
  }
  state.bytes = text.substr(eol + 1);
  if (TextDigest(state.bytes) != valuesDigest) return fail("its values do not match their digest");
  return state;
}

std::string SetAsideIfNotAFile(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || S_ISREG(info.st_mode)) return "";
  const std::string aside = path + ".not-a-file";
  struct stat there {};
  // rename would replace a file already under that name, so only ENOENT counts as free. lstat also
  // sees a symbolic link whose target is gone, which stat would report as missing.
  if (lstat(aside.c_str(), &there) == 0 || errno != ENOENT) return "";
  if (::rename(path.c_str(), aside.c_str()) != 0) return "";
  return " (moved aside as " + aside + ", so that the next save can write it)";
}

std::optional<std::int32_t> MatchExactState(const ExactState& state, const std::string& run,
                                            std::int32_t k, const std::string& text,
                                            const std::string& rotated) {
  // With k = 7, states of generation 7 and 6 are accepted. An empty run never matches, even
  // against a state whose own run is empty.
  if (run.empty() || state.run != run || (state.gen != k && state.gen != k - 1))
    return std::nullopt;
  // The usual case comes first: when text already matches, rotated is neither read nor moved.
  if (HoldsText(text, state)) return state.gen;
  if (HoldsText(rotated, state)) {
    // Ended in the rotation, after the new text was written over the older
    // file and before the names were exchanged: the exchange is finished.
    // (Where names cannot be exchanged, the text is copied.)
    if (::renameat2(AT_FDCWD, rotated.c_str(), AT_FDCWD, text.c_str(), RENAME_EXCHANGE) != 0)
      WriteFileAtomically(text, ReadWholeFile(rotated, kCheckpointLimit));
    return state.gen;
  }
  return std::nullopt;
}

bool HoldsText(const std::string& path, const ExactState& state) {
  try {
    const std::string content = ReadWholeFile(path, kCheckpointLimit);
    return TextDigest(content) == state.textDigest;
  } catch (const IoError&) {
    return false;
  }
}

std::optional<std::string> SchoolScoresText(const ExactState& school, std::int32_t gen,
                                            std::string* problem) {
  if (school.gen != gen && school.gen != gen + 1) return std::nullopt;
  // The scores of the state's own generation come first. For gen 40, a state of 40 is read from
  // byte 0 and one of 41 from byte 5000, behind the scores of 41, so it needs at least 10000
  // bytes.
  const std::size_t skip = school.gen == gen ? 0 : kSchoolScores * kRealBytes;
  if (school.bytes.size() < skip + kSchoolScores * kRealBytes) return std::nullopt;
  // The name can be empty because the length was checked above: the reader holds exactly the 500
  // values the loop takes, so the error that would show it cannot occur.
  ExactReader in("", school.bytes.substr(skip, kSchoolScores * kRealBytes));
  std::string text;
  text.reserve(kSchoolScores * 25);
  for (int k = 1; k <= kSchoolScores; ++k) {
    long double v = 0;
    in.Get(v);
    // Scores are sums of absolute errors.
    if (std::isnan(v) || v < 0) {
      // One bad score rejects the whole text, and the lines built so far are dropped. k counts
      // from 1, so it is also the line the score would have had.
      if (problem != nullptr) {
        *problem = "score " + std::to_string(k) + " is " + FormatGeneral(v) +
                   ", not a sum of absolute errors";
      }
      return std::nullopt;
    }
    AppendScientific(text, v);
    text += "\r\n";
  }
  return text;
}

std::string NewRunIdentity() {
  std::random_device device;
  const auto now = std::chrono::system_clock::now().time_since_epoch().count();
  // The shift binds before the XOR, so one draw fills the upper 32 bits and the other the lower.
  // The product wraps modulo 2^64, and as the factor is odd, different clock values give different
  // products: equal draws at different ticks still give different identities.
  const std::uint64_t value = (static_cast<std::uint64_t>(device()) << 32 ^ device()) ^
                              static_cast<std::uint64_t>(now) * 0x9E3779B97F4A7C15ull;
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

std::string ReadRunIdentity(const std::string& marketIni) {
  return ReadIniString("Common", "Run", marketIni);
}

void WriteRunIdentity(const std::string& marketIni, const std::string& run) {
  WriteIniString("Common", "Run", run, marketIni);
}

}  // namespace kestrin
