// Wardenp: watches the run directory it lies in and starts Kestrinp again
// after an orderly stop. Its window is its console: the countdown goes to
// standard output, errors to standard error; Ctrl-C is its Exit button.
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "common/platform.h"
#include "watchdog/watchdog.h"

namespace {

void PrintLine(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int /*argc*/, char** argv) {
  using namespace kestrin;
  using namespace kestrin::watchdog;
  try {
    ExitRequest::InstallSignalHandlers();
    const std::string exeDir = ExeDirFromArgv0(argv[0]);
    ChangeDirectory(exeDir);

    WatchdogOutput output;
    output.label = [](const std::string& caption) {
      if (!caption.empty()) PrintLine(caption);
    };
    output.error = [](std::string_view text) { ShowError(text); };
    output.note = PrintLine;
    const ProgramStarter starter = [](const std::string& program) {
      if (!StartDetachedWithLog(program)) return false;
      PrintLine("Started " + program + " (its output goes to " + program + ".log)");
      return true;
    };

    Watchdog watchdog(exeDir, starter, output);
    PrintLine("Kestrinp Check Program: watching " + exeDir +
              " (Kestrin.ini once a minute; Ctrl-C ends it)");
    return RunWatchdog(watchdog, TimerOptions{}, [] { return ExitRequest::Pending(); });
  } catch (const std::exception& e) {
    ShowError(e.what());
    return 1;
  }
}
