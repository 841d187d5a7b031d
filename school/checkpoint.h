// The school's checkpoint: "Backup2.txt" in Data_Path (1867 lines), the
// previous one kept as "Backup22.txt", and Stop_No in KestrinA.ini.
//
// Line 1 "GEN=" Stop_No "  First=" First "  Second=" Second; DataLine1 and
// DataLine2 (16 lines each, fixed 12.5); TreeNo[1..1000] (integers); one
// line "First Second"; DimA, DimB, DimC (111 lines each) and MapeTable
// (500 lines) in the 23-character scientific form. Lines end with CRLF.
//
// The models themselves are their tree files; the checkpoint records which
// file each slot uses and where the two buffers are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/checkpoint_files.h"
#include "school/school.h"

namespace kestrin::school {

// The layout of the text and the exact state is one list of fields
// (checkpoint.cpp, see protocol/checkpoint_layout.h). Its lines: 1867.
int SchoolCheckpointLines();
// The line (1-based)
// where a field of the text begins ("TreeNo", "First", "DimB", ...); nullopt
// for a name the text does not hold.
std::optional<int> SchoolCheckpointLine(std::string_view field);
// The byte offset of a field's first value in the exact state's values.
std::optional<std::size_t> SchoolExactOffset(std::string_view field);
// The exact state's field names and sizes, in order, one a line: what
// kSchoolExactLayout stands for.
std::string SchoolLayoutSignature();

// The checkpoint text of the current state.
std::string FormatSchoolCheckpoint(const School& school);
// The same text, copying from the text `pieces` were last used for what it
// holds again (a history value, a score, the TreeNo table) instead of
// formatting it anew; pieces then describe the new text. The reference
// holds until the next call with the same pieces.
const std::string& FormatSchoolCheckpoint(const School& school, CheckpointPieces& pieces);

// The checkpoint is written in two parts, each at its own moment.
//
// Backup2.txt holds the state at the start of a generation, as the model
// gives it: written at the start of every generation (the old one kept as
// Backup22.txt), and once more at a stop, so that Backup22.txt then holds an
// identical copy. A finished run thus leaves the starts of its last two
// generations, Gen_No - 1 and Gen_No - 2.
//
// The exact state and Stop_No hold the same state, and are written earlier:
// at the end of the generation before, before its signal file is deleted.
// Once that file is gone the market goes on and never creates it again, so
// a process ended between the delete and the next start must resume from
// the completed generation, which only the exact state then holds.

// SaveSchoolExactState: formats the checkpoint text of the current state
// (kept for WriteSchoolCheckpointText: school.checkpointTextCurrent becomes
// true, and the caller sets it false when the state changes), writes the
// exact state
// "Backup2.exact" carrying school.runId and the text's digest, then Stop_No
// into KestrinA.ini. The exact state is written atomically over a hidden
// spare, ".Backup2.exact.spare", that nothing reads; the pair stays open in
// school.exactStateFile. A failed write throws IoError.
void SaveSchoolExactState(School& school);

// WriteSchoolCheckpointText: keeps the old "Backup2.txt" as "Backup22.txt"
// and writes the checkpoint text of the current state as the new
// "Backup2.txt": the text SaveSchoolExactState formatted while
// school.checkpointTextCurrent says it is still the current state's, else
// formatted anew. The
// text is written over the older "Backup22.txt" and the two names then
// exchanged, so "Backup2.txt" exists and is whole at every instant once it
// has been written. The pair stays open in school.checkpointFile. A failed
// write throws IoError.
void WriteSchoolCheckpointText(School& school);

// SaveSchoolCheckpoint: the whole checkpoint at once, SaveSchoolExactState
// then WriteSchoolCheckpointText.
void SaveSchoolCheckpoint(School& school);

// Data_Path + "Backup2.exact".
std::string ExactStatePath(const School& school);
// The values of the exact state: the scores of this generation and of the
// one before (first, see protocol/checkpoint_files.h), the counter, the
// buffers, TreeNo, the data lines, the histories, the extra values, the
// generator's seed and the clock's position, each to the bit.
std::string SchoolExactBytes(const School& school);
// Restores them (name for errors). Throws IoError, and restores nothing,
// when the bytes do not fit the layout or a value is refused (offsets other
// than the two buffers, a TreeNo beyond 0..1000, a score that is NaN or
// negative, a data or history value that is not finite).
// Its values must hold generation gen (the header's).
void RestoreSchoolExact(School& school, const std::string& name, std::string bytes,
                        std::int32_t gen);

// Which generation the exact state restores, at a restart with Stop_No
// from KestrinA.ini (nullopt: the text checkpoint alone). It must name this
// run and Stop_No or the generation after it (ended between the exact state
// and Stop_No), and either be the state of "Backup2.txt" or "Backup22.txt"
// (by the digest of the file; see MatchExactState), or be whole on its own
// (its values give the text of its digest) while "Backup2.txt" is not of a
// later generation: the process ended after the end of a generation and
// before the text of the next one's start.
std::optional<std::int32_t> MatchSchoolExactState(const School& school, const ExactState& exact);

// Whether the exact state is whole on its own: its values give the text
// whose digest it carries.
[[nodiscard]] bool IsWholeExactState(const ExactState& exact);

// At a restart from the text checkpoint alone: when "Backup2.txt" holds the
// generation after KestrinA.ini's Stop_No (a save of an earlier version,
// ended between the text and Stop_No), Stop_No becomes the checkpoint's
// counter. When it holds the generation before (ended after Stop_No and
// before the next start's text, its exact state lost), the generation is
// done again from the text while its signal file is still there; once that
// is gone the market has gone on without it, and the restart is refused
// (IoError naming both). Stop_No is written back into KestrinA.ini when it
// changes. Throws IoError when the write fails.
void ReconcileStopNo(School& school);

// Positions ExData_File for a restart at Stop_No (when there are extra
// variables) where the run stood: it has read one line in each of the
// generations 1..Stop_No - 1 (ReadNextExtraLine), so ExtraValues hold line
// Stop_No - 1 and the next generation reads line Stop_No, counting
// cyclically.
// Throws IoError when the file cannot be read or holds a token that is not a
// number.
void PositionExtraFile(School& school);

// One line of ExData_File into ExtraValues[1..ExtraVarCount], the rest of
// the line skipped.
void ReadExtraLine(School& school);
// A generation's read: ReadExtraLine, and back to the file's start at its end.
void ReadNextExtraLine(School& school);

// LoadSchoolCheckpoint: positions ExData_File, then restores DataLine1,
// DataLine2, TreeNo, First, Second, DimA, DimB, DimC and MapeTable from
// "Backup2.txt". Throws IoError for a missing file, one with fewer lines
// than the layout, or a value that is not a number (naming file and line).
void LoadSchoolCheckpoint(School& school);

// The restore of the state from checkpoint text (the second part of
// LoadSchoolCheckpoint); name is used in error messages. The values are
// checked as an exact state's are; a refused one throws IoError naming the
// file and its line, and nothing is restored.
void ParseSchoolCheckpoint(const std::string& name, std::string text, School& school);

}  // namespace kestrin::school
