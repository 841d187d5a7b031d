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

// SaveSchoolCheckpoint: keeps the old "Backup2.txt" as "Backup22.txt", writes
// the new "Backup2.txt", then writes Stop_No into KestrinA.ini. Both files
// are replaced atomically, and "Backup2.txt" exists at every instant once it
// has been written, so a process killed at any point leaves a whole
// checkpoint. A failed rotation is ignored; a failed write throws IoError.
void SaveSchoolCheckpoint(School& school);

// The counter of the "GEN=" line of the checkpoint file at path; nullopt when
// the file is missing or its first line has no such counter.
std::optional<std::int32_t> ReadCheckpointGen(const std::string& path);

// At a restart: when "Backup2.txt" holds the generation after KestrinA.ini's
// Stop_No, the process ended between the two writes of a save; Stop_No
// becomes the checkpoint's counter and is written back into KestrinA.ini.
// Throws IoError when the write fails.
void ReconcileStopNo(School& school);

// Positions ExData_File for a restart at Stop_No (when there are extra
// variables): ExtraValues hold line Stop_No (counting with the wrap-around
// rule below) and the file is left open at the next line.
// Throws IoError when the file cannot be read or holds a token that is not a
// number.
void PositionExtraFile(School& school);

// One line of ExData_File into ExtraValues[1..ExtraVarCount], the rest of
// the line skipped.
void ReadExtraLine(School& school);

// LoadSchoolCheckpoint: positions ExData_File, then restores DataLine1,
// DataLine2, TreeNo, First, Second, DimA, DimB, DimC and MapeTable from
// "Backup2.txt". Throws IoError for a missing file, one with fewer lines
// than the layout, or a value that is not a number (naming file and line).
void LoadSchoolCheckpoint(School& school);

// The restore of the state from checkpoint text (the second part of
// LoadSchoolCheckpoint); name is used in error messages.
void ParseSchoolCheckpoint(const std::string& name, std::string text, School& school);

}  // namespace kestrin::school
