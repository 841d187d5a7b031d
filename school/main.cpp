// KestrinAp, the business school. Started by Kestrinp (detached, its output
// appended to KestrinAp.log in the run directory); takes no arguments.
#include <cstdio>
#include <exception>
#include <string>

#include "common/platform.h"
#include "common/warnings.h"
#include "common/window.h"
#include "school/driver.h"

int main(int /*argc*/, char** argv) {
  using namespace kestrin;
  std::string exeDir;
  try {
    exeDir = ExeDirFromArgv0(argv[0]);
    ChangeDirectory(exeDir);
  } catch (const std::exception& e) {
    ShowError(e.what());
    return 2;
  }
  Warnings warnings;
  Window window(stdout);
  return school::RunKestrinAp(exeDir, window, warnings);
}
