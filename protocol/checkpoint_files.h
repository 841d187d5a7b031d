// What the checkpoints of both programs share: the market's "Backup1.txt" /
// "Backup11.txt" and the school's "Backup2.txt" / "Backup22.txt".
//
// The text file. Its first line is "GEN=" n "  First=" f "  Second=" s; the
// rest is the program's own layout. It is rotated before a new one is
// written, the previous one kept under the second name.
//
// The exact state beside it ("Backup1.exact", "Backup2.exact"). The text
// holds numbers at the precision of its formats, which a resume from it
// cannot make up for: a run is chaotic, and one last bit moves its prices.
// So every save also writes a small file of the exact values in one atomic
// step (the market after its text; the school at the end of a generation,
// before the text of the next one's start, school/checkpoint.h):
//
//   GEN=<n>  Run=<run identity>  XXH3=<digest of the text file>
//     Layout=<layout number>  Values=<digest of the values>  Bytes=<m>\n
//   <m bytes: the values, each long double as its 10 bytes>
//
// (the header is one line). The digests are XXH3-64. The layout number
// names the program's field list (kMarketExactLayout, kSchoolExactLayout);
// a state of another layout, or whose values do not give their digest, is
// not read (ReadExactState says why), and the resume goes on from the text.
//
// A resume uses the exact state when its GEN matches, its run is this run and
// its digest matches one of the two text files (a kill between the text and
// the exact file leaves the previous exact state, which matches the text
// rotated to the second name); otherwise the text alone. The school also
// takes an exact state whose text is not written yet when its own values
// give that digest (MatchSchoolExactState). Before anything uses them, the
// values are checked as the text's are (each program's checkpoint).
//
// The run identity. A fresh start of the market draws a new identity and
// writes it as key Run of section Common of Kestrin.ini before its first
// checkpoint; both programs put it into their exact states. A checkpoint
// whose exact state names another run is never resumed from and never kept.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/files.h"
#include "common/random.h"
#include "common/seed_clock.h"

namespace kestrin {

// --- The text file ------------------------------------------------------

// Appends "GEN=" gen "  First=" first "  Second=" second and CR LF.
void AppendGenLine(std::string& out, std::int32_t gen, std::int32_t first, std::int32_t second);

// The counter of a first line that begins "GEN=" and a decimal integer
// (sign allowed); nullopt otherwise.
std::optional<std::int32_t> ParseGenLine(std::string_view line);

// The counter of the first line of the file at path; nullopt when the file
// is missing or does not begin so.
std::optional<std::int32_t> ReadCheckpointGen(const std::string& path);

// The number of lines of a text: its line feeds, plus one for a last line
// without one.
std::size_t CountLines(std::string_view text);

// Writes text as the checkpoint file path and keeps what path held as
// rotated (the older rotated is gone). The text is written over the storage
// of the older rotated file and the two names are then exchanged
// (RotateAndWrite): the kernel neither frees one file nor allocates another
// of a megabyte and more at every save, and path never goes missing nor
// holds part of a text. While the text is written rotated is incomplete; a
// process ended then leaves path with the previous checkpoint, which its
// exact state still matches. Where the exchange is not supported, path is
// renamed to rotated and the text written atomically. pump runs once the
// text is in place. Throws IoError naming the file when the text cannot be
// written.
void WriteCheckpointText(const std::string& path, const std::string& rotated, std::string_view text,
                         const std::function<void()>& pump = {});
// The same through a FileRotation of path and rotated kept from one save
// to the next (the market's checkpoint, saved every generation).
void WriteCheckpointText(FileRotation& file, std::string_view text,
                         const std::function<void()>& pump = {});

// --- The exact state ------------------------------------------------------

// The layout numbers of the two programs' exact states. Each names the
// field list of its program's checkpoint and is raised with any change of
// it (a test of each program holds the number to its list).
inline constexpr std::uint32_t kMarketExactLayout = 2;
inline constexpr std::uint32_t kSchoolExactLayout = 2;

// The digest of a text file's content (XXH3-64): a checkpoint text of a
// megabyte and more is digested at every save. The values of an exact
// state are digested the same way.
std::uint64_t TextDigest(std::string_view text);

// The values of an exact state in order. Each Put appends the value's bytes;
// a long double is its 10 significant bytes, so it comes back to the bit.
class ExactWriter {
 public:
  ExactWriter();
  void Put(long double v);
  void Put(std::int32_t v);
  void Put(std::uint32_t v);
  void Put(bool v);
  template <typename T, std::size_t N>
  void Put(const std::array<T, N>& table) {
    for (const T& v : table) Put(v);
  }
  template <std::size_t N>
  void Put(const std::array<long double, N>& table) {
    PutReals(table.data(), N);
  }
  // count values from values on, as Put of each would put them.
  void PutReals(const long double* values, std::size_t count);
  [[nodiscard]] const std::string& bytes() const { return bytes_; }
  // The bytes, moved out (the writer is empty afterwards).
  [[nodiscard]] std::string TakeBytes() { return std::move(bytes_); }

