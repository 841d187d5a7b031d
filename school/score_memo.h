// The scores of the token lists already scored on the data a step works
// with. Many models of a population are the same tree (reproduction copies
// a model, a point mutation mostly changes nothing, and a copy generation
// carries every duplicate along), and a score depends only on the token
// list and the data: a list met again takes the score already computed
// instead of ten more evaluations.
//
// A list is known by its cells: the symbol and the ten bytes of the 80-bit
// value of each, compared bit for bit, so two lists share a score only when
// an evaluation cannot tell them apart.
//
// The memo knows nothing of the data. Its owner clears it whenever the data
// change, and adds only scores whose computation said nothing (no warning,
// no error): a list that warns is evaluated, and warns, every time.
// Clearing costs nothing; the tables grow to the largest step and are then
// reused, so a step allocates nothing once the first few have run.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "gp/evaluate.h"
#include "gp/tree.h"

namespace kestrin::school {

// What is known of a list's score: the score, and the ten errors it adds
// when the evaluator handed them back.
struct KnownScore {
  long double score = 0;
  bool errorsKnown = false;
  gp::Evaluator::SchoolErrors errors{};
};

class ScoreMemo {
 public:
  ScoreMemo() = default;
  ScoreMemo(const ScoreMemo&) = delete;
  ScoreMemo& operator=(const ScoreMemo&) = delete;
  ScoreMemo(ScoreMemo&&) = default;
  ScoreMemo& operator=(ScoreMemo&&) = default;

  // Forgets every score (the data changed).
  void Clear();

  // Names what the memo holds: a value that no other memo of the process
  // has held, new at every Clear (never 0).
  [[nodiscard]] std::uint64_t contents() const { return contents_; }

  // The hash a list is looked up by: a caller that looks a list up more
  // than once (in two memos, then adds it) computes it once.
  static std::uint64_t Hash(const gp::TokenList& list);

  // What is known of a list equal to `list`, or nullptr. The pointer holds
  // until the next Add or Clear. REQUIRES: hash is Hash(list).
  [[nodiscard]] const KnownScore* Find(const gp::TokenList& list, std::uint64_t hash) const;
  [[nodiscard]] const KnownScore* Find(const gp::TokenList& list) const {
    return Find(list, Hash(list));
  }

  // The entry that holds a list equal to `list`, or nullopt. The entry is
  // the memo's until the next Clear. REQUIRES: hash is Hash(list).
  [[nodiscard]] std::optional<std::uint32_t> Lookup(const gp::TokenList& list,
                                                    std::uint64_t hash) const;
  // What entry `entry` knows. REQUIRES: entry came from this memo's Lookup
  // or Add since its last Clear.
  [[nodiscard]] const KnownScore& At(std::uint32_t entry) const { return known_[entry]; }

  // Remembers the score of `list` and returns its entry. REQUIRES:
  // Find(list) is nullptr, hash is Hash(list).
  std::uint32_t Add(const gp::TokenList& list, std::uint64_t hash, const KnownScore& known);
  std::uint32_t Add(const gp::TokenList& list, const KnownScore& known) {
    return Add(list, Hash(list), known);
  }

  // Lists remembered since the last Clear.
  [[nodiscard]] int size() const { return count_; }

 private:
  struct Entry {
    std::uint64_t hash = 0;
    std::uint32_t stamp = 0;  // the entry is in use when it equals stamp_
    std::uint32_t begin = 0;  // the list's cells in cells_
    std::uint32_t length = 0;
    std::uint32_t known = 0;  // in known_
  };

  [[nodiscard]] bool Same(const Entry& entry, const gp::TokenList& list) const;
  [[nodiscard]] std::size_t Probe(std::uint64_t hash, const gp::TokenList& list) const;
  void Grow();

  std::vector<Entry> entries_;        // open addressing; a power of two in size
  std::vector<gp::TokenCell> cells_;  // the remembered lists, one after the other
  std::vector<KnownScore> known_;
  std::uint32_t stamp_ = 1;
  int count_ = 0;
  std::uint64_t contents_ = NewContents();

  static std::uint64_t NewContents();
};

// What the school knows of the token list of each tree file while the file
// keeps that list: its hash, and the memo entry that holds its score (the
// memo's contents() and the entry). Most models of a generation are those
// of the generation before, unchanged, and about half of them are copies of
// another: a model carried over is then found without a pass over its
// cells, and a copy of a model already scored in the step takes that score
// without one.
//
// The owner forgets a file's key whenever it writes the file, and copies
// the key along when it copies one file into another: a key that outlived
// its list would hand that list's score on.
struct FileKey {
  bool hashKnown = false;
  std::uint64_t hash = 0;  // ScoreMemo::Hash of the list, when hashKnown
  std::uint64_t memo = 0;  // contents() of the memo that holds its score; 0: none
  std::uint32_t entry = 0;
};

class FileKeys {
 public:
  // The key of tree file `file` (a blank key at first). The reference holds
  // until the next call. REQUIRES: file >= 0.
  FileKey& operator[](int file);
  // File `file` is written with another list.
  void Forget(int file);
  // File `to` is written with the list of file `from`.
  void Copy(int from, int to);

 private:
  std::vector<FileKey> keys_;  // by file
};

// The scores of the running step and of the step before, with the data
// they belong to. From one generation to the next the three 111-point
// histories move on by one point, so nine of a model's ten errors are those
// of the generation before: a model met again needs one evaluation, not ten
// (gp::Evaluator::SchoolScoreShifted).
class StepScores {
 public:
  // At the start of a step, with its data: the scores known stay when the
  // data are those of the last step, become the scores of the older data
  // when the data moved on by exactly one point (every value of DimA, DimB
  // and DimC one place older, bit for bit, and the same extra values), and
  // are forgotten otherwise.
  void BeginStep(const gp::History& dims, const std::vector<long double>& extra);

  ScoreMemo& now() { return now_; }
  // The scores on the data one point older, or nullptr.
  [[nodiscard]] const ScoreMemo* older() const { return olderValid_ ? &older_ : nullptr; }

  // The entry of now() that holds the list of entry `olderEntry` of
  // older(), once the step has scored that list; kNoEntry before.
  // REQUIRES: older() is not nullptr and olderEntry is one of its entries.
  static constexpr std::uint32_t kNoEntry = UINT32_MAX;
  std::uint32_t& carried(std::uint32_t olderEntry) { return carried_[olderEntry]; }

 private:
  ScoreMemo now_;
  ScoreMemo older_;
  std::vector<std::uint32_t> carried_;  // by entry of older_
  bool olderValid_ = false;
  bool dataKnown_ = false;
  gp::History dims_;
  std::vector<long double> extra_;
};

}  // namespace kestrin::school
