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

  // The hash a list is looked up by: a caller that looks a list up more
  // than once (in two memos, then adds it) computes it once.
  static std::uint64_t Hash(const gp::TokenList& list);

  // What is known of a list equal to `list`, or nullptr. The pointer holds
  // until the next Add or Clear. REQUIRES: hash is Hash(list).
  [[nodiscard]] const KnownScore* Find(const gp::TokenList& list, std::uint64_t hash) const;
  [[nodiscard]] const KnownScore* Find(const gp::TokenList& list) const { return Find(list, Hash(list)); }

  // Remembers the score of `list`. REQUIRES: Find(list) is nullptr, hash is
  // Hash(list).
  void Add(const gp::TokenList& list, std::uint64_t hash, const KnownScore& known);
  void Add(const gp::TokenList& list, const KnownScore& known) { Add(list, Hash(list), known); }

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

  std::vector<Entry> entries_;       // open addressing; a power of two in size
  std::vector<gp::TokenCell> cells_;  // the remembered lists, one after the other
  std::vector<KnownScore> known_;
  std::uint32_t stamp_ = 1;
  int count_ = 0;
};

// The hash (ScoreMemo::Hash) of the token list of each tree file, kept from
// one step to the next while the file keeps its list: most models of a
// generation are those of the generation before, unchanged, and looking
// them up then needs no pass over their cells to hash them. The owner
// forgets a file's hash whenever it writes the file, or copies the hash
// along when it copies one file into another.
//
// A hash that is out of date would cost only time, never a score: the memo
// compares the cells of every list it finds, so a wrong hash finds nothing
// and the list is scored as if it were new.
class FileHashes {
 public:
  // The hash of `list`, the token list of tree file `file` (computed once
  // while the file is unchanged). REQUIRES: file >= 0.
  std::uint64_t Of(int file, const gp::TokenList& list);
  // File `file` is written with another list.
  void Forget(int file);
  // File `to` is written with the list of file `from`.
  void Copy(int from, int to);

 private:
  void Reach(int file);

  std::vector<std::uint64_t> hash_;  // by file
  std::vector<bool> known_;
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

 private:
  ScoreMemo now_;
  ScoreMemo older_;
  bool olderValid_ = false;
  bool dataKnown_ = false;
  gp::History dims_;
  std::vector<long double> extra_;
};

}  // namespace kestrin::school
