#include "protocol/checkpoint_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <xxh_x86dispatch.h>
#include <xxhash.h>

#include <algorithm>
#include <charconv>
#include <chrono>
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
constexpr std::size_t kRealBytes = 10;

// Parses an unsigned decimal or hexadecimal number after label in text at
// pos; advances pos.
template <typename T>
bool ParseField(std::string_view text, std::size_t& pos, std::string_view label, T& value,
                int base = 10) {
  if (text.substr(pos, label.size()) != label) return false;
  pos += label.size();
  const char* begin = text.data() + pos;
  const auto [end, ec] = std::from_chars(begin, text.data() + text.size(), value, base);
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
  return ParseGenLine(std::string_view(text).substr(0, text.find('\n')));
}

std::size_t CountLines(std::string_view text) {
  std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  if (!text.empty() && text.back() != '\n') ++lines;
  return lines;
}

void WriteCheckpointText(const std::string& path, const std::string& rotated, std::string_view text,
                         const std::function<void()>& pump) {
  RotateAndWrite(path, rotated, text);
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

std::uint64_t LegacyTextDigest(std::string_view text) {
  // FNV-1a over 8-byte words (then the last bytes one by one).
  std::uint64_t h = 14695981039346656037ull;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    h = (h ^ word) * 1099511628211ull;
  }
  for (; i < text.size(); ++i) h = (h ^ static_cast<unsigned char>(text[i])) * 1099511628211ull;
  return h;
}

ExactWriter::ExactWriter() { bytes_.reserve(128 * 1024); }

void ExactWriter::Put(long double v) {
  bytes_.append(reinterpret_cast<const char*>(&v), kRealBytes);
}
void ExactWriter::PutReals(const long double* values, std::size_t count) {
  const std::size_t at = bytes_.size();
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
  if (bytes_.size() - at_ < size) throw IoError(name_ + ": the exact state is short");
  std::memcpy(to, bytes_.data() + at_, size);
  at_ += size;
}
void ExactReader::Get(long double& v) {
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
  out.Put(next.has_value());
  out.Put(next.value_or(0));
  out.Put(clock.modulus());
}

void GetGenerator(ExactReader& in, Random& random, SeedClock& clock) {
  std::uint32_t seed = 0;
  bool counter = false;
  std::uint32_t next = 0;
  std::uint32_t modulus = 0;
  in.Get(seed);
  in.Get(counter);
  in.Get(next);
  in.Get(modulus);
  random.Seed(seed);
  if (counter && clock.IsCounter()) clock.Restore(next, modulus);
}

namespace {

std::string ExactStateText(const ExactState& state) {
  char digest[17];
  std::snprintf(digest, sizeof digest, "%016llx",
                static_cast<unsigned long long>(state.textDigest));
  const std::string header = "GEN=" + std::to_string(state.gen) + "  Run=" + state.run +
                             (state.legacyDigest ? "  Text=" : "  XXH3=") + digest +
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

std::optional<ExactState> ReadExactState(const std::string& path) {
  std::string text;
  try {
    text = ReadWholeFile(path, kCheckpointLimit);
  } catch (const IoError&) {
    return std::nullopt;
  }
  const std::size_t eol = text.find('\n');
  if (eol == std::string::npos) return std::nullopt;
  const std::string_view header(text.data(), eol);
  ExactState state;
  std::size_t pos = 0;
  std::size_t size = 0;
  if (!ParseField(header, pos, "GEN=", state.gen)) return std::nullopt;
  if (header.substr(pos, 6) != "  Run=") return std::nullopt;
  pos += 6;
  const std::size_t runEnd = header.find(' ', pos);
  if (runEnd == std::string_view::npos) return std::nullopt;
  state.run = std::string(header.substr(pos, runEnd - pos));
  pos = runEnd;
  state.legacyDigest = header.substr(pos, 7) == "  Text=";
  if (!ParseField(header, pos, state.legacyDigest ? "  Text=" : "  XXH3=", state.textDigest, 16)) {
    return std::nullopt;
  }
  if (!ParseField(header, pos, "  Bytes=", size) || pos != header.size()) return std::nullopt;
  if (text.size() - eol - 1 != size) return std::nullopt;
  state.bytes = text.substr(eol + 1);
  return state;
}

std::optional<std::int32_t> MatchExactState(const ExactState& state, const std::string& run,
                                            std::int32_t k, const std::string& text,
                                            const std::string& rotated) {
  if (run.empty() || state.run != run || (state.gen != k && state.gen != k - 1))
    return std::nullopt;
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
    return (state.legacyDigest ? LegacyTextDigest(content) : TextDigest(content)) ==
           state.textDigest;
  } catch (const IoError&) {
    return false;
  }
}

std::optional<std::string> SchoolScoresText(const ExactState& school, std::int32_t gen) {
  if (school.gen != gen && school.gen != gen + 1) return std::nullopt;
  const std::size_t skip = school.gen == gen ? 0 : kSchoolScores * kRealBytes;
  if (school.bytes.size() < skip + kSchoolScores * kRealBytes) return std::nullopt;
  ExactReader in("", school.bytes.substr(skip, kSchoolScores * kRealBytes));
  std::string text;
  text.reserve(kSchoolScores * 25);
  for (int k = 1; k <= kSchoolScores; ++k) {
    long double v = 0;
    in.Get(v);
    AppendScientific(text, v);
    text += "\r\n";
  }
  return text;
}

std::string NewRunIdentity() {
  std::random_device device;
  const auto now = std::chrono::system_clock::now().time_since_epoch().count();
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