 private:
  std::string bytes_;
};

// Reads the values back in the order they were put. Every Get throws IoError
// naming the file when the bytes run out.
class ExactReader {
 public:
  ExactReader(std::string name, std::string bytes)
      : name_(std::move(name)), bytes_(std::move(bytes)) {}
  void Get(long double& v);
  void Get(std::int32_t& v);
  void Get(std::uint32_t& v);
  void Get(bool& v);
  template <typename T, std::size_t N>
  void Get(std::array<T, N>& table) {
    for (T& v : table) Get(v);
  }
  // Throws IoError when bytes are left over (another layout).
  void ExpectEnd() const;

 private:
  void Take(void* to, std::size_t size);
  std::string name_;
  std::string bytes_;
  std::size_t at_ = 0;
};

// The generator's seed and the position of the Seed counter (a wall clock
// has none: restoring leaves it a wall clock).
struct GeneratorState {
  std::uint32_t seed = 0;
  bool counter = false;
  std::uint32_t next = 0;
  std::uint32_t modulus = 0;
};
void PutGenerator(ExactWriter& out, const Random& random, const SeedClock& clock);
GeneratorState GetGenerator(ExactReader& in);
// What is wrong with a generator read back ("" when nothing): a counter
// beyond its modulus.
std::string GeneratorFlaw(const GeneratorState& generator);
void RestoreGenerator(const GeneratorState& generator, Random& random, SeedClock& clock);

struct ExactState {
  std::int32_t gen = 0;
  std::string run;
  std::uint64_t textDigest = 0;
  std::uint32_t layout = 0;
  std::string bytes;  // the values
};

// Writes the exact state atomically, as a new file put in place: a reader
// of path sees the old state or the new one. Throws IoError.
void WriteExactState(const std::string& path, const ExactState& state);
// The same through a FileRotation of path and a spare (a hidden file beside
// path that nothing reads), kept from one save to the next (the market's,
// saved every generation): the state goes over the storage of the spare,
// whose name is then exchanged with path, so that no file is created or
// deleted at a save, and the spare keeps the previous state. Only for a
// state that no other process reads while it is written, since a reader of
// the old file could see it change.
void WriteExactState(FileRotation& file, const ExactState& state);

// The exact state at path, of the given layout. nullopt when the file is
// missing (problem left empty) or not sound; problem (when given) then says
// what is wrong: not a regular file, a header not as above, another layout,
// a length other than its Bytes, values that do not give their digest.
std::optional<ExactState> ReadExactState(const std::string& path, std::uint32_t layout,
                                         std::string* problem = nullptr);

// An exact state that is not a regular file (a directory, say) would stop
// the next save: it is renamed path + ".not-a-file" (when that name is
// free), and the text for the warning says so ("" when nothing was moved).
std::string SetAsideIfNotAFile(const std::string& path);

// Which text file an exact state belongs to, at a resume whose counter says
// the checkpoint is of generation k (or k - 1, when the process ended between
// the counter and the checkpoint). Matches when the exact state names run,
// its GEN is one of those and its digest is that of text or of rotated (in
// which case the names of rotated and text are exchanged first, so that the
// text and the one before it lie where the save would have left them).
// Returns the matching GEN.
std::optional<std::int32_t> MatchExactState(const ExactState& state, const std::string& run,
                                            std::int32_t k, const std::string& text,
                                            const std::string& rotated);

// Whether the file at path holds the text whose digest the exact state
// carries. False when it cannot be read.
[[nodiscard]] bool HoldsText(const std::string& path, const ExactState& state);

// The school's exact state begins with its scores: the 500 of its GEN (the
// text of "Mape.txt" as it wrote it before that checkpoint), then the 500 of
// the generation before.
inline constexpr int kSchoolScores = 500;
// The text checkpoints (Backup1.txt, Backup11.txt, Backup2.txt,
// Backup22.txt) and the exact states hold the tables of one population of
// 1000 slots, some ten thousand lines of a few numbers each: far below this.
inline constexpr ReadLimit kCheckpointLimit{std::size_t{256} << 20, "a checkpoint"};

// The text of "Mape.txt" (500 lines, scientific form, CR LF) as the school
// wrote it before its checkpoint of generation gen: from an exact state of
// gen, or of gen + 1 (the school one generation further). nullopt when the
// state is of another generation or too short, or when a score is not a
// number or negative (problem, when given, then names it).
std::optional<std::string> SchoolScoresText(const ExactState& school, std::int32_t gen,
                                            std::string* problem = nullptr);

// --- The run identity ---------------------------------------------------

// A new identity: 16 hexadecimal digits from the system's random source.
std::string NewRunIdentity();
// The key Run of section Common of Kestrin.ini (empty when missing).
std::string ReadRunIdentity(const std::string& marketIni);
void WriteRunIdentity(const std::string& marketIni, const std::string& run);

}  // namespace kestrin
