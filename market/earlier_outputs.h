// The outputs of an earlier run in the directory of a fresh start.
//
// A fresh start writes Data1.txt, Data2.txt, Learning.txt, the reports, the
// trees and the checkpoints anew. When the run directory still holds those
// of an earlier run (its Data1.txt has a row: the run finished, was stopped,
// or was prepared afresh with Primerp), they are moved aside first, never
// overwritten: into "Earlier/run-<Run>/" in the run directory, <Run> being
// the earlier run's identity (the key Run of Kestrin.ini before the fresh
// start draws its own), "-2", "-3", ... added when that name is taken.
//
// What moves (those that exist), each keeping its path relative to the run
// directory (a directory outside the run directory goes to "Tree_Path1/" or
// "Tree_Path2/" in the earlier run's directory):
//   - in Tree_Path1: Data1.txt, Data2.txt, Learning.txt, Mape.txt, the
//     checkpoints Backup1.txt, Backup11.txt, Backup1.exact, Backup2.txt,
//     Backup22.txt, Backup2.exact, and the history sets Historyk.* and
//     History1.*;
//   - the tree directories Tree_Path1 + d and Tree_Path2 + d, d = 0 to 9
//     (trees and best-trader reports), named as the programs name them: the
//     digit appended to the configured text, inside the directory when it
//     ends with a separator, beside it when not ("Mkt" gives "Mkt0");
//   - Manifest.json, the earlier run's record.
// Kestrin.ini and KestrinA.ini are copied beside them, so the directory
// shows what produced its outputs. What the new run reads stays where it is:
// the settings, Data_File and the window files (the end of the earlier run
// wrote them, and the new run continues the series from them), the
// dividends, ExData_File, and the programs' logs.
//
// Every move is a rename within the run directory's file system; Data1.txt
// moves last. Before the first move the name of the directory is written
// into "Earlier/.moving", and the fresh start takes it away once its
// manifest names that directory (EndEarlierMove): a start that was killed
// or failed half-way finds the marker at its next try and goes on moving
// into the same directory, so the earlier run's outputs never end up split
// over two.
#pragma once

#include <optional>
#include <string>

namespace kestrin::market {

struct OutputPlaces {
  std::string runDir;     // absolute, ending with "/": Kestrin.ini lies there
  std::string treePath1;  // Tree_Path1 as the settings give it
  std::string treePath2;  // Tree_Path2
};

// Whether Tree_Path1 holds the Data1.txt of an earlier run with at least one
// row. Never throws.
[[nodiscard]] bool HoldsEarlierOutputs(const OutputPlaces& places);

// Moves the earlier run's outputs aside as above, when there are any, or
// goes on with a move that a start before this one left half done. Returns
// the directory they went to, relative to the run directory and ending
// with "/" ("Earlier/run-1a2b/"), or nullopt when there was nothing to
// move. earlierRun is the earlier run's identity ("" when unknown). Going
// on, an output that is already in the directory stays where it is (a
// tree directory the start before made anew, empty, after the move).
// Throws IoError naming the path that could not be moved.
std::optional<std::string> MoveEarlierOutputs(const OutputPlaces& places,
                                              const std::string& earlierRun);

// Ends the move: takes away the marker of the move in progress, once the
// new run's manifest names the directory. Throws IoError naming the marker
// when it cannot be removed.
void EndEarlierMove(const std::string& runDir);

// A fresh start refuses before it writes anything when the earlier run's
// outputs could not be moved: "Earlier" in the run directory is not a
// directory. Throws IoError naming it; nothing when there is nothing to
// move.
void CheckEarlierOutputsCanMove(const OutputPlaces& places);

}  // namespace kestrin::market
