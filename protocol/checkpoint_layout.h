// One checkpoint layout per program, declared once as a list of fields; the
// text writer, the text reader and the exact state are all driven by it, so
// none of them can fall out of step with the others.
//
// A program's layout is a function template over a visitor and the state,
//
//   template <typename V, typename S> void VisitLayout(V& v, S& state);
//
// that calls, in the order of the text file:
//   v.Gen(Stop_No, First, Second)   the first line "GEN=n  First=f  Second=s"
//                                   (the text reader skips it: Stop_No comes
//                                   from the settings file)
//   v.Column(Column{...}, table)    table[1..count], one value a line
//   v.Row(where, join, Item{...}, ...)  one line of single values
// Columns and rows say where they are stored (Where): in the text and the
// exact state, in the text only (a value the text repeats), or in the exact
// state only (a value the text does not hold). The exact state holds the
// values of the fields in the order of the list, a column as its whole
// table (1..N of a 1-based table of N, whatever the text's count), followed
// by what each program adds after it.
//
// The visitors here serve both programs: counting the text's lines,
// finding the line of a field by its name, reading the text back, and
// putting and getting the exact state's values. Each program keeps its own
// text writer (the copies of unchanged lines are its own business).
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/errors.h"
#include "common/number_reader.h"
#include "protocol/checkpoint_files.h"

namespace kestrin {

// How a value is written in the text (the formats of the Overview).
enum class Form {
  Fixed,       // fixed 12.5
  Scientific,  // the 23-character scientific form
  Integer,     // plain decimal
  Integer3,    // decimal right-aligned in 3 characters
};

enum class Where { Both, Text, Exact };

// How the values of a row are separated: one blank, or none besides their
// own leading blanks (a blank only where a value fills its field).
enum class Join { Blank, Glued };

struct Column {
  std::string_view name;
  int count;  // lines of the text: table[1..count]
  Form form;
  Where where = Where::Both;
  bool shifts = false;  // a history: moves towards line 1 every generation
};

template <typename T>
struct Item {
  std::string_view name;
  T& value;
  Form form;
};
template <typename T>
Item(std::string_view, T&, Form) -> Item<T>;

inline bool InText(Where where) { return where != Where::Exact; }
inline bool InExact(Where where) { return where != Where::Text; }

// --- Counting and finding lines -------------------------------------------

// The number of lines of the text.
class LineCounter {
 public:
  template <typename I>
  void Gen(const I&, const I&, const I&) {
    ++lines_;
  }
  template <typename Table>
  void Column(const kestrin::Column& c, const Table&) {
    if (InText(c.where)) lines_ += c.count;
  }
  template <typename... Items>
  void Row(Where where, Join, const Items&...) {
    if (InText(where)) ++lines_;
  }
  [[nodiscard]] int lines() const { return lines_; }

 private:
  int lines_ = 0;
};

// The line of the text (1-based) where a field of the text begins: the
// first line of a column, the line of a row's item, "GEN" for the first
// line. nullopt when the text holds no field of that name.
class FieldFinder {
 public:
  explicit FieldFinder(std::string_view name) : name_(name) {}
  template <typename I>
  void Gen(const I&, const I&, const I&) {
    Found("GEN");
    ++lines_;
  }
  template <typename Table>
  void Column(const kestrin::Column& c, const Table&) {
    if (!InText(c.where)) return;
    Found(c.name);
    lines_ += c.count;
  }
  template <typename... Items>
  void Row(Where where, Join, const Items&... items) {
    if (!InText(where)) return;
    (Found(items.name), ...);
    ++lines_;
  }
  [[nodiscard]] std::optional<int> line() const { return line_; }

 private:
  void Found(std::string_view name) {
    if (!line_ && name == name_) line_ = lines_ + 1;
  }
  std::string_view name_;
  int lines_ = 0;
  std::optional<int> line_;
};

// The name of a field and the count of its values, in the order of the
// exact state, one per line: what the layout number stands for.
class LayoutSignature {
 public:
  template <typename I>
  void Gen(const I&, const I&, const I&) {
    text_ += "Stop_No First Second\n";
  }
  template <typename Table>
  void Column(const kestrin::Column& c, const Table& table) {
    if (!InExact(c.where)) return;
    text_ += std::string(c.name) + "[" + std::to_string(table.size() - 1) + "] " +
             TypeName<typename Table::value_type>() + "\n";
  }
  template <typename... Items>
  void Row(Where where, Join, const Items&... items) {
    if (!InExact(where)) return;
    ((text_ += std::string(items.name) + " " +
               TypeName<std::remove_cvref_t<decltype(items.value)>>() + "\n"),
     ...);
  }
  [[nodiscard]] const std::string& text() const { return text_; }

 private:
  template <typename T>
  static const char* TypeName() {
    return std::is_same_v<T, long double> ? "real" : "integer";
  }
  std::string text_;
};

// The byte offset of a field's first value in the exact state's values (of
// a row's item, or of "GEN": Stop_No); nullopt for a name the exact state
// does not hold.
class ExactFieldFinder {
 public:
  explicit ExactFieldFinder(std::string_view name) : name_(name) {}
  template <typename I>
  void Gen(const I&, const I&, const I&) {
    Found("GEN");
    bytes_ += 3 * sizeof(std::int32_t);
  }
  template <typename Table>
  void Column(const kestrin::Column& c, const Table& table) {
    if (!InExact(c.where)) return;
    Found(c.name);
    bytes_ += (table.size() - 1) * Size<typename Table::value_type>();
  }
  template <typename... Items>
  void Row(Where where, Join, const Items&... items) {
    if (!InExact(where)) return;
    ((Found(items.name), bytes_ += Size<std::remove_cvref_t<decltype(items.value)>>()), ...);
  }
  [[nodiscard]] std::optional<std::size_t> offset() const { return offset_; }

