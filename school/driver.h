// KestrinAp as a whole: start-up (fresh run or restart), the generation loop
// and its hand-over with Kestrinp through files, and the end of the run.
//
// Hand-over for generation n: Kestrinp rewrites Data_File and the window
// files, then creates the empty signal file Data_Path + "Gen" + n. The
// school waits for it, reads the data, counts the generation, evolves or
// copies its models, replaces "Mape.txt", saves its checkpoint and only then
// deletes the signal file; Kestrinp reads "Mape.txt" once the signal file is
// gone.
//
// The school's window is its standard output (the log it runs with).
#pragma once

#include <cstdint>
#include <string>

#include "common/window.h"
#include "school/school.h"

namespace kestrin::school {

// How a run ended.
enum class RunEnd {
  Normal,   // Stop_No reached Gen_No
  Stopped,  // Exit = "1" read while waiting
  Failed,   // a generation failed; Exit = "1" written into Kestrin.ini
};

// The whole program from its ExeDir (ending with "/"; the current directory
// is already ExeDir). Returns the process exit status: 0 after a normal end
// or a requested stop, 1 after a failed generation, 2 when the start-up or
// the final save fails (the error text on standard error, no flag reset).
int RunKestrinAp(const std::string& exeDir, Window& window, Warnings& warnings);

// Start-up steps 2..8: settings, flags, seeding, then the fresh start (data
// read, initial population scored) or the restart (checkpoint restored).
// Throws on any failure (start-up failures are not guarded).
void StartUp(School& school, Window& window);

// At the start: refuses, with ConfigError naming the file to mend, a start
// at generation s that the market now running cannot go on with
// (protocol::PairAgrees), before the school writes or deletes a file of the
// exchange; why says where s comes from. Without a running market (a school
// started by hand) nothing is checked. Otherwise writes Agreed = 1 into
// KestrinA.ini, for which the market waits. The second form checks Stop_No.
void CheckAgreement(const School& school, std::int32_t s, const std::string& why);
void CheckAgreement(const School& school, const std::string& why);

// A school with no generation left (Stop_No at Gen_No) whose market still
// runs: the market was ended in its own last generation and does it again,
// publishing the signal file of Gen_No - 1 once more, and it ends without
// waiting for the file to go. Deletes that file whenever it appears, until
// the market has ended, so that the run ends as it would have straight
// through (a file left when the market ended first is deleted too).
void AwaitMarketsLastGeneration(School& school);

// The generation loop; returns how it ended. Failures inside a generation
// are handled here (Exit = "1" into Kestrin.ini, ExitFlag set).
RunEnd RunGenerations(School& school, Window& window);

// After the loop: the checkpoint after a stop (after a failure the one of the
// failed generation's start stays), then Running = "0"; after a normal end
// Stop_No = "0" and Running = "0" in one write. Throws when the save fails.
void EndOfRun(School& school, RunEnd end);

// Waits for Data_Path + "Gen" + n. Returns when it exists, or with ExitFlag
// set when Kestrin.ini holds Exit = "1" (read every 50 ms), when the school's
// market has ended (OrphanedAt, looked at every 500 ms once the wait has
// lasted that long) or a read fails.
// The signal file of n - 1, already done, is deleted whenever it appears (a
// market resumed one generation behind publishes it again).
// Sleeps between looks and wakes when a file appears in Data_Path's
// directory, so it costs no processor time and notices the signal at once.
void WaitForGeneration(School& school, std::int32_t n);

// In the wait for generation n: when the market the school belongs to (the
// holder of Kestrinp.lock when the school started) no longer holds its lock,
// says so on standard error and sets ExitFlag, so that the school ends as on
// Exit, with its checkpoint, and the next start of Kestrinp resumes the pair.
// Returns true then.
bool OrphanedAt(School& school, std::int32_t n);

// Data_File (DataLine1, DataLine2), the next line of ExData_File, and the
// three window files when Do_Dim = 0. Throws IoError.
void ReadGenerationData(School& school);
void ReadDataFile(School& school);
void ReadWindowFiles(School& school);

// Replaces Data_Path + "Mape.txt" atomically with the 500 scores
// (protocol::WriteScores).
void WriteMape(const School& school);

// Deletes path, retrying (with a short sleep) until it is gone. Throws
// DiskError when the disk refuses the delete (EIO, EROFS): that never passes.
void DeleteUntilGone(const std::string& path);

}  // namespace kestrin::school
