// Kestrinp: the market simulator. Runs in the directory of its program file,
// where Kestrin.ini lies; Ctrl-C is the Exit button.
#include <exception>

#include "common/platform.h"
#include "market/console.h"
#include "market/driver.h"

int main(int /*argc*/, char** argv) {
  using namespace kestrin;
  try {
    market::DriverOptions options;
    options.exeDir = ExeDirFromArgv0(argv[0]);
    ChangeDirectory(options.exeDir);
    ExitRequest::InstallSignalHandlers();
    options.freeSpace = [] { return FreeSpaceBytes("."); };
    options.statusLine = market::Console::StdoutIsTerminal();
    const market::RunOutcome outcome = market::RunKestrinp(options);
    return outcome == market::RunOutcome::Failed ? 1 : 0;
  } catch (const std::exception& error) {
    ShowError(error.what());
    return 1;
  }
}
