// The schema of the run's files: every settings key of Kestrin.ini and
// KestrinA.ini, and every column of Data1.txt, of Data2.txt's trader dump
// and of Learning.txt. This table is the one place where a key's type,
// range, effect and meaning and a column's name, format and meaning are
// written down; everything else takes them from here:
//
//   - the programs' readers take each key's type and range refusal from
//     SettingsKeyOf (market/settings.cpp, school/settings.cpp);
//   - the manifest's "no_effect" and the list of keys a program reads;
//   - the header lines and the row writers of the three column files;
//   - `Primerp --schema` prints it all as JSON (SchemaJson): the Python
//     tools read the checked-in copy tools/kestrin/schema.json, and
//     docs/outputs.md is generated from it; the test `schema_agreement`
//     fails when any copy differs from this table.
//
// Adding a key that both programs read is an entry per file here and the
// code that uses the value.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/convert.h"

namespace kestrin::protocol {

// ---------------------------------------------------------------------------
// Settings keys

enum class IniFile { Market, School };  // Kestrin.ini, KestrinA.ini
std::string_view IniFileName(IniFile file);

// How a value is converted (common/convert.h): Integer 32-bit decimal; Byte
// an integer held in one byte (the programs refuse what one byte cannot
// hold rather than keep its low 8 bits); Real a decimal number; Text as it
// stands; Flag the texts "0" and "1" the programs write.
enum class KeyType { Integer, Byte, Real, Text, Flag };

// Whether a value changes a run: Control keys are the programs' own state
// (written by them), PageOnly changes only the live page.
enum class Effect { Yes, No, Control, PageOnly };

// What the range below is: none (any value of the type), lo to hi, or any
// value but 0.
enum class RangeKind { Any, Between, NotZero };
// Who refuses a value outside it: the program at start-up as it reads the
// key; at start-up once the symbol lists are known (G_Gap, protocol/g_gap.h);
// the market at a fresh start only; or only the experiment tools (the
// programs run the value, but the run fails or means nothing; `why` says
// which).
enum class Refused { AtStartUp, WithTheSymbols, AtFreshStart, ByExperiments };

struct KeyRange {
  RangeKind kind = RangeKind::Any;
  AllowedRange bounds{0, 0};
  Refused refused = Refused::AtStartUp;
  std::string_view why;  // what the bound protects, for the messages and docs
};

// The programs that read a key (a bit set).
enum Reader : unsigned { kNoReader = 0, kKestrinp = 1, kKestrinAp = 2, kWardenp = 4, kPrimerp = 8 };

struct SettingsKey {
  IniFile file;
  std::string_view section;
  std::string_view key;
  KeyType type;
  KeyRange range;
  std::string_view defaultValue;  // the value a missing key stands for; "" none
  Effect effect;
  std::string_view why;  // Effect::No: why the value changes nothing
  std::string_view meaning;
  unsigned readers;
};

namespace schema_detail {

inline constexpr KeyRange kAny{};
constexpr KeyRange Between(long double lo, long double hi, std::string_view why = {},
                           Refused refused = Refused::AtStartUp) {
  return {RangeKind::Between, {lo, hi}, refused, why};
}
constexpr KeyRange NotZero(Refused refused, std::string_view why) {
  return {RangeKind::NotZero, {0, 0}, refused, why};
}
inline constexpr KeyRange kByte = Between(0, 255, "held in one byte, never wrapped");
// The deepest tree a tree file may hold (gp/tree.h kMaxTreeDepth; the school
// checks that the two agree).
inline constexpr int kDeepestTree = 1000;
// The learning replay reads the history points 111 - G_Gap - 9 and later.
inline constexpr KeyRange kGGap =
    Between(1, 101,
            "at most 109 - the larger of the X_Var and Y_Var counts: the learning replay "
            "reads the history points 111 - G_Gap - 9 and later (0 divides by zero and fails "
            "the first generation)",
            Refused::WithTheSymbols);

constexpr IniFile M = IniFile::Market;
constexpr IniFile S = IniFile::School;
constexpr unsigned kBoth = kKestrinp | kKestrinAp;

// The meanings of the keys both programs read.
inline constexpr std::string_view kFull =
    "trees made by the full method for each depth 2..6 of the initial population (0 or less "
    "counts as 1); 5 x (Full + Grow) must be 500";
inline constexpr std::string_view kGrow =
    "trees made by the grow method for each depth 2..6; Full + Grow must be 100 (0 or less "
    "counts as 1), which fills all 500 places";
inline constexpr std::string_view kReproduct =
    "weight, out of 500, of reproduction among the genetic operators (500 or more: every try)";
inline constexpr std::string_view kMutation =
    "weight, out of 500, of mutation (the rest goes to crossover)";
inline constexpr std::string_view kMutProb =
    "mutation probability in thousandths (1000 or more: every cell or tree; below 1: none)";
inline constexpr std::string_view kDepthLimit =
    "greatest depth of a tree made by subtree mutation or crossover";
inline constexpr std::string_view kLeaveProb =
    "crossover-point choice in tenths (leaf or inner node; 10 or more: always a leaf)";
inline constexpr std::string_view kMaxExp =
    "raw tree values beyond +-MaxExp squash to +-1; also bounds the exponential primitive";
inline constexpr std::string_view kMutMode = "0: point mutation; any other value: subtree mutation";
inline constexpr std::string_view kTheta1 =
    "amplitude of the forecast: base x (1 + Theta1 x squashed tree value)";
inline constexpr std::string_view kTheta2 = "gain inside the tanh of the forecast";
inline constexpr std::string_view kTryNo =
    "most tries per learning trader or school position (one try is always made)";
inline constexpr std::string_view kGenNo =
    "the generation at which the run ends (both files must agree; 1 or less: the first "
    "generation only)";
inline constexpr std::string_view kBinarySet =
    "binary operators of the trees, each ending with \\ (at least one)";
inline constexpr std::string_view kUnarySet = "unary operators of the trees";
inline constexpr std::string_view kXVar = "price lag terminals (2 to 15)";
inline constexpr std::string_view kYVar = "price-plus-dividend lag terminals (1 to 15)";
inline constexpr std::string_view kExtraVar =
    "extra variable terminals, read from ExData_File (0 to 15)";
inline constexpr std::string_view kConstItem =
    "the constant terminal: one character (empty would make the last variable the constant)";
inline constexpr std::string_view kDataFile =
    "the latest price lags (read at a fresh start, rewritten every generation; both files "
    "must name the same file)";
inline constexpr std::string_view kExDataFile =
    "the extra variables, one line per generation (both files must name the same file)";
inline constexpr std::string_view kDimA = "111-point history of price plus dividend";
inline constexpr std::string_view kDimB = "111-point history of the price";
inline constexpr std::string_view kDimC = "111-point history of price plus dividend (replay)";
inline constexpr std::string_view kDoDim =
    "0: the three histories are read from their files at a fresh start; otherwise they start "
    "at 0";
inline constexpr std::string_view kSeed =
    "seeds the pair for byte-identical runs (an integer, taken modulo 2^32); empty: seeded from "
    "the clock (kept in Manifest.json)";
inline constexpr std::string_view kStopNo =
    "control: generation counter of the last checkpoint (0: fresh start)";
inline constexpr std::string_view kRunning = "control: 1 while the program runs";
inline constexpr KeyRange kNotNegative = Between(0, 2147483647.0L, "a generation counter");

}  // namespace schema_detail

// Every key, Kestrin.ini first, each file in the order its program reads it.
inline constexpr auto kSettingsKeys = [] {
  using namespace schema_detail;
  using enum KeyType;
  using enum Effect;
  constexpr KeyRange any = kAny;
  return std::array{
      // Kestrin.ini
      SettingsKey{M, "Stock_Market", "H0", Real, any, "", Yes, "",
                  "shares of every trader at the fresh start", kKestrinp},
      SettingsKey{M, "Stock_Market", "M0", Real, any, "", Yes, "",
                  "money of every trader at the fresh start", kKestrinp},
      SettingsKey{M, "Stock_Market", "Irate", Real,
                  NotZero(Refused::AtFreshStart, "the first reference income divides by it"), "",
                  Yes, "", "riskless interest rate per generation; also the discount in the demand",
                  kKestrinp},
      SettingsKey{M, "Stock_Market", "Beta", Real, any, "", No,
                  "read and converted only: the price adjustment speed is fixed at 2e-5",
                  "the price adjustment speed of the original model (a value other than 0.00002 "
                  "gives a warning)",
                  kKestrinp},
      SettingsKey{M, "Traders", "Full", Integer, any, "", Yes, "", kFull, kKestrinp},
      SettingsKey{M, "Traders", "Grow", Integer, any, "", Yes, "", kGrow, kKestrinp},
      SettingsKey{M, "Traders", "Reproduct", Integer, any, "", Yes, "", kReproduct, kKestrinp},
      SettingsKey{M, "Traders", "Mutation", Integer, any, "", Yes, "", kMutation, kKestrinp},
      SettingsKey{M, "Traders", "MutProb", Real, any, "", Yes, "", kMutProb, kKestrinp},
      SettingsKey{M, "Traders", "DepthLimit", Byte, kByte, "", Yes, "", kDepthLimit, kKestrinp},
      SettingsKey{M, "Traders", "LeaveProb", Integer, any, "", Yes, "", kLeaveProb, kKestrinp},
      SettingsKey{M, "Traders", "MaxExp", Real, any, "", Yes, "", kMaxExp, kKestrinp},
      SettingsKey{M, "Traders", "MutMode", Byte, kByte, "", Yes, "", kMutMode, kKestrinp},
      SettingsKey{M, "Traders", "G_Gap", Integer, kGGap, "", Yes, "",
                  "generations per learning interval", kKestrinp},
      SettingsKey{M, "Traders", "LibraryProb", Integer, any, "", Yes, "",
                  "percent chance that a learning try goes to the school (100 or more: every try "
                  "from generation 3 on; negative: none); 0 turns the school off",
                  kKestrinp},
      SettingsKey{M, "Traders", "Lambda", Real,
                  NotZero(Refused::ByExperiments,
                          "the demand divides by Lambda x Sigma: 0 fails the first generation"),
                  "", Yes, "", "risk aversion in the demand", kKestrinp},
      SettingsKey{M, "Traders", "Theta1", Real, any, "", Yes, "", kTheta1, kKestrinp},
      SettingsKey{M, "Traders", "Theta2", Real, any, "", Yes, "", kTheta2, kKestrinp},
      SettingsKey{M, "Traders", "Theta3", Real,
                  Between(0, 1, "a weight: outside 0 .. 1 the variance estimate may turn negative",
                          Refused::ByExperiments),
                  "", Yes, "",
                  "weight of the newest squared forecast error in a trader's variance estimate",
                  kKestrinp},
      SettingsKey{M, "Traders", "TryNo", Byte, kByte, "", Yes, "", kTryNo, kKestrinp},
      SettingsKey{M, "Common", "BinarySet", Text, any, "", Yes, "", kBinarySet, kKestrinp},
      SettingsKey{M, "Common", "UnarySet", Text, any, "", Yes, "", kUnarySet, kKestrinp},
      SettingsKey{M, "Common", "X_Var", Text, any, "", Yes, "", kXVar, kKestrinp},
      SettingsKey{M, "Common", "Y_Var", Text, any, "", Yes, "", kYVar, kKestrinp},
      SettingsKey{M, "Common", "Extra_Var", Text, any, "", Yes, "", kExtraVar, kKestrinp},
      SettingsKey{M, "Common", "Const_Item", Text, any, "", Yes, "", kConstItem, kKestrinp},
      SettingsKey{M, "Common", "Data_File", Text, any, "", Yes, "", kDataFile, kKestrinp},
      SettingsKey{M, "Common", "ExData_File", Text, any, "", Yes, "", kExDataFile, kKestrinp},
      SettingsKey{M, "Common", "Tree_Path1", Text, any, "", Yes, "",
                  "the market's directory: trees, reports, Data1.txt, Data2.txt, Dstar.txt, the "
                  "signal files",
                  kKestrinp | kPrimerp},
      SettingsKey{M, "Common", "Tree_Path2", Text, any, "", Yes, "",
                  "the school's tree directory as the market reads it (the school's Tree_Path)",
                  kKestrinp},
      SettingsKey{M, "Traders", "Gen_No", Integer, any, "", Yes, "", kGenNo, kKestrinp},
      SettingsKey{M, "Common", "Stop_No", Integer, kNotNegative, "", Control, "", kStopNo,
                  kKestrinp | kWardenp},
      SettingsKey{M, "Common", "Do_Dim", Byte, kByte, "", Yes, "", kDoDim, kKestrinp},
      SettingsKey{M, "Common", "DimA_File", Text, any, "", Yes, "", kDimA, kKestrinp},
      SettingsKey{M, "Common", "DimB_File", Text, any, "", Yes, "", kDimB, kKestrinp},
      SettingsKey{M, "Common", "DimC_File", Text, any, "", Yes, "", kDimC, kKestrinp},
      SettingsKey{M, "Common", "Seed", Integer, any, "", Yes, "", kSeed, kKestrinp},
      SettingsKey{M, "Common", "Gen_No", Integer, any, "", No,
                  "read by the watchdog only; [Traders] Gen_No ends the run",
                  "read and converted by the watchdog (an empty value reads as 0)", kWardenp},
      SettingsKey{M, "Common", "Running", Flag, any, "", Control, "", kRunning,
                  kKestrinp | kWardenp},
      SettingsKey{M, "Common", "Exit", Flag, any, "", Control, "",
                  "control: 1 asks both programs to stop", kBoth},
      SettingsKey{M, "Common", "No_Memory", Flag, any, "", Control, "",
                  "control: 1 after an orderly stop (the watchdog restarts)", kKestrinp | kWardenp},
      SettingsKey{M, "Common", "Run", Text, any, "", Control, "",
                  "control: the identity of the run, written at its fresh start and carried by "
                  "every checkpoint",
                  kBoth},
      SettingsKey{M, "Window", "Port", Integer,
                  Between(0, 65535, "a TCP port; 0 leaves the page off"), "0", PageOnly, "",
                  "port of the live page; 0 or empty leaves it off; never changes a result",
                  kKestrinp},
      // KestrinA.ini
      SettingsKey{S, "Business_School", "Full", Integer, any, "", Yes, "", kFull, kKestrinAp},
      SettingsKey{S, "Business_School", "Grow", Integer, any, "", Yes, "", kGrow, kKestrinAp},
      SettingsKey{S, "Business_School", "Reproduct", Integer, any, "", Yes, "", kReproduct,
                  kKestrinAp},
      SettingsKey{S, "Business_School", "Mutation", Integer, any, "", Yes, "", kMutation,
                  kKestrinAp},
      SettingsKey{S, "Business_School", "MutProb", Real, any, "", Yes, "", kMutProb, kKestrinAp},
      SettingsKey{S, "Business_School", "DepthLimit", Integer,
                  Between(0, kDeepestTree, "the deepest tree a tree file may hold"), "", Yes, "",
                  kDepthLimit, kKestrinAp},
      SettingsKey{S, "Business_School", "LeaveProb", Integer, any, "", Yes, "", kLeaveProb,
                  kKestrinAp},
      SettingsKey{S, "Business_School", "MaxExp", Real, any, "", Yes, "", kMaxExp, kKestrinAp},
      SettingsKey{S, "Business_School", "MutMode", Byte, kByte, "", Yes, "", kMutMode, kKestrinAp},
      SettingsKey{S, "Business_School", "G_Gap", Integer, kGGap, "", Yes, "",
                  "the school evolves every G_Gap generations (read whole, so no value wraps to "
                  "its low byte)",
                  kKestrinAp},
      SettingsKey{S, "Business_School", "Theta1", Real, any, "", Yes, "", kTheta1, kKestrinAp},
      SettingsKey{S, "Business_School", "Theta2", Real, any, "", Yes, "", kTheta2, kKestrinAp},
      SettingsKey{S, "Business_School", "TryNo", Byte, kByte, "", Yes, "", kTryNo, kKestrinAp},
      SettingsKey{S, "Common", "BinarySet", Text, any, "", Yes, "", kBinarySet, kBoth},
      SettingsKey{S, "Common", "UnarySet", Text, any, "", Yes, "", kUnarySet, kBoth},
      SettingsKey{S, "Common", "X_Var", Text, any, "", Yes, "", kXVar, kBoth},
      SettingsKey{S, "Common", "Y_Var", Text, any, "", Yes, "", kYVar, kBoth},
      SettingsKey{S, "Common", "Extra_Var", Text, any, "", Yes, "", kExtraVar, kBoth},
      SettingsKey{S, "Common", "Const_Item", Text, any, "", Yes, "", kConstItem, kBoth},
      SettingsKey{S, "Common", "Data_File", Text, any, "", Yes, "", kDataFile, kBoth},
      SettingsKey{S, "Common", "ExData_File", Text, any, "", Yes, "", kExDataFile, kBoth},
      SettingsKey{S, "Common", "Tree_Path", Text, any, "", Yes, "",
                  "the school's tree directory (the same as the market's Tree_Path2)", kBoth},
      SettingsKey{S, "Business_School", "Gen_No", Integer, any, "", Yes, "", kGenNo, kBoth},
      SettingsKey{S, "Common", "Stop_No", Integer, kNotNegative, "", Control, "", kStopNo,
                  kKestrinAp},
      SettingsKey{S, "Common", "Do_Dim", Byte, kByte, "", Yes, "", kDoDim, kBoth},
      SettingsKey{S, "Common", "Data_Path", Text, any, "", Yes, "",
                  "Tree_Path1 followed by /: where the signal files and Mape.txt lie", kBoth},
      SettingsKey{S, "Common", "DimA_File", Text, any, "", Yes, "", kDimA, kBoth},
      SettingsKey{S, "Common", "DimB_File", Text, any, "", Yes, "", kDimB, kBoth},
      SettingsKey{S, "Common", "DimC_File", Text, any, "", Yes, "", kDimC, kBoth},
      SettingsKey{S, "Common", "Seed", Integer, any, "", Yes, "", kSeed, kKestrinAp},
      SettingsKey{S, "Common", "Running", Flag, any, "", No,
                  "written by the school; no program reads it", kRunning, kNoReader},
      SettingsKey{S, "Common", "Agreed", Flag, any, "", Control, "",
                  "control: 1 once the school found at its start that its generation fits its "
                  "market's (the market writes 0 before it starts the school)",
                  kKestrinp},
  };
}();

// The keys Kestrin.ini and KestrinA.ini must agree on, in the order the
// market checks them before it starts the school (protocol/shared_keys.h):
// how they must agree, and when the school uses the key at all.
enum class Agreement { SameSymbols, SameNumber, DirectoryOfTreePath1, SamePlace };
enum class AgreeWhen { Always, ExtraVariables, SchoolReadsWindows };
struct KeyAgreement {
  std::string_view marketSection, marketKey, schoolSection, schoolKey;
  Agreement agreement;
  AgreeWhen when;
  std::string_view rule;  // the message's end
};

inline constexpr auto kKeyAgreements = [] {
  using enum Agreement;
  using enum AgreeWhen;
  constexpr std::string_view symbols = "the two must name the same symbols in the same order";
  constexpr std::string_view file = "the two must name the same file";
  return std::array{
      KeyAgreement{"Common", "BinarySet", "Common", "BinarySet", SameSymbols, Always, symbols},
      KeyAgreement{"Common", "UnarySet", "Common", "UnarySet", SameSymbols, Always, symbols},
      KeyAgreement{"Common", "X_Var", "Common", "X_Var", SameSymbols, Always, symbols},
      KeyAgreement{"Common", "Y_Var", "Common", "Y_Var", SameSymbols, Always, symbols},
      KeyAgreement{"Common", "Extra_Var", "Common", "Extra_Var", SameSymbols, Always, symbols},
      KeyAgreement{"Common", "Const_Item", "Common", "Const_Item", SameSymbols, Always, symbols},
      KeyAgreement{"Traders", "Gen_No", "Business_School", "Gen_No", SameNumber, Always,
                   "the two must agree"},
      KeyAgreement{"Common", "Tree_Path1", "Common", "Data_Path", DirectoryOfTreePath1, Always,
                   "Data_Path must name the directory Tree_Path1, ending with a separator"},
      KeyAgreement{"Common", "Tree_Path2", "Common", "Tree_Path", SamePlace, Always,
                   "the two must name the same tree directories"},
      KeyAgreement{"Common", "Data_File", "Common", "Data_File", SamePlace, Always, file},
      KeyAgreement{"Common", "ExData_File", "Common", "ExData_File", SamePlace, ExtraVariables,
                   file},
      KeyAgreement{"Common", "DimA_File", "Common", "DimA_File", SamePlace, SchoolReadsWindows,
                   file},
      KeyAgreement{"Common", "DimB_File", "Common", "DimB_File", SamePlace, SchoolReadsWindows,
                   file},
      KeyAgreement{"Common", "DimC_File", "Common", "DimC_File", SamePlace, SchoolReadsWindows,
                   file},
  };
}();

// The entry of file, section, key (names as the table spells them). In a
// constant expression a missing key does not compile.
consteval const SettingsKey& SettingsKeyOf(IniFile file, std::string_view section,
                                           std::string_view key) {
  for (const SettingsKey& k : kSettingsKeys) {
    if (k.file == file && k.section == section && k.key == key) return k;
  }
  throw "no such settings key in protocol/schema.h";
}

// The entry of file, section, key, which must be of the given type (a reader
// that converts a key otherwise than the table says does not compile).
consteval const SettingsKey& SettingsKeyOf(IniFile file, std::string_view section,
                                           std::string_view key, KeyType type) {
  const SettingsKey& entry = SettingsKeyOf(file, section, key);
  if (entry.type != type) throw "the settings key has another type in protocol/schema.h";
  return entry;
}

// Every key of an agreement is a key of its file.
static_assert([]() consteval {
  for (const KeyAgreement& a : kKeyAgreements) {
    (void)SettingsKeyOf(IniFile::Market, a.marketSection, a.marketKey);
    (void)SettingsKeyOf(IniFile::School, a.schoolSection, a.schoolKey);
  }
  return true;
}());

// The entry whose names match without regard to case, or nullptr.
const SettingsKey* FindSettingsKey(IniFile file, std::string_view section, std::string_view key);

// The range refusal of a converted value: throws ConfigError naming the file,
// the key, the text and what is allowed (common/convert.h CheckRange) when
// the value lies outside a range refused at start-up (Refused::AtStartUp;
// Refused::AtFreshStart too when freshStart).
void CheckKeyRange(const SettingsKey& key, long double value, std::string_view text,
                   std::string_view path, bool freshStart = false);

// Reading a key of the settings file at path (ReadIniString: a missing key
// reads as empty) and converting it as its type says, with its range refused
// (CheckKeyRange). Throws ConversionError or ConfigError naming the file, the
// key and the text found.
std::string ReadKeyText(const SettingsKey& key, const std::string& path);
std::int32_t ReadKeyInteger(const SettingsKey& key, const std::string& path);  // Integer, Byte
long double ReadKeyReal(const SettingsKey& key, const std::string& path);

// ---------------------------------------------------------------------------
// Columns of the output files

// How a field is written (common/format.h): an integer right-aligned in
// width; fixed-point with decimals; the general form of a real ("NaN" when
// there is none); text as it stands.
enum class ColumnFormat { Integer, Fixed, General, Text };

struct Column {
  std::string_view name;  // the label of the header line
  int headerIndent;       // blanks before the label in the header line
  int before;             // blanks before the value in a row
  ColumnFormat format;
  int width;                  // at least this many characters (right-aligned)
  int decimals;               // ColumnFormat::Fixed
  std::string_view database;  // the column of the experiment database
  std::string_view meaning;
  std::string_view unit;
  std::string_view group;  // the live page's group (Data1.txt)
};

namespace schema_detail {
using enum ColumnFormat;
constexpr Column Int(std::string_view name, int indent, int before, int width,
                     std::string_view database, std::string_view group, std::string_view meaning,
                     std::string_view unit) {
  return {name, indent, before, Integer, width, 0, database, meaning, unit, group};
}
constexpr Column Fix(std::string_view name, int indent, int before, int width, int decimals,
                     std::string_view database, std::string_view group, std::string_view meaning,
                     std::string_view unit) {
  return {name, indent, before, Fixed, width, decimals, database, meaning, unit, group};
}
inline constexpr std::string_view kMoney = "money per share";
inline constexpr std::string_view kTraders = "traders";
inline constexpr std::string_view kShares = "shares";
}  // namespace schema_detail

// Data1.txt: one row per generation. The header line is each label after its
// indent; a row is each value after its blanks.
inline constexpr auto kData1Columns = [] {
  using namespace schema_detail;
  constexpr std::string_view gen = "Generation";
  constexpr std::string_view volume = "Volume";
  constexpr std::string_view wealth = "Wealth shares";
  constexpr std::string_view trees = "Trees and forecasts";
  constexpr std::string_view learning = "Learning";
  constexpr std::string_view share =
      "share of the total wealth held by the traders at ranking positions 100(q - 1) + 1 .. "
      "100q (Twealth<q>) by accumulated income";
  constexpr std::string_view fraction = "fraction (the five sum to 1)";
  constexpr std::string_view variance =
      "population variance over the 500 traders of the values averaged in the Ave column of the "
      "same name";
  return std::array{
      Int("GEN", 0, 0, 5, "gen", gen, "the generation n", "count"),
      Fix("P(t+1)", 10, 2, 14, 5, "price", gen,
          "the price formed by the clearing of generation n (from the excess of bids over offers)",
          kMoney),
      Fix("D(t+1)", 4, 2, 5, 2, "dividend", gen,
          "the dividend read at the clearing of n: the n-th number of Dstar.txt; it is paid with "
          "the price of n + 1 and reaches the traders in generation n + 1",
          kMoney),
      Int("BuyNo", 1, 2, 3, "buy_no", volume,
          "traders whose desired holdings exceed what they held", kTraders),
      Int("SellNo", 1, 4, 3, "sell_no", volume,
          "traders whose desired holdings are below what they held", kTraders),
      Int("BeSNo", 1, 2, 5, "be_s_no", volume,
          "traders whose desired holdings equal what they held", kTraders),
      Fix("TotalBid", 5, 2, 12, 5, "total_bid", volume, "sum of the increases the buyers wanted",
          kShares),
      Fix("TotalOffer", 2, 2, 9, 5, "total_offer", volume,
          "sum of the decreases the sellers wanted", kShares),
      Fix("Twealth1", 1, 2, 7, 5, "twealth1", wealth, share, fraction),
      Fix("Twealth2", 2, 3, 7, 5, "twealth2", wealth, share, fraction),
      Fix("Twealth3", 2, 3, 7, 5, "twealth3", wealth, share, fraction),
      Fix("Twealth4", 2, 3, 7, 5, "twealth4", wealth, share, fraction),
      Fix("Twealth5", 2, 3, 7, 5, "twealth5", wealth, share, fraction),
      Fix("AveDepth", 2, 2, 8, 5, "ave_depth", trees, "mean depth of the traders' trees", "levels"),
      Fix("AveNode", 4, 3, 9, 5, "ave_node", trees, "mean number of nodes of the traders' trees",
          "nodes"),
      Fix("AveHi", 3, 2, 8, 5, "ave_hi", trees, "mean holdings after the clearing", kShares),
      Fix("AveVijs", 6, 2, 10, 5, "ave_vijs", trees,
          "mean forecast of next price plus dividend, made in n for n + 1", kMoney),
      Fix("AveSigma", 7, 2, 12, 5, "ave_sigma", trees,
          "mean of the traders' forecast-error variances", "(money per share)^2"),
      Fix("VarDepth", 4, 2, 9, 5, "var_depth", trees, variance, "levels^2"),
      Fix("VarNode", 5, 3, 10, 5, "var_node", trees, variance, "nodes^2"),
      Fix("VarHi", 4, 2, 9, 5, "var_hi", trees, variance, "shares^2"),
      Fix("VarVijs", 8, 2, 12, 5, "var_vijs", trees, variance, "(money per share)^2"),
      Fix("VarSigma", 8, 3, 12, 5, "var_sigma", trees, variance, "(money per share)^4"),
      Int("SucceedNo", 4, 4, 3, "succeed_no", learning,
          "traders whose learning found a better tree (0 without learning)", kTraders),
      Int("MartingaleNo", 5, 11, 3, "martingale_no", learning,
          "traders whose forecast equals the current price plus dividend within 1e-5", kTraders),
      Int("VisitGenNo", 2, 11, 3, "visit_gen_no", learning,
          "learning traders that tried the genetic operators at least once (0 without learning)",
          kTraders),
      Int("VisitLibNo", 3, 10, 3, "visit_lib_no", learning,
          "learning traders that tried the school at least once (0 without learning)", kTraders),
  };
}();

// Data2.txt: after a line "Generation:" n, one line per trader 1 .. 500 (no
// header; the names are the database's).
inline constexpr auto kTraderDumpColumns = [] {
  using namespace schema_detail;
  constexpr std::string_view none;
  return std::array{
      Fix("forecast_error", 0, 0, 15, 5, "forecast_error", none,
          "current price plus dividend minus the forecast the trader made in the previous "
          "generation",
          kMoney),
      Fix("holdings", 0, 2, 10, 5, "holdings", none, "shares held after the clearing", kShares),
      Fix("sigma", 0, 2, 10, 5, "sigma", none, "the trader's forecast-error variance estimate",
          "(money per share)^2"),
      Fix("forecast", 0, 2, 15, 5, "forecast", none,
          "the trader's forecast of next price plus dividend, made in n for n + 1", kMoney),
      Fix("raw_output", 0, 2, 15, 5, "raw_output", none,
          "the raw value of the trader's tree before squashing", "none"),
      Column{"tree", 0, 3, Text, 0, 0, "tree",
             "the trader's tree in postfix form, as in its tree "
             "file (the rest of the line)",
             "-", none},
  };
}();

// Learning.txt: one row per learning generation; every field, label or
// value, right-aligned in 10 characters (wider when needed) after one blank
// (none before the first).
inline constexpr auto kLearningColumns = [] {
  using namespace schema_detail;
  constexpr std::string_view none;
  constexpr int w = 10;
  // A label stands where its values stand: right-aligned in the width.
  constexpr auto aligned = [](Column c) {
    const int label = static_cast<int>(c.name.size());
    c.headerIndent = c.before + (c.width > label ? c.width - label : 0);
    return c;
  };
  constexpr std::string_view ratio =
      "the lowest (Min), median or highest (Max) replayed income / IncomeSum over those "
      "replays; NaN (NULL in the database) when there were none";
  return std::array{
      aligned(Int("GEN", 0, 0, w, "gen", none, "the learning generation n", "count")),
      aligned(Int("Learners", 1, 1, w, "learners", none,
                  "traders that learned (the learning decision chose them)", kTraders)),
      aligned(Int("BreedTry", 1, 1, w, "breed_try", none,
                  "tries by mutation or crossover of the traders' own trees", "tries")),
      aligned(Int("BreedAcc", 1, 1, w, "breed_acc", none,
                  "of these, accepted: the replayed income beat the trader's IncomeSum", "tries")),
      aligned(Int("ReproTry", 1, 1, w, "repro_try", none, "tries that copied another trader's tree",
                  "tries")),
      aligned(Int("ReproAcc", 1, 1, w, "repro_acc", none,
                  "of these, accepted: the owner's IncomeSum is at least the learner's", "tries")),
      aligned(Int("SchoolTry", 1, 1, w, "school_try", none,
                  "tries that went to the school (a copy, mutation or crossover of its models)",
                  "tries")),
      aligned(Int("SchoolAcc", 1, 1, w, "school_acc", none,
                  "of these, accepted: a lower school error score than the old tree", "tries")),
      aligned(Int("ReplayNo", 1, 1, w, "replay_no", none,
                  "replays of a mutated or crossed tree that gave an income, with IncomeSum not 0",
                  "replays")),
      aligned(Column{"RatioMin", 1, 1, General, w, 0, "ratio_min", ratio, "ratio", none}),
      aligned(Column{"RatioMedian", 1, 1, General, w, 0, "ratio_median", ratio, "ratio", none}),
      aligned(Column{"RatioMax", 1, 1, General, w, 0, "ratio_max", ratio, "ratio", none}),
  };
}();

// The header line of a column file (without its line end): each label after
// its indent, as an array of characters built at compile time.
template <const auto& Columns>
constexpr auto HeaderLine() {
  constexpr std::size_t size = [] {
    std::size_t n = 0;
    for (const Column& c : Columns) n += static_cast<std::size_t>(c.headerIndent) + c.name.size();
    return n;
  }();
  std::array<char, size> line{};
  std::size_t at = 0;
  for (const Column& c : Columns) {
    for (int i = 0; i < c.headerIndent; ++i) line[at++] = ' ';
    for (char ch : c.name) line[at++] = ch;
  }
  return line;
}

// The index of a column by name; a missing name does not compile.
template <std::size_t N>
consteval std::size_t ColumnIndex(const std::array<Column, N>& columns, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (columns[i].name == name) return i;
  }
  throw "no such column in protocol/schema.h";
}

// A field of a row: the column's blanks, then value as its format says
// (Integer: the value is whole; Fixed), or text right-aligned in the
// column's width (General, Text, or a value already formatted).
void AppendColumnValue(std::string& out, const Column& column, long double value);
void AppendColumnText(std::string& out, const Column& column, std::string_view text);

// The whole schema as JSON (two-space indented, one key or column per line,
// a line end at the end): what `Primerp --schema` prints.
std::string SchemaJson();

}  // namespace kestrin::protocol
