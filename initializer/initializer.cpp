/*
 * Turns a used run directory into one ready for a new run: flags go back to zero and old signal
 * files are deleted. The argument-checking RunPrimerp hands over to the one taking argv0, which
 * changes to the program's directory and calls PrepareFreshRun. The directory change comes first
 * because Tree_Path1 may be relative. PrepareFreshRun takes both run locks before it writes a flag
 * or deletes a signal file. Errors travel up as exceptions and become a message and status 1 in
 * RunPrimerp.
 */
#include "initializer/initializer.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "common/files.h"
#include "common/ini.h"
#include "common/platform.h"
#include "protocol/flags.h"
#include "protocol/run_lock.h"
#include "protocol/schema.h"
#include "protocol/signal_files.h"

namespace kestrin::initializer {
namespace {

// Blanks and control characters removed from both ends.
std::string Trim(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return std::string(s);
}

// stat follows symbolic links, so a link to a regular file counts as ordinary; a dangling link or
// a file that has just vanished gives false.
bool IsOrdinaryFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::vector<std::string> ListSignalFiles(const std::string& dir) {
  DIR* handle = dir.empty() ? nullptr : ::opendir(dir.c_str());
  if (handle == nullptr) {
    // errno is copied into text before the message is put together, since later calls could
    // overwrite it.
    const std::string why = dir.empty() ? "the setting is empty" : std::strerror(errno);
    throw IoError("Tree_Path1 '" + dir + "': cannot read the directory: " + why);
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(handle)) {
    const std::string name = entry->d_name;
    // The name is tested first, so stat runs only for candidates; d_name lacks the directory,
    // which has to be put in front.
    if (protocol::IsSignalFileName(name) && IsOrdinaryFile(dir + "/" + name)) names.push_back(name);
  }
  ::closedir(handle);
  // readdir promises no order; sorting makes the result repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

void PrepareFreshRun(const std::string& exeDir) {
  using protocol::ControlFlag;
  // Neither program may run while the flags are reset, nor start before
  // they are: both locks are held until the end.
  // Each names this process only once both are held: refused either, it
  // leaves both files naming their last holders.
  const protocol::RunLock marketLock =
      protocol::RunLock::Acquire(exeDir, protocol::RunRole::Market, protocol::HolderRecord::Later);
  const protocol::RunLock schoolLock =
      protocol::RunLock::Acquire(exeDir, protocol::RunRole::School, protocol::HolderRecord::Later);
  marketLock.RecordHolder();
  schoolLock.RecordHolder();
  const std::string marketIni = exeDir + std::string(protocol::kMarketSettingsFile);
  // A missing file is made by the writes below; one they cannot use is
  // refused before anything is reset.
  for (const std::string& ini : {marketIni, exeDir + std::string(protocol::kSchoolSettingsFile)}) {
    if (FileExists(ini) || !NotRegularFileText(ini).empty()) (void)CheckSettingsFile(ini);
  }
  const protocol::FlagFile market(marketIni);
  const protocol::FlagFile school(exeDir + std::string(protocol::kSchoolSettingsFile));
  for (ControlFlag flag :
       {ControlFlag::Running, ControlFlag::Exit, ControlFlag::Stop_No, ControlFlag::No_Memory}) {
    market.Clear(flag);
  }
  // Trimmed, so "  T  " names the directory T. A bad path is noticed only by ListSignalFiles
  // below, after the flags of both files are cleared.
  const std::string treePath = Trim(ReadIniString("Common", "Tree_Path1", marketIni));
  school.Clear(ControlFlag::Running);
  school.Clear(ControlFlag::Stop_No);
  // The list is complete before the first deletion, so the directory is not changed while it is
  // being read.
  for (const std::string& name : ListSignalFiles(treePath)) DeleteFile(treePath + "/" + name);
}

int RunPrimerp(const char* argv0) {
  try {
    const std::string exeDir = ExeDirFromArgv0(argv0);
    ChangeDirectory(exeDir);
    PrepareFreshRun(exeDir);
    return 0;
  } catch (const protocol::RunLockHeld& e) {
    // Only a refused lock allows the words "nothing was reset"; other errors can come after flags
    // were cleared.
    ShowError(std::string("Primerp: ") + e.what() + ": nothing was reset");
    return 1;
  } catch (const std::exception& e) {
    ShowError(std::string("Primerp: ") + e.what());
    return 1;
  }
}

int RunPrimerp(int argc, char** argv) {
  if (argc <= 1) return RunPrimerp(argc > 0 ? argv[0] : nullptr);
  if (argc == 2 && std::string_view(argv[1]) == "--schema") {
    const std::string json = protocol::SchemaJson();
    // Output is buffered, so a full disk may show only at the flush; status 0 needs both steps to
    // succeed.
    return std::fwrite(json.data(), 1, json.size(), stdout) == json.size() &&
                   std::fflush(stdout) == 0
               ? 0
               : 1;
  }
  std::fputs("usage: Primerp [--schema]\n", stderr);
  return 2;
}

}  // namespace kestrin::initializer