 private:
  template <typename T>
  static std::size_t Size() {
    return std::is_same_v<T, long double> ? 10 : sizeof(T);
  }
  void Found(std::string_view name) {
    if (!offset_ && name == name_) offset_ = bytes_;
  }
  std::string_view name_;
  std::size_t bytes_ = 0;
  std::optional<std::size_t> offset_;
};

// --- The exact state ---------------------------------------------------------

class ExactPut {
 public:
  explicit ExactPut(ExactWriter& out) : out_(out) {}
  void Gen(std::int32_t stopNo, std::int32_t first, std::int32_t second) {
    out_.Put(stopNo);
    out_.Put(first);
    out_.Put(second);
  }
  template <typename Table>
  void Column(const kestrin::Column& c, const Table& table) {
    if (!InExact(c.where)) return;
    if constexpr (std::is_same_v<typename Table::value_type, long double>) {
      out_.PutReals(table.data() + 1, table.size() - 1);
    } else {
      for (std::size_t k = 1; k < table.size(); ++k) out_.Put(table[k]);
    }
  }
  template <typename... Items>
  void Row(Where where, Join, const Items&... items) {
    if (InExact(where)) (out_.Put(items.value), ...);
  }

 private:
  ExactWriter& out_;
};

class ExactGet {
 public:
  explicit ExactGet(ExactReader& in) : in_(in) {}
  void Gen(std::int32_t& stopNo, std::int32_t& first, std::int32_t& second) {
    in_.Get(stopNo);
    in_.Get(first);
    in_.Get(second);
  }
  template <typename Table>
  void Column(const kestrin::Column& c, Table& table) {
    if (!InExact(c.where)) return;
    for (std::size_t k = 1; k < table.size(); ++k) in_.Get(table[k]);
  }
  template <typename... Items>
  void Row(Where where, Join, const Items&... items) {
    if (InExact(where)) (in_.Get(items.value), ...);
  }

 private:
  ExactReader& in_;
};

// --- The text ---------------------------------------------------------------

// Reads the text back: the first line skipped, each value of a column
// followed by the rest of its line, each row's values and then the rest of
// its line. A token that is not a number, or an integer beyond 32 bits,
// throws IoError naming the file and the line.
class TextReader {
 public:
  TextReader(const std::string& name, std::string text) : in_(name, std::move(text)) {}
  template <typename I>
  void Gen(I&, I&, I&) {
    in_.SkipLine();
  }
  template <typename Table>
  void Column(const kestrin::Column& c, Table& table) {
    if (!InText(c.where)) return;
    for (int k = 1; k <= c.count; ++k) {
      Read(table[static_cast<std::size_t>(k)]);
      in_.SkipLine();
    }
  }
  template <typename... Items>
  void Row(Where where, Join, const Items&... items) {
    if (!InText(where)) return;
    (Read(items.value), ...);
    in_.SkipLine();
  }

 private:
  void Read(long double& v) { v = in_.ReadNumber(); }
  void Read(std::int32_t& v) {
    const int line = in_.line();
    const long long read = in_.ReadInteger();
    if (read < INT32_MIN || read > INT32_MAX) {
      throw IoError(in_.name() + ":" + std::to_string(line) + ": the integer " +
                    std::to_string(read) + " is out of range");
    }
    v = static_cast<std::int32_t>(read);
  }
  NumberReader in_;
};

// --- Checks of what was read ---------------------------------------------------

// A value of a restored state that the model cannot take: the field, the
// index of the value in its table (0 for a single value) and what is wrong.
struct Flaw {
  std::string field;
  int index = 0;
  std::string what;
};

// "Ranking[2] = -5: <what>", or "First = 7: <what>" for a single value.
std::string DescribeFlaw(const Flaw& flaw);

// Records the first flaw found by the checks below.
class FlawFinder {
 public:
  [[nodiscard]] const std::optional<Flaw>& flaw() const { return flaw_; }
  void Add(std::string_view field, int index, std::string what) {
    if (!flaw_) flaw_ = Flaw{std::string(field), index, std::move(what)};
  }
  // First and Second are the two buffer offsets, 0 and 500 in either order:
  // the slot tables are indexed First + k and Second + k.
  void Offsets(std::int32_t first, std::int32_t second);
  // Every value table[1..count] lies in lo..hi.
  template <typename Table>
  void InRange(std::string_view field, const Table& table, int count, long long lo, long long hi) {
    for (int k = 1; k <= count && !flaw_; ++k) {
      const long long v = table[static_cast<std::size_t>(k)];
      if (v < lo || v > hi) {
        Add(field, k,
            "expected " + std::to_string(lo) + " to " + std::to_string(hi) + ", found " +
                std::to_string(v));
      }
    }
  }
  void InRange(std::string_view field, long long value, long long lo, long long hi);
  // Every value table[1..count] is finite.
  template <typename Table>
  void Finite(std::string_view field, const Table& table, int count) {
    for (int k = 1; k <= count && !flaw_; ++k) Finite(field, k, table[static_cast<std::size_t>(k)]);
  }
  void Finite(std::string_view field, int index, long double value);

 private:
  std::optional<Flaw> flaw_;
};

}  // namespace kestrin
