// The vocabulary of every GP tree: binary and unary functions, X, Y and extra
// variables and one constant symbol, numbered in one table.
//
//   1..B            binary functions        (BinarySet)
//   B+1..F          unary functions         (UnarySet)
//   F+1..F+X        X variables             (X_Var)
//   ..F+X+Y         Y variables             (Y_Var)
//   ..F+X+Y+E       extra variables         (Extra_Var)
//   F+X+Y+E+1       the constant symbol     (Const_Item, when not empty)
//
// The constant is always the symbol numbered SymbolCount (with an empty
// Const_Item, the last listed variable). Number 0 is no symbol.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrin::gp {

// The raw texts of the six list keys of section Common.
struct SymbolLists {
  std::string BinarySet, UnarySet, X_Var, Y_Var, Extra_Var, Const_Item;
};

class SymbolTable {
 public:
  static constexpr int kMaxSymbols = 75;
  // The terminal tables hold 15 values of each kind (X, Y, extra).
  static constexpr int kMaxPerTerminalKind = 15;

  // Parses the six lists: backslash-terminated items, trimmed, upper-cased,
  // cut to 4 characters; an item without its closing backslash is dropped;
  // an empty item gives an empty entry. Const_Item gives its first character.
  // Throws ConfigError (naming the count) for more than 75 symbols, before
  // anything is stored.
  static SymbolTable Parse(const SymbolLists& lists);

  // The number of the first entry equal to token (cut to 4 characters and
  // trimmed of spaces and control characters; case-sensitive), or 0. A token
  // that trims to nothing is no name: an empty entry is never matched.
  [[nodiscard]] int LookupSymbol(std::string_view token) const;
  // The name of entry s (1..SymbolCount).
  [[nodiscard]] const std::string& Name(int s) const { return SymbolTable_[s]; }
  // The name of symbol s as tree files and the printer write it: empty for 0
  // and for numbers beyond SymbolCount, which have no name.
  [[nodiscard]] std::string_view NameOrEmpty(int s) const {
    return s >= 1 && s <= SymbolCount ? std::string_view(SymbolTable_[s]) : std::string_view();
  }

  [[nodiscard]] bool IsBinary(int s) const { return s <= BinaryCount; }  // symbol 0 too
  [[nodiscard]] bool IsFunction(int s) const { return s <= FunctionCount; }
  [[nodiscard]] bool IsTerminal(int s) const { return s > FunctionCount; }
  [[nodiscard]] bool IsConstant(int s) const { return s == SymbolCount; }

  std::array<std::string, kMaxSymbols + 1> SymbolTable_{};  // entries 1..75
  std::uint8_t BinaryCount = 0, UnaryCount = 0, FunctionCount = 0;
  std::uint8_t XVarCount = 0, YVarCount = 0, ExtraVarCount = 0;
  std::uint8_t TerminalCount = 0, SymbolCount = 0;
  std::string ConstItem;  // at most one character
};

// Refuses a vocabulary the programs cannot work with, throwing ConfigError
// that names file, the key, the count found and what is allowed:
//   - more than kMaxPerTerminalKind items in X_Var, Y_Var or Extra_Var (the
//     market's lag tables hold 15);
//   - fewer than 2 X_Var items (a trader's income uses the price of the
//     generation before, the second X lag) or no Y_Var item (the newest price
//     plus dividend is the first Y lag);
//   - no BinarySet item (a tree without one holds a single variable);
//   - an empty Const_Item (the last variable would silently become the
//     constant symbol).
void CheckVocabulary(const SymbolTable& table, const std::string& file);

// The same for the lists as the settings file holds them, after a check
// that each of the five symbol lists ends with its closing "\" (the
// parser drops what follows the last one, so "X00\X01" would lose X01):
//   <file>: key X_Var: 'X00\X01' does not end with '\': ...
void CheckVocabulary(const SymbolLists& lists, const std::string& file);

}  // namespace kestrin::gp
