// The generation loop of Kestrinp: the start-up (fresh or resumed), one
// generation body after another until Stop_No reaches Gen_No or a stop is
// requested, the end steps, and the failure path of a body.
//
// The loop runs in the calling thread and keeps the window alive by pumping
// events at fixed points. A test runs it in-process on a temporary run
// directory, with its own free-space query.
//
// Crash safety: a Kestrinp killed at any instant restarts from a consistent
// checkpoint. At a resume the driver lets FindResumeCheckpoint choose the
// checkpoint (writing its counter back as Stop_No when it is older than the
// one in Kestrin.ini), and cuts Data1.txt, Data2.txt and Learning.txt back
// to the generations that checkpoint covers, so that no generation is missing or
// written twice once the resumed run has written the rest.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/warnings.h"
#include "common/window.h"

namespace kestrin::market {

struct DriverOptions {
  // The run directory (ExeDir, ending with "/"): Kestrin.ini and the school's
  // program file are found there. Relative paths of the settings are taken
  // from the current directory, which the program makes ExeDir.
  std::string exeDir;
  // The free-space query of the timer tick (FreeSpaceBytes(".") when empty).
  EventPump::FreeSpaceQuery freeSpace;
  // The Exit button: true asks for an orderly stop at the end of the current
  // generation (the program passes ExitRequest::Pending; empty: never).
  EventPump::ExitCheck exitRequested;
  // Runs at every pump point, after the window's events, in the loop's
  // thread (the live page publishes its snapshot of the window there; empty:
  // nothing).
  std::function<void()> pumped;
  // The numbered messages (nullptr: none).
  std::FILE* out = stdout;
  // Draw the status line on out (a terminal).
  bool statusLine = false;
  // Warnings of the GP engine (stderr when nullptr).
  Warnings* warnings = nullptr;
  // The window to show the run in (nullptr: the driver's own, writing the
  // messages to out). A caller that serves the window elsewhere passes its
  // own; the driver publishes the progress at every timer tick and the
  // latest statistics row after each generation (Window::SetProgress,
  // Window::SetStatistics).
  Window* window = nullptr;
};

// How a run ended.
enum class RunOutcome {
  NormalEnd,  // Stop_No reached Gen_No: Stop_No = "0", Running = "0"
  Stopped,    // orderly stop (low disk space, Exit button, Exit from the school):
              // checkpoint written, Running = "0"
  Failed,     // a failure inside a generation: Running = "0", Exit = "1"
};

// Runs Kestrinp to its end and returns how it ended.
//
// A missing Kestrin.ini throws ConfigError with the text
// ExeDir + "Kestrin.ini" + " Not Found!" before anything is written. Other
// failures of the start-up, and failures in the steps of a body before its
// protected part (the reseed, the lag update, the checkpoint), throw the
// error (IoError, ConversionError, ConfigError, ArithmeticFault) with no
// further flag written: Running stays "1". A failure inside the protected
// part of a body takes the failure path and returns Failed; its text is
// reported on standard error.
//
// With LibraryProb not 0 the start-up checks, once all of Kestrin.ini is
// read and before the school is started, that KestrinA.ini agrees with it
// (CheckPairSettings); a disagreement is a start-up failure like any other:
// ConfigError with one message naming both keys and both values, Running
// already "1", nothing else written.
RunOutcome RunKestrinp(const DriverOptions& options);

// Cuts Data1.txt after its last complete row (ending with CR LF) whose
// generation (the first field) is at most generation; the header line is
// kept. A row that is not complete, and every later line, is removed.
// Throws IoError naming the file.
void TrimStatisticsFile(const std::string& path, std::int32_t generation);

// After TrimStatisticsFile(path, generation) at a resume: the last row must
// be of that generation, the one the checkpoint continues. Rows lost from
// the end of the file (a power cut can lose what was written in the last
// half minute) would leave a silent gap in the series: throws IoError
// naming the file and the missing generations.
void CheckStatisticsReach(const std::string& path, std::int32_t generation);

// Cuts Data2.txt before its first dump whose "Generation:" number is greater
// than generation or that is not complete (500 trader lines, each ending with
// CR LF). Throws IoError naming the file.
void TrimTraderFile(const std::string& path, std::int32_t generation);

}  // namespace kestrin::market
