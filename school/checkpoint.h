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

#include "school/school.h"

namespace kestrin::school {

inline constexpr int kCheckpointLines = 1867;

// The checkpoint text of the current state.
std::string FormatSchoolCheckpoint(const School& school);
// The same text, copying from the text `pieces` were last used for what it
// holds again (a history value, a score, the TreeNo table) instead of
// formatting it anew; pieces then describe the new text. The reference
// holds until the next call with the same pieces.
const std::string& FormatSchoolCheckpoint(const School& school, CheckpointPieces& pieces);

// SaveSchoolCheckpoint: keeps the old "Backup2.txt" as "Backup22.txt", writes
// the new "Backup2.txt", then the exact state "Backup2.exact" (carrying
// school.runId), then Stop_No into KestrinA.ini. The files are replaced
// atomically, and "Backup2.txt" exists at every instant once it has been
// written, so a process killed at any point leaves a whole checkpoint (the
// new text is written over the older "Backup22.txt" and the two names then
// exchanged). The exact state is written the same way over a hidden spare,
// ".Backup2.exact.spare", that nothing reads. Both pairs stay open in
// school.checkpointFile and school.exactStateFile from the first save on. A
// failed write throws IoError.
void SaveSchoolCheckpoint(School& school);

// Data_Path + "Backup2.exact".
std::string ExactStatePath(const School& school);
// The values of the exact state: the scores of this generation and of the
// one before (first, see protocol/checkpoint_files.h), the counter, the
// buffers, TreeNo, the data lines, the histories, the extra values, the
// generator's seed and the clock's position, each to the bit.
std::string SchoolExactBytes(const School& school);
// Restores them (name for errors). Throws IoError when the bytes do not fit
// the layout.
void RestoreSchoolExact(School& school, const std::string& name, std::string bytes);

// At a restart: when "Backup2.txt" holds the generation after KestrinA.ini's
// Stop_No, the process ended between the two writes of a save; Stop_No
// becomes the checkpoint's counter and is written back into KestrinA.ini.
// Throws IoError when the write fails.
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
// LoadSchoolCheckpoint); name is used in error messages.
void ParseSchoolCheckpoint(const std::string& name, std::string text, School& school);

}  // namespace kestrin::school
