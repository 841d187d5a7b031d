// A small market in a temporary run directory, for the tests of the market
// model. Test code only.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/test_files.h"
#include "common/warnings.h"
#include "gp/tree.h"
#include "gp/tree_store.h"
#include "market/market.h"
#include "market/settings.h"

namespace kestrin::market::testing {

// Symbols: 1..4 + - * %, 5 X00, 6 X01, 7 Y00, 8 Y01, 9 R (the constant).
inline MarketSettings SmallSettings(const std::string& root) {
  MarketSettings s;
  s.H0 = 1;
  s.M0 = 100;
  s.Irate = 0.1L;
  s.Beta = 0.00002L;
  s.Full = s.Grow = 50;
  s.Reproduct = 50;
  s.Mutation = 100;
  s.MutProb = 3.3L;
  s.DepthLimit = 17;
  s.LeaveProb = 5;
  s.MaxExp = 1700;
  s.MutMode = 0;
  s.G_Gap = 20;
  s.LibraryProb = 0;
  s.Lambda = 0.5L;
  s.Theta1 = 0.5L;
  s.Theta2 = 0.0001L;
  s.Theta3 = 0.0133L;
  s.TryNo = 5;
  s.symbols = {"+\\-\\*\\%\\", "", "X00\\X01\\", "Y00\\Y01\\", "", "R"};
  s.Tree_Path1 = root + "/own/";
  s.Tree_Path2 = root + "/school/";
  s.ExData_File = root + "/extra.txt";
  s.Gen_No = 100;
  return s;
}

struct ModelFixture {
  kestrin::testing::TempDir dir;
  std::vector<std::string> warningLines;
  Warnings warnings{[this](std::string_view line) { warningLines.emplace_back(line); }};
  std::unique_ptr<Market> market;

  // adjust may change the settings before the market is made.
  explicit ModelFixture(const std::function<void(MarketSettings&)>& adjust = {},
                        std::uint32_t seed = 1) {
    MarketSettings settings = SmallSettings(dir.path());
    if (adjust) adjust(settings);
    for (const std::string& base : {settings.Tree_Path1, settings.Tree_Path2}) {
      for (int d = 0; d <= 9; ++d) std::filesystem::create_directories(base + std::to_string(d));
    }
    market = MakeMarket(settings, SeedClock(seed), warnings);
  }

  MarketState& state() { return market->state; }

  // Writes tree-file text into a slot of the market's own store.
  void SetTree(int slot, std::string_view text) {
    gp::TokenList list;
    gp::ParseTokenList(text, market->symbols, "test tree", list);
    market->store->SaveTokenList(list, slot);
  }
  // Writes tree-file text into a slot of the school's store.
  void SetSchoolTree(int slot, const std::string& text) {
    kestrin::testing::WriteText(gp::TreeFileName(market->settings.Tree_Path2, "T", slot), text);
  }
  std::string TreeText(int slot) { return market->store->ReadText(slot); }
  gp::TokenList Tokens(std::string_view text) {
    gp::TokenList list;
    gp::ParseTokenList(text, market->symbols, "test tree", list);
    return list;
  }
  std::string Own(const std::string& name) { return market->settings.Tree_Path1 + name; }
};

}  // namespace kestrin::market::testing
