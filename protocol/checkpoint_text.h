// Writing the text of a checkpoint from its layout (protocol/checkpoint_layout.h),
// for both programs: one value a line in its form, a row's values joined,
// lines ending with CR LF.
//
// Most of a checkpoint does not change from one generation to the next (the
// previous buffer, the histories moved up by one line, the scores of the
// models copied forward), and formatting a long double is the dear part of
// a save. So the text of the last checkpoint is kept (CheckpointCache), and
// a value whose bits are those of the value written at the same line last
// time, or at the next line in a history, is copied from there. The text is
// the same as one formatted anew (CheckpointTextOf), byte for byte.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/format.h"
#include "protocol/checkpoint_files.h"
#include "protocol/checkpoint_layout.h"

namespace kestrin {

class CheckpointCache;

// The layout's visitor that writes the text; the columns of reals go
// through the cache when there is one (numbered in their order), the rest
// is formatted.
class CheckpointTextWriter {
 public:
  CheckpointTextWriter(std::string& out, CheckpointCache* cache) : out_(out), cache_(cache) {}
  void Gen(std::int32_t stopNo, std::int32_t first, std::int32_t second) {
    AppendGenLine(out_, stopNo, first, second);
  }
  template <typename Table>
  void Column(const kestrin::Column& c, const Table& table);
  template <typename... Items>
  void Row(Where where, Join join, const Items&... items) {
    if (!InText(where)) return;
    bool first = true;
    (Append(items.value, items.form, join, first), ...);
    out_ += kLineEnd;
  }

  static constexpr std::string_view kLineEnd = "\r\n";

 private:
  static void AppendNumber(std::string& out, long double value, Form form) {
    if (form == Form::Fixed) {
      AppendFixed(out, value, 12, 5);
    } else {
      AppendScientific(out, value);
    }
  }
  static void AppendNumber(std::string& out, std::int32_t value, Form form) {
    AppendInteger(out, value, form == Form::Integer3 ? 3 : 0);
  }
  template <typename T>
  void Append(const T& value, Form form, Join join, bool& first) {
    if (!first && join == Join::Blank) out_ += ' ';
    const std::size_t at = out_.size();
    AppendNumber(out_, value, form);
    if (!first && join == Join::Glued && out_[at] != ' ') out_.insert(at, 1, ' ');
    first = false;
  }
  template <typename Table>
  void AppendLines(const Table& table, int count, Form form, int section, bool shifts);

  std::string& out_;
  CheckpointCache* cache_;
  int section_ = 0;
};

// The texts of the numbers of the last checkpoint written. Belongs to one
// program's checkpoint.
class CheckpointCache {
 public:
  // population: the members whose values sit at the same positions in
  // every section of slots or members (500 traders, 500 models).
  explicit CheckpointCache(int population = 500) : population_(population) {}
  CheckpointCache(const CheckpointCache&) = delete;
  CheckpointCache& operator=(const CheckpointCache&) = delete;

  // The text visit gives when it calls the layout with the writer it is
  // passed, the same as CheckpointTextOf(visit). The reference holds until
  // the next call.
  template <typename Visit>
  const std::string& Text(Visit&& visit) {
    const int next = 1 - last_;
    std::string& out = texts_[next];
    out.clear();
    try {
      CheckpointTextWriter writer(out, this);
      visit(writer);
    } catch (...) {
      sections_.clear();  // the entries done point into the unfinished text
      forms_.clear();
      throw;
    }
    last_ = next;
    return out;
  }

  // Where each number of a section stands in the last text (once its line
  // of the text being built is done: in that text).
  struct Entry {
    long double value = 0;
    bool valid = false;
    std::uint32_t at = 0;    // the number's text: its first character
    std::uint32_t size = 0;  // and its length, without the line end

    // The same bits: a value that holds them has this text. (Equal values
    // with other bits, 0 and -0 say, are formatted anew.)
    [[nodiscard]] bool Holds(long double v) const {
      return valid && std::memcmp(&value, &v, kLongDoubleBytes) == 0;
    }
    static constexpr std::size_t kLongDoubleBytes = 10;  // the 80-bit value; the rest is padding
  };
  // The entries of one section of the layout, its columns of reals
  // numbered in their order (created on first use).
  Entry* Section(int section, int count, Form form);
  // The last text, which the entries not yet done point into.
  [[nodiscard]] const std::string& last() const { return texts_[last_]; }

