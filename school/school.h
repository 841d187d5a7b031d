// The business school of a KestrinAp process: its settings, its two buffers
// of 500 models and everything its steps work with, gathered in one plain
// struct that is passed explicitly (a test can build two schools side by
// side).
//
// Tables are indexed as the formulas index them: slots 1..1000 (model k of
// the parent buffer in slot First + k, of the child buffer in slot
// Second + k), positions 1..500, history points 1..111, data values 1..16.
// Index 0 is unused. All reals are 80-bit long double.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/directory_watch.h"
#include "common/files.h"
#include "common/number_reader.h"
#include "common/random.h"
#include "common/seed_clock.h"
#include "common/warnings.h"
#include "gp/evaluate.h"
#include "gp/operators.h"
#include "gp/symbols.h"
#include "gp/tree.h"
#include "gp/tree_store.h"
#include "school/score_memo.h"

namespace kestrin::school {

inline constexpr int kModels = 500;
inline constexpr int kSlots = 1000;
inline constexpr int kDataValues = 16;

template <typename T, int N>
using Table = std::array<T, N + 1>;  // 1-based

// The keys of KestrinA.ini in the order the school reads them.
struct SchoolSettings {
  // GetEnv: section Business_School, Full .. TryNo.
  std::int32_t Full = 0, Grow = 0, Reproduct = 0, Mutation = 0;
  long double MutProb = 0;
  std::int32_t DepthLimit = 0, LeaveProb = 0;
  long double MaxExp = 0;
  std::uint8_t MutMode = 0;
  std::int32_t G_Gap = 0;  // checked against the history range at start-up
  long double Theta1 = 0, Theta2 = 0;
  std::uint8_t TryNo = 0;
  // GetEnv: the six symbol lists of section Common.
  gp::SymbolLists symbols;
  // Start-up: Data_File, ExData_File, Tree_Path, Business_School/Gen_No,
  // Stop_No, Do_Dim, Data_Path. The names are used whole, never cut.
  std::string Data_File, ExData_File, Tree_Path;
  std::int32_t Gen_No = 0;
  std::int32_t Stop_No = 0;
  std::uint8_t Do_Dim = 0;
  std::string Data_Path;
  // Read each time the window files are named (fresh start, restart) when
  // Do_Dim = 0.
  std::string DimA_File, DimB_File, DimC_File;
};

// What the last checkpoint text was made of, so that the next one copies
// what did not change instead of formatting it again: from one generation
// to the next the histories move on by one point, TreeNo mostly stays, and
// copies of a model share its score (FormatSchoolCheckpoint). Each
// scientific line is known by the bits of its value, whose text it always
// is.
class CheckpointPieces {
 public:
  // The lines of the values of the text being made (now) and of the text
  // before (older): the bits of a value, where its line lies in its text.
  struct Line {
    std::uint64_t mantissa = 0;
    std::uint16_t exponent = 0;
    std::uint32_t stamp = 0;  // in use when it equals its table's stamp
    std::uint32_t begin = 0;
    std::uint8_t length = 0;
  };
  struct Lines {
    std::vector<Line> table;  // open addressing, a power of two in size
    std::uint32_t stamp = 1;
    int count = 0;  // lines in use
    std::string text;
  };

  Lines now, older;
  // TreeNo as the older text holds it, and where its lines lie there.
  bool treeNoKnown = false;
  Table<std::int32_t, kSlots> treeNo{};
  std::size_t treeNoBegin = 0, treeNoEnd = 0;
};

struct School {
  SchoolSettings settings;
  std::string SchoolIniFile;  // ExeDir + "KestrinA.ini"
  std::string MarketIniFile;  // ExeDir + "Kestrin.ini"
  gp::SymbolTable symbols;

  std::int32_t Stop_No = 0;
  std::int32_t First = 500;  // offset of the parent buffer
  std::int32_t Second = 0;   // offset of the child buffer
  bool ExitFlag = false;

