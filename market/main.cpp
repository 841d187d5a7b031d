// Kestrinp: the market simulator. Runs in the directory of its program file,
// where Kestrin.ini lies; Ctrl-C is the Exit button.
#include <malloc.h>

#include <exception>

#include "common/platform.h"
#include "common/window.h"
#include "market/console.h"
#include "market/driver.h"
#include "protocol/flags.h"
#include "window/live_page.h"

int main(int /*argc*/, char** argv) {
  using namespace kestrin;
  // Every generation builds and drops texts of up to a few megabytes (the
  // checkpoint, its exact state, the trader dumps). Kept in the heap, their
  // memory is reused; by default the allocator hands it back to the kernel
  // and faults it in again, which cost a fifth of a millisecond of system
  // time per generation.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
  try {
    market::DriverOptions options;
    options.exeDir = ExeDirFromArgv0(argv[0]);
    ChangeDirectory(options.exeDir);
    // The first Ctrl-C (or SIGTERM) stops the run in order; a second one,
    // for a user who cannot wait, ends the process at once.
    ExitRequest::InstallSignalHandlers(
        "Kestrinp: stop requested: the run stops in order and saves a checkpoint to resume from "
        "(Ctrl-C "
        "again ends at once, without saving)\n",
        "Kestrinp: ended at once by a second stop request: the generation in progress was not "
        "saved; the next "
        "start of ./Kestrinp resumes from the last checkpoint\n");
    options.freeSpace = [] { return FreeSpaceBytes("."); };
    options.statusLine = market::Console::StdoutIsTerminal();

    // The live page, when [Window] Port in Kestrin.ini turns it on: it serves
    // the window the run is shown in, and stops with the run.
    Window mainWindow(options.out);
    const auto page = window::StartConfiguredPage(
        options.exeDir + std::string(protocol::kMarketSettingsFile),
        options.exeDir + "Kestrin.token", mainWindow, options.out, options.statusLine);
    options.window = &mainWindow;
    // The Exit button: Ctrl-C (SIGINT, SIGTERM), or the page's Exit.
    options.exitRequested = [&page] {
      return ExitRequest::Pending() || (page && page->ExitRequested());
    };
    // The page shows what the run has published at its pump points.
    if (page) options.pumped = [&page] { page->Publish(); };

    const market::RunOutcome outcome = market::RunKestrinp(options);
    return outcome == market::RunOutcome::Failed ? 1 : 0;
  } catch (const std::exception& error) {
    ShowError(error.what(), error);
    return 1;
  }
}
