/*
 * Assembles a market from its settings: the settings and symbol table go in first, then the store,
 * evaluator and breeder are built on them. The parts get the market's own symbols and random
 * generator, so they work on the state that the market carries.
 */
#include "market/market.h"

#include "gp/generate.h"
#include "market/checkpoint.h"
#include "market/data_series.h"

namespace kestrin::market {

Market::Market(Warnings& w) : warnings(w) {}
Market::~Market() = default;

std::unique_ptr<Market> MakeMarket(const MarketSettings& settings, SeedClock clock,
                                   Warnings& warnings) {
  // Owned from the start, so a throw from a later step frees the half-built market.
  auto market = std::make_unique<Market>(warnings);
  market->settings = settings;
  market->clock = clock;
  market->symbols = gp::SymbolTable::Parse(settings.symbols);
  gp::CheckPopulationSize(settings.Full, settings.Grow);

  gp::TreeStoreOptions storeOptions;
  storeOptions.ownDir = settings.Tree_Path1;
  storeOptions.schoolDir = settings.Tree_Path2;
  market->store = std::make_unique<gp::TreeStore>(storeOptions, market->symbols, warnings);

  gp::EvalParams evalParams;
  evalParams.MaxExp = settings.MaxExp;
  evalParams.Theta1 = settings.Theta1;
  evalParams.Theta2 = settings.Theta2;
  evalParams.evaluateAtIncorrectOperatorText = "Incorrect operator";
  market->evaluator = std::make_unique<gp::Evaluator>(market->symbols, evalParams, warnings);

  gp::OperatorParams operatorParams;
  operatorParams.MutProb = settings.MutProb;
  operatorParams.DepthLimit = settings.DepthLimit;
  operatorParams.LeaveProb = settings.LeaveProb;
  // Needs the store made above, which is dereferenced here. The extra values, checkpoint cache and
  // file rotations stay null on return.
  market->breeder = std::make_unique<gp::Breeder>(*market->store, market->random, market->symbols,
                                                  warnings, operatorParams);

  market->dividends = std::make_unique<DividendFile>(settings.Tree_Path1 + "/Dstar.txt");
  return market;
}

}  // namespace kestrin::market