  // The entry of a huge fixed number (2^63 and more: every digit printed)
  // equal to value at one of a member's positions in a section of the fixed
  // form written before `section` in the text being built, or nullptr. A
  // member's numbers sit at the same positions in every section: its slots
  // i and i + 500 of the two buffers in one of 1000 lines, i in one of 500.
  // In a long run a trader's income, money and wealth repeat one another's
  // values of hundreds of digits there.
  [[nodiscard]] const Entry* FindHuge(int section, int line, long double value) const;

 private:
  int population_;
  std::vector<std::vector<Entry>> sections_;
  std::vector<Form> forms_;  // of each section
  std::string texts_[2];     // the last text and the storage of the next
  int last_ = 0;
};

// The text visit gives, formatted anew.
template <typename Visit>
std::string CheckpointTextOf(Visit&& visit) {
  std::string out;
  CheckpointTextWriter writer(out, nullptr);
  visit(writer);
  return out;
}

// --- The writer's columns ----------------------------------------------------

template <typename Table>
void CheckpointTextWriter::Column(const kestrin::Column& c, const Table& table) {
  if (!InText(c.where)) return;
  if constexpr (std::is_same_v<typename Table::value_type, long double>) {
    AppendLines(table, c.count, c.form, section_++, c.shifts);
  } else {
    for (int k = 1; k <= c.count; ++k) {
      AppendNumber(out_, table[static_cast<std::size_t>(k)], c.form);
      out_ += kLineEnd;
    }
  }
}

// Appends table[1..count], one number a line. With a cache, a number equal to
// the one written at the same line last time is copied from the last text;
// in a section that shifts towards line 1 (the histories) the text of the
// next line is taken over when the value moved up; a huge number equal to
// one of the same member's in an earlier section is copied from there.
template <typename Table>
void CheckpointTextWriter::AppendLines(const Table& table, int count, Form form, int section,
                                       bool shifts) {
  constexpr long double kHuge = 0x1p63L;  // from here on the fixed form prints every digit
  std::string& out = out_;
  if (cache_ == nullptr) {
    for (int k = 1; k <= count; ++k) {
      AppendNumber(out, table[k], form);
      out += kLineEnd;
    }
    return;
  }
  using Entry = CheckpointCache::Entry;
  Entry* entries = cache_->Section(section, count, form);
  const char* last = cache_->last().data();
  for (int k = 1; k <= count; ++k) {
    const long double v = table[k];
    Entry& entry = entries[k - 1];
    const auto at = static_cast<std::uint32_t>(out.size());
    if (entry.Holds(v)) {
      // This line and the unchanged ones after it, which follow one another
      // in the last text with their line ends, are copied at once.
      const std::uint32_t from = entry.at;
      std::uint32_t end = from + entry.size + kLineEnd.size();
      int through = k;
      while (through < count && entries[through].at == end &&
             entries[through].Holds(table[through + 1])) {
        end += entries[through].size + kLineEnd.size();
        ++through;
      }
      out.append(last + from, end - from);
      for (int j = k; j <= through; ++j) entries[j - 1].at = entries[j - 1].at - from + at;
      k = through;
      continue;
    }
    if (shifts && k < count && entries[k].Holds(v)) {
      out.append(last + entries[k].at, entries[k].size);
      std::swap(entry, entries[k]);  // entries[k] is formatted anew when reached
    } else if (const Entry* same = form == Form::Fixed && std::fabs(v) >= kHuge
                                       ? cache_->FindHuge(section, k, v)
                                       : nullptr) {
      out.append(out, same->at, same->size);  // an earlier line of this text
    } else {
      AppendNumber(out, v, form);
    }
    entry.value = v;
    entry.valid = true;
    entry.at = at;
    entry.size = static_cast<std::uint32_t>(out.size() - at);
    out += kLineEnd;
  }
}

}  // namespace kestrin
