/*
 * Turns the backslash-terminated symbol lists of the settings into one numbered table, checks that
 * the vocabulary can be used, and finds the number of a name. Parse goes over the lists twice,
 * first to count the items and refuse a total above the limit, then to store them with numbers
 * that run on from list to list. The CheckVocabulary that takes lists looks for a missing closing
 * backslash in the raw text, since a parsed table no longer shows it, and then passes the parsed
 * table to the other overload.
 */
#include "gp/symbols.h"

#include <string>
#include <utility>

#include "common/errors.h"

namespace kestrin::gp {
namespace {

// Spaces and control characters (everything up to the blank) are trimmed.
bool IsBlankOrControl(char c) { return static_cast<unsigned char>(c) <= ' '; }

// The result is a view into the caller's text, so that text must outlive it. A text of blanks
// alone gives an empty view.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlankOrControl(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlankOrControl(text.back())) text.remove_suffix(1);
  return text;
}

// Only a to z are changed, whatever the locale; other bytes stay as they are.
std::string UpperTrimmed(std::string_view text) {
  std::string value(Trim(text));
  for (char& c : value) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return value;
}

// The items of one list value: every item ends with a backslash; what
// follows the last backslash is dropped.
template <typename Visit>
void ForEachItem(std::string_view value, Visit visit) {
  while (!value.empty()) {
    const std::size_t slash = value.find('\\');
    if (slash == std::string_view::npos) return;
    visit(Trim(value.substr(0, slash)));
    value.remove_prefix(slash + 1);
  }
}

// Uses the same walk as the storing loop in Parse, so both agree on what an item is: A\\B\C counts
// as 3 (A, an empty item, B), and C is dropped.
int CountItems(const std::string& list) {
  int count = 0;
  ForEachItem(UpperTrimmed(list), [&](std::string_view) { ++count; });
  return count;
}

}  // namespace

SymbolTable SymbolTable::Parse(const SymbolLists& lists) {
  const std::string* listKeys[] = {&lists.BinarySet, &lists.UnarySet, &lists.X_Var, &lists.Y_Var,
                                   &lists.Extra_Var};
  const std::string constValue = UpperTrimmed(lists.Const_Item);
  int total = constValue.empty() ? 0 : 1;
  for (const std::string* list : listKeys) total += CountItems(*list);
  // With at most 75 in total, p stays inside the 76 entries of the array and the 8-bit counts
  // cannot overflow.
  if (total > kMaxSymbols) {
    throw ConfigError("section Common lists " + std::to_string(total) +
                      " symbols (BinarySet, UnarySet, X_Var, Y_Var, Extra_Var, Const_Item); "
                      "the symbol table holds at most " +
                      std::to_string(kMaxSymbols));
  }

  SymbolTable table;
  int p = 1;
  std::uint8_t* counts[] = {&table.BinaryCount, &table.UnaryCount, &table.XVarCount,
                            &table.YVarCount, &table.ExtraVarCount};
  for (int list = 0; list < 5; ++list) {
    std::uint8_t& count = *counts[list];
    count = 0;
    ForEachItem(UpperTrimmed(*listKeys[list]), [&](std::string_view item) {
      // item points into the temporary upper-cased list, which is gone after this ForEachItem
      // call, so the name is copied. Two items that become equal by the cut keep separate numbers.
      table.SymbolTable_[p] = std::string(item.substr(0, 4));
      ++p;
      ++count;
      ++table.SymbolCount;
    });
    // List 1 is the unary one, so both addends are final here.
    if (list == 1) table.FunctionCount = table.BinaryCount + table.UnaryCount;
  }
  table.TerminalCount = table.XVarCount + table.YVarCount + table.ExtraVarCount;

  table.ConstItem = constValue.substr(0, 1);
  if (!table.ConstItem.empty()) {
    table.SymbolTable_[p] = table.ConstItem;
    ++table.SymbolCount;
    ++table.TerminalCount;
  }
  return table;
}

void CheckVocabulary(const SymbolLists& lists, const std::string& file) {
  const std::pair<const char*, const std::string*> keys[] = {{"BinarySet", &lists.BinarySet},
                                                             {"UnarySet", &lists.UnarySet},
                                                             {"X_Var", &lists.X_Var},
                                                             {"Y_Var", &lists.Y_Var},
                                                             {"Extra_Var", &lists.Extra_Var}};
  for (const auto& [key, list] : keys) {
    const std::string_view text = Trim(*list);
    if (text.empty() || text.back() == '\\') continue;
    // For X00\X01 the last backslash is at position 3, and the text from position 4, X01, is named
    // in the error.
    const std::size_t slash = text.rfind('\\');
    const std::string_view dropped =
        slash == std::string_view::npos ? text : text.substr(slash + 1);
    throw ConfigError(file + ": key " + key + ": '" + std::string(*list) +
                      "' does not end with '\\': '" + std::string(Trim(dropped)) +
                      "' would be dropped (end every symbol with '\\')");
  }
  // Parse itself throws for more than 75 symbols, so that error comes before the range checks and
  // does not name the file.
  CheckVocabulary(SymbolTable::Parse(lists), file);
}

void CheckVocabulary(const SymbolTable& table, const std::string& file) {
  const auto refuse = [&file](std::string_view key, int count, std::string_view allowed) {
    throw ConfigError(file + ": key " + std::string(key) + ": " + std::to_string(count) +
                      " symbols listed: allowed " + std::string(allowed));
  };
  const int most = SymbolTable::kMaxPerTerminalKind;
  const std::string upTo = " to " + std::to_string(most);
  if (table.BinaryCount < 1) refuse("BinarySet", table.BinaryCount, "1 or more");
  if (table.XVarCount < 2 || table.XVarCount > most) refuse("X_Var", table.XVarCount, "2" + upTo);
  if (table.YVarCount < 1 || table.YVarCount > most) refuse("Y_Var", table.YVarCount, "1" + upTo);
  if (table.ExtraVarCount > most) refuse("Extra_Var", table.ExtraVarCount, "0" + upTo);
  if (table.ConstItem.empty()) {
    throw ConfigError(file +
                      ": key Const_Item: empty: allowed one character, the name of the constant");
  }
}

int SymbolTable::LookupSymbol(std::string_view token) const {
  const std::string_view name = Trim(token.substr(0, 4));
  // A token read from a file is never empty, so an empty entry (from an empty
  // list item) can never be matched; the character read at the end of a file
  // trims to nothing and is no name either.
  if (name.empty()) return 0;
  // The scan goes upwards, so of two equal names the lower number wins, and it ends at SymbolCount
  // because later entries are unused.
  for (int s = 1; s <= SymbolCount; ++s) {
    const std::string& entry = SymbolTable_[s];
    // The size and first character reject most entries before the full comparison; entry[0] exists
    // because name is not empty and the sizes match.
    if (entry.size() == name.size() && entry[0] == name[0] && entry == name) return s;
  }
  return 0;
}

}  // namespace kestrin::gp
