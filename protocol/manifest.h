// The run manifest: a record, in the run directory, of what produced a run's
// outputs and what happened to it. Kestrinp writes it; the experiment tools
// and a researcher read it.
//
// "Manifest.json" beside Kestrin.ini, JSON, replaced atomically at every
// write (a reader sees the old record or the new one, never half of one):
//
//   {
//     "format": 1,
//     "program": "Kestrinp",
//     "version": "<git describe of the build>",
//     "host": "<host name>",
//     "run_dir": "/abs/run/",
//     "seed": {"source": "Seed" | "clock", "value": S, "repeat": "..."},
//     "clock_seed": S,            (a clock-seeded run only)
//     "status": "running" | "stopped" | "finished" | "failed",
//     "started": "<UTC time of the fresh start>",
//     "ended": "<UTC time of the last end>" | null,
//     "gen_no": N, "generations_done": k,
//     "message": "<the failure's text>" | "",
//     "earlier_outputs": "<where a fresh start moved the outputs of the
//                         run before it, relative to the run directory>",
//                                 (only when it moved them)
//     "events": [
//       {"event": "fresh start" | "resume" | "stop" | "end" | "failure",
//        "time": "<UTC>", "generation": g},
//       ...
//     ],
//     "settings": {"Kestrin.ini": {"<Section>": {"<Key>": "<value>", ...}, ...},
//                  "KestrinA.ini": {...}},
//     "no_effect": [{"file": "...", "section": "...", "key": "...", "why": "..."}, ...]
//   }
//
// Settings are the values as the programs read them (ReadIniString: blanks
// around a value dropped, "Not_Found" read as empty), at the latest start.
// Times are UTC, ISO 8601, to the second. Each event line of the array is
// one line of the file; a resume keeps the events of the earlier starts.
//
// Seeding. A run whose Kestrin.ini has a Seed uses it. A run without one is
// clock-seeded: its fresh start takes one reading of the wall clock (the
// milliseconds of the day) and from then on counts on from it exactly as if
// that reading were its Seed; the reading is kept in the manifest, where a
// resume and the school started with the run find it. Writing the reading
// as Seed into [Common] of both settings files repeats the run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/files.h"

namespace kestrin::protocol {

inline constexpr std::string_view kManifestFile = "Manifest.json";
// A manifest holds a few dozen keys and short texts.
inline constexpr ReadLimit kManifestLimit{std::size_t{1} << 20, "a run manifest"};

// The status values of a run, as the manifest and the experiment database
// spell them.
enum class RunStatus { Running, Stopped, Finished, Failed };
std::string_view StatusText(RunStatus status);

// The clock seed kept in the manifest of runDir (ending with "/"), if the
// manifest exists and records one. Never throws.
std::optional<std::uint32_t> ReadClockSeed(const std::string& runDir);

// The manifest of one market process. Each call that records something
// rewrites the whole file at once; a failed write throws IoError naming the
// file.
class RunManifest {
 public:
  // runDir: the run directory, ending with "/" (Kestrin.ini and KestrinA.ini
  // are read there).
  explicit RunManifest(std::string runDir);

  // The seed of a run whose Kestrin.ini has no Seed: at a fresh start a new
  // reading of the wall clock; at a resume the one the manifest kept (a new
  // reading when it has none). Remembered for the next write.
  std::uint32_t ClockSeed(bool fresh);
  // The run's Seed as read from Kestrin.ini (its text), for the record.
  void SetSeedText(std::string text) { seedText_ = std::move(text); }
  // Where the fresh start about to be recorded moved the outputs of the run
  // before it ("Earlier/run-1a2b/"); kept by the resumes of the run.
  void SetEarlierOutputs(std::string dir) { earlierOutputs_ = std::move(dir); }

  // A start: fresh (a new record; the events of an earlier run are
  // dropped) or resumed at generation (the earlier events kept). Re-reads
  // both settings files. genNo is the run's last generation.
  void Started(bool fresh, std::int32_t generation, std::int32_t genNo);
  // An orderly stop with its checkpoint at generation.
  void Stopped(std::int32_t generation);
  // The normal end after generation.
  void Finished(std::int32_t generation);
  // A failure (in a generation, or of the start-up), with its text.
  void Failed(std::int32_t generation, std::string_view message);

  // Whether Started has recorded a start in this process.
  [[nodiscard]] bool HasStarted() const { return !started_.empty(); }

  [[nodiscard]] std::string Path() const { return runDir_ + std::string(kManifestFile); }

 private:
  void Record(std::string_view event, std::int32_t generation, RunStatus status);
  void Write() const;

  std::string runDir_;
  std::string seedText_;
  std::optional<std::uint32_t> clockSeed_;
  std::string started_;
  std::string ended_;
  std::string events_;  // the event lines, each ending with ",\n" but the last
  RunStatus status_ = RunStatus::Running;
  std::int32_t genNo_ = 0;
  std::int32_t done_ = 0;
  std::string message_;
  std::string earlierOutputs_;
};

// The text of a JSON string literal for text (quotes included).
std::string JsonString(std::string_view text);

}  // namespace kestrin::protocol
