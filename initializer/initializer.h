// Primerp: prepares a run directory for a fresh run.
//
// It resets the control flags of Kestrin.ini and KestrinA.ini (both in the
// program's directory) and deletes the generation signal files of the last
// run: every ordinary file of Tree_Path1 whose name begins with "Gen"
// (letters compared without regard to case). Everything else is left alone.
#pragma once

#include <string>
#include <vector>

namespace kestrin::initializer {

// The whole work, in this order: Running, Exit, Stop_No, No_Memory := "0" in
// Kestrin.ini; Tree_Path1 read; Running, Stop_No := "0" in KestrinA.ini; the
// "Gen*" files of Tree_Path1 deleted (a file that cannot be deleted stays).
// Settings files that do not exist are created holding only these keys.
// Throws IoError when Tree_Path1 is empty or cannot be read as a directory;
// the flags are reset by then. exeDir ends with "/".
// Holds both run locks (Kestrinp.lock, KestrinAp.lock) while it works; when
// a program holds one, throws protocol::RunLockHeld naming its process id
// and changes nothing.
void PrepareFreshRun(const std::string& exeDir);

// The names in dir of the ordinary files whose names begin with "Gen"
// (without regard to case), sorted. Throws IoError naming dir when it cannot
// be read.
std::vector<std::string> ListSignalFiles(const std::string& dir);

// The program: works in the directory of argv0 and runs PrepareFreshRun. Returns
// the exit status: 0, or 1 after writing the error to standard error.
int RunPrimerp(const char* argv0);

// The program with its arguments: none runs RunPrimerp; "--schema" prints
// the schema of the settings keys and output columns as JSON
// (protocol/schema.h) and touches nothing; anything else is a usage error
// (status 2).
int RunPrimerp(int argc, char** argv);

}  // namespace kestrin::initializer
