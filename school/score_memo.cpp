/*
 * Lets a step reuse the scores of token lists it has met before. Lists are appended to one cell
 * array and found through an open-addressed table, where an entry counts only while its stamp
 * equals the memo's, so a clear needs no sweep. StepScores holds two such memos, and BeginStep
 * compares the new data with the last to keep, age or drop them. It therefore has to run before
 * the step looks up or adds a score.
 */
#include "school/score_memo.h"

#include <cstring>

namespace kestrin::school {
namespace {

// The bytes of an 80-bit value that carry it (the rest of its storage is
// padding, whose content is not part of the value).
constexpr std::size_t kValueBytes = 10;
static_assert(sizeof(long double) >= kValueBytes);

constexpr std::size_t kFirstSize = 1024;

std::uint64_t Mix(std::uint64_t h, std::uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h * 0xbf58476d1ce4e5b9ULL;
}

bool SameValue(long double a, long double b) { return std::memcmp(&a, &b, kValueBytes) == 0; }

bool SameCell(const gp::TokenCell& a, const gp::TokenCell& b) {
  return a.Symbol == b.Symbol && std::memcmp(&a.Value, &b.Value, kValueBytes) == 0;
}

}  // namespace

std::uint64_t ScoreMemo::NewContents() {
  static std::uint64_t last = 0;
  return ++last;
}

void ScoreMemo::Clear() {
  contents_ = NewContents();
  cells_.clear();
  known_.clear();
  count_ = 0;
  if (++stamp_ == 0) {  // after 2^32 clears: no old stamp may look current
    for (Entry& e : entries_) e.stamp = 0;
    stamp_ = 1;
  }
}

// Four lanes over every fourth cell, which do not wait for each other's
// multiplications, then joined.
std::uint64_t ScoreMemo::Hash(const gp::TokenList& list) {
  std::uint64_t lane[4] = {list.size(), 1, 2, 3};
  // Reads the same ten bytes that SameCell compares, mantissa first, then sign and exponent, so
  // equal lists hash equally. Padding must stay out, or equal lists could miss each other.
  const auto mixCell = [](std::uint64_t h, const gp::TokenCell& cell) {
    std::uint64_t mantissa = 0;
    std::uint16_t exponent = 0;
    std::memcpy(&mantissa, &cell.Value, sizeof mantissa);
    std::memcpy(&exponent, reinterpret_cast<const char*>(&cell.Value) + sizeof mantissa,
                sizeof exponent);
    return Mix(Mix(h, (static_cast<std::uint64_t>(cell.Symbol) << 16) | exponent), mantissa);
  };
  const std::size_t n = list.size();
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    for (std::size_t k = 0; k < 4; ++k) lane[k] = mixCell(lane[k], list[i + k]);
  }
  // At most three cells are left: of six, cells 0 to 3 fill the four lanes and cells 4 and 5 go to
  // lanes 0 and 1.
  for (std::size_t k = 0; i < n; ++i, ++k) lane[k] = mixCell(lane[k], list[i]);
  return Mix(Mix(Mix(lane[0], lane[1]), lane[2]), lane[3]);
}

bool ScoreMemo::Same(const Entry& entry, const gp::TokenList& list) const {
  if (entry.length != list.size()) return false;
  const gp::TokenCell* cells = cells_.data() + entry.begin;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!SameCell(cells[i], list[i])) return false;
  }
  return true;
}

// The index of the entry that holds list, or of the free entry where it
// would go.
std::size_t ScoreMemo::Probe(std::uint64_t hash, const gp::TokenList& list) const {
  const std::size_t mask = entries_.size() - 1;
  // Ends without a bound because Add keeps at least half of the entries free, so the walk meets a
  // free one.
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Entry& e = entries_[i];
    if (e.stamp != stamp_) return i;
    if (e.hash == hash && Same(e, list)) return i;
  }
}

std::optional<std::uint32_t> ScoreMemo::Lookup(const gp::TokenList& list,
                                               std::uint64_t hash) const {
  // Before the first Add the table is empty, and Probe's mask of size - 1 would wrap around and
  // index into nothing.
  if (entries_.empty()) return std::nullopt;
  const Entry& e = entries_[Probe(hash, list)];
  if (e.stamp != stamp_) return std::nullopt;
  return e.known;
}

