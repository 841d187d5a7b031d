// The market checkpoint: "Backup1.txt" in Tree_Path1 (the previous one kept
// as "Backup11.txt"), holding the whole market state in text,
// MarketCheckpointLines(nX, nY) = 8840 + nX + nY lines. Kestrin.ini's Stop_No names the generation
// whose checkpoint Backup1.txt holds.
//
// Crash safety: Backup1.txt is always replaced atomically (the new text is
// written over the older Backup11.txt, then the two names are exchanged), so
// a restart never finds half a checkpoint. A kill
// between the Stop_No write and the new Backup1.txt leaves the checkpoint one
// generation behind the counter; FindResumeCheckpoint finds the checkpoint
// that matches a consistent state.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "market/market.h"
#include "protocol/checkpoint_layout.h"
#include "protocol/checkpoint_text.h"

namespace kestrin::market {

// The checkpoint text of the state through cache (protocol/checkpoint_text.h),
// the same as CheckpointText gives. The reference holds until the next call.
const std::string& CachedCheckpointText(CheckpointCache& cache, const MarketState& state, int nX,
                                        int nY, std::int32_t msgCount);

// The checkpoint text of the current state (the whole file).
std::string CheckpointText(const MarketState& state, int nX, int nY, std::int32_t msgCount);

// Writes Stop_No into Kestrin.ini (iniPath); then, unless this process has
// already written (or resumed from) the checkpoint of this generation (the
// files are left as they are), writes the new Backup1.txt over the older
// Backup11.txt and exchanges the two names (pump runs after it), then the
// exact state Backup1.exact (carrying market.runId), each atomically.
// The text is that of textOf when given, else of market.state; the exact
// state is always market.state's. (The checkpoint of an orderly stop at the
// end of a body: its text shows the state the body left, as the model gives
// it, and its exact state the top of the next body, from which a resume
// goes on.) Throws IoError.
void SaveMarketCheckpoint(Market& market, const std::string& iniPath, std::int32_t msgCount,
                          const std::function<void()>& pump = {},
                          const MarketState* textOf = nullptr);

// Where the lags of a checkpoint restored from its text stand. Every
// checkpoint at the top of a body holds them shifted for its generation
// (XValues[1] = NewPrice, YValues[1] = NewPrice + NewDividend); the
// checkpoint of an orderly stop at the end of a body holds them as the body
// left them, and the first body after a resume from its text shifts them
// (and reads the next line of extra values). Told apart by XValues[1]
// against NewPrice (a shifted checkpoint writes both from one value, so
// they read back equal) and YValues[1] against NewPrice + NewDividend
// (within the rounding of the three texts). A stop after a generation that
// changed neither the price nor the dividend by more than that reads as
// shifted. Without X_Var and Y_Var symbols: shifted.
enum class CheckpointLags { Shifted, AwaitShift };
CheckpointLags LagsAtCheckpoint(const MarketState& state, int nX, int nY);

// Restores the market state from Backup1.txt (state.Stop_No already set);
// positions the extra-values file (creating market.extra) when there are
// Extra_Var symbols, where the run stood when it wrote the checkpoint
// (LagsAtCheckpoint says whether that was at the top of the body of
// Stop_No or at the end of the one before). Returns the MsgCount the file
// holds. Throws IoError naming the file (and the line) when it is missing,
// short or damaged.
std::int32_t LoadMarketCheckpoint(Market& market);

// At a resume from the text alone (no exact state vouches for it), once
// Data1.txt (data1) is cut after the row of the checkpoint's generation:
// the checkpoint must show that row's state, its price P(t+1) and its
// counts of buyers, sellers and holders. A text of another run (another
// seed) does not, and throws IoError naming both files and what differs.
void CheckCheckpointAgainstStatistics(const Market& market, const std::string& data1);

// At a resume with Stop_No = k from Kestrin.ini: the generation to resume
// from.
//   Backup1.txt holds GEN=k                           -> k
//   Backup1.txt holds GEN=k-1                         -> k - 1
//   Backup1.txt missing, Backup11.txt holds GEN=k-1   -> k - 1, after restoring
//                                                       Backup11.txt as Backup1.txt
//   k = 1 and no checkpoint of generation 1           -> 0 (start afresh)
// A result other than k means the caller writes it back as Stop_No. Anything
// else throws IoError naming the files and what they hold.
int FindResumeCheckpoint(Market& market, int stopNoFromIni);

// The paths of the two files, and of the exact state beside them
// ("Backup1.exact", see protocol/checkpoint_files.h).
std::string Backup1Path(const MarketSettings& settings);
std::string Backup11Path(const MarketSettings& settings);
std::string ExactStatePath(const MarketSettings& settings);
// The hidden spare whose storage the next exact state is written over; it
// holds the previous state, and nothing reads it.
std::string ExactStateSparePath(const MarketSettings& settings);

// The layout of the text and the exact state is one list of fields
// (checkpoint.cpp, see protocol/checkpoint_layout.h). Its lines with nX X
// and nY Y symbols: 8840 + nX + nY.
int MarketCheckpointLines(int nX, int nY);
// The line (1-based) where a field of the text begins ("Ranking", "First",
// "NewDividend", ...); nullopt for a name the text does not hold.
std::optional<int> MarketCheckpointLine(std::string_view field, int nX, int nY);
// The byte offset of a field's first value in the exact state's values.
std::optional<std::size_t> MarketExactOffset(std::string_view field);
// The exact state's field names and sizes, in order, one a line: what
// kMarketExactLayout stands for.
std::string MarketLayoutSignature();

// The first value of a restored state that the market cannot take: offsets
// other than the two buffers, a ranking that is not the traders in some
// order, a negative count, a value of the clearing or the income step that
// is not finite.
std::optional<Flaw> FindMarketFlaw(const MarketState& state, std::int32_t msgCount);

// The values of the exact state: the whole market state, MsgCount, the
// generator's seed and the clock's position, each to the bit.
std::string MarketExactBytes(const Market& market, std::int32_t msgCount);
// The values read back and checked (FindMarketFlaw, GeneratorFlaw), not yet
// restored.
struct MarketExact {
  std::unique_ptr<MarketState> state;
  GeneratorState generator;
  std::int32_t msgCount = 0;
};
// Throws IoError naming name and what is wrong when the bytes do not fit the
// layout or a value is refused.
MarketExact DecodeMarketExact(const std::string& name, std::string bytes);
// Restores the market from them; returns MsgCount.
std::int32_t RestoreMarketExact(Market& market, MarketExact exact);
// Both at once.
std::int32_t RestoreMarketExact(Market& market, const std::string& name, std::string bytes);

}  // namespace kestrin::market
