// Reading KestrinA.ini. Every value is read as text with ReadIniString (a
// missing key reads as the empty text) and converted as its type says; the
// first key that fails ends the reading with a ConversionError naming the
// key, the file and the text found.
#pragma once

#include <string>

#include "school/school.h"

namespace kestrin::school {

// GetEnv: section Business_School, Full .. TryNo in order (Gen_No is read
// later), then the six symbol-list keys of section Common (raw texts).
void GetEnv(const std::string& iniPath, SchoolSettings& settings);

// The start-up keys: Data_File, ExData_File, Tree_Path (Common),
// Gen_No (Business_School), Stop_No, Do_Dim, Data_Path (Common).
void ReadStartupKeys(const std::string& iniPath, SchoolSettings& settings);

// DimA_File, DimB_File, DimC_File of section Common.
void ReadWindowNames(const std::string& iniPath, SchoolSettings& settings);

}  // namespace kestrin::school