const KnownScore* ScoreMemo::Find(const gp::TokenList& list, std::uint64_t hash) const {
  const std::optional<std::uint32_t> entry = Lookup(list, hash);
  return entry ? &known_[*entry] : nullptr;
}

std::uint32_t ScoreMemo::Add(const gp::TokenList& list, std::uint64_t hash,
                             const KnownScore& known) {
  // Grows before probing, since growing replaces the table that e refers into. The first Add makes
  // 1024 entries; the 513th finds 513 * 2 = 1026 > 1024 and doubles them.
  if (static_cast<std::size_t>(count_ + 1) * 2 > entries_.size()) Grow();
  Entry& e = entries_[Probe(hash, list)];
  e.hash = hash;
  e.stamp = stamp_;
  e.begin = static_cast<std::uint32_t>(cells_.size());
  e.length = static_cast<std::uint32_t>(list.size());
  e.known = static_cast<std::uint32_t>(known_.size());
  known_.push_back(known);
  cells_.insert(cells_.end(), list.begin(), list.end());
  ++count_;
  return e.known;
}

void ScoreMemo::Grow() {
  std::vector<Entry> old = std::move(entries_);
  entries_.assign(old.empty() ? kFirstSize : old.size() * 2, Entry{});
  const std::size_t mask = entries_.size() - 1;
  // Entries of older stamps are dropped here. The others hold distinct lists, so a free place is
  // enough and no cells are compared; begin and known stay valid because their vectors do not
  // change.
  for (const Entry& e : old) {
    if (e.stamp != stamp_) continue;
    std::size_t i = e.hash & mask;
    while (entries_[i].stamp == stamp_) i = (i + 1) & mask;
    entries_[i] = e;
  }
}

FileKey& FileKeys::operator[](int file) {
  const auto f = static_cast<std::size_t>(file);
  if (keys_.size() <= f) keys_.resize(f + 1);
  return keys_[f];
}

void FileKeys::Forget(int file) {
  if (static_cast<std::size_t>(file) < keys_.size())
    keys_[static_cast<std::size_t>(file)] = FileKey{};
}

void FileKeys::Copy(int from, int to) {
  // Held by value: when `to` lies past the end, the second call resizes keys_, and a reference to
  // the first key would dangle.
  const FileKey key = (*this)[from];
  (*this)[to] = key;
}

namespace {

// True when series[i + shift] of a is series[i] of b for every i where both
// lie in 1..111.
bool Shifted(const std::array<long double, 112>& a, const std::array<long double, 112>& b,
             int shift) {
  // With shift 1, a[2..111] is held against b[1..110], so the newest point b[111] is left out;
  // with shift 0 all 111 points count.
  for (int i = 1; i + shift <= 111; ++i) {
    if (!SameValue(a[static_cast<std::size_t>(i + shift)], b[static_cast<std::size_t>(i)]))
      return false;
  }
  return true;
}

bool Shifted(const gp::History& a, const gp::History& b, int shift) {
  return Shifted(a.DimA, b.DimA, shift) && Shifted(a.DimB, b.DimB, shift) &&
         Shifted(a.DimC, b.DimC, shift);
}

bool SameValues(const std::vector<long double>& a, const std::vector<long double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!SameValue(a[i], b[i])) return false;
  }
  return true;
}

}  // namespace

void StepScores::BeginStep(const gp::History& dims, const std::vector<long double>& extra) {
  const bool sameExtra = dataKnown_ && SameValues(extra_, extra);
  // Tested before the shift by one, because histories that are constant match both. older_ and
  // carried_ stay as well, since now_ still holds the entries that carried_ names.
  if (sameExtra && Shifted(dims_, dims, 0)) return;  // the same data: every score holds
  if (sameExtra && Shifted(dims_, dims, 1)) {
    // The swap takes contents() along, so a file key that names the last step's memo now fits
    // older_. The scores from before that land in now_ and are cleared below.
    std::swap(now_, older_);
    carried_.assign(static_cast<std::size_t>(older_.size()), kNoEntry);
    olderValid_ = true;
  } else {
    older_.Clear();
    olderValid_ = false;
  }
  now_.Clear();
  dims_ = dims;
  extra_ = extra;
  dataKnown_ = true;
}

}  // namespace kestrin::school
