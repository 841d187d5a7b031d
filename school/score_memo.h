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

#include "gp/tree.h"

namespace kestrin::school {

class ScoreMemo {
 public:
  ScoreMemo() = default;
  ScoreMemo(const ScoreMemo&) = delete;
  ScoreMemo& operator=(const ScoreMemo&) = delete;

  // Forgets every score (the data changed).
  void Clear();

  // The score of a list equal to `list`, or nullptr. The pointer holds until
  // the next Add or Clear.
  [[nodiscard]] const long double* Find(const gp::TokenList& list) const;

  // Remembers the score of `list`. REQUIRES: Find(list) is nullptr.
  void Add(const gp::TokenList& list, long double score);

  // Lists remembered since the last Clear.
  [[nodiscard]] int size() const { return count_; }

 private:
  struct Entry {
    std::uint64_t hash = 0;
    std::uint32_t stamp = 0;  // the entry is in use when it equals stamp_
    std::uint32_t begin = 0;  // the list's cells in cells_
    std::uint32_t length = 0;
    long double score = 0;
  };

  static std::uint64_t Hash(const gp::TokenList& list);
  [[nodiscard]] bool Same(const Entry& entry, const gp::TokenList& list) const;
  [[nodiscard]] std::size_t Probe(std::uint64_t hash, const gp::TokenList& list) const;
  void Grow();

  std::vector<Entry> entries_;       // open addressing; a power of two in size
  std::vector<gp::TokenCell> cells_;  // the remembered lists, one after the other
  std::uint32_t stamp_ = 1;
  int count_ = 0;
};

}  // namespace kestrin::school