  Table<std::int32_t, kSlots> TreeNo{};         // tree file of each slot
  Table<long double, kModels> MapeTable{};      // SchoolScore of each position
  Table<long double, kModels> PrevMape{};       // MapeTable before this generation's step
  Table<long double, kDataValues> DataLine1{};  // carried in the checkpoint only
  Table<long double, kDataValues> DataLine2{};
  std::vector<long double> ExtraValues;   // [1..ExtraVarCount]
  gp::History dims;                       // DimA, DimB, DimC
  std::optional<NumberReader> extraFile;  // ExData_File, open for the run

  Random random;
  SeedClock clock;
  Warnings& warnings;
  std::unique_ptr<gp::TreeStore> store;      // Tree_Path
  std::unique_ptr<gp::Evaluator> evaluator;  // MaxExp, Theta1, Theta2
  std::unique_ptr<gp::Breeder> breeder;      // MutProb, DepthLimit, LeaveProb
  gp::TokenList current;                     // the current token list
  // The scores already computed on the data of the step that runs and of
  // the step before; only consulted while scoreMemoOn (a step, whose data
  // cannot change).
  StepScores scoreMemo;
  bool scoreMemoOn = false;
  // What the memo knows of each tree file's list. Every write of a tree
  // file by the school forgets (or copies) its key. A step whose child
  // files could not be written leaves files that hold their older lists
  // again: that failure ends the run, and with it the keys.
  FileKeys fileKeys;

  // Wakes the wait for a signal file (made at the first wait).
  std::unique_ptr<DirectoryWatch> signalWatch;
  // Backup2.txt and Backup22.txt, and the exact state and its spare, kept
  // open from the first save on (SaveSchoolCheckpoint).
  std::unique_ptr<FileRotation> checkpointFile;
  std::unique_ptr<FileRotation> exactStateFile;

  // The pieces of the last checkpoint text, reused by the next.
  CheckpointPieces checkpointPieces;

  // True when the exact state and Stop_No already hold the state the loop
  // is about to start from: written at the end of the last generation,
  // before its signal file was deleted, or restored from at a restart.
  bool exactStateCurrent = false;
  // True when the last text of checkpointPieces is the checkpoint text of
  // the current state (formatted for the exact state's digest and not yet
  // written as Backup2.txt, or written and kept for a stop's copy).
  bool checkpointTextCurrent = false;

  // The run's identity (key Run of Kestrin.ini), carried by the exact state.
  std::string runId;

  // The market this school belongs to: the process id in Kestrinp.lock when
  // the school started (nullopt when none was written).
  std::optional<int> marketPid;

  // "Backup2.txt" holds the checkpoint text of the current state: written
  // at the start of the generation now waited for, or found so at a
  // restart. The restart's loop then does not write it again, which would
  // put a copy of it into "Backup22.txt" in place of the generation before.
  bool checkpointTextOnDisk = false;
  // The market this school belongs to ended while the school waited.
  bool orphaned = false;

  explicit School(Warnings& w) : warnings(w) {}

  [[nodiscard]] int ExtraVarCount() const { return symbols.ExtraVarCount; }
  [[nodiscard]] const long double* Extra() const { return ExtraValues.data(); }
};

// The last step of GetEnv: parses the symbol table from the six lists and
// checks the configuration (at most 75 symbols, a population of at most 500
// models). Throws ConfigError.
void ParseVocabulary(School& school);

// Makes the tree store on Tree_Path, the evaluator and the breeder from the
// settings and the symbol table, and sizes ExtraValues. Opens no file.
void MakeEngine(School& school);

// The names of the exchange files: Data_Path + name, plain concatenation.
std::string DataPathFile(const School& school, const std::string& name);
// Data_Path + "Gen" + n.
std::string SignalFile(const School& school, std::int32_t n);

}  // namespace kestrin::school
