// One market of a Kestrinp process and everything its operations work with,
// gathered in one plain struct that is passed explicitly (a test can build
// two markets side by side).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/files.h"
#include "common/random.h"
#include "common/seed_clock.h"
#include "common/warnings.h"
#include "gp/evaluate.h"
#include "gp/operators.h"
#include "gp/symbols.h"
#include "gp/tree_store.h"
#include "market/learning_log.h"
#include "market/market_state.h"
#include "market/settings.h"

namespace kestrin {
class CheckpointCache;  // protocol/checkpoint_text.h
}  // namespace kestrin

namespace kestrin::market {

class DividendFile;     // market/data_series.h
class ExtraValuesFile;  // market/data_series.h

struct Market {
  MarketSettings settings;
  gp::SymbolTable symbols;
  MarketState state;
  Random random;
  SeedClock clock;
  Warnings& warnings;
  std::unique_ptr<gp::TreeStore> store;      // Tree_Path1 (own) and Tree_Path2 (school)
  std::unique_ptr<gp::Evaluator> evaluator;  // MaxExp, Theta1, Theta2
  std::unique_ptr<gp::Breeder> breeder;      // MutProb, DepthLimit, LeaveProb
  std::unique_ptr<DividendFile> dividends;   // Tree_Path1 + "/Dstar.txt"
  std::unique_ptr<ExtraValuesFile> extra;    // ExData_File, when Extra_Var is not empty
  // The GEN of Backup1.txt as this process last wrote or read it (-1:
  // unknown), so that a save does not read back what it wrote itself.
  std::int32_t backupGen = -1;
  // The run's identity (key Run of Kestrin.ini), carried by the exact state.
  std::string runId;
  // The formatted numbers of the last checkpoint written.
  std::unique_ptr<kestrin::CheckpointCache> checkpointCache;
  // Backup1.txt and Backup11.txt, kept open from one save to the next.
  std::unique_ptr<FileRotation> checkpointFile;
  // Backup1.exact and its spare, the same.
  std::unique_ptr<FileRotation> exactStateFile;
  // What the last learning pass tried and accepted (Learning.txt).
  LearningCounters learning;

  // Out of line: the data-file types are complete only there.
  explicit Market(Warnings& w);
  ~Market();
  Market(const Market&) = delete;
  Market& operator=(const Market&) = delete;
};

// Builds a market from its settings: parses the symbol table, checks the
// configuration (symbol count, population size), makes the store, the
// evaluator and the breeder. Opens no data file. Throws ConfigError.
std::unique_ptr<Market> MakeMarket(const MarketSettings& settings, SeedClock clock,
                                   Warnings& warnings);

}  // namespace kestrin::market
